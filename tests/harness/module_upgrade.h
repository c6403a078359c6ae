// One firmware upgrade as the stand-in module (fake_module.h) recorded it,
// checked the same way whichever build of modflash sent it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "tests/harness/fake_module.h"

namespace testing_support {

// A firmware image whose bytes all differ from their neighbours, so a lost,
// doubled or shifted byte shows.
inline std::string PatternFirmware(std::size_t size = 2000) {
  std::string firmware(size, '\0');
  for (std::size_t i = 0; i < size; ++i) firmware[i] = static_cast<char>(i * 13 + 1);
  return firmware;
}

inline double Ms(FakeModule::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The module's three requests: the downloader reset, five seconds, the
// upload of `firmware` under `filename` (its header alone, 50 ms, then
// 256-byte pieces 40 ms apart), five seconds, the application reset.
// Times are the kernel's arrival stamps, so a reader that was descheduled
// cannot shorten a gap; each bound is the sum of the waits modflash owes,
// less a millisecond for reading two clocks.
inline void ExpectPacedUpgrade(const std::vector<FakeModule::Request>& requests, const std::string& filename,
                               const std::string& firmware) {
  constexpr double kClockSlack = 1;
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].bytes().substr(0, 19), "POST /download.htm ");
  EXPECT_EQ(requests[2].bytes().substr(0, 19), "POST /dnldstat.htm ");
  EXPECT_GE(Ms(requests[1].chunks.front().arrived - requests[0].chunks.back().arrived), 5000 - kClockSlack);
  EXPECT_GE(Ms(requests[2].chunks.front().arrived - requests[1].chunks.back().arrived), 5000 - kClockSlack);

  const auto& upload = requests[1].chunks;
  const std::string all = requests[1].bytes();
  const std::size_t head_end = all.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << all.substr(0, 300);
  const std::string header = all.substr(0, head_end + 4);
  EXPECT_EQ(header.rfind("POST /download.htm?D HTTP/1.1\r\n", 0), 0u);
  const std::string body = all.substr(header.size());
  EXPECT_NE(
      body.find("filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + firmware + "\r\n"),
      std::string::npos)
      << body.substr(0, 300);
  // The header left at least five seconds after the reset; when it was read
  // alone its own stamp is when it left.
  const bool header_alone = upload.front().bytes == header;
  const auto header_left =
      header_alone ? upload.front().arrived : requests[0].chunks.back().arrived + std::chrono::seconds(5);
  // Each read ends on a whole piece, and its last piece arrived no sooner
  // than the waits before it allow.
  ASSERT_GE(upload.size(), 2u);
  std::size_t seen = 0;
  for (std::size_t i = 0; i < upload.size(); ++i) {
    seen += upload[i].bytes.size();
    if (seen <= header.size()) continue;
    const std::size_t sent = seen - header.size();
    if (i + 1 < upload.size()) {
      EXPECT_EQ(sent % 256, 0u) << i;
    }
    const double pieces = static_cast<double>((sent + 255) / 256);
    EXPECT_GE(Ms(upload[i].arrived - header_left), 50 + 40 * (pieces - 1) - kClockSlack)
        << "read " << i << " ending at piece " << pieces;
  }
  EXPECT_EQ(seen - header.size(), body.size());
}

}  // namespace testing_support
