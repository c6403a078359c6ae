// The display client's screen: 253 numbered regions the server defines,
// redefines and clears with screen command lines, the order in which they
// became active, the line parser and the hit test. Nothing here draws or
// touches the network: the caller acts on what a line or a press asks for,
// and holds the panel's one lock around every call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace panel {

constexpr int kRegionCount = 253;     // ids 0-252
constexpr int kPressNowhere = 254;    // a press clear of every region
constexpr uint8_t kOrderEmpty = 255;  // free slot of the order / no remembered press
constexpr int kMaxLine = 1023;        // longest line the client accepts

enum RegionType : int32_t {
  kTypeNone = 0,
  kTypeButton = 1,         // B
  kTypeButton2 = 2,        // B2
  kTypeButton4 = 4,        // B4
  kTypePicture = 5,        // I
  kTypeIconWidget = 6,     // WI
  kTypeMapWidget = 7,      // WL
  kTypeButton2Small = 8,   // B2SM
  kTypeCachedPicture = 9,  // IC
};

enum RegionState : int32_t { kFree = 0, kToFetch = 1, kDefined = 2, kDrawn = 3 };

struct Region {
  int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  std::string text[4];  // I and IC: text[0] is the picture URL
  int32_t face = 0;
  int32_t second = 0;  // WI and WL: the flash colour
  int32_t text1_colour = 0;
  int32_t text2_colour = 0;
  int32_t icon = 0;
  int32_t type = kTypeNone;
  int32_t segment[4] = {0, 0, 0, 0};
  int32_t flash_flags = 0;  // bit 0 face, bits 1-4 segments 1-4
  int32_t state = kFree;
  int32_t local = 0;  // the local-setup button of the disconnected screen
};

class RegionTable {
 public:
  RegionTable();
  Region& at(int id) { return regions_[id]; }
  const Region& at(int id) const { return regions_[id]; }
  // Frees one region and takes it out of the order; a free region is left alone.
  void Clear(int id);
  // Frees every region and empties the order.
  void ClearAll();
  // Appends a free region's id to the order (a defined one keeps its place).
  void Advance(int id);
  // Active region ids, oldest activation first.
  std::vector<int> Order() const;
  int ActiveCount() const;
  // Makes region 0 the disconnected screen's local-setup touch area.
  void SetLocalSetupArea(int x1, int y1, int x2, int y2);

 private:
  Region regions_[kRegionCount];
  uint8_t order_[kRegionCount];
};

// What a received line asks of the rest of the program beyond the regions.
struct LineAction {
  enum Kind {
    kIgnored,  // did not scan, unknown or out of range
    kRegion,   // a region was defined or cleared: nothing more to do
    kError,    // a refusal: text = the line (at most 254 characters)
    kClear,    // C: regions cleared, screen dirty
    kExit,     // X: regions cleared, screen dirty, end the program
    kPoll,     // P
    kGoto,     // G: host, number = display id, guid
    kFlush,    // F
    kTone,     // T: number = sound 0-12
    kOpenUrl,  // U: text = URL after the address substitution
  };
  Kind kind = kIgnored;
  int number = 0;
  std::string text;
  std::string host;
  std::string guid;
};

// Applies one line (without its "\n"; scanned in place) to the regions.
// `server` replaces the first "|" of URLs.
LineAction ApplyLine(RegionTable& regions, char* line, const std::string& server);
// Convenience for tests and tools: copies the line first.
LineAction ApplyLineText(RegionTable& regions, const std::string& line, const std::string& server);

// The first "|" of url replaced by server.
std::string SubstituteServer(const std::string& url, const std::string& server);

struct PressResult {
  enum Kind {
    kNothing,     // near a region but not on one, or the remembered press again
    kRegion,      // id pressed: press sound, "B id"
    kLocalSetup,  // the local-setup button: press sound, run local setup
    kNowhere,     // clear of every region: release sound, "B 254"
  };
  Kind kind = kNothing;
  int id = 0;
};

// Hit test for a press at window pixel (x, y). `remembered` is the last
// remembered press (255 none, 254 nowhere); it is updated.
PressResult HitTest(const RegionTable& regions, int x, int y, int* remembered);

}  // namespace panel
