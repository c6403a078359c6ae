/*
 * Decodes PNG bytes on a worker thread. The drawing calls Take, which looks up the URL's entry
 * under the mutex. Take queues a job when the bytes are new or their pixels were already handed
 * over, and it reports the entry's state. Run pops jobs in order and decodes outside the lock. It
 * stores the surface only if the entry still waits for those same bytes, and then calls the ready
 * callback without the lock. Entries own their surfaces until Take hands them over.
 */
#include "panel/picture_decoder.h"

#include <SDL2/SDL_image.h>

#include <cstring>

#include "platform/debug_out.h"

namespace panel {

namespace {

// Pictures remembered at once; the drawing shows at most a few.
constexpr size_t kMaxEntries = 64;

uint32_t BigEndian32(const std::string& b, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3]));
}

}  // namespace

bool PngSize(const std::string& bytes, uint32_t* width, uint32_t* height) {
  // The signature, then the header chunk first: length 13, "IHDR", width, height.
  static const char kSignature[] = "\x89PNG\r\n\x1a\n";
  // At least 24 bytes are needed: an 8-byte signature, a 4-byte length, a 4-byte type, then width
  // and height.
  if (bytes.size() < 24 || memcmp(bytes.data(), kSignature, 8) != 0 || BigEndian32(bytes, 8) != 13 ||
      memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
    return false;
  }
  *width = BigEndian32(bytes, 16);
  *height = BigEndian32(bytes, 20);
  return true;
}

SDL_Surface* DecodePicture(const std::string& bytes) {
  uint32_t w = 0, h = 0;
  if (!PngSize(bytes, &w, &h)) {
    DebugOut("IMG Error: %s\n", "not a PNG picture");
    return nullptr;
  }
  // The header is checked before any decoding, so a picture claiming 5000 x 10 is refused without
  // any pixels being allocated.
  if (w == 0 || h == 0 || w > kMaxPictureSide || h > kMaxPictureSide) {
    DebugOut("IMG Error: picture of %ux%u refused (at most %ux%u)\n", w, h, kMaxPictureSide, kMaxPictureSide);
    return nullptr;
  }
  SDL_RWops* rw = SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
  if (rw == nullptr) return nullptr;
  SDL_Surface* s = IMG_LoadPNG_RW(rw);
  SDL_RWclose(rw);
  if (s == nullptr) {
    DebugOut("SDL Error: %s\n", SDL_GetError());
    DebugOut("IMG Error: %s\n", IMG_GetError());
  }
  return s;
}

PictureDecoder::PictureDecoder() {
  // thread_ is declared last, so every member Run uses is constructed before the thread starts.
  thread_ = std::thread([this] { Run(); });
}

PictureDecoder::~PictureDecoder() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // The worker is joined before the entries are freed, so Run can no longer touch entries_ or the
  // surfaces while they are freed.
  thread_.join();
  // Entries whose pixels were handed over hold nullptr, so only surfaces that were never taken are
  // freed here.
  for (auto& [url, e] : entries_) {
    if (e.surface != nullptr) SDL_FreeSurface(e.surface);
  }
}

void PictureDecoder::set_ready(std::function<void()> ready) {
  std::lock_guard<std::mutex> hold(mutex_);
  ready_ = std::move(ready);
}

// Forgets every picture that is not being decoded.
void PictureDecoder::DropSettled() {
  // Called with mutex_ held. Pending entries are kept so that Run still finds them when their
  // decode ends.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.state == EntryState::kPending) {
      ++it;
      continue;
    }
    if (it->second.surface != nullptr) SDL_FreeSurface(it->second.surface);
    it = entries_.erase(it);
  }
}

PictureDecoder::State PictureDecoder::Take(const std::string& url, size_t hash, const std::string& bytes,
                                           SDL_Surface** surface) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = entries_.find(url);
  // An entry matches only when both the hash and the byte count agree. Otherwise the bytes count
  // as new, and the entry is replaced below.
  if (it != entries_.end() && it->second.hash == hash && it->second.size == bytes.size()) {
    Entry& e = it->second;
    switch (e.state) {
      case EntryState::kPending:
        return State::kPending;
      case EntryState::kFailed:
        return State::kFailed;
      case EntryState::kReady:
        *surface = e.surface;
        e.surface = nullptr;
        e.state = EntryState::kHanded;
        return State::kReady;
      case EntryState::kHanded:
        break;  // the caller no longer has them: decode again
    }
  }
  // Trimming happens only when a new URL would be added. If all 64 entries are pending, nothing is
  // dropped and the map grows past the bound.
  if (it == entries_.end() && entries_.size() >= kMaxEntries) DropSettled();
  Entry& e = entries_[url];
  if (e.surface != nullptr) SDL_FreeSurface(e.surface);
  e = Entry{hash, bytes.size(), EntryState::kPending, nullptr};
  jobs_.push_back({url, hash, bytes});
  wake_.notify_one();
  return State::kPending;
}

bool PictureDecoder::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  // The predicate is checked again after every wake-up, so a spurious wake does not end the wait
  // early. The result is false when the timeout passes with work still left.
  return idle_.wait_for(hold, timeout, [this] { return jobs_.empty() && !busy_; });
}

void PictureDecoder::Run() {
  for (;;) {
    Job job;
    std::function<void()> ready;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      wake_.wait(hold, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
    }
    ++decodes_;
    SDL_Surface* s = DecodePicture(job.bytes);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      auto it = entries_.find(job.url);
      // A picture asked for again with other bytes meanwhile has its own job.
      if (it != entries_.end() && it->second.state == EntryState::kPending && it->second.hash == job.hash &&
          it->second.size == job.bytes.size()) {
        it->second.state = s != nullptr ? EntryState::kReady : EntryState::kFailed;
        it->second.surface = s;
        s = nullptr;
      }
      ready = ready_;
    }
    // A result that no entry wants any more is freed here, outside the lock.
    if (s != nullptr) SDL_FreeSurface(s);
    if (ready) ready();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      busy_ = false;
      // busy_ is cleared only after the callback has run, so WaitIdle returns only once ready()
      // has finished.
      if (jobs_.empty()) idle_.notify_all();
    }
  }
}

}  // namespace panel
