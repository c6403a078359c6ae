/*
 * Builds the HTTP/1.0 request for a picture and downloads the whole answer over one socket until
 * the server closes it. It then cuts the body out of that answer, and it also keeps a ten-entry
 * round-robin cache of picture bytes by url. FetchPicture polls before the connect, each send and
 * each receive. Every wait is capped by both the per-step timeout and the whole download's
 * deadline. Each failure closes the socket if it is open and logs one line before returning false.
 */
#include "panel/pictures.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/debug_out.h"
#include "platform/hv_sock.h"
#include "platform/log_escape.h"

namespace panel {

std::string PictureRequest(const std::string& url) { return "GET " + url + " HTTP/1.0\r\n\r\n"; }

bool ReadPictureAnswer(const std::string& answer, std::string* body) {
  if (answer.size() > kMaxPictureBytes) return false;
  const size_t blank = answer.find("\r\n\r\n");
  if (blank == std::string::npos) return false;
  const size_t start = blank + 4;
  const size_t available = answer.size() - start;
  size_t length = available;
  const size_t field = answer.find("Content-Length: ");
  // 16 is the length of "Content-Length: ". The field only counts when it sits before the blank
  // line, so a body containing that text is not read as a length.
  if (field != std::string::npos && field < blank) {
    const char* digits = answer.c_str() + field + 16;
    // strtoull would skip spaces and accept a sign, so a leading digit is required first; "x" is
    // refused here.
    if (*digits < '0' || *digits > '9') return false;
    char* end = nullptr;
    // Reset so that an ERANGE from an overflowing number is seen below.
    errno = 0;
    unsigned long long announced = strtoull(digits, &end, 10);
    if (errno != 0 || announced > available) return false;  // short of what was announced
    length = static_cast<size_t>(announced);
  }
  // Bytes past the announced length are dropped: Content-Length 2 with "PNG!" gives "PN".
  body->assign(answer, start, length);
  return true;
}

namespace {

bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n;
  // A signal restarts the wait with the full timeout; an error or a timeout returns false.
  do {
    n = poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

bool FetchPicture(const std::string& address, int port, const std::string& url, int timeout_ms, std::string* body,
                  int total_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms);
  // Each wait: at most timeout_ms, and never past the whole download's end.
  auto wait = [&](int fd, short events) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Already past the deadline: give up without polling.
    if (left <= 0) return false;
    return WaitFor(fd, events, static_cast<int>(std::min<long long>(left, timeout_ms)));
  };
  // A picture that never shows leaves a line saying why: the region stays
  // empty until it is sent again or the connection drops.
  auto failed = [&](int fd, const std::string& why) {
    if (fd >= 0) close(fd);
    DebugOut("Picture %s not drawn: %s\n", EscapeForLog(url).c_str(), why.c_str());
    return false;
  };
  auto unconnected = [&](int fd, const char* why) {
    return failed(fd, "SDLNet_TCP_Open: " + std::string(why) + " (" + EscapeForLog(address) + " port " +
                          std::to_string(port) + ")");
  };
  int fd = StartClientSock(address.c_str(), port);
  if (fd < 0) return unconnected(-1, "no connection");
  if (!wait(fd, POLLOUT)) return unconnected(fd, "no answer to the connection");
  // On 1 the socket is closed here. Any other failure passes -1 so the socket is not closed a
  // second time.
  const int connected = FinalizeClientSock(fd);  // closes a failed socket itself
  if (connected == 1) return unconnected(fd, "no answer to the connection");
  if (connected != 0) return unconnected(-1, "connection refused");
  const std::string request = PictureRequest(url);
  size_t sent = 0;
  while (sent < request.size()) {
    if (!wait(fd, POLLOUT)) break;
    // MSG_NOSIGNAL stops a peer that has closed from raising SIGPIPE. A partial send advances sent
    // and the loop goes on.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0 && errno != EAGAIN && errno != EINTR) break;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  if (sent < request.size()) return failed(fd, "the request could not be sent");
  std::string answer;
  char chunk[16384];
  for (;;) {
    // Stalled, or the download took too long.
    if (!wait(fd, POLLIN)) return failed(fd, "no answer in time");
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    // The server closing the connection ends the answer; ReadPictureAnswer expects the whole of
    // it.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return failed(fd, strerror(errno));
    }
    answer.append(chunk, static_cast<size_t>(n));
    // Checked after every chunk, so an oversized answer is cut off without reading the rest.
    if (answer.size() > kMaxPictureBytes) return failed(fd, "the answer is too large");
  }
  close(fd);
  if (!ReadPictureAnswer(answer, body)) return failed(-1, "the answer is no picture answer");
  return true;
}

const std::string* PictureCache::Find(const std::string& url) const {
  for (const Entry& e : entries_) {
    // Entries never stored or since cleared are skipped, so they never match.
    if (!e.url.empty() && e.url == url) return &e.bytes;
  }
  return nullptr;
}

// Overwrites the slot at next_ whatever it holds, with no check for a url already cached. The
// eleventh store lands in slot 0 and moves next_ to 1.
int PictureCache::Store(const std::string& url, std::string bytes) {
  const int slot = next_;
  entries_[slot].url = url;
  entries_[slot].bytes = std::move(bytes);
  next_ = (next_ + 1) % kPictureCacheSize;
  return slot;
}

void PictureCache::Clear() {
  for (Entry& e : entries_) e = Entry{};
}

}  // namespace panel
