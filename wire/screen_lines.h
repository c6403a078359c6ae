// Screen command lines: the text contract between the server and its display
// clients (monitors, apps, TVs). The server draws a client's screen with one
// short line per element; the client answers with greeting, poll, press and
// key lines.
//
// Writer side: one function per kind, each producing the line in its fixed
// literal form with its newline. Quoted fields are cleaned on the way out: a
// double quote, CR, LF, NUL or other control byte becomes a blank, because a
// text field has no escaping and a line break would split the line.
//
// Reader side: ReadScreenLine() scans one received line with the display
// client's scanner (ClientScan below) into a ScreenLine. Texts point into
// the scanned line, so the line must outlive the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

enum class ScreenLineKind : uint8_t {
  kNone,
  kClear,         // C
  kFlush,         // F
  kRemove,        // R
  kButton,        // B
  kButton2,       // B2
  kButton2Small,  // B2SM
  kButton4,       // B4
  kIconWidget,    // WI
  kMapMarker,     // WL
  kImage,         // I
  kImageCached,   // IC
  kTone,          // T
  kPing,          // P
  kGo,            // G
  kLaunchUrl,     // U
  kExit,          // X
};

struct ScreenRect {
  int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// What a line does to the regions its client knows: a clear or exit
// forgets them all, a remove forgets `id`, the drawn kinds draw `id` where
// `rect` has area.
struct ScreenLineRegion {
  ScreenLineKind kind = ScreenLineKind::kNone;
  int32_t id = 0;
  ScreenRect rect;
};

// One formatted line, newline included. A line that does not fit the 512
// byte scratch area is marked too long and holds nothing usable.
class ScreenLineText {
 public:
  static constexpr size_t kCapacity = 512;

  // Only the bytes written count: the rest of the scratch area is left as
  // it is, since zeroing 512 bytes for a line of twenty is most of its cost.
  ScreenLineText() { text_[0] = '\0'; }

  const char* data() const { return text_; }
  size_t size() const { return length_; }
  bool too_long() const { return too_long_; }
  std::string_view view() const { return {text_, length_}; }

  // The typed writers below know the kind, region and rectangle they wrote,
  // exactly as the display client reads them back: kept here so the sender
  // need not read its own line again. Null for a line built otherwise, or
  // changed after it was written.
  const ScreenLineRegion* region() const { return region_known_ ? &region_ : nullptr; }

  // Building blocks, used by the typed writers below.
  void Word(const char* word);         // keyword, no leading blank
  void Number(int64_t value);          // " %d"
  void Unsigned(uint32_t value);       // " %u"
  void Quoted(std::string_view text);  // " \"text\"", cleaned
  void Raw(std::string_view text);     // appended as it is
  void End();                          // the newline

 private:
  friend struct ScreenLineRegionMark;  // the typed writers' only way to set it
  friend struct ScreenLineNumbers;     // numbers formatted in place
  void Put(char c);
  // How many of `wanted` more bytes fit; marks the line too long if not all.
  size_t Room(size_t wanted);

