// Test peers of the display client: a scripted stand-in for the server's
// event interface, and a web server for its pictures. Both listen on
// loopback only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Listens on 127.0.0.1:port (0: any free port) and talks lines to one
// connected display at a time.
class ScriptedServerPeer {
 public:
  explicit ScriptedServerPeer(uint16_t port = 0);
  ~ScriptedServerPeer();
  ScriptedServerPeer(const ScriptedServerPeer&) = delete;
  ScriptedServerPeer& operator=(const ScriptedServerPeer&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // Waits for the next display to connect (the previous one is dropped).
  bool Accept(std::chrono::milliseconds timeout);
  bool Send(const std::string& text);
  // Next line without its "\n", or false on time-out or close.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout);
  // Reads lines until one equals `want`; the lines passed over are kept in *skipped.
  bool WaitForLine(const std::string& want, std::chrono::milliseconds timeout,
                   std::vector<std::string>* skipped = nullptr);
  // Drops the display's connection.
  void Drop();

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string pending_;
};

// Answers "GET <absolute URL> HTTP/1.0" requests with pictures set by path
// (the part after "http://<host>"). Misbehaves on request.
class PictureServerPeer {
 public:
  enum class Mode {
    kNormal,       // status line, Content-Length, blank line, body
    kNoLength,     // no Content-Length: the body runs to the close
    kShort,        // announces more than it sends
    kNoBlankLine,  // headers only, no blank line
    kStall,        // reads the request, then sends nothing until stopped
    kDribble,      // the status line, then one byte of body every 200 ms
  };

  explicit PictureServerPeer(uint16_t port = 0);
  ~PictureServerPeer();
  PictureServerPeer(const PictureServerPeer&) = delete;
  PictureServerPeer& operator=(const PictureServerPeer&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  void SetPicture(const std::string& path, const std::string& bytes);
  void SetMode(Mode mode) { mode_ = mode; }
  int requests() const { return requests_; }
  // The request lines received so far ("GET http://... HTTP/1.0").
  std::vector<std::string> RequestLines();
  // Waits until at least n requests have arrived.
  bool WaitForRequests(int n, std::chrono::milliseconds timeout);

 private:
  void Serve();
  void Answer(int fd);

  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<Mode> mode_{Mode::kNormal};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, std::string> pictures_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// For display tests under AddressSanitizer: the window system's libraries
// (D-Bus, the GL driver) keep allocations past exit, so programs started
// from now on skip the leak check at exit. The panel's own code is
// leak-checked by its unit tests, which use none of those libraries.
void SkipLeakCheckOfWindowSystemChildren();

// A solid-colour PNG of w x h (drawn by ImageMagick's convert); "" on failure.
std::string SolidPng(int w, int h, int rgb);
// The same in another of ImageMagick's formats ("bmp", "gif", ...).
std::string SolidPicture(int w, int h, int rgb, const std::string& format);

// An X server of its own for display tests: Xvfb -displayfd, on a display
// number picked at random. Only inside a namespace the test created.
class VirtualDisplay {
 public:
  VirtualDisplay(int width, int height);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"

  // The whole screen as RGB bytes (ImageMagick's import), row by row.
  bool Screenshot(std::vector<uint8_t>* rgb);
  // 0xRRGGBB of one pixel of a screenshot.
  int Pixel(const std::vector<uint8_t>& rgb, int x, int y) const;
  int width() const { return width_; }
  int height() const { return height_; }
  // Runs xdotool with these arguments on this display; true on success.
  bool Xdotool(const std::vector<std::string>& args);

 private:
  // One X server of this number; name_ stays empty when it did not start.
  void Start(int number);
  pid_t pid_ = -1;
  std::string name_;
  int width_, height_;
};

}  // namespace testing_support
