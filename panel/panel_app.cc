/*
 * Starts the SDL libraries, opens a window and renderer, and runs a Panel until the user or the
 * window system quits. Panel owns the PanelShared state and hands it to the Painter, Link and
 * PictureFetcher. The main thread handles events and draws under shared_.lock, while the network
 * and tone threads run beside it. Other threads ask for a redraw by setting a flag under the lock
 * and pushing a wake event. Run stops them through shared_.quit plus a wake for each, then joins
 * them before tearing down.
 */
#include "panel/panel_app.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <SDL2/SDL_mixer.h>
#include <SDL2/SDL_net.h>
#include <SDL2/SDL_ttf.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "panel/link.h"
#include "panel/painter.h"
#include "panel/picture_fetcher.h"
#include "platform/debug_out.h"
#include "platform/process_launcher.h"
#include "wire/screen_lines.h"

namespace panel {

// Resolves the running program's own path; readlink does not add a terminator, so only its
// returned length is used. The slash is kept so file names append directly, e.g. "/a/b/prog" gives
// "/a/b/". If the link can't be read, it falls back to "./".
std::string DataDirectory() {
  char path[PATH_MAX] = "";
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "./";
  std::string dir(path, static_cast<size_t>(n));
  return dir.substr(0, dir.rfind('/') + 1);
}

namespace {

// Sound slots as Load fills them: 0 to 9 are track files, 10 is press, 11 is release and 12 is
// beep.
constexpr int kSoundCount = 13;
constexpr int kPressSound = 10;
constexpr int kReleaseSound = 11;
// Least gap between two redraws; see Loop.
constexpr uint64_t kRedrawSpacingMs = 50;

// Plays the loaded sounds and turns ScreenChanged into an SDL event of the registered wake type.
// Handle ignores that event, but it ends SDL_WaitEventTimeout early so Loop rechecks the shared
// flags at once.
class AppEffects : public PanelEffects {
 public:
  explicit AppEffects(uint32_t wake_event) : wake_event_(wake_event) {}
  ~AppEffects() override {
    for (Mix_Chunk* c : sounds_) {
      if (c != nullptr) Mix_FreeChunk(c);
    }
  }
  void Load(const std::string& dir) {
    for (int k = 0; k < kSoundCount; ++k) {
      // k = 3 gives "track3", 10 gives "press", 11 gives "release" and 12 gives "beep"; a file
      // that fails to load leaves a null slot, which PlaySound skips.
      std::string name = k < 10 ? "track" + std::to_string(k) : (k == 10 ? "press" : k == 11 ? "release" : "beep");
      sounds_[k] = Mix_LoadWAV((dir + name + ".wav").c_str());
    }
  }
  void PlaySound(int sound) override {
    // An index outside 0 to 12 or an unloaded slot is ignored; channel -1 lets SDL_mixer pick a
    // free channel.
    if (sound >= 0 && sound < kSoundCount && sounds_[sound] != nullptr) Mix_PlayChannel(-1, sounds_[sound], 0);
  }
  void ScreenChanged() override {
    SDL_Event e{};
    e.type = wake_event_;
    SDL_PushEvent(&e);
  }

 private:
  uint32_t wake_event_;
  Mix_Chunk* sounds_[kSoundCount] = {};
};

// Prints the message with its one string argument and returns 1, which callers return as the exit
// status.
int Fail(const char* format, const char* what) {
  fprintf(stderr, format, what);
  fputc('\n', stderr);
  return 1;
}

// Members are built in declaration order, so shared_ exists before painter_, link_ and fetcher_
// are handed references to it, and they are destroyed before it.
class Panel {
 public:
  Panel(const PanelOptions& o, SDL_Window* window, SDL_Renderer* renderer, AppEffects& effects)
      : window_(window),
        renderer_(renderer),
        effects_(effects),
        painter_(renderer, DataDirectory(), o.logo, o.debug),
        link_(shared_, effects, RealLinkClock(), GetProcessLauncher()),
        fetcher_(shared_, effects) {
    shared_.server = o.host;
    shared_.id = o.id;
    shared_.guid = o.guid;
    shared_.local_setup_enabled = o.local_setup;
    shared_.debug = o.debug;
    SDL_GetWindowSize(window, &shared_.width, &shared_.height);
    // The header says decoding runs off the drawing thread, so this callback only sets repaint
    // under the lock and wakes the loop; Loop then schedules the redraw.
    painter_.pictures().set_ready([this] {
      {
        std::lock_guard<std::mutex> hold(shared_.lock);
        shared_.repaint = true;
      }
      effects_.ScreenChanged();
    });
  }

