// Downloads pictures on a thread of their own so a slow web server never
// holds the screen lock: the drawing asks for a region's picture, gets the
// bytes it has (or nothing yet), and a finished download asks for a repaint.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "panel/link.h"

namespace panel {

class PictureFetcher {
 public:
  PictureFetcher(PanelShared& shared, PanelEffects& effects, int port = kPicturePort, int timeout_ms = 5000,
                 int download_ms = kPictureDownloadMs);
  ~PictureFetcher();
  PictureFetcher(const PictureFetcher&) = delete;
  PictureFetcher& operator=(const PictureFetcher&) = delete;

  // Called by the drawing with shared.lock held. I regions in state "to
  // fetch" are downloaded again; IC pictures come from the cache. Returns
  // the bytes to draw, or nullptr.
  const std::string* PictureFor(int id, const Region& region);
  // Forgets every I picture (a disconnect).
  void ForgetLocked();
  // Downloads started so far (tests).
  int downloads() const { return downloads_; }

 private:
  struct Job {
    int id;
    std::string url;
    bool cached;
  };
  void Run();

  PanelShared& shared_;
  PanelEffects& effects_;
  int port_;
  int timeout_ms_;
  int download_ms_;
  std::mutex mutex_;  // the queue; never held with shared.lock taken after it
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  // Guarded by shared.lock: the last I picture of each region, and what is
  // being fetched.
  std::map<int, std::pair<std::string, std::string>> latest_;
  std::map<std::string, int> pending_;
  std::atomic<int> downloads_{0};
  std::thread thread_;
};

}  // namespace panel
