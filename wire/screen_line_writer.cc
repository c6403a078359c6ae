// Writing screen lines (reading them is in screen_lines.cc).
#include "wire/screen_lines.h"

#include <cstring>
#include <utility>

// Each piece is appended whole, bounds checked once: lines are written for
// every button of every redraw.
size_t ScreenLineText::Room(size_t wanted) {
  region_known_ = false;
  // One byte stays free for the NUL that makes data() a C string.
  const size_t room = kCapacity - 1 - length_;
  if (wanted > room) {
    too_long_ = true;
    return room;
  }
  return wanted;
}

// One byte, as Raw would append it, without a copy call: every line ends
// with one, and every quoted field has three.
void ScreenLineText::Put(char c) {
  region_known_ = false;
  if (length_ >= kCapacity - 1) {  // only the NUL's byte is left
    too_long_ = true;
    return;
  }
  text_[length_++] = c;
  text_[length_] = '\0';
}

void ScreenLineText::Raw(std::string_view text) {
  const size_t n = Room(text.size());
  if (n != 0) std::memcpy(text_ + length_, text.data(), n);  // an empty view may have no data
  length_ += n;
  text_[length_] = '\0';
}

void ScreenLineText::Word(const char* word) { Raw(word); }

namespace {

// Room for one number: " -" and up to twenty digits.
constexpr size_t kNumberRoom = 22;

struct PowersOfTen {
  uint64_t value[20];
};

constexpr PowersOfTen MakePowersOfTen() {
  PowersOfTen p{};
  uint64_t v = 1;
  for (uint64_t& each : p.value) {
    each = v;
    v *= 10;  // the last product wraps and is not kept
  }
  return p;
}

constexpr PowersOfTen kPowersOfTen = MakePowersOfTen();  // 1 to 10^19

// Two digits for each value below 100, the tens first.
struct DigitPairs {
  char text[200];
};

constexpr DigitPairs MakeDigitPairs() {
  DigitPairs d{};
  for (int i = 0; i < 100; ++i) {
    d.text[2 * i] = static_cast<char>('0' + i / 10);
    d.text[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return d;
}

constexpr DigitPairs kDigitPairs = MakeDigitPairs();

// Writes " %lld" at `out` (kNumberRoom bytes; those past the result are
// scratch) and returns its length. Every button of every redraw writes a
// handful of these, mostly of three or four digits (at most nineteen): the digit count comes
// from the bit length, then two digits a step from the end, straight into
// place.
size_t FormatNumber(int64_t value, char* out) {
  const uint64_t negative = static_cast<uint64_t>(value) >> 63;
  // The magnitude in two's complement: the most negative value included.
  const uint64_t magnitude = (static_cast<uint64_t>(value) ^ (0 - negative)) + negative;
  // Digits from the bit length (1233 / 4096 is just over log10 2), less one
  // below the next power of ten; m | 1 has the digits of m, and 0 has one.
  const uint64_t m = magnitude | 1;
  const size_t guess = static_cast<size_t>(64 - __builtin_clzll(m)) * 1233 >> 12;
  const size_t digits = guess + 1 - (m < kPowersOfTen.value[guess] ? 1 : 0);
  const size_t length = 1 + negative + digits;
  out[0] = ' ';
  out[1] = '-';  // the first digit's place when there is no sign
  char* end = out + length;
  uint64_t v = magnitude;
  while (v >= 100) {
    const uint64_t pair = v % 100;
    v /= 100;
    end -= 2;
    std::memcpy(end, &kDigitPairs.text[2 * pair], 2);
  }
  if (v >= 10) {
    std::memcpy(end - 2, &kDigitPairs.text[2 * v], 2);
  } else {
    end[-1] = static_cast<char>('0' + v);
  }
  return length;
}

// " %lld" for each value, formatted aside and appended as one piece (cut
// where the scratch area ends).
template <typename... Values>
[[gnu::noinline]] void NumbersAside(ScreenLineText& t, Values... values) {
  char text[sizeof...(Values) * kNumberRoom];
  size_t length = 0;
  ((length += FormatNumber(static_cast<int64_t>(values), text + length)), ...);
  t.Raw(std::string_view(text, length));
}

}  // namespace

struct ScreenLineNumbers {
  // " %lld" for each value. Where the longest such numbers fit, they are
  // formatted straight into the line (a button's line has nine): the same
  // bytes as appended from aside, without the copy.
  template <typename... Values>
  static void Append(ScreenLineText& t, Values... values) {
    constexpr size_t kMost = sizeof...(Values) * kNumberRoom;
    if (ScreenLineText::kCapacity - 1 - t.length_ < kMost) {
      NumbersAside(t, values...);
      return;
    }
    char* out = t.text_ + t.length_;
    size_t length = 0;
    ((length += FormatNumber(static_cast<int64_t>(values), out + length)), ...);
    t.region_known_ = false;
    t.length_ += length;
    t.text_[t.length_] = '\0';
  }
};

namespace {

template <typename... Values>
void Numbers(ScreenLineText& t, Values... values) {
  ScreenLineNumbers::Append(t, values...);
}

}  // namespace

void ScreenLineText::Number(int64_t value) { Numbers(*this, value); }

void ScreenLineText::Unsigned(uint32_t value) { Number(static_cast<int64_t>(value)); }

namespace {

struct QuotedChars {
  char byte[256];
};

constexpr QuotedChars MakeQuotedChars() {
  QuotedChars q{};
  for (int u = 0; u < 256; ++u) {
    q.byte[u] = u == '"' || u < 0x20 || u == 0x7F ? ' ' : static_cast<char>(u);
  }
  return q;
}

// What each byte becomes in a quoted field: one lookup per byte of text.
constexpr QuotedChars kQuotedChars = MakeQuotedChars();

}  // namespace

char CleanQuotedChar(char c) { return kQuotedChars.byte[static_cast<unsigned char>(c)]; }

void ScreenLineText::Quoted(std::string_view text) {
  Put(' ');
  Put('"');
  const size_t n = Room(text.size());
  for (size_t i = 0; i < n; ++i) text_[length_ + i] = CleanQuotedChar(text[i]);
  length_ += n;
  text_[length_] = '\0';
  Put('"');
}

void ScreenLineText::End() { Put('\n'); }

namespace {

ScreenLineText Start(const char* keyword) {
  ScreenLineText t;
  t.Word(keyword);
  return t;
}

ScreenLineText Finish(ScreenLineText t) {
  t.End();
  return t;
}

}  // namespace

struct ScreenLineRegionMark {
  // Ends the line and notes what it does to the client's regions. In
  // place: a line is some 530 bytes, and every button of a redraw is one.
  static void End(ScreenLineText& t, ScreenLineKind kind, int32_t id, const ScreenRect& rect = {}) {
    t.End();
    t.region_ = ScreenLineRegion{kind, id, rect};
    t.region_known_ = true;
  }
};

namespace {

using Mark = ScreenLineRegionMark;

}  // namespace

ScreenLineText ClearLine(int address) {
  ScreenLineText t = Start("C");
  t.Number(address);
  Mark::End(t, ScreenLineKind::kClear, 0);
  return t;
}

ScreenLineText FlushLine() {
  ScreenLineText t = Start("F");
  Mark::End(t, ScreenLineKind::kFlush, 0);
  return t;
}

ScreenLineText RemoveLine(int address, int slot, const ScreenRect& r) {
  ScreenLineText t = Start("R");
  Numbers(t, address, slot, r.x1, r.y1, r.x2, r.y2);
  Mark::End(t, ScreenLineKind::kRemove, slot, r);
  return t;
}

ScreenLineText ButtonLine(int address, int slot, const ScreenRect& r, std::string_view text, int icon, int face,
                          int text_colour) {
  ScreenLineText t = Start("B");
  Numbers(t, address, slot, r.x1, r.y1, r.x2, r.y2);
  t.Quoted(text);
  Numbers(t, icon, face, text_colour);
  Mark::End(t, ScreenLineKind::kButton, slot, r);
  return t;
}

ScreenLineText Button2Line(bool small, int address, int slot, const ScreenRect& r, std::string_view text1,
                           std::string_view text2, int second, int face, int text1_colour, int text2_colour) {
  ScreenLineText t = Start(small ? "B2SM" : "B2");
  Numbers(t, address, slot, r.x1, r.y1, r.x2, r.y2);
  t.Quoted(text1);
  t.Quoted(text2);
  Numbers(t, second, face, text1_colour, text2_colour);
  Mark::End(t, small ? ScreenLineKind::kButton2Small : ScreenLineKind::kButton2, slot, r);
  return t;
}

ScreenLineText Button4Line(int address, int slot, const ScreenRect& r, std::string_view text1, std::string_view text2,
                           std::string_view text3, std::string_view text4, int second, int face, int text1_colour,
                           int text2_colour) {
  ScreenLineText t = Start("B4");
  Numbers(t, address, slot, r.x1, r.y1, r.x2, r.y2);
  for (std::string_view s : {text1, text2, text3, text4}) t.Quoted(s);
  Numbers(t, second, face, text1_colour, text2_colour);
  Mark::End(t, ScreenLineKind::kButton4, slot, r);
  return t;
}

ScreenLineText IconWidgetLine(int id, const ScreenRect& r, std::string_view name, std::string_view call_text, int face,
                              int text_colour, const int (&segments)[4], int flash_colour, int flash_flags) {
  ScreenLineText t = Start("WI");
  Numbers(t, id, r.x1, r.y1, r.x2, r.y2);
  t.Quoted(name);
  t.Quoted(call_text);
  Numbers(t, face, text_colour, segments[0], segments[1], segments[2], segments[3], flash_colour, flash_flags);
  Mark::End(t, ScreenLineKind::kIconWidget, id, r);
  return t;
}

ScreenLineText MapMarkerLine(int id, const ScreenRect& r, int face, const int (&segments)[4], int flash_colour,
                             int flash_flags) {
  ScreenLineText t = Start("WL");
  Numbers(t, id, r.x1, r.y1, r.x2, r.y2);
  Numbers(t, face, segments[0], segments[1], segments[2], segments[3], flash_colour, flash_flags);
  Mark::End(t, ScreenLineKind::kMapMarker, id, r);
  return t;
}

ScreenLineText ImageLine(bool cached, int slot, const ScreenRect& r, std::string_view url, int colour) {
  ScreenLineText t = Start(cached ? "IC" : "I");
  Numbers(t, slot, r.x1, r.y1, r.x2, r.y2);
  t.Quoted(url);
  t.Number(colour);
  Mark::End(t, cached ? ScreenLineKind::kImageCached : ScreenLineKind::kImage, slot, r);
  return t;
}

ScreenLineText ToneLine(int track) {
  ScreenLineText t = Start("T");
  t.Number(track);
  t.Raw(" ");
  Mark::End(t, ScreenLineKind::kTone, track);
  return t;
}

ScreenLineText PingLine() {
  ScreenLineText t = Start("P");
  Mark::End(t, ScreenLineKind::kPing, 0);
  return t;
}

ScreenLineText GoLine(std::string_view host, int display_id) {
  ScreenLineText t = Start("G");
  t.Quoted(host);
  t.Number(display_id);
  t.Quoted("");
  Mark::End(t, ScreenLineKind::kGo, display_id);
  return t;
}

ScreenLineText LaunchUrlLine(std::string_view url) {
  ScreenLineText t = Start("U");
  t.Quoted(url);
  Mark::End(t, ScreenLineKind::kLaunchUrl, 0);
  return t;
}

ScreenLineText ExitLine() {
  ScreenLineText t = Start("X");
  Mark::End(t, ScreenLineKind::kExit, 0);
  return t;
}

ScreenLineText OptionsLine(int value) {
  ScreenLineText t = Start("O");
  t.Number(value);
  Mark::End(t, ScreenLineKind::kNone, 0);
  return t;
}

ScreenLineText NotifyLine(int channel, bool shown, int track, std::string_view text) {
  ScreenLineText t = Start("N");
  if (shown) {
    Numbers(t, channel, 1, 0, track);
    t.Quoted(text);
  } else {
    Numbers(t, channel, 0, 0, 255);
    t.Quoted("");
  }
  Mark::End(t, ScreenLineKind::kNone, 0);
  return t;
}

ScreenLineText AudioConnectLine() {
  ScreenLineText t = Start("AUC");
  Mark::End(t, ScreenLineKind::kNone, 0);
  return t;
}

ScreenLineText AudioProxyLine(uint32_t port) {
  ScreenLineText t = Start("AUFE");
  t.Unsigned(port);
  Mark::End(t, ScreenLineKind::kNone, 0);
  return t;
}

ScreenLineText AudioEndLine() {
  ScreenLineText t = Start("AUEND");
  Mark::End(t, ScreenLineKind::kNone, 0);
  return t;
}

ScreenLineText ClientGreetingLine(const char* kind, int version, int display_id, std::string_view guid, int width,
                                  int height) {
  ScreenLineText t = Start("CLIENT ");
  t.Word(kind);
  Numbers(t, version, display_id);
  t.Quoted(guid);
  Numbers(t, width, height);
  return Finish(t);
}

ScreenLineText PollAnswerLine() { return Finish(Start("A")); }

ScreenLineText PressLine(int region) {
  ScreenLineText t = Start("B");
  t.Number(region);
  return Finish(t);
}

ScreenLineText KeyLine(int key) {
  ScreenLineText t = Start("D");
  t.Number(key);
  return Finish(t);
}

ScreenLineText ResizeLines(int width, int height) {
  ScreenLineText t = Start("S");
  Numbers(t, width, height);
  t.End();
  t.Raw("R");
  return Finish(t);
}