  bool Start() {
    // Setup comes first because OpenFonts opens fonts for the sizes Setup sets for this window; a
    // failed button font makes Start return false, and RunPanel exits with 1.
    painter_.Setup(shared_.width, shared_.height);
    if (!painter_.OpenFonts()) return false;
    painter_.LoadIcons();
    Redraw();
    return true;
  }

  void Run() {
    // Non-blocking eventfd used only to wake the tone thread at shutdown.
    tone_wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread net([this] { link_.Run(); });
    std::thread tone([this] { RunToneLoop(shared_, effects_, RealLinkClock(), tone_wake_); });
    Loop();
    // After Loop returns, quit is set and each thread is woken through its own channel
    // (Link::Wake, then one written to the eventfd), so both can see the flag and be joined before
    // the fd is closed.
    shared_.quit = true;
    link_.Wake();
    uint64_t one = 1;
    if (write(tone_wake_, &one, sizeof one) < 0) DebugOut("tone thread wake failed\n");
    net.join();
    tone.join();
    close(tone_wake_);
  }

 private:
  void Redraw() {
    {
      std::lock_guard<std::mutex> hold(shared_.lock);
      painter_.Draw(shared_, flash_on_, &fetcher_);
      shared_.dirty = false;
    }
    // Presenting happens outside the lock, so a vsync wait does not hold up the other threads.
    SDL_RenderPresent(renderer_);
  }

  bool Connected() {
    std::lock_guard<std::mutex> hold(shared_.lock);
    return shared_.state == ConnState::kConnected;
  }

  void Resized(int w, int h) {
    int pw, ph;
    {
      std::lock_guard<std::mutex> hold(shared_.lock);
      pw = shared_.width;
      ph = shared_.height;
    }
    // Below 800 x 480 the window is pushed back to the minimum on the short side, keeping the
    // previous other side: 700 x 600 becomes 800 by the stored height.
    if (w < 800 && h < 480) {
      SDL_SetWindowSize(window_, 800, 480);
    } else if (w < 800) {
      SDL_SetWindowSize(window_, 800, ph);
    } else if (h < 480) {
      SDL_SetWindowSize(window_, pw, 480);
    }
    {
      std::lock_guard<std::mutex> hold(shared_.lock);
      // The old regions were laid out for the former size and are dropped; if connected, the
      // server is sent the new size and can send a new screen for it.
      shared_.regions.ClearAll();
      shared_.width = w;
      shared_.height = h;
    }
    if (Connected()) link_.Send(std::string(ResizeLines(w, h).view()));
    painter_.Setup(w, h);
    Redraw();
  }

  void Press(int x, int y) {
    PressResult r;
    {
      std::lock_guard<std::mutex> hold(shared_.lock);
      // The hit test runs under the lock because it reads the region table and updates
      // remembered_press.
      r = HitTest(shared_.regions, x, y, &shared_.remembered_press);
    }
    switch (r.kind) {
      case PressResult::kRegion:
        effects_.PlaySound(kPressSound);
        if (Connected()) link_.Send(std::string(PressLine(r.id).view()));
        break;
      case PressResult::kLocalSetup:
        effects_.PlaySound(kPressSound);
        link_.RequestLocalSetup();
        break;
      case PressResult::kNowhere:
        // A press outside every region is still reported, as kPressNowhere, and plays the release
        // sound rather than the press sound.
        if (Connected()) link_.Send(std::string(PressLine(kPressNowhere).view()));
        effects_.PlaySound(kReleaseSound);
        break;
      default:
        break;
    }
  }

