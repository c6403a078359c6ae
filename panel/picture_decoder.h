// Turns downloaded picture bytes into pixels on a thread of its own, so a
// large or broken picture never holds the screen: the drawing asks for a
// URL's picture, takes the pixels once they are ready, and is told to redraw
// when a decode ends. Only PNG is decoded (the server's pictures are PNG),
// and only up to kMaxPictureSide pixels a side, read from the header before
// anything is decoded. A picture that fails stays failed for those bytes: it
// is not decoded again at every redraw.
#pragma once

#include <SDL2/SDL.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace panel {

constexpr uint32_t kMaxPictureSide = 4096;

// Width and height from a PNG's header; false when the bytes are no PNG.
bool PngSize(const std::string& bytes, uint32_t* width, uint32_t* height);

// The pixels of a PNG within the bound, or nullptr (logged).
SDL_Surface* DecodePicture(const std::string& bytes);

class PictureDecoder {
 public:
  PictureDecoder();
  ~PictureDecoder();
  PictureDecoder(const PictureDecoder&) = delete;
  PictureDecoder& operator=(const PictureDecoder&) = delete;

  // Called on the decoding thread after each decode, with no lock of the
  // decoder held.
  void set_ready(std::function<void()> ready);

  enum class State { kPending, kReady, kFailed };
  // The picture of url for these bytes (hash: their std::hash). kReady hands
  // the pixels over (the caller frees them); kPending: a decode is queued or
  // running; kFailed: these bytes make no picture. Asking again for pixels
  // already handed over decodes them again.
  State Take(const std::string& url, size_t hash, const std::string& bytes, SDL_Surface** surface);

  // Decodes started so far (tests).
  int decodes() const { return decodes_; }
  // Until nothing is queued or decoding (tests).
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  enum class EntryState { kPending, kReady, kHanded, kFailed };
  struct Entry {
    size_t hash = 0;
    size_t size = 0;
    EntryState state = EntryState::kPending;
    SDL_Surface* surface = nullptr;
  };
  struct Job {
    std::string url;
    size_t hash;
    std::string bytes;
  };
  void Run();
  void DropSettled();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stop_ = false;
  std::map<std::string, Entry> entries_;
  std::function<void()> ready_;
  std::atomic<int> decodes_{0};
  std::thread thread_;
};

}  // namespace panel
