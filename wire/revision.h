#pragma once

namespace wire {

// The software revision this server reports: in the module bus's handshake
// and presence records (modules of another revision are refused), in the
// configuration console's greeting and in the meta table's answers.
inline constexpr int kSoftwareRevision = 10929545;
inline constexpr const char kSoftwareRevisionText[] = "0z6i589";

}  // namespace wire