  void Handle(const SDL_Event& e) {
    switch (e.type) {
      case SDL_QUIT: {
        // Quitting clears the regions and redraws, so the screen is blank before the loop ends.
        std::lock_guard<std::mutex> hold(shared_.lock);
        shared_.regions.ClearAll();
      }
        Redraw();
        shared_.quit = true;
        break;
      case SDL_WINDOWEVENT:
        switch (e.window.event) {
          case SDL_WINDOWEVENT_SHOWN:
            // Only SHOWN waits for a connection before redrawing; EXPOSED and MOVED always redraw.
            if (Connected()) Redraw();
            break;
          case SDL_WINDOWEVENT_EXPOSED:
          case SDL_WINDOWEVENT_MOVED:
            Redraw();
            break;
          case SDL_WINDOWEVENT_SIZE_CHANGED:
            Resized(e.window.data1, e.window.data2);
            break;
          default:
            break;
        }
        break;
      case SDL_KEYDOWN:
        if (Connected()) link_.Send(std::string(KeyLine(e.key.keysym.sym).view()));
        effects_.PlaySound(e.key.keysym.sym == SDLK_ESCAPE ? kReleaseSound : kPressSound);
        break;
      case SDL_MOUSEBUTTONDOWN:
        // Touches reach here as the mouse presses the window system derives
        // from them (finger events are not hit-tested): one press per touch.
        Press(e.button.x, e.button.y);
        break;
      default:
        break;
    }
  }

  void Loop() {
    // The flash phase flips once a second, and each flip forces a redraw.
    uint64_t next_flash = SDL_GetTicks64() + 1000;
    uint64_t next_draw = 0;
    bool pending = false;  // a redraw is due but waits for its turn
    while (!shared_.quit) {
      const uint64_t now = SDL_GetTicks64();
      uint64_t wake = next_flash;
      if (pending) wake = std::min(wake, next_draw);
      SDL_Event e;
      // Sleeps until the next flash or due redraw, or not at all if that time has passed; after
      // one event the queue is drained before the flags are read.
      if (SDL_WaitEventTimeout(&e, wake > now ? static_cast<int>(wake - now) : 0)) {
        Handle(e);
        while (!shared_.quit && SDL_PollEvent(&e)) Handle(e);
      }
      {
        std::lock_guard<std::mutex> hold(shared_.lock);
        // A change alone does not redraw: only flush or repaint makes a redraw pending. Every
        // picture region in use is still set back to kToFetch.
        if (shared_.dirty) {
          // Every redraw after a change fetches the I pictures again.
          for (int id = 0; id < kRegionCount; ++id) {
            Region& r = shared_.regions.at(id);
            if (r.type == kTypePicture && r.state != kFree) r.state = kToFetch;
          }
          if (shared_.flush) {
            shared_.flush = false;
            pending = true;
          }
        }
        if (shared_.repaint) {
          shared_.repaint = false;
          pending = true;
        }
      }
      if (SDL_GetTicks64() >= next_flash) {
        flash_on_ = !flash_on_;
        next_flash = SDL_GetTicks64() + 1000;
        pending = true;
      }
      // Redraws are spaced so the network thread always gets the lock in
      // between: a server sending screens faster than they can be drawn
      // must not hold up the answer to its poll.
      if (pending && SDL_GetTicks64() >= next_draw) {
        pending = false;
        Redraw();
        next_draw = SDL_GetTicks64() + kRedrawSpacingMs;
      }
    }
    // X or quit: the screen goes blank before the program ends.
    Redraw();
  }

