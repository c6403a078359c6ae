/*
 * Draws the panel window with SDL: each region as a button, widget or picture over a background,
 * or a disconnected picture and status line when not connected. Setup must run before Draw,
 * because it computes sizes_, loads the fixed pictures and the band gradient, builds the
 * background and opens the fonts. Draw is the per-frame path and leans on caches owned here and
 * freed in the destructor: band textures by size and colour, rendered labels in
 * least-recently-used order, fitted strings, and picture textures bounded in count and pixels.
 */
#include "panel/painter.h"

#include <SDL2/SDL2_gfxPrimitives.h>
#include <SDL2/SDL_image.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "panel/picture_fetcher.h"
#include "platform/debug_out.h"

namespace panel {

namespace {

// These are the alphas of the 29 rows of the one-pixel-wide white band texture made in Setup;
// stretching it over a face shades the face row by row.
constexpr uint8_t kBandAlpha[29] = {0,  2,  5,  7,  10, 15, 20, 22, 25, 30, 35, 37, 40, 42, 45,
                                    42, 40, 37, 35, 30, 25, 22, 20, 15, 10, 7,  5,  2,  0};

// Colours are 0xRRGGBB ints: 0x336699 gives red 0x33, green 0x66 and blue 0x99, and bits above 23
// are ignored.
uint8_t Red(int c) { return static_cast<uint8_t>((c >> 16) & 0xFF); }
uint8_t Green(int c) { return static_cast<uint8_t>((c >> 8) & 0xFF); }
uint8_t Blue(int c) { return static_cast<uint8_t>(c & 0xFF); }

}  // namespace

// The constructor only stores its arguments; nothing is loaded until Setup. File names are
// appended straight to data_dir, so it needs its trailing separator: "data/" plus "icon1.png".
Painter::Painter(SDL_Renderer* renderer, std::string data_dir, std::string logo, bool debug)
    : renderer_(renderer), dir_(std::move(data_dir)), logo_(std::move(logo)), debug_(debug) {}

Painter::~Painter() {
  DropLabels();
  DropBands();
  for (auto& [url, d] : decoded_) {
    if (d.texture != nullptr) SDL_DestroyTexture(d.texture);
  }
  DropTransient();
  for (SDL_Texture* t : icons_) {
    if (t != nullptr) SDL_DestroyTexture(t);
  }
  for (SDL_Texture* t :
       {background_picture_, logo_picture_, disconnected_, disconnected_noclick_, band_, background_}) {
    if (t != nullptr) SDL_DestroyTexture(t);
  }
  if (button_font_ != nullptr) TTF_CloseFont(button_font_);
  if (small_font_ != nullptr) TTF_CloseFont(small_font_);
}

// Both fonts are reopened only when the button size has changed or the button font is missing.
// Cached labels and fit results are dropped first, because their keys tell fonts apart only by "s"
// or "b" and would otherwise return text rendered or measured with the old fonts. The result
// reports only the button font; a missing small font is just logged.
bool Painter::OpenFonts() {
  if (open_font_size_ == sizes_.button_font && button_font_ != nullptr) return true;
  DropLabels();
  if (button_font_ != nullptr) TTF_CloseFont(button_font_);
  if (small_font_ != nullptr) TTF_CloseFont(small_font_);
  button_font_ = TTF_OpenFont((dir_ + "Roboto-Regular.ttf").c_str(), sizes_.button_font);
  if (button_font_ == nullptr) DebugOut("TTF_OpenFont: %s\n", TTF_GetError());
  small_font_ = TTF_OpenFont((dir_ + "RobotoCondensed-Regular.ttf").c_str(), sizes_.small_font);
  if (small_font_ == nullptr) DebugOut("TTF_REOpenFont (SMALL): %s\n", TTF_GetError());
  open_font_size_ = sizes_.button_font;
  return button_font_ != nullptr;
}

// Fills icons_ from index 1 to kIconCount, matching the 1-based icon numbers Draw accepts; a
// failed load leaves a null entry, which Draw skips.
void Painter::LoadIcons() {
  for (int k = 1; k <= kIconCount; ++k) {
    const std::string path = dir_ + "icon" + std::to_string(k) + ".png";
    icons_[k] = IMG_LoadTexture(renderer_, path.c_str());
  }
}

// error_format receives the image error and then the path, so it must hold two %s in that order.
SDL_Texture* Painter::LoadPicture(const char* name, const char* error_format) {
  const std::string path = dir_ + name;
  SDL_Texture* t = IMG_LoadTexture(renderer_, path.c_str());
  if (t == nullptr) DebugOut(error_format, IMG_GetError(), path.c_str());
  return t;
}

void Painter::Setup(int width, int height) {
  width_ = width;
  height_ = height;
  sizes_ = ComputeSizes(width, height);
  // The fixed pictures and the band are made once and kept across later Setup calls; only the
  // background depends on the window size.
  if (background_picture_ == nullptr) {
    background_picture_ =
        LoadPicture("background_1920_1080.png", "background_1920_1080.png load error!!!  %s -> PATH = %s\n");
    logo_picture_ = LoadPicture(logo_.c_str(), "logo_1920_1080.png load error!!! %s -> PATH = %s\n");
    disconnected_ = LoadPicture("Disconnected.png", "disconn.png load error!!!  %s -> PATH = %s\n");
    disconnected_noclick_ = LoadPicture("Disconnected_noclick.png", "disconn.png load error!!!  %s -> PATH = %s\n");
  }
  if (band_ == nullptr) {
    band_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, 1, 29);
    if (band_ != nullptr) {
      uint32_t pixels[29];
      // In ARGB8888 the table's alpha goes in the top byte and white fills the other three.
      for (int k = 0; k < 29; ++k) pixels[k] = (static_cast<uint32_t>(kBandAlpha[k]) << 24) | 0xFFFFFFu;
      if (SDL_UpdateTexture(band_, nullptr, pixels, 4) != 0) DebugOut("LCD refresh failed : %s\n", SDL_GetError());
      SDL_SetTextureBlendMode(band_, SDL_BLENDMODE_BLEND);
    }
  }
  DropBands();
  if (background_ != nullptr) SDL_DestroyTexture(background_);
  background_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, width, height);
  if (background_ != nullptr) {
    // The background is rendered into its own texture, and the previous target is restored
    // afterwards so callers keep drawing where they were.
    SDL_Texture* previous = SDL_GetRenderTarget(renderer_);
    SDL_SetRenderTarget(renderer_, background_);
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    if (background_picture_ != nullptr && SDL_RenderCopy(renderer_, background_picture_, nullptr, nullptr) != 0)
      DebugOut("updatescreen: SDL_RenderCopy Background ERROR - %s\n", SDL_GetError());
    if (logo_picture_ != nullptr) {
      // The logo is scaled to the full height at a 16:9 width and centred. At 1280x1024 it is 1820
      // pixels wide and starts at x = -270, so both sides are cut off.
      const int w = static_cast<int>(height * 1.7777777777777777);
      SDL_Rect to{width / 2 - w / 2, 0, w, height};
      if (SDL_RenderCopy(renderer_, logo_picture_, nullptr, &to) != 0)
        DebugOut("updatescreen: SDL_RenderCopy Logo ERROR - %s\n", SDL_GetError());
    }
    SDL_SetRenderTarget(renderer_, previous);
    SDL_SetTextureBlendMode(background_, SDL_BLENDMODE_NONE);  // opaque: a plain copy
  }
  OpenFonts();
}

