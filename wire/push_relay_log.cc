#include "wire/push_relay_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The form of an error line's time stamp: '0' a digit, anything else itself.
constexpr std::string_view kStampForm = "0000/00/00 00:00:00 ";
// The form of the push id the service gives each answer: '0' a hexadecimal
// digit, '-' itself.
constexpr std::string_view kPushIdForm = "00000000-0000-0000-0000-000000000000";
// The units after the milliseconds a failed connection took ("after 3062
// ms", "after 20001 milliseconds").
constexpr std::string_view kDurationUnits[] = {" ms", " milliseconds"};
// Stands for a push id or a duration in a line compared: log text is
// escaped to printable bytes, so no line holds it.
constexpr char kChangingMark = '\x01';

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// A byte that joins its neighbours into one word, a number or a name
// ("198.51.100.7", "push-1"): what stands on either side of a push id or a
// duration is none of these.
bool IsWordByte(char c) { return IsDigit(c) || IsLetter(c) || c == '-' || c == '.' || c == '_'; }
// True when a word ends where `rest` starts: at the line's end, before a
// byte of no word, or before a full stop that ends a sentence.
bool WordEndsAt(std::string_view rest) {
  if (rest.empty() || !IsWordByte(rest[0])) return true;
  return rest[0] == '.' && (rest.size() == 1 || !IsWordByte(rest[1]));
}

bool IsStamp(std::string_view text) {
  if (text.size() != kStampForm.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool ok = kStampForm[i] == '0' ? IsDigit(text[i]) : text[i] == kStampForm[i];
    if (!ok) return false;
  }
  return true;
}

// The length of the push id that starts `text`, 0 when none does.
size_t PushIdLength(std::string_view text) {
  if (text.size() < kPushIdForm.size()) return 0;
  for (size_t i = 0; i < kPushIdForm.size(); ++i) {
    const bool ok = kPushIdForm[i] == '0' ? IsHexDigit(text[i]) : text[i] == kPushIdForm[i];
    if (!ok) return 0;
  }
  return WordEndsAt(text.substr(kPushIdForm.size())) ? kPushIdForm.size() : 0;
}

// The length of the number of milliseconds that starts `text` ("3062" of
// "3062 ms: ..."), 0 when no duration does.
size_t DurationLength(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && IsDigit(text[digits])) ++digits;
  if (digits == 0) return 0;
  for (const std::string_view unit : kDurationUnits) {
    const std::string_view rest = text.substr(digits);
    if (rest.substr(0, unit.size()) == unit && WordEndsAt(rest.substr(unit.size()))) return digits;
  }
  return 0;
}

// The line with each push id and each duration made one mark: the parts
// that change by themselves from one try to the next. Every other byte
// (an address, a port, a host name, a settings line number, an HTTP
// status) stays as it is: when it changes, the reason is another.
std::string ChangingPartsMarked(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    size_t length = 0;
    if (i == 0 || !IsWordByte(line[i - 1])) {
      const std::string_view rest = line.substr(i);
      length = PushIdLength(rest);
      if (length == 0) length = DurationLength(rest);
    }
    if (length == 0) {
      out += line[i++];
    } else {
      out += kChangingMark;
      i += length;
    }
  }
  return out;
}

}  // namespace

bool LogEndsWith(std::string_view log, const std::vector<RelayLogLine>& lines) {
  size_t end = log.size();
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (end == 0 || log[end - 1] != '\n') return false;
    size_t stop = end - 1;
    while (stop > 0 && log[stop - 1] == '\r') --stop;
    const size_t newline = stop == 0 ? std::string_view::npos : log.rfind('\n', stop - 1);
    const size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view logged = log.substr(start, stop - start);
    if (line->error) {
      if (!IsStamp(logged.substr(0, kStampForm.size()))) return false;
      logged.remove_prefix(kStampForm.size());
    }
    if (logged != line->text && ChangingPartsMarked(logged) != ChangingPartsMarked(line->text)) return false;
    end = start;
  }
  return true;
}

std::string ReadLogEnd(const std::string& path, size_t most) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    const off_t from = static_cast<off_t>(size > most ? size - most : 0);
    text.resize(size - static_cast<size_t>(from));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = pread(fd, text.data() + got, text.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  close(fd);
  return text;
}
