/*
 * Builds, at compile time, the slot rectangles of every screen layout from the compact range text
 * above. ExpandLayouts first sets every slot of each layout to the default rectangle, then hands
 * that layout's text to ApplyEntries, which splits it at ';' and lets ApplyEntry parse one entry
 * at a time through a Cursor. A frame name is expanded in place by parsing the shared frame text
 * into the same layout, so a layout's own entries written after the frame replace any frame slot
 * they name. A malformed text throws, and because kScreenLayouts is constinit, that throw stops
 * the build rather than the running program.
 */
#include "screens/layouts.h"

namespace {

// The slot rectangles of every layout, written as ranges: "n: x,y wxh" is
// one slot; "a-b: x,y wxh +dx,+dy" is slots a to b, the k-th at
// (x + k*dx, y + k*dy). "app frame" and "monitor frame" stand for the slots
// the app and monitor screens share. Expanded by the compiler into
// kScreenLayouts; a slot not named is {0, 0, 1, 1}.
constexpr const char kAppFrame[] =
    "0: 0,18 1x1; 1: 46,18 228x44; 2: 276,18 44x44; 3: 276,18 44x44; 4-7: 0,518 80x50 +80,+0; "
    "8: 0,18 44x44; 9: 0,18 44x44";
constexpr const char kMonitorFrame[] =
    "0: 0,0 288x135; 1: 432,0 939x135; 2-3: 1515,0 135x135 +270,+0; 4: 1560,306 360x135; "
    "5-7: 1584,639 336x135 +0,+153; 8: 288,0 135x135; 9: 1560,153 360x135; 40: 1650,0 135x135; "
    "42: 1380,0 135x135; 43-44: 1584,447 312x84 +0,+90";

constexpr const char* kLayoutText[kLayoutCount] = {
    // 0
    "app frame; 10-17: 0,68 320x50 +0,+50; 20-23: 0,68 320x100 +0,+100; 25-28: 270,68 50x50 +0,+100; "
    "30-33: 270,118 50x50 +0,+100; 35: 0,468 220x50; 36-37: 0,468 110x50 +110,+0; 38-39: 220,468 50x50 +50,+0; "
    "40: 0,468 160x50; 41-42: 0,468 160x50 +160,+0; 44: 0,318 95x50; 45: 95,318 225x50; 46: 0,368 95x50; "
    "47: 95,368 225x50",
    // 1
    "app frame; 10-12: 0,418 73x50 +73,+0; 13-15: 0,468 73x50 +73,+0; 16-19: 0,468 80x50 +80,+0; "
    "20-28: 0,68 320x50 +0,+50; 35: 0,468 220x50; 36-37: 220,418 50x50 +50,+0; 38-39: 220,468 50x50 +50,+0",
    // 2
    "app frame; 10-18: 0,68 160x50 +0,+50; 19: 0,468 220x50; 20-28: 160,68 160x50 +0,+50; 29: 0,468 320x50; "
    "30-37: 0,68 320x50 +0,+50; 38-39: 220,468 50x50 +50,+0",
    // 3
    "0-9: 0,318 32x50 +32,+0; 10-19: 0,368 32x50 +32,+0; 20-28: 16,418 32x50 +32,+0; "
    "29-35: 48,468 32x50 +32,+0; 36: 80,518 160x50; 37: 0,243 320x50; 38: 280,468 40x50; "
    "39-40: 0,518 50x50 +270,+0; 41: 46,18 228x44",
    // 4
    "app frame; 10-11: 0,128 260x50 +0,+50; 12: 0,238 320x50; 13: 160,458 160x50; "
    "14-15: 160,238 160x50 +0,+50; 16-17: 160,348 160x50 +0,+50; 20: 145,68 50x50; 21: 195,68 75x50; "
    "22: 270,68 50x50; 25-26: 0,238 160x50 +0,+60; 27-28: 0,348 160x50 +0,+50; 29: 0,458 160x50; "
    "30: 0,68 140x50; 31: 0,288 320x50; 35: 270,153 50x50",
    // 5
    "app frame; 10-15: 0,218 320x50 +0,+50; 20-24: 0,268 120x50 +0,+50; 25-29: 120,268 200x50 +0,+50; "
    "35: 0,68 320x192; 36: 0,68 320x192; 37: 100,68 120x150",
    // 6
    "1: 46,18 228x44; 10: 0,150 320x150; 11: 0,100 320x250; 12: 0,100 320x350; 20-21: 0,375 160x100 +160,+0; "
    "39: 276,18 44x44",
    // 7
    "0: 870,1020 180x60; 2: 1055,1020 60x60; 20-24: 100,10 1720x201 +0,+196; 39: 1560,990 260x60",
    // 8
    "monitor frame; 10: 0,945 960x135; 18: 0,427 1550x124; 19: 792,945 372x135; 20-24: 0,170 1548x155 +0,+155; "
    "28: 535,157 880x135; 29: 792,945 372x135; 30-31: 0,191 1548x124 +0,+124; 32-35: 0,438 1548x124 +0,+124; "
    "36: 0,945 324x135; 37: 336,945 440x135; 38-39: 1176,945 186x135 +186,+0; 41: 0,480 1548x155; "
    "45: 0,157 350x135; 46: 400,157 135x135; 47-48: 535,157 440x135 +440,+0; 49: 1415,157 135x135",
    // 9
    "monitor frame; 10: 0,157 180x135; 11: 180,157 228x135; 12-14: 408,157 168x135 +168,+0; "
    "15: 912,157 324x135; 16: 1236,157 312x135; 17-19: 0,157 444x135 +444,+0; 20-23: 0,303 775x124 +0,+124; "
    "24-25: 0,798 775x124 +0,+124; 26-29: 775,303 775x124 +0,+124; 30: 775,798 775x124; "
    "31-34: 0,303 1550x124 +0,+124; 35: 0,798 1550x124; 36: 0,945 1164x135; 37: 792,945 372x135; "
    "38-39: 1176,945 186x135 +186,+0",
    // 10
    "monitor frame; 10-11: 0,180 510x124 +0,+123; 12-14: 0,427 510x124 +0,+124; 15-16: 0,798 510x124 +0,+124; "
    "17-18: 0,180 1020x124 +0,+123; 19: 0,427 1020x124; 20-21: 510,180 510x124 +0,+123; "
    "22-24: 510,427 510x124 +0,+124; 25-26: 510,798 510x124 +0,+124; 27-28: 510,180 1020x124 +0,+123; "
    "29: 510,427 1020x124; 30-31: 1020,180 510x124 +0,+123; 32-34: 1020,427 510x124 +0,+124; "
    "35-36: 1020,798 510x124 +0,+124; 37: 510,551 1020x124; 38-39: 1176,945 186x135 +186,+0; "
    "41: 510,798 1020x124; 45: 255,180 1020x124; 46-48: 0,922 440x124 +440,+0; 49: 510,675 1020x124",
    // 11
    "0-9: 0,180 192x180 +192,+0; 10-19: 0,360 192x180 +192,+0; 20-28: 96,540 192x180 +192,+0; "
    "29-35: 288,720 192x180 +192,+0; 36: 384,900 1152x180; 37: 0,0 1385x170; 38-39: 1570,0 175x170 +175,+0; "
    "40: 1385,0 175x170; 41: 432,0 939x135",
    // 12
    "monitor frame; 10-11: 516,303 1032x124 +0,+124; 12: 0,573 1548x124; 13: 0,157 400x124; "
    "14-15: 516,573 504x124 +0,+124; 16-17: 1032,700 516x124 +0,+124; 18: 780,956 270x124; "
    "19: 1050,956 524x124; 20: 1116,157 124x124; 21: 1240,157 186x124; 22: 1426,157 124x124; "
    "23: 516,824 504x124; 24: 304,303 200x124; 25: 0,303 304x124; 26-28: 0,427 504x124 +0,+124; "
    "29: 0,798 504x124; 30: 410,157 696x124; 31: 0,697 1548x124; 32: 0,956 380x124; 33: 390,956 390x124; "
    "34: 390,956 660x124; 35: 1424,551 124x124; 37: 792,945 372x135; 38: 0,551 1548x248; 39: 0,303 1548x337",
    // 13
    "1: 432,0 939x135; 10: 120,337 1680x337; 11: 120,225 1680x562; 12: 120,225 1680x787; "
    "20-21: 300,843 600x225 +720,+0; 39: 1740,0 180x168",
    // 14
    "monitor frame; 10-12: 10,708 1540x124 +0,+124; 14-15: 1050,145 500x124 +0,+135; "
    "16-17: 1050,404 500x124 +0,+124; 21-24: 420,147 565x124 +0,+124; 26-29: 985,147 565x124 +0,+124; "
    "33: 10,145 1000x600; 34-35: 10,145 1000x600 +265,+0; 36: 275,145 1000x600; 37: 10,145 400x500; "
    "38: 30,157 1500x900; 39: 30,157 1500x900; 45: 0,157 350x135",
    // 15
    "0: 855,980 210x100; 2: 1070,980 100x100; 20-24: 100,0 1720x184 +0,+184; 39: 1380,920 440x100",
    // 16
    "monitor frame; 11-12: 410,315 550x135 +550,+0; 13: 705,473 510x135; 14: 50,785 650x135; "
    "15: 700,785 135x135; 16-17: 700,650 135x135 +0,+270; 18: 875,785 500x135; 19: 1375,785 135x135; "
    "20-21: 1375,650 135x135 +0,+270; 22: 0,427 1550x124; 23: 0,480 1548x155; 45: 0,157 350x135; "
    "46: 400,157 135x135; 47-48: 535,157 440x135 +440,+0; 49: 1415,157 135x135",
    // 17
    "monitor frame; 10: 0,945 387x135; 11: 387,945 388x135; 12: 400,157 135x135; 13: 535,157 880x135; "
    "14: 1415,157 135x135; 20-24: 0,315 775x124 +0,+124; 26-30: 775,315 775x124 +0,+124; 32: 0,427 1550x124; "
    "38-39: 1176,945 186x135 +186,+0; 45: 0,157 350x135; 46: 400,157 135x135; 47-48: 535,157 440x135 +440,+0; "
    "49: 1415,157 135x135",
};

// Only ASCII '0' to '9' count; Number stops at the first other character, which is how "80x50"
// splits into 80, 'x' and 50.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Read position within one layout or frame text; every member but Starts moves p forward, and
// Blanks skips spaces only.
struct Cursor {
  const char* p;
  constexpr void Blanks() {
    while (*p == ' ') ++p;
  }
  // Skips blanks before the character but never after it, so each caller that needs the next token
  // to be blank-free calls Blanks or Number itself.
  constexpr bool Take(char c) {
    Blanks();
    if (*p != c) return false;
    ++p;
    return true;
  }
  // Does not skip blanks or move p; a mismatch at the text's terminating '\0' ends the compare, so
  // it never reads past a shorter text.
  constexpr bool Starts(const char* word) const {
    for (int i = 0; word[i] != '\0'; ++i)
      if (p[i] != word[i]) return false;
    return true;
  }
  // An optional sign is read so step fields like "+80" and "-3" give 80 and -3; anything but a
  // digit after the sign throws.
  constexpr int Number() {
    Blanks();
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!IsDigit(*p)) throw "layout text: number expected";
    int v = 0;
    while (IsDigit(*p)) v = v * 10 + (*p++ - '0');
    return negative ? -v : v;
  }
};

