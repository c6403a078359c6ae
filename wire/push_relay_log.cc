#include "wire/push_relay_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The form of an error line's time stamp: '0' a digit, anything else itself.
constexpr std::string_view kStampForm = "0000/00/00 00:00:00 ";
// Stands for a number or an id in a line compared: log text is escaped to
// printable bytes, so no line holds it.
constexpr char kNumberMark = '\x01';

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdByte(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-'; }

bool IsStamp(std::string_view text) {
  if (text.size() != kStampForm.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool ok = kStampForm[i] == '0' ? IsDigit(text[i]) : text[i] == kStampForm[i];
    if (!ok) return false;
  }
  return true;
}

// The line with each number or id (a run of hexadecimal digits and dashes
// holding a decimal digit: "3062", a UUID, each number of "127.0.0.1") made
// one mark; every other byte as it is.
std::string NumbersMarked(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    if (!IsIdByte(line[i])) {
      out += line[i++];
      continue;
    }
    size_t end = i;
    bool digit = false;
    for (; end < line.size() && IsIdByte(line[end]); ++end) digit |= IsDigit(line[end]);
    if (digit) {
      out += kNumberMark;
    } else {
      out.append(line.substr(i, end - i));
    }
    i = end;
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
    if (logged != line->text && NumbersMarked(logged) != NumbersMarked(line->text)) return false;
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
