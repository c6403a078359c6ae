/*
 * Feeds the drawing with picture bytes while one background thread does every download. PictureFor
 * runs on the drawing side with shared.lock held: it returns whatever bytes are already there and,
 * when a region needs a download, queues a job under mutex_. Run takes jobs one at a time and
 * downloads with no lock held. It then, under shared.lock, files the bytes in the shared cache
 * (IC) or in latest_ (I), sets repaint and calls ScreenChanged. Locks nest as shared.lock first,
 * then mutex_, and never the other way round.
 */
#include "panel/picture_fetcher.h"

namespace panel {

PictureFetcher::PictureFetcher(PanelShared& shared, PanelEffects& effects, int port, int timeout_ms, int download_ms)
    : shared_(shared), effects_(effects), port_(port), timeout_ms_(timeout_ms), download_ms_(download_ms) {
  // Started in the constructor body, so every member Run reads is already initialised.
  thread_ = std::thread([this] { Run(); });
}

PictureFetcher::~PictureFetcher() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

const std::string* PictureFetcher::PictureFor(int id, const Region& region) {
  const std::string& url = region.text[0];
  const bool cached = region.type == kTypeCachedPicture;
  const std::string* have = nullptr;
  bool fetch = false;
  if (cached) {
    have = shared_.pictures.Find(url);
    // Once per definition: a failed download is not retried at every redraw.
    fetch = have == nullptr && region.state != kDrawn;
  } else {
    auto it = latest_.find(id);
    if (it != latest_.end() && it->second.first == url) have = &it->second.second;
    fetch = region.state == kToFetch;
  }
  const std::string key = (cached ? "C" : "I" + std::to_string(id) + " ") + url;
  if (fetch && pending_.find(key) == pending_.end()) {
    pending_[key] = id;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      jobs_.push_back({id, url, cached});
    }
    wake_.notify_one();
  }
  return have;
}

void PictureFetcher::ForgetLocked() { latest_.clear(); }

void PictureFetcher::Run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      wake_.wait(hold, [this] { return stop_ || !jobs_.empty(); });
      // Jobs still queued when stop_ is set are dropped, not downloaded.
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    std::string server;
    {
      std::lock_guard<std::mutex> hold(shared_.lock);
      server = shared_.server;
    }
    ++downloads_;
    std::string body;
    const bool ok = FetchPicture(server, port_, job.url, timeout_ms_, &body, download_ms_);
    {
      std::lock_guard<std::mutex> hold(shared_.lock);
      // Erased whether or not the download worked, so a later call may queue the same key again.
      pending_.erase((job.cached ? "C" : "I" + std::to_string(job.id) + " ") + job.url);
      if (ok) {
        if (job.cached) {
          // The check keeps the cache from gaining a second entry for a url already stored.
          if (shared_.pictures.Find(job.url) == nullptr) shared_.pictures.Store(job.url, std::move(body));
        } else {
          latest_[job.id] = {job.url, std::move(body)};
        }
        shared_.repaint = true;
      }
    }
    if (ok) effects_.ScreenChanged();
  }
}

}  // namespace panel