void Painter::DropBands() {
  for (auto& [size, t] : bands_) SDL_DestroyTexture(t);
  bands_.clear();
}

// The band over a face, made once per button size and face colour: it
// always lies on the face alone, so an opaque copy of the blended result
// gives the same pixels as blending a stretched band over every button in
// every frame, for a fraction of the work.
SDL_Texture* Painter::BandFor(int w, int h, int face) {
  // Packs the low 16 bits of width and height and the 24-bit face colour into one key: w 200, h 80
  // and face 0x336699 give 0x00C8005000336699.
  const uint64_t key = (static_cast<uint64_t>(w & 0xFFFF) << 48) | (static_cast<uint64_t>(h & 0xFFFF) << 32) |
                       static_cast<uint32_t>(face & 0xFFFFFF);
  auto it = bands_.find(key);
  if (it != bands_.end()) return it->second;
  // At 128 entries the whole cache is emptied before adding, rather than evicting one entry.
  if (bands_.size() >= 128) DropBands();
  SDL_Texture* t = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, w, h);
  if (t == nullptr) return nullptr;
  SDL_Texture* previous = SDL_GetRenderTarget(renderer_);
  SDL_SetRenderTarget(renderer_, t);
  // Fills the texture with the opaque face colour, then blends the band's gradient over it once,
  // using the blend mode the band was given in Setup.
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_NONE);
  SDL_SetRenderDrawColor(renderer_, Red(face), Green(face), Blue(face), 255);
  SDL_RenderClear(renderer_);
  SDL_RenderCopy(renderer_, band_, nullptr, nullptr);
  SDL_SetRenderTarget(renderer_, previous);
  SDL_SetTextureBlendMode(t, SDL_BLENDMODE_NONE);
  bands_[key] = t;
  return t;
}

