/*
 * Parses screen command lines the way the display client does. ClientScanOutputs walks a format
 * string one letter at a time, skipping blanks before each field and writing each result through
 * the next output pointer. It scans in place, turning closing quotes and word ends into NUL, so
 * its text outputs point into the caller's buffer. ReadScreenLine strips the line ending, splits
 * off the keyword with the Y and R letters, maps the keyword to a kind through kKinds, and scans
 * the rest with a format chosen by kind. ScreenLineKeyword uses the same table in reverse.
 */
#include "wire/screen_lines.h"

#include <cstring>
#include <utility>

#include "wire/db_scan.h"

// ---------------------------------------------------------------------------
// The display client's scanner.

namespace {

// Casts through unsigned char so that bytes above 0x7F reach is_a_digit as 128 to 255 rather than
// as negative values.
bool IsDigit(char c) { return is_a_digit(static_cast<unsigned char>(c)) != 0; }

// Signed decimal from the token's start, wrapping like a 32-bit register;
// no digits give 0. Then on to the next blank.
int32_t LenientNumber(char*& p) {
  bool negative = false;
  // Only one sign is taken, so "--3" stops at the second '-' and reads 0.
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Accumulates in uint32_t so that overflow wraps instead of being undefined. For "-5", v is 5,
  // then 0u - 5 is 4294967291, and the cast turns it back into -5. "7x" gives 7, and the rest of
  // that token is skipped.
  uint32_t v = 0;
  while (IsDigit(*p)) v = v * 10u + static_cast<uint32_t>(*p++ - '0');
  if (negative) v = 0u - v;
  while (*p != ' ' && *p != '\0') ++p;
  return static_cast<int32_t>(v);
}

}  // namespace