  char text_[kCapacity];
  size_t length_ = 0;
  bool too_long_ = false;
  bool region_known_ = false;
  ScreenLineRegion region_;
};

// Replaces every byte a quoted field cannot carry by a blank.
char CleanQuotedChar(char c);

// A drawable rectangle: the display client refuses buttons and icon widgets
// without width or height.
inline bool ScreenRectHasArea(const ScreenRect& r) {
  return static_cast<int64_t>(r.x2) - r.x1 > 0 && static_cast<int64_t>(r.y2) - r.y1 > 0;
}

// ---------------------------------------------------------------------------
// Server to display.

ScreenLineText ClearLine(int address);                                  // C
ScreenLineText FlushLine();                                             // F
ScreenLineText RemoveLine(int address, int slot, const ScreenRect& r);  // R
ScreenLineText ButtonLine(int address, int slot, const ScreenRect& r, std::string_view text, int icon, int face,
                          int text_colour);  // B
// B2, or B2SM in the small font.
ScreenLineText Button2Line(bool small, int address, int slot, const ScreenRect& r, std::string_view text1,
                           std::string_view text2, int second, int face, int text1_colour, int text2_colour);
ScreenLineText Button4Line(int address, int slot, const ScreenRect& r, std::string_view text1, std::string_view text2,
                           std::string_view text3, std::string_view text4, int second, int face, int text1_colour,
                           int text2_colour);  // B4
// WI: an icon widget; segments are the four bar colours.
ScreenLineText IconWidgetLine(int id, const ScreenRect& r, std::string_view name, std::string_view call_text, int face,
                              int text_colour, const int (&segments)[4], int flash_colour, int flash_flags);
// WL: a map marker.
ScreenLineText MapMarkerLine(int id, const ScreenRect& r, int face, const int (&segments)[4], int flash_colour,
                             int flash_flags);
// I, or IC for a picture the client keeps in its cache.
ScreenLineText ImageLine(bool cached, int slot, const ScreenRect& r, std::string_view url, int colour);
ScreenLineText ToneLine(int track);                            // "T %d " (trailing blank)
ScreenLineText PingLine();                                     // P
ScreenLineText GoLine(std::string_view host, int display_id);  // G
ScreenLineText LaunchUrlLine(std::string_view url);            // U
ScreenLineText ExitLine();                                     // X
ScreenLineText OptionsLine(int value);                         // O
// N: shown 1 carries the track and text; shown 0 clears the channel.
ScreenLineText NotifyLine(int channel, bool shown, int track, std::string_view text);
ScreenLineText AudioConnectLine();             // AUC
ScreenLineText AudioProxyLine(uint32_t port);  // AUFE
ScreenLineText AudioEndLine();                 // AUEND

// ---------------------------------------------------------------------------
// Display to server.

// "CLIENT <kind> <version> <id> "<guid>" <width> <height>": kind is
// "MONITORTHIN" (version 3) or "TV" (version 1).
ScreenLineText ClientGreetingLine(const char* kind, int version, int display_id, std::string_view guid, int width,
                                  int height);
ScreenLineText PollAnswerLine();                    // A
ScreenLineText PressLine(int region);               // "B %d" (254: no region)
ScreenLineText KeyLine(int key);                    // D
ScreenLineText ResizeLines(int width, int height);  // "S %d %d\nR\n"

// ---------------------------------------------------------------------------
// The display client's scanner: the scan language's letters N, C, S, Y,
// X<n> and R, with these differences: a text beginning "ERROR" or "EOF"
// fails at once; N reads a signed decimal from the token's start (no digits
// give 0) and skips to the next blank; any other letter fails; nothing is
// logged; the scan succeeds when the format is used up, whatever remains.
// Outputs in format order: N int32_t*, C char*, S/Y/R char**, X<n> uint8_t*
// of n bytes. The text is scanned in place (quotes and word ends become NUL).
int ClientScanOutputs(char* text, const char* format, void* const* outputs, size_t count);

template <class... Outs>
int ClientScan(char* text, const char* format, Outs*... outs) {
  void* const outputs[sizeof...(Outs) + 1] = {static_cast<void*>(outs)..., nullptr};
  return ClientScanOutputs(text, format, outputs, sizeof...(Outs));
}

// Result of reading one line.
enum class ScreenLineRead : uint8_t {
  kApplied,  // a known line with all its fields: `line` is filled in
  kError,    // a refusal line beginning "ERROR"
  kIgnored,  // a line the display client takes no action on (O, N, AU*, L, unknown keywords)
  kBadLine,  // the keyword or fields do not scan, or the rectangle has no area
};

// One server-to-display line as read. Fields a kind does not carry stay 0 /
// empty. For C, R and the buttons `address` is the sender's device address.
struct ScreenLine {
  ScreenLineKind kind = ScreenLineKind::kNone;
  int32_t address = 0;
  int32_t id = 0;  // region (R, B*, WI, WL, I, IC), track (T), display id (G), value (O)
  ScreenRect rect;
  const char* text[4] = {"", "", "", ""};  // B*: texts; WI: name, call text; I/IC/U: URL; G: host, guid
  int32_t icon = 0;
  int32_t face = 0;
  int32_t second = 0;  // B2/B4: the box colour of text 1; WI/WL: the flash colour; I/IC: the colour
  int32_t text1_colour = 0;
  int32_t text2_colour = 0;
  int32_t segments[4] = {0, 0, 0, 0};
  int32_t flash_flags = 0;
};

// Reads one line (without its newline; a trailing "\n" or "\r\n" is
// ignored). The line is modified in place.
ScreenLineRead ReadScreenLine(char* line, ScreenLine* out);

// The keyword as written for a kind ("" for kNone).
const char* ScreenLineKeyword(ScreenLineKind kind);