void Painter::DropLabels() {
  for (auto& [key, entry] : labels_) SDL_DestroyTexture(entry.first.texture);
  labels_.clear();
  label_order_.clear();
  // Fit results go too, since they were measured with the fonts these labels were rendered with.
  fits_.clear();
}

// Returns the label for a text in a given font and colour. The cache key is the font letter, the
// decimal colour, ':' and the text, so white "OK" in the button font is "b16777215:OK". A hit
// moves to the back of label_order_, whose front is the least recently used. The pointer stays
// valid only until a later call evicts the label or, with the cache off, overwrites uncached_.
const Painter::Label* Painter::RenderLabel(const std::string& text, TTF_Font* font, int colour) {
  std::string key;
  if (label_cache_on_) {
    key.reserve(text.size() + 16);
    key.append(font == small_font_ ? "s" : "b").append(std::to_string(colour)).append(":").append(text);
    auto it = labels_.find(key);
    if (it != labels_.end()) {
      label_order_.splice(label_order_.end(), label_order_, it->second.second);
      return &it->second.first;
    }
  }
  SDL_Color c{Red(colour), Green(colour), Blue(colour), 255};
  SDL_Surface* s = TTF_RenderUTF8_Blended(font, text.c_str(), c);
  if (s == nullptr) return nullptr;
  // w and h keep the whole line box, which Text centres; dx, dy, ink_w and ink_h locate the inked
  // part inside it.
  Label label{nullptr, s->w, s->h};
  // Only the inked part becomes a texture: blending the empty rows of a
  // tall font's line box over every frame costs as much as the glyphs.
  int top = s->h, bottom = -1, left = s->w, right = -1;
  // The surface is scanned only when it is 32-bit ARGB with alpha in the top byte; any other
  // format keeps the whole surface. A 40x30 line inked in rows 8-21 and columns 1-37 gives dx 1,
  // dy 8 and ink 37x14.
  if (s->format->format == SDL_PIXELFORMAT_ARGB8888 && SDL_LockSurface(s) == 0) {
    for (int y = 0; y < s->h; ++y) {
      const uint32_t* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(s->pixels) + y * s->pitch);
      for (int x = 0; x < s->w; ++x) {
        if ((row[x] >> 24) == 0) continue;
        top = std::min(top, y);
        bottom = std::max(bottom, y);
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
    SDL_UnlockSurface(s);
  } else {
    top = 0, bottom = s->h - 1, left = 0, right = s->w - 1;
  }
  if (bottom < 0) top = bottom = left = right = 0;  // no ink: one clear pixel
  label.dx = left;
  label.dy = top;
  label.ink_w = right - left + 1;
  label.ink_h = bottom - top + 1;
  // This surface is a view into s's own pixels, using s's pitch at 4 bytes per pixel, so the
  // texture is made and the view freed while s is still alive.
  SDL_Surface* ink = SDL_CreateRGBSurfaceWithFormatFrom(static_cast<uint8_t*>(s->pixels) + top * s->pitch + left * 4,
                                                        label.ink_w, label.ink_h, 32, s->pitch, s->format->format);
  if (ink != nullptr) {
    label.texture = SDL_CreateTextureFromSurface(renderer_, ink);
    SDL_FreeSurface(ink);
  }
  SDL_FreeSurface(s);
  if (label.texture == nullptr) return nullptr;
  if (!label_cache_on_) {
    uncached_ = label;  // destroyed by Text once drawn
    return &uncached_;
  }
  // At kLabelCacheSize entries, the least recently used label at the front of label_order_ is
  // destroyed to make room.
  if (labels_.size() >= kLabelCacheSize) {
    auto oldest = labels_.find(label_order_.front());
    SDL_DestroyTexture(oldest->second.first.texture);
    labels_.erase(oldest);
    label_order_.pop_front();
  }
  label_order_.push_back(key);
  // Each map entry keeps its position in label_order_, so a hit can move it in constant time.
  auto [it, inserted] = labels_.emplace(key, std::make_pair(label, std::prev(label_order_.end())));
  return &it->second.first;
}

void Painter::Box(int x1, int y1, int x2, int y2, int colour) {
  boxRGBA(renderer_, static_cast<int16_t>(x1), static_cast<int16_t>(y1), static_cast<int16_t>(x2),
          static_cast<int16_t>(y2), Red(colour), Green(colour), Blue(colour), 255);
}

void Painter::RoundedBox(int x1, int y1, int x2, int y2, int radius, int colour) {
  roundedBoxRGBA(renderer_, static_cast<int16_t>(x1), static_cast<int16_t>(y1), static_cast<int16_t>(x2),
                 static_cast<int16_t>(y2), static_cast<int16_t>(radius), Red(colour), Green(colour), Blue(colour), 255);
}

// Draws an outline of width b with the face inside it, plus the band gradient over the face's
// middle when the corners are rounded. With radius 8, b 2 and r from (0,0) to (100,60), band is
// 10. The rounded outline is painted in rows 0-10 and 50-60, side bars fill rows 11-49 at x 0-1
// and 99-100, the face is (2,2)-(98,58), and the gradient lands at (2,12) with size 96x36.
void Painter::Body(const Region& region, const DrawRect& r, int radius, int b, bool black_outline, bool flash_on) {
  const int w = r.x2 - r.x1;
  const int h = r.y2 - r.y1;
  const int face = ((region.flash_flags & 1) && flash_on) ? region.second : region.face;
  const int outline = black_outline ? 0x000000 : 0xFFFFFF;
  if (radius >= 1) {
    // The outline box shows only as a ring around the face: paint it there
    // alone (its rounded top and bottom through a clip, straight sides as
    // bars) instead of under the whole face.
    const int band = b + radius;
    // The split needs the two strips of band+1 rows to leave at least one row between them for the
    // side bars; otherwise the whole outline box goes under the face.
    if (h > 2 * band + 1) {
      SDL_Rect top{r.x1, r.y1, w + 1, band + 1};
      SDL_Rect bottom{r.x1, r.y2 - band, w + 1, band + 1};
      for (const SDL_Rect& clip : {top, bottom}) {
        SDL_RenderSetClipRect(renderer_, &clip);
        RoundedBox(r.x1, r.y1, r.x2, r.y2, radius, outline);
      }
      SDL_RenderSetClipRect(renderer_, nullptr);
      Box(r.x1, r.y1 + band + 1, r.x1 + b - 1, r.y2 - band - 1, outline);
      Box(r.x2 - b + 1, r.y1 + band + 1, r.x2, r.y2 - band - 1, outline);
    } else {
      RoundedBox(r.x1, r.y1, r.x2, r.y2, radius, outline);
    }
    RoundedBox(r.x1 + b, r.y1 + b, r.x1 + w - b, r.y1 + h - b, radius, face);
    // The gradient starts 2b+radius rows below the top and ends as far above the bottom, which
    // keeps it off the rounded corners; a face too small for that gets no gradient.
    if (band_ != nullptr && w - 2 * b > 0 && h - 4 * b - 2 * radius > 0) {
      SDL_Rect to{r.x1 + b, r.y1 + 2 * b + radius, w - 2 * b, h - 4 * b - 2 * radius};
      if (SDL_Texture* over_face = BandFor(to.w, to.h, face)) SDL_RenderCopy(renderer_, over_face, nullptr, &to);
    }
  } else {
    // With square corners, the right and bottom edges sit one pixel inside r.x2 and r.y2, unlike
    // the rounded case.
    Box(r.x1, r.y1, r.x1 + w - 1, r.y1 + h - 1, outline);
    Box(r.x1 + b, r.y1 + b, r.x1 + w - b - 1, r.y1 + h - b - 1, face);
  }
}

// The text is fitted to w minus 2 pixels and icon_space, rendered, and only its ink is copied.
// Centred text has its full line box centred in w; otherwise it starts sizes_.icon + 4 pixels
// right of x, beside the icon. It is always centred vertically in h.
void Painter::Text(const std::string& text, TTF_Font* font, int colour, int x, int y, int w, int h, int icon_space,
                   bool centred) {
  if (text.empty() || font == nullptr) return;
  const std::string& shown = Fitted(text, font, w - 2 - icon_space);
  if (shown.empty()) return;  // too narrow even for "..."
  const Label* label = RenderLabel(shown, font, colour);
  if (label == nullptr) return;
  SDL_Rect to{(centred ? x + w / 2 - label->w / 2 : x + sizes_.icon + 4) + label->dx,
              y + h / 2 - label->h / 2 + label->dy, label->ink_w, label->ink_h};
  SDL_RenderCopy(renderer_, label->texture, nullptr, &to);
  if (!label_cache_on_) SDL_DestroyTexture(label->texture);
}

// Returns text as FitLabel shortens it to `room` pixels, measured with TTF_SizeUTF8 and cached by
// font, room and text. The reference points into fits_, so it is valid only until fits_ is
// cleared, either at 4 * kLabelCacheSize entries or by DropLabels. label_fits_ counts the misses.
const std::string& Painter::Fitted(const std::string& text, TTF_Font* font, int room) {
  std::string key;
  key.reserve(text.size() + 16);
  key.append(font == small_font_ ? "s" : "b").append(std::to_string(room)).append(":").append(text);
  auto it = fits_.find(key);
  if (it != fits_.end()) return it->second;
  if (fits_.size() >= 4 * kLabelCacheSize) fits_.clear();
  ++label_fits_;
  auto measure = [font](const std::string& t) {
    int tw = 0, th = 0;
    TTF_SizeUTF8(font, t.c_str(), &tw, &th);
    return tw;
  };
  return fits_.emplace(std::move(key), FitLabel(text, room, measure)).first->second;
}

void Painter::Bar(const Region& r, int left, int top, int right, int bottom, bool flash_on) {
  const SegmentBounds s = SegmentBar(left, right);
  const int edges[5] = {left, s.b1, s.b2, s.b3, right + 1};
  for (int i = 0; i < 4; ++i) {
    const int colour = ((r.flash_flags & (2 << i)) && flash_on) ? r.second : r.segment[i];
    if (edges[i + 1] - 1 >= edges[i]) Box(edges[i], top, edges[i + 1] - 1, bottom, colour);
  }
}

// Made once per URL and content, from pixels decoded off this thread: a map
// redrawn every second is not decoded every second, and a picture that makes
// no texture is not tried again until its bytes change. *kept is false for a
// texture the caller draws once and destroys.
SDL_Texture* Painter::PictureTexture(const std::string& url, const std::string& bytes, bool* kept) {
  *kept = true;
  // A cached texture is reused only when both the hash and the length of the bytes match the entry
  // for this URL.
  const size_t hash = std::hash<std::string>{}(bytes);
  auto it = decoded_.find(url);
  if (it != decoded_.end() && it->second.hash == hash && it->second.size == bytes.size()) {
    it->second.drawn = frame_;
    return it->second.texture;
  }
  SDL_Surface* pixels = nullptr;
  // While decoding is pending nothing is drawn. After that, pixels may still be null, and the
  // resulting null texture is cached like any other, so a failed picture stays failed until its
  // bytes change.
  const PictureDecoder::State state = decoder_.Take(url, hash, bytes, &pixels);
  if (state == PictureDecoder::State::kPending) return nullptr;  // drawn once decoded
  SDL_Texture* t = nullptr;
  if (pixels != nullptr) {
    t = SDL_CreateTextureFromSurface(renderer_, pixels);
    if (t == nullptr) DebugOut("SDL Error: %s\n", SDL_GetError());
    SDL_FreeSurface(pixels);
  }
  // The old entry for this URL is dropped first, so its texture and pixels are not counted against
  // the bound.
  if (it != decoded_.end()) DropPicture(it);
  int pw = 0, ph = 0;
  if (t != nullptr) SDL_QueryTexture(t, nullptr, nullptr, &pw, &ph);
  // Each picture counts its width times its height: a 1920x1080 texture adds 2,073,600 to
  // decoded_pixels_.
  const size_t pixels_of_t = static_cast<size_t>(pw) * static_cast<size_t>(ph);
  // Pictures kept as textures are bounded in count and in pixels, whatever
  // pictures a server names. The least recently drawn make room, one at a
  // time; those this redraw has drawn stay, so a screen with more than the
  // bound holds keeps all but one of its pictures and decodes only that one
  // again, rather than all of them.
  auto fits = [&] {
    return decoded_.size() < kMaxPictureTextures && decoded_pixels_ + pixels_of_t <= max_picture_pixels_;
  };
  while (!fits()) {
    auto oldest = decoded_.end();
    for (auto d = decoded_.begin(); d != decoded_.end(); ++d) {
      if (d->second.drawn != frame_ && (oldest == decoded_.end() || d->second.drawn < oldest->second.drawn)) oldest = d;
    }
    // Every remaining entry was drawn this frame, so nothing more may be evicted.
    if (oldest == decoded_.end()) break;
    DropPicture(oldest);
  }
  if (!fits()) {
    *kept = false;
    return t;
  }
  decoded_[url] = {hash, bytes.size(), t, pixels_of_t, frame_};
  decoded_pixels_ += pixels_of_t;
  return t;
}

void Painter::DropTransient() {
  for (SDL_Texture* t : transient_) SDL_DestroyTexture(t);
  transient_.clear();
}

void Painter::DropPicture(std::unordered_map<std::string, Decoded>::iterator it) {
  if (it->second.texture != nullptr) SDL_DestroyTexture(it->second.texture);
  decoded_pixels_ -= it->second.pixels;
  decoded_.erase(it);
}

void Painter::Picture(const std::string& bytes, const Region& r, const DrawRect& at) {
  bool kept = true;
  // The region's first text is the picture's URL, which is also the key of the texture cache.
  SDL_Texture* t = PictureTexture(r.text[0], bytes, &kept);
  if (t == nullptr) return;  // not decoded yet, or no picture (logged once)
  int pw = 0, ph = 0;
  SDL_QueryTexture(t, nullptr, nullptr, &pw, &ph);
  const PixelRect f = FitPicture(at.x1, at.y1, at.x2, at.y2, pw, ph);
  SDL_Rect to{f.x, f.y, f.w, f.h};
  SDL_RenderCopy(renderer_, t, nullptr, &to);
  // The frame still has to be presented: freed at the next redraw.
  if (!kept) transient_.push_back(t);
}

void Painter::Draw(PanelShared& shared, bool flash_on, PictureFetcher* pictures) {
  // frame_ advances first, so pictures drawn now are marked with this frame; last frame's unkept
  // pictures are freed only now, after that frame was presented.
  ++frame_;
  DropTransient();
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
  // The opaque background covers every pixel: clearing first is only needed
  // without it.
  if (background_ != nullptr) {
    SDL_RenderCopy(renderer_, background_, nullptr, nullptr);
  } else if (SDL_RenderClear(renderer_) != 0) {
    DebugOut("updatescreen: SDL_RenderClear ERROR - %s\n", SDL_GetError());
  }
  const int b = sizes_.border;
  if (shared.state == ConnState::kConnected) {
    // Every region that is not kFree is clamped to the window, drawn by type and marked kDrawn;
    // ix, iy, iw and ih describe the inner rectangle inside the border.
    for (int id = 0; id < kRegionCount; ++id) {
      Region& r = shared.regions.at(id);
      if (r.state == kFree) continue;
      const DrawRect at = ClampToWindow(r.x1, r.y1, r.x2, r.y2, width_, height_);
      const int w = at.x2 - at.x1;
      const int h = at.y2 - at.y1;
      const int ix = at.x1 + b, iy = at.y1 + b, iw = w - 2 * b, ih = h - 2 * b;
      switch (r.type) {
        case kTypeButton: {
          Body(r, at, 8, b, false, flash_on);
          SDL_Texture* icon = (r.icon >= 1 && r.icon <= kIconCount) ? icons_[r.icon] : nullptr;
          const int is = sizes_.icon;
          if (icon != nullptr) {
            // Without text the icon is centred in the inner box; with text it sits at the left and
            // the text goes beside it. The icon is nudged 2 pixels up in both cases, and 2 pixels
            // left when centred.
            SDL_Rect to = r.text[0].empty() ? SDL_Rect{ix + iw / 2 - is / 2 - 2, iy + ih / 2 - is / 2 - 2, is, is}
                                            : SDL_Rect{ix, iy + ih / 2 - is / 2 - 2, is, is};
            SDL_RenderCopy(renderer_, icon, nullptr, &to);
            Text(r.text[0], button_font_, r.text1_colour, ix, iy, iw, ih, is, false);
          } else {
            Text(r.text[0], button_font_, r.text1_colour, ix, iy, iw, ih, 0, true);
          }
          break;
        }
        case kTypeButton2:
        case kTypeButton2Small: {
          TTF_Font* font = r.type == kTypeButton2 ? button_font_ : small_font_;
          if (r.type == kTypeButton2Small && r.text[0].empty()) {
            DebugOut("DrawButton 2 Called with no text!!!!:regionID = %d\n", id);
          }
          Body(r, at, 8, b, false, flash_on);
          // The left half of the inner box is filled with the second colour, and each text is
          // centred in its half over the region's full height.
          RoundedBox(ix, iy, ix + iw / 2, at.y2 - b, 8, r.second);
          Text(r.text[0], font, r.text1_colour, ix, at.y1, iw / 2, h, 0, true);
          Text(r.text[1], font, r.text2_colour, at.x1 + w / 2, at.y1, w / 2, h, 0, true);
          break;
        }
        case kTypeButton4: {
          Body(r, at, 8, b, false, flash_on);
          // Only the top-left quarter takes the second colour; the first text uses text1_colour
          // and the other three use text2_colour.
          RoundedBox(ix, iy, ix + iw / 2, iy + ih / 2, 8, r.second);
          Text(r.text[0], button_font_, r.text1_colour, ix, iy, iw / 2, ih / 2, 0, true);
          Text(r.text[1], button_font_, r.text2_colour, ix + iw / 2, iy, iw / 2, ih / 2, 0, true);
          Text(r.text[2], button_font_, r.text2_colour, ix, iy + ih / 2, iw / 2, ih / 2, 0, true);
          Text(r.text[3], button_font_, r.text2_colour, ix + iw / 2, iy + ih / 2, iw / 2, ih / 2, 0, true);
          break;
        }
        case kTypeIconWidget:
          Body(r, at, 5, b, false, flash_on);
          // Two rows of small text fill the top and middle thirds, then the segment bar runs from
          // three quarters of the height down to the border.
          Text(r.text[0], small_font_, r.text1_colour, ix, iy, iw, ih / 3, 0, true);
          Text(r.text[1], small_font_, r.text1_colour, ix, at.y1 + h / 3, iw, ih / 3, 0, true);
          Bar(r, ix, static_cast<int>(h * 0.75 + at.y1), at.x2 - b, at.y2 - b, flash_on);
          break;
        case kTypeMapWidget:
          Body(r, at, 0, 2, true, flash_on);
          Bar(r, at.x1 + 2, static_cast<int>(h * 0.5 + at.y1), at.x2 - 3, at.y2 - 3, flash_on);
          break;
        case kTypePicture:
        case kTypeCachedPicture:
          if (pictures != nullptr) {
            const std::string* bytes = pictures->PictureFor(id, r);
            if (bytes != nullptr) Picture(*bytes, r, at);
          }
          break;
        default:
          break;
      }
      r.state = kDrawn;
    }
  } else {
    SDL_Texture* picture = shared.local_setup_enabled ? disconnected_ : disconnected_noclick_;
    // When the picture is missing, DisconnectedPicture still gets a size of 1 by 1, and its
    // rectangle is still used for the setup area.
    int pw = 1, ph = 1;
    if (picture != nullptr) SDL_QueryTexture(picture, nullptr, nullptr, &pw, &ph);
    const PixelRect at = DisconnectedPicture(width_, height_, pw, ph);
    if (picture != nullptr) {
      SDL_Rect to{at.x, at.y, at.w, at.h};
      if (SDL_RenderCopy(renderer_, picture, nullptr, &to) != 0)
        DebugOut("updatescreen: SDL_RenderCopy Disconnected ERROR - %s\n", SDL_GetError());
    }
    if (shared.local_setup_enabled) {
      // The local setup area is the picture's rectangle shifted 10 pixels right, running from the
      // top to two thirds of the height: 720 rows on a window 1080 pixels high.
      shared.regions.SetLocalSetupArea(at.x + 10, 0, at.x + at.w + 10, static_cast<int>(height_ / 1.5));
    }
    // The status line is centred in a 30-pixel strip that starts 50 pixels above the bottom.
    if (!shared.status.empty()) Text(shared.status, button_font_, 0xFFFFFF, 0, height_ - 50, width_, 30, 0, true);
  }
}

}  // namespace panel
