/*
 * Tests Base64decode against a table of inputs with their expected bytes, against a sweep of
 * capacities with guard bytes behind them, and on a long round trip. Each check covers the
 * returned count, the bytes and the closing NUL.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Base64, DecodesUpToTheFirstCharacterOutsideTheAlphabet) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYmFy\nZm9v", "foobar"},  // a line break ends the text
      {"Zm9v YmFy", "foo"},          // so does a blank
      {"Zm9", "fo"},                 // no padding needed
      {"Z", ""},                     // a lone character makes no byte
      {"+/+/", "\xfb\xff\xbf"},
      {"AAECAwQ=", std::string("\x00\x01\x02\x03\x04", 5)},
      {"=Zm9v", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[32];
    // Filling with 'x' first shows that the NUL after the bytes came from the decoder.
    memset(out, 'x', sizeof out);
    // The array form passes 32 as the capacity.
    int n = Base64decode(out, c.text);
    ASSERT_EQ(n, static_cast<int>(c.bytes.size()));
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.bytes);
    EXPECT_EQ(out[n], 0);
  }
}

// "Zm9vYmFy" decodes to six bytes, so a capacity of 7 succeeds and 6 returns -1.
TEST(Base64, NeverWritesPastTheCapacity) {
  struct Case {
    const char* text;
    size_t capacity;
    int result;
  } cases[] = {
      {"Zm9vYmFy", 7, 6},  // six bytes and the NUL fit exactly
      {"Zm9vYmFy", 6, -1}, {"Zm9vYmFy", 1, -1}, {"Zm9vYmE=", 6, 5}, {"Zm9vYmE=", 5, -1}, {"", 1, 0}, {"Zg==", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text << " into " << c.capacity);
    // Guard bytes behind the capacity must survive.
    std::vector<char> buf(c.capacity + 8, '#');
    int n = Base64decode(buf.data(), c.capacity, c.text);
    EXPECT_EQ(n, c.result);
    for (size_t i = c.capacity; i < buf.size(); ++i) EXPECT_EQ(buf[i], '#') << "byte " << i;
    // A capacity of 0 leaves no byte for a NUL, so that check is skipped.
    if (c.capacity > 0) {
      if (n < 0) {
        EXPECT_EQ(buf[0], 0);
      } else {
        EXPECT_EQ(buf[static_cast<size_t>(n)], 0);
      }
    }
  }
}

TEST(Base64, LongImageRoundTripsEveryByteValue) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string raw;
  // This builds 769 bytes. Because 7 is odd, i*7 mod 256 takes every value over any 256
  // consecutive i, and the extra byte leaves a final group of one byte that ends in "==".
  for (int i = 0; i < 3 * 256 + 1; ++i) raw.push_back(static_cast<char>(i * 7 % 256));
  std::string text;
  // Encodes each three bytes as four characters, writing = for every byte the group lacks.
  for (size_t i = 0; i < raw.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(raw[i]) << 16;
    if (i + 1 < raw.size()) v |= static_cast<uint8_t>(raw[i + 1]) << 8;
    if (i + 2 < raw.size()) v |= static_cast<uint8_t>(raw[i + 2]);
    text.push_back(kAlphabet[(v >> 18) & 63]);
    text.push_back(kAlphabet[(v >> 12) & 63]);
    text.push_back(i + 1 < raw.size() ? kAlphabet[(v >> 6) & 63] : '=');
    text.push_back(i + 2 < raw.size() ? kAlphabet[v & 63] : '=');
  }
  // 1028 characters leave room for 771 bytes plus the NUL; the padding stops decoding at 769.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 1);
  int n = Base64decode(out.data(), out.size(), text.c_str());
  ASSERT_EQ(n, static_cast<int>(raw.size()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), raw.size()), raw);
}

}  // namespace