  SDL_Window* window_;
  SDL_Renderer* renderer_;
  AppEffects& effects_;
  PanelShared shared_;
  Painter painter_;
  Link link_;
  PictureFetcher fetcher_;
  bool flash_on_ = false;
  int tone_wake_ = -1;
};

}  // namespace

int RunPanel(const PanelOptions& o) {
  if (o.debug) DebugOut("DEBUG ENABLED....\n");
  const std::string dir = DataDirectory();
  // SDL must start first; TTF, the mixer, SDL_image and SDLNet follow, and each failure returns 1
  // with its message.
  if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    return Fail("SDL_INIT FAILURE: %s", SDL_GetError());
  }
  // Without a display SDL falls back to drawing nowhere: a display client
  // that shows nothing must not look as if it runs.
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver == nullptr || strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0) {
    SDL_Quit();
    return Fail("SDL_INIT FAILURE: %s", "no display to open (is DISPLAY set?)");
  }
  if (o.debug) {
    for (int k = 0; k < SDL_GetNumVideoDisplays(); ++k) {
      SDL_DisplayMode mode;
      if (SDL_GetCurrentDisplayMode(k, &mode) == 0) {
        DebugOut("Display #%d: current display mode is %dx%dpx @ %dhz.\n", k, mode.w, mode.h, mode.refresh_rate);
      } else {
        DebugOut("Could not get display mode for video display #%d: %s\n", k, SDL_GetError());
      }
    }
  }
  SDL_Window* window = nullptr;
  if (o.full_screen) {
    SDL_DisplayMode mode{};
    SDL_GetCurrentDisplayMode(0, &mode);
    // Full screen takes the current desktop mode of display 0; otherwise the window is a centred,
    // resizable 800 x 480.
    window = SDL_CreateWindow("Pellora", 0, 0, mode.w, mode.h, SDL_WINDOW_BORDERLESS | SDL_WINDOW_FULLSCREEN_DESKTOP);
  } else {
    window =
        SDL_CreateWindow("Pellora", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 800, 480, SDL_WINDOW_RESIZABLE);
  }
  if (window == nullptr) return Fail("Could not create window: %s", SDL_GetError());
  if (o.full_screen && o.debug) {
    int w, h;
    SDL_GetWindowSize(window, &w, &h);
    DebugOut("SDL Window after Create FULLSCREEN %dX%d\n", w, h);
  }
  if (TTF_Init() != 0) return Fail("TTF_Init: %s", TTF_GetError());
  // Opening and closing the font once checks the font file is present before any Panel is built.
  if (TTF_Font* probe = TTF_OpenFont((dir + "Roboto-Regular.ttf").c_str(), 26)) {
    TTF_CloseFont(probe);
  } else {
    return Fail("TTF_OpenFont: %s", TTF_GetError());
  }
  if (Mix_OpenAudio(44100, AUDIO_S16LSB, 2, 2048) != 0) {
    return Fail("SDL_mixer could not initialize! SDL_mixer Error: %s", Mix_GetError());
  }
  if ((IMG_Init(IMG_INIT_PNG) & IMG_INIT_PNG) == 0) {
    return Fail("SDL_image could not initialize! SDL_image Error: %s", IMG_GetError());
  }
  SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
  if (renderer == nullptr) return Fail("Could not create renderer: %s", SDL_GetError());
  if (SDLNet_Init() != 0) return Fail("SDLNet_Init: %s", SDLNet_GetError());
  // Registers one event type to serve as AppEffects' wake event.
  const uint32_t wake_event = SDL_RegisterEvents(1);
  int status = 0;
  {
    AppEffects effects(wake_event);
    effects.Load(dir);
    Panel panel(o, window, renderer, effects);
    if (panel.Start()) {
      panel.Run();
    } else {
      status = 1;
    }
    // Channels are halted before effects goes out of scope and its destructor frees the chunks
    // they could still be playing; panel, declared later, is destroyed first, after Run has joined
    // its threads.
    Mix_HaltChannel(-1);
  }
  SDL_Delay(200);
  SDLNet_Quit();
  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(window);
  Mix_CloseAudio();
  IMG_Quit();
  TTF_Quit();
  SDL_Quit();
  return status;
}

}  // namespace panel
