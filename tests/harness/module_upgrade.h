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
// upload of `firmware` under `filename` (its header alone, then paced
// 256-byte pieces), five seconds, the application reset.
inline void ExpectPacedUpgrade(const std::vector<FakeModule::Request>& requests, const std::string& filename,
                               const std::string& firmware) {
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].bytes().substr(0, 19), "POST /download.htm ");
  EXPECT_EQ(requests[2].bytes().substr(0, 19), "POST /dnldstat.htm ");
  EXPECT_GE(Ms(requests[1].chunks.front().at - requests[0].chunks.back().at), 4900);
  EXPECT_GE(Ms(requests[2].chunks.front().at - requests[1].chunks.back().at), 4900);

  const auto& upload = requests[1].chunks;
  const std::string header = upload.front().bytes;
  EXPECT_EQ(header.rfind("POST /download.htm?D HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(header.substr(header.size() - 4), "\r\n\r\n");
  const std::string body = requests[1].bytes().substr(header.size());
  EXPECT_NE(
      body.find("filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + firmware + "\r\n"),
      std::string::npos)
      << body.substr(0, 300);
  // Ten pieces 40 ms apart after the header (a busy reader may take two
  // pieces in one read, never part of one).
  ASSERT_GE(upload.size(), 2u);
  EXPECT_GE(Ms(upload.back().at - upload[1].at), 9 * 40 * 0.9);
  for (std::size_t i = 1; i + 1 < upload.size(); ++i) EXPECT_EQ(upload[i].bytes.size() % 256, 0u) << i;
}

}  // namespace testing_support
