// The relay's line scanner: a reduced form of the server's scan language
// with only the letters Y (word), R (rest), S (quoted text) and N (32-bit
// number). Numbers that do not fit in 32 bits are refused, never wrapped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

// One output of a scan: absent (the value is skipped but its token still
// consumed), a text (Y, R, S) or a number (N).
using RelayScanOut = std::variant<std::monostate, std::string*, int32_t*>;
inline constexpr std::monostate kScanSkip{};

// Scans `line` with `format`, one output per letter. True only when every
// letter was read into an output of its kind and the whole line (trailing
// blanks included) was consumed. Outputs past the letters are ignored.
bool RelayScan(std::string_view line, std::string_view format, std::initializer_list<RelayScanOut> outputs);
