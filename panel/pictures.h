// Pictures of I and IC regions: the HTTP request and the reading of its
// answer, the 10-entry cache of IC pictures, and the download itself. No SDL
// here: the drawing decodes the bytes.
#pragma once

#include <string>
#include <vector>

namespace panel {

constexpr size_t kMaxPictureBytes = 2000000;
constexpr int kPictureCacheSize = 10;
constexpr int kPicturePort = 80;

// "GET <url> HTTP/1.0\r\n\r\n".
std::string PictureRequest(const std::string& url);

// The body of a whole answer (everything the server sent before closing).
// False without the blank line, with more than 2,000,000 bytes, or with a
// body shorter than its Content-Length; without Content-Length the body runs
// to the end.
bool ReadPictureAnswer(const std::string& answer, std::string* body);

// The longest a whole download may take: a server that keeps sending a byte
// now and then must not hold the one download thread.
constexpr int kPictureDownloadMs = 10000;

// Downloads url from address:port: connect and every read give up after
// timeout_ms, the whole download after total_ms. False on any failure
// (nothing to draw).
bool FetchPicture(const std::string& address, int port, const std::string& url, int timeout_ms, std::string* body,
                  int total_ms = kPictureDownloadMs);

class PictureCache {
 public:
  // The cached bytes of url, or nullptr.
  const std::string* Find(const std::string& url) const;
  // Stores at the next entry (the oldest once all ten are used); returns it.
  int Store(const std::string& url, std::string bytes);
  // Empties every entry; the next entry stays where it was.
  void Clear();
  int next() const { return next_; }

 private:
  struct Entry {
    std::string url;
    std::string bytes;
  };
  Entry entries_[kPictureCacheSize];
  int next_ = 0;
};

}  // namespace panel