// Returns 0 when the format is used up or an R is reached, and -1 on any refusal. Outputs stored
// before a refusal keep their values.
int ClientScanOutputs(char* text, const char* format, void* const* outputs, size_t count) {
  if (text == nullptr || format == nullptr) return -1;
  // Checked on the raw text before any blank is skipped, so only a text that starts exactly with
  // these words fails here.
  if (strncmp(text, "ERROR", 5) == 0 || strncmp(text, "EOF", 3) == 0) return -1;
  char* p = text;
  size_t k = 0;
  for (const char* f = format; *f != '\0';) {
    const char letter = *f++;
    uint32_t width = 0;
    // Only X takes a byte count. Its digits are read only while the count is under 1000, so the
    // width stays below 10000.
    if (letter == 'X') {
      while (IsDigit(*f) && width < 1000) width = width * 10 + static_cast<uint32_t>(*f++ - '0');
    }
    // Each letter claims the next output before anything is read, so a format with more letters
    // than pointers fails. ClientScan passes the number of pointers it was given.
    if (k >= count) return -1;
    void* out = outputs[k++];
    while (*p == ' ') ++p;
    // R ends the scan with success and yields the text after the blanks, which may be empty.
    // Letters after R are never looked at.
    if (letter == 'R') {
      if (out != nullptr) *static_cast<char**>(out) = p;
      return 0;
    }
    // Every other letter needs a token, so reaching the end of the text fails.
    if (*p == '\0') return -1;
    switch (letter) {
      case 'N': {
        int32_t v = LenientNumber(p);
        if (out != nullptr) *static_cast<int32_t*>(out) = v;
        break;
      }
      case 'C':
        // Exactly one byte must sit between two quotes. Because p[1] is not NUL, p[2] is still
        // inside the string.
        if (p[0] != '"' || p[1] == '\0' || p[2] != '"') return -1;
        if (out != nullptr) *static_cast<char*>(out) = p[1];
        p += 3;
        break;
      case 'S': {
        if (*p != '"') return -1;
        // There is no escaping: the text ends at the next quote, which becomes NUL. No blank is
        // required after it.
        char* close = strchr(p + 1, '"');
        if (close == nullptr) return -1;
        *close = '\0';
        if (out != nullptr) *static_cast<char**>(out) = p + 1;
        p = close + 1;
        break;
      }
      case 'Y': {
        if (!is_a_letter(static_cast<unsigned char>(*p))) return -1;
        char* end = p + 1;
        while (is_a_symbol_char(static_cast<unsigned char>(*end))) ++end;
        if (*end != ' ' && *end != '\0') return -1;
        char* word = p;
        // p must step past the blank before that blank is overwritten with NUL, because the test
        // above reads the original byte.
        p = *end == ' ' ? end + 1 : end;
        *end = '\0';
        if (out != nullptr) *static_cast<char**>(out) = word;
        break;
      }
      case 'X': {
        if (*p != '"') return -1;
        // The whole value is checked before a byte is stored.
        for (uint32_t b = 0; b < width; ++b) {
          if (read_hex_pair(p + 1 + 2 * b, nullptr) != 0) return -1;
        }
        // The closing quote must follow the last pair directly, so a value with extra digits
        // fails.
        if (p[1 + 2 * width] != '"') return -1;
        for (uint32_t b = 0; out != nullptr && b < width; ++b) {
          read_hex_pair(p + 1 + 2 * b, static_cast<uint8_t*>(out) + b);
        }
        // Ends the value as a string in the buffer, then steps over both quotes and the 2*width
        // digits.
        p[1 + 2 * width] = '\0';
        p += 2 * width + 2;
        break;
      }
      default:
        // Letters other than N, C, S, Y, X and R fail, including digits left over after a capped X
        // width.
        return -1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Reader.

namespace {

// Pairs a kind with its keyword. The table is searched linearly in both directions, and only the
// first match counts.
struct KindName {
  ScreenLineKind kind;
  const char* word;
};

constexpr KindName kKinds[] = {
    {ScreenLineKind::kClear, "C"},    {ScreenLineKind::kFlush, "F"},        {ScreenLineKind::kRemove, "R"},
    {ScreenLineKind::kButton, "B"},   {ScreenLineKind::kButton2, "B2"},     {ScreenLineKind::kButton2Small, "B2SM"},
    {ScreenLineKind::kButton4, "B4"}, {ScreenLineKind::kIconWidget, "WI"},  {ScreenLineKind::kMapMarker, "WL"},
    {ScreenLineKind::kImage, "I"},    {ScreenLineKind::kImageCached, "IC"}, {ScreenLineKind::kTone, "T"},
    {ScreenLineKind::kPing, "P"},     {ScreenLineKind::kGo, "G"},           {ScreenLineKind::kLaunchUrl, "U"},
    {ScreenLineKind::kExit, "X"},
};

// Exact, case-sensitive match: "B2" does not match "B", and a keyword missing from the table, such
// as O or N, gives kNone.
ScreenLineKind KindOf(const char* word) {
  for (const KindName& k : kKinds) {
    if (strcmp(k.word, word) == 0) return k.kind;
  }
  return ScreenLineKind::kNone;
}

// B, B2, B2SM, B4 after the sender's address: the id, the rectangle, the
// texts and the colours; refused without width or height.
ScreenLineRead ReadButton(char* rest, ScreenLine* l, int texts) {
  // text holds const char*, while the scanner's S outputs are char**, so the array is viewed as
  // char* to receive pointers into the line.
  char** t = const_cast<char**>(l->text);
  int rc;
  switch (texts) {
    case 1:
      rc = ClientScan(rest, "NNNNNSNNN", &l->id, &l->rect.x1, &l->rect.y1, &l->rect.x2, &l->rect.y2, &t[0], &l->icon,
                      &l->face, &l->text1_colour);
      break;
    case 2:
      rc = ClientScan(rest, "NNNNNSSNNNN", &l->id, &l->rect.x1, &l->rect.y1, &l->rect.x2, &l->rect.y2, &t[0], &t[1],
                      &l->second, &l->face, &l->text1_colour, &l->text2_colour);
      break;
    default:
      rc = ClientScan(rest, "NNNNNSSSSNNNN", &l->id, &l->rect.x1, &l->rect.y1, &l->rect.x2, &l->rect.y2, &t[0], &t[1],
                      &t[2], &t[3], &l->second, &l->face, &l->text1_colour, &l->text2_colour);
      break;
  }
  // A rectangle with x2 equal to x1, as in "B 0 1 10 10 10 20", has no width and is refused even
  // though every field scanned.
  if (rc != 0 || !ScreenRectHasArea(l->rect)) return ScreenLineRead::kBadLine;
  return ScreenLineRead::kApplied;
}

}  // namespace

// Reverse lookup in kKinds; kNone has no entry and gives "".
const char* ScreenLineKeyword(ScreenLineKind kind) {
  for (const KindName& k : kKinds) {
    if (k.kind == kind) return k.word;
  }
  return "";
}

ScreenLineRead ReadScreenLine(char* line, ScreenLine* out) {
  *out = ScreenLine{};
  if (line == nullptr) return ScreenLineRead::kBadLine;
  // ERROR is caught here, before the scanner, which would refuse it and yield kBadLine. "EOF" has
  // no such check and does read as kBadLine.
  if (strncmp(line, "ERROR", 5) == 0) return ScreenLineRead::kError;
  size_t n = strlen(line);
  // The newline goes first and then the carriage return, so both "\n" and "\r\n" are dropped.
  if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
  if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';

  char* word = nullptr;
  char* rest = nullptr;
  // Y splits off the keyword and R keeps everything after it. An empty line, or one that starts
  // with a quote, fails here.
  if (ClientScan(line, "YR", &word, &rest) != 0) return ScreenLineRead::kBadLine;
  ScreenLine l;
  l.kind = KindOf(word);
  char** t = const_cast<char**>(l.text);
  int rc = 0;
  switch (l.kind) {
    case ScreenLineKind::kNone:
      return ScreenLineRead::kIgnored;
    case ScreenLineKind::kClear:
      // The address is not needed to clear; read it when it is there.
      if (ClientScan(rest, "N", &l.address) != 0) l.address = 0;
      break;
    case ScreenLineKind::kFlush:
    case ScreenLineKind::kPing:
    case ScreenLineKind::kExit:
      // Anything after these keywords is ignored.
      break;
    case ScreenLineKind::kLaunchUrl:
      rc = ClientScan(rest, "S", &t[0]);
      break;
    case ScreenLineKind::kGo:
      // Host, display id and a second quoted text; all three are required.
      rc = ClientScan(rest, "SNS", &t[0], &l.id, &t[1]);
      break;
    case ScreenLineKind::kTone:
      rc = ClientScan(rest, "N", &l.id);
      break;
    default: {
      int32_t n0 = 0;
      char* fields = nullptr;
      // Every remaining kind starts with one number: the sender's address for the buttons and R,
      // and the id for the rest.
      if (ClientScan(rest, "NR", &n0, &fields) != 0) return ScreenLineRead::kBadLine;
      switch (l.kind) {
        case ScreenLineKind::kButton:
        case ScreenLineKind::kButton2:
        case ScreenLineKind::kButton2Small:
        case ScreenLineKind::kButton4: {
          l.address = n0;
          // B carries one text, B4 four, and B2 and B2SM two.
          const int texts = l.kind == ScreenLineKind::kButton ? 1 : l.kind == ScreenLineKind::kButton4 ? 4 : 2;
          ScreenLineRead r = ReadButton(fields, &l, texts);
          if (r != ScreenLineRead::kApplied) return r;
          break;
        }
        case ScreenLineKind::kIconWidget:
          l.id = n0;
          rc = ClientScan(fields, "NNNNSSNNNNNNNN", &l.rect.x1, &l.rect.y1, &l.rect.x2, &l.rect.y2, &t[0], &t[1],
                          &l.face, &l.text1_colour, &l.segments[0], &l.segments[1], &l.segments[2], &l.segments[3],
                          &l.second, &l.flash_flags);
          // Icon widgets without area are refused like buttons. Map markers, images and removes
          // get no area check.
          if (rc == 0 && !ScreenRectHasArea(l.rect)) return ScreenLineRead::kBadLine;
          break;
        case ScreenLineKind::kMapMarker:
          l.id = n0;
          rc = ClientScan(fields, "NNNNNNNNNNN", &l.rect.x1, &l.rect.y1, &l.rect.x2, &l.rect.y2, &l.face,
                          &l.segments[0], &l.segments[1], &l.segments[2], &l.segments[3], &l.second, &l.flash_flags);
          break;
        case ScreenLineKind::kImage:
        case ScreenLineKind::kImageCached:
          l.id = n0;
          rc = ClientScan(fields, "NNNNSN", &l.rect.x1, &l.rect.y1, &l.rect.x2, &l.rect.y2, &t[0], &l.second);
          break;
        case ScreenLineKind::kRemove:
          l.address = n0;
          rc = ClientScan(fields, "NNNNN", &l.id, &l.rect.x1, &l.rect.y1, &l.rect.x2, &l.rect.y2);
          break;
        default:
          break;
      }
    }
  }
  if (rc != 0) return ScreenLineRead::kBadLine;
  *out = l;
  return ScreenLineRead::kApplied;
}
