// Draws the region table: the background with its logo, the disconnected
// screen, every region type, labels, icons and pictures. Runs on the main
// thread with the panel's lock held.
#pragma once

#include <SDL2/SDL.h>
#include <SDL2/SDL_ttf.h>

#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "panel/geometry.h"
#include "panel/link.h"
#include "panel/picture_decoder.h"

namespace panel {

class PictureFetcher;

class Painter {
 public:
  static constexpr int kIconCount = 50;
  static constexpr size_t kLabelCacheSize = 512;

  Painter(SDL_Renderer* renderer, std::string data_dir, std::string logo, bool debug);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  // Opens the fonts for the current sizes; false when the button font fails.
  bool OpenFonts();
  // Loads the 50 icons; a missing one stays empty.
  void LoadIcons();
  // The static pictures, highlight band and background for a window size.
  void Setup(int width, int height);
  // A new label texture for every label instead of the cache (benchmark).
  void set_label_cache(bool on) { label_cache_on_ = on; }
  // Pixels of the pictures kept as textures at most: four pictures of the
  // largest size taken.
  static constexpr size_t kMaxPicturePixels = 4 * static_cast<size_t>(kMaxPictureSide) * kMaxPictureSide;
  // A smaller bound, so that tests need not draw pictures of the largest
  // size.
  void set_picture_pixels_bound(size_t pixels) { max_picture_pixels_ = pixels; }

  // The whole screen; the caller holds shared.lock and presents the frame.
  void Draw(PanelShared& shared, bool flash_on, PictureFetcher* pictures);

  const PanelSizes& sizes() const { return sizes_; }
  // Decodes pictures off the drawing thread; its ready call asks for a redraw.
  PictureDecoder& pictures() { return decoder_; }
  // Labels shortened to fit their box so far: once per text, font and box
  // width, not at every redraw (tests).
  int label_fits() const { return label_fits_; }

 private:
  // A rendered text: its full size for placement, and the texture of its
  // inked part, at (dx, dy) inside it.
  struct Label {
    SDL_Texture* texture;
    int w, h;
    int dx = 0, dy = 0, ink_w = 0, ink_h = 0;
  };
  void Body(const Region& r, const DrawRect& at, int radius, int border, bool black_outline, bool flash_on);
  void Text(const std::string& text, TTF_Font* font, int colour, int x, int y, int w, int h, int icon_space,
            bool centred);
  void Bar(const Region& r, int left, int top, int right, int bottom, bool flash_on);
  void Picture(const std::string& bytes, const Region& r, const DrawRect& at);
  // The text as shown in a box `room` pixels wide.
  const std::string& Fitted(const std::string& text, TTF_Font* font, int room);
  const Label* RenderLabel(const std::string& text, TTF_Font* font, int colour);
  void DropLabels();
  void DropBands();
  SDL_Texture* BandFor(int w, int h, int face);
  SDL_Texture* PictureTexture(const std::string& url, const std::string& bytes, bool* kept);
  void Box(int x1, int y1, int x2, int y2, int colour);
  void RoundedBox(int x1, int y1, int x2, int y2, int radius, int colour);
  SDL_Texture* LoadPicture(const char* name, const char* error_format);

  SDL_Renderer* renderer_;
  std::string dir_;
  std::string logo_;
  [[maybe_unused]] bool debug_;
  PanelSizes sizes_;
  int width_ = 800, height_ = 480;
  int open_font_size_ = 0;
  TTF_Font* button_font_ = nullptr;
  TTF_Font* small_font_ = nullptr;
  SDL_Texture* icons_[kIconCount + 1] = {};
  SDL_Texture* background_picture_ = nullptr;
  SDL_Texture* logo_picture_ = nullptr;
  SDL_Texture* disconnected_ = nullptr;
  SDL_Texture* disconnected_noclick_ = nullptr;
  SDL_Texture* band_ = nullptr;
  SDL_Texture* background_ = nullptr;
  bool label_cache_on_ = true;
  Label uncached_{nullptr, 0, 0};
  // Least recently used first.
  std::list<std::string> label_order_;
  std::unordered_map<std::string, std::pair<Label, std::list<std::string>::iterator>> labels_;
  // The highlight band already over its face, by size and colour; decoded pictures by URL.
  std::unordered_map<uint64_t, SDL_Texture*> bands_;
  struct Decoded {
    size_t hash;
    size_t size;
    SDL_Texture* texture;
    size_t pixels;
    uint64_t drawn;  // the redraw that last drew it
  };
  static constexpr size_t kMaxPictureTextures = 32;
  size_t max_picture_pixels_ = kMaxPicturePixels;
  size_t decoded_pixels_ = 0;
  uint64_t frame_ = 0;                                // redraws so far
  std::unordered_map<std::string, Decoded> decoded_;  // texture nullptr: those bytes make no picture
  void DropPicture(std::unordered_map<std::string, Decoded>::iterator it);
  // Pictures drawn in the last frame but not kept (past the bound).
  std::vector<SDL_Texture*> transient_;
  void DropTransient();
  // Shortened labels by font, box width and text.
  std::unordered_map<std::string, std::string> fits_;
  int label_fits_ = 0;
  PictureDecoder decoder_;
};

}  // namespace panel
