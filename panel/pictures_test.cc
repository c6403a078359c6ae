/*
 * Tests the picture answer parser, the round-robin cache, and FetchPicture against a local test
 * server in several answer modes. It also drives the PictureFetcher thread the way the drawing
 * does. The fetcher tests pair DrawPass, which marks and draws the picture regions under
 * shared.lock, with waits that poll for about ten seconds each. Those waits watch the server's
 * request count, the effects' screen changes and the repaint flag.
 */
#include "panel/pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>

#include "panel/picture_fetcher.h"
#include "platform/debug_out.h"
#include "tests/harness/panel_peers.h"

namespace panel {
namespace {

using namespace std::chrono_literals;
using testing_support::PictureServerPeer;

TEST(PictureAnswer, ReadsTheBodyOrRefuses) {
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
    std::string body;
  };
  // The two-million case is the header plus kMaxPictureBytes body bytes, so the size check alone
  // refuses it. The empty answer fails for want of a blank line.
  const Case cases[] = {
      {"length", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nPNG!", true, "PNG!"},
      {"length_shorter_than_sent", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nPNG!", true, "PN"},
      {"no_length_runs_to_close", "HTTP/1.0 200 OK\r\n\r\nPNG!", true, "PNG!"},
      {"short_of_length", "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nPNG!", false, ""},
      {"no_blank_line", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\nPNG!", false, ""},
      {"length_not_a_number", "HTTP/1.0 200 OK\r\nContent-Length: x\r\n\r\nPNG!", false, ""},
      {"length_in_body_ignored", "HTTP/1.0 200 OK\r\n\r\nContent-Length: 99", true, "Content-Length: 99"},
      {"over_two_million", "HTTP/1.0 200 OK\r\n\r\n" + std::string(kMaxPictureBytes, 'x'), false, ""},
      {"empty", "", false, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from a body of "untouched", and the body is compared only when the parse
    // succeeds.
    std::string body = "untouched";
    EXPECT_EQ(ReadPictureAnswer(c.answer, &body), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(body, c.body) << c.name;
    }
  }
  EXPECT_EQ(PictureRequest("http://10.0.0.1/blob/3.png"), "GET http://10.0.0.1/blob/3.png HTTP/1.0\r\n\r\n");
}

TEST(PictureCache, ElevenUrlsReplaceTheOldestAndClearKeepsTheNextEntry) {
  PictureCache cache;
  // Eleven stores into ten slots: u10 overwrites u0 in slot 0 and leaves next at 1.
  for (int k = 0; k < 11; ++k) cache.Store("u" + std::to_string(k), "b" + std::to_string(k));
  EXPECT_EQ(cache.Find("u0"), nullptr);
  ASSERT_NE(cache.Find("u1"), nullptr);
  EXPECT_EQ(*cache.Find("u10"), "b10");
  EXPECT_EQ(cache.next(), 1);
  cache.Clear();
  EXPECT_EQ(cache.Find("u10"), nullptr);
  // Clear kept next at 1, so the next store lands in slot 1.
  EXPECT_EQ(cache.Store("v", "w"), 1);
}

TEST(PictureFetch, AnswersOfTheServer) {
  PictureServerPeer server;
  ASSERT_TRUE(server.listening());
  server.SetPicture("/blob/3.png", "PNGDATA");
  // Larger than kMaxPictureBytes, so the receive loop gives up before the server has sent it all.
  server.SetPicture("/big.png", std::string(kMaxPictureBytes + 100000, 'p'));
  struct Case {
    PictureServerPeer::Mode mode;
    const char* path;
    bool ok;
    const char* logged;  // why a failed download is not drawn
  };
  using M = PictureServerPeer::Mode;
  const Case cases[] = {
      {M::kNormal, "/blob/3.png", true, ""},
      {M::kNoLength, "/blob/3.png", true, ""},
      {M::kShort, "/blob/3.png", false, "the answer is no picture answer"},
      {M::kNoBlankLine, "/blob/3.png", false, "the answer is no picture answer"},
      {M::kNormal, "/big.png", false, "the answer is too large"},
      {M::kStall, "/blob/3.png", false, "no answer in time"},
  };
  for (const Case& c : cases) {
    server.SetMode(c.mode);
    std::string body;
    const std::string url = std::string("http://127.0.0.1") + c.path;
    DebugCapture log;
    const auto start = std::chrono::steady_clock::now();
    // 500 ms per wait with the default whole-download limit; a failure must log the exact reason.
    EXPECT_EQ(FetchPicture("127.0.0.1", server.port(), url, 500, &body), c.ok) << static_cast<int>(c.mode) << c.path;
    if (c.ok) {
      EXPECT_EQ(body, "PNGDATA");
      EXPECT_FALSE(log.Contains("not drawn")) << log.Text();
    } else {
      EXPECT_TRUE(log.Contains("Picture " + url + " not drawn: " + c.logged + "\n")) << log.Text();
    }
    // Even the stalled case ends after one wait timeout, far under this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
  // The table's first request, in normal mode, shows the request line exactly as sent.
  EXPECT_EQ(server.RequestLines().front(), "GET http://127.0.0.1/blob/3.png HTTP/1.0");
  // Nobody listening.
  std::string body;
  PictureServerPeer closed;
  // A port other than the closed server's. Nothing is expected to listen there, so the connection
  // is refused rather than left unanswered.
  const uint16_t port = closed.port() == 1 ? 2 : 1;
  DebugCapture log;
  EXPECT_FALSE(FetchPicture("127.0.0.1", port, "http://127.0.0.1/x", 500, &body));
  EXPECT_TRUE(
      log.Contains("Picture http://127.0.0.1/x not drawn: SDLNet_TCP_Open: connection refused (127.0.0.1 port " +
                   std::to_string(port) + ")\n"))
      << log.Text();
}

// A server that keeps the download alive with a byte now and then is cut off
// at the whole download's deadline, not served for as long as it likes.
TEST(PictureFetch, WholeDownloadHasADeadline) {
  PictureServerPeer server;
  ASSERT_TRUE(server.listening());
  server.SetMode(PictureServerPeer::Mode::kDribble);
  std::string body;
  const auto start = std::chrono::steady_clock::now();
  // 1000 ms per wait but 1500 ms in all. Each dribbled byte arrives within the wait timeout, so
  // only the deadline can end the download.
  EXPECT_FALSE(FetchPicture("127.0.0.1", server.port(), "http://127.0.0.1/blob/3.png", 1000, &body, 1500));
  const auto took = std::chrono::steady_clock::now() - start;
  // No earlier than about the deadline, so it was the deadline and not a read timeout that ended
  // it.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 8s);  // the server would go on for 15 s
}

class QuietEffects : public PanelEffects {
 public:
  void PlaySound(int) override {}
  // Atomic because the download thread calls this while the test thread reads the count.
  void ScreenChanged() override { ++changes; }
  std::atomic<int> changes{0};
};

// Runs the drawing's side of the fetcher: what the main loop does after an F.
void DrawPass(PanelShared& shared, PictureFetcher& fetcher) {
  std::lock_guard<std::mutex> hold(shared.lock);
  for (int id = 0; id < kRegionCount; ++id) {
    Region& r = shared.regions.at(id);
    // As a flush would: every plain picture in use is to be fetched again.
    if (r.type == kTypePicture && r.state != kFree) r.state = kToFetch;
  }
  for (int id = 0; id < kRegionCount; ++id) {
    Region& r = shared.regions.at(id);
    if (r.type != kTypePicture && r.type != kTypeCachedPicture) continue;
    fetcher.PictureFor(id, r);
    // Marking each region drawn stops a cached picture from being queued again on the next pass.
    r.state = kDrawn;
  }
}

bool WaitRepaint(PanelShared& shared) {
  // 1000 tries 10 ms apart: about ten seconds.
  for (int k = 0; k < 1000; ++k) {
    {
      std::lock_guard<std::mutex> hold(shared.lock);
      if (shared.repaint) {
        // Cleared so the next pass waits for a repaint of its own.
        shared.repaint = false;
        return true;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Until `n` downloads have ended (each ends with one screen change). A flush
// while a plain picture's download is still out asks for it no second time,
// so a pass must wait for every download, not only the first repaint.
bool WaitDownloads(const QuietEffects& effects, int n) {
  for (int k = 0; k < 1000 && effects.changes.load() < n; ++k) std::this_thread::sleep_for(10ms);
  return effects.changes.load() >= n;
}

TEST(PictureFetch, CachedPicturesOncePerUrlPlainPicturesAfterEveryFlush) {
  PictureServerPeer server;
  server.SetPicture("/blob/1.png", "one");
  server.SetPicture("/pin.png", "pin");
  PanelShared shared;
  QuietEffects effects;
  // 2000 ms per wait; the whole download keeps its default limit.
  PictureFetcher fetcher(shared, effects, server.port(), 2000);
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    ApplyLineText(shared.regions, "IC 120 0 0 400 300 \"http://|/blob/1.png\" 0", shared.server);
    ApplyLineText(shared.regions, "I 121 0 0 40 40 \"http://|/pin.png\" 0", shared.server);
  }
  // Pass 1 fetches both pictures and each later pass only the plain one, so after pass n the
  // server has seen n + 1 requests.
  for (int flush = 1; flush <= 3; ++flush) {
    DrawPass(shared, fetcher);
    ASSERT_TRUE(server.WaitForRequests(flush + 1, 10s));
    ASSERT_TRUE(WaitDownloads(effects, flush + 1));
    ASSERT_TRUE(WaitRepaint(shared));
  }
  const auto lines = server.RequestLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET http://127.0.0.1/blob/1.png HTTP/1.0"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET http://127.0.0.1/pin.png HTTP/1.0"), 3);
  std::lock_guard<std::mutex> hold(shared.lock);
  ASSERT_NE(shared.pictures.Find("http://127.0.0.1/blob/1.png"), nullptr);
  // Region 121 is drawn now, so this call queues nothing and returns the bytes kept for it in
  // latest_.
  EXPECT_EQ(*fetcher.PictureFor(121, shared.regions.at(121)), "pin");
}

// A picture server that dribbles one picture holds the one download thread
// only until that download's deadline: the next picture still comes.
TEST(PictureFetch, OneSlowDownloadDoesNotStopTheNext) {
  PictureServerPeer server;
  server.SetPicture("/blob/2.png", "two");
  server.SetMode(PictureServerPeer::Mode::kDribble);
  PanelShared shared;
  QuietEffects effects;
  // 1000 ms per wait and 1500 ms in all, so the dribbled first job frees the thread after about
  // 1.5 s.
  PictureFetcher fetcher(shared, effects, server.port(), 1000, 1500);
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    ApplyLineText(shared.regions, "IC 120 0 0 400 300 \"http://|/blob/1.png\" 0", shared.server);
    ApplyLineText(shared.regions, "IC 121 0 300 400 400 \"http://|/blob/2.png\" 0", shared.server);
  }
  // Both IC jobs are queued in id order: 120, which is dribbled, first, and 121 after it.
  DrawPass(shared, fetcher);
  ASSERT_TRUE(server.WaitForRequests(1, 10s));
  server.SetMode(PictureServerPeer::Mode::kNormal);  // for the next request
  // Only a successful download calls ScreenChanged, so the first change is the one for blob/2.
  ASSERT_TRUE(WaitDownloads(effects, 1));            // the dribbled one is never drawn
  std::lock_guard<std::mutex> hold(shared.lock);
  ASSERT_NE(shared.pictures.Find("http://127.0.0.1/blob/2.png"), nullptr);
  EXPECT_EQ(*shared.pictures.Find("http://127.0.0.1/blob/2.png"), "two");
  // The failed download stored nothing. Region 120 is drawn now, so nothing asks for it again.
  EXPECT_EQ(shared.pictures.Find("http://127.0.0.1/blob/1.png"), nullptr);
}

}  // namespace
}  // namespace panel