constexpr void ApplyEntries(ScreenLayout& layout, const char* text);

// Parses "a[-b]: x,y wxh [+dx,dy]"; y and w are separated only by blanks, since Number skips them.
constexpr void ApplyEntry(ScreenLayout& layout, Cursor& c) {
  c.Blanks();
  if (c.Starts("app frame")) {
    ApplyEntries(layout, kAppFrame);
    // Steps over exactly the matched words, nine characters for "app frame", so the caller sees
    // the following ';' or the end.
    c.p += 9;
    return;
  }
  if (c.Starts("monitor frame")) {
    ApplyEntries(layout, kMonitorFrame);
    c.p += 13;
    return;
  }
  // A lone number is a one-slot range, so first equals last and no step is required.
  const int first = c.Number();
  int last = first;
  if (c.Take('-')) last = c.Number();
  if (!c.Take(':')) throw "layout text: ':' expected";
  const int x = c.Number();
  if (!c.Take(',')) throw "layout text: ',' expected";
  const int y = c.Number();
  const int w = c.Number();
  if (!c.Take('x')) throw "layout text: 'x' expected";
  const int h = c.Number();
  int dx = 0, dy = 0;
  c.Blanks();
  // A step is recognised only when the next character is '+', so dx must carry a leading '+' while
  // dy may have either sign.
  if (*c.p == '+') {
    dx = c.Number();
    if (!c.Take(',')) throw "layout text: ',' expected";
    dy = c.Number();
  } else if (first != last) {
    throw "layout text: a range needs its step";
  }
  // Checked only after the whole entry is parsed; a negative first slot is possible because Number
  // accepts '-'.
  if (first < 0 || last >= kSlotCount || first > last) throw "layout text: slot out of range";
  // The k-th slot is offset by k steps: "4-7: 0,518 80x50 +80,+0" puts slot 4 at x 0, 5 at 80, 6
  // at 160 and 7 at 240, all at y 518 and 80x50.
  for (int k = 0; k <= last - first; ++k) {
    layout[first + k] = ButtonRect{static_cast<uint16_t>(x + k * dx), static_cast<uint16_t>(y + k * dy),
                                   static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
  }
}

// Entries must be separated by ';' with no trailing one: after a ';' ApplyEntry runs again, and on
// an empty remainder Number throws; an empty text throws the same way.
constexpr void ApplyEntries(ScreenLayout& layout, const char* text) {
  Cursor c{text};
  for (;;) {
    ApplyEntry(layout, c);
    c.Blanks();
    if (*c.p == '\0') return;
    if (!c.Take(';')) throw "layout text: ';' expected";
  }
}

constexpr std::array<ScreenLayout, kLayoutCount> ExpandLayouts() {
  std::array<ScreenLayout, kLayoutCount> layouts{};
  for (int n = 0; n < kLayoutCount; ++n) {
    // The default has width and height 1 rather than 0, so a slot a layout never names still has a
    // non-empty rectangle.
    for (ButtonRect& r : layouts[n]) r = ButtonRect{0, 0, 1, 1};
    ApplyEntries(layouts[n], kLayoutText[n]);
  }
  return layouts;
}

}  // namespace

// constinit requires the initializer to be evaluated as a constant, so any throw from the parser
// is a compile error and the table is complete before the program starts.
constinit const std::array<ScreenLayout, kLayoutCount> kScreenLayouts = ExpandLayouts();
