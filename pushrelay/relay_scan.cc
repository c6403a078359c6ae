/*
 * Scans one line against a format of letters, pairing each letter with the next output in order.
 * Before each letter it skips blanks. R takes the rest of the line, less its trailing blanks. Y, S
 * and N each take one token through NextToken and then check both the token's form and the
 * output's kind. The scan succeeds only when no more than blanks is left at the end.
 */
#include "pushrelay/relay_scan.h"

#include <charconv>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void SkipBlanks(std::string_view* text) {
  while (!text->empty() && IsBlank(text->front())) text->remove_prefix(1);
}

// Takes the next token off `text`: a word (minus, digit or letter first) up
// to the next blank, or a double-quoted text up to its closing quote.
bool NextToken(std::string_view* text, std::string_view* token) {
  // Precondition: `text` is not empty. RelayScan checks `rest.empty()` before each call.
  const char first = text->front();
  size_t end;
  if (first == '"') {
    // The quoted token ends at the next quote and has no escapes. Text may follow at once: in
    // `"ab"1` the token is `"ab"` and `1` is left.
    const size_t close = text->find('"', 1);
    if (close == std::string_view::npos) return false;
    end = close + 1;
  } else if (first == '-' || IsDigit(first) || IsLetter(first)) {
    // A word runs to the next blank, so it may hold quotes or other bytes after its first
    // character.
    end = 0;
    while (end < text->size() && !IsBlank((*text)[end])) ++end;
  } else {
    return false;
  }
  *token = text->substr(0, end);
  text->remove_prefix(end);
  return true;
}

bool ParseNumber(std::string_view token, int32_t* value) {
  std::string_view digits = token;
  // Sign and digits are checked by hand first, so a lone "-" is refused. from_chars then reports
  // out of range for 2147483648, which is refused instead of wrapped; -2147483648 still fits.
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (!IsDigit(c)) return false;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), *value);
  return error == std::errc() && end == token.data() + token.size();
}

}  // namespace

bool RelayScan(std::string_view line, std::string_view format, std::initializer_list<RelayScanOut> outputs) {
  // With fewer outputs than letters, the scan fails before it reads anything.
  if (outputs.size() < format.size()) return false;
  const RelayScanOut* out = outputs.begin();
  std::string_view rest = line;
  for (char letter : format) {
    const RelayScanOut& output = *out++;
    SkipBlanks(&rest);
    if (letter == 'R') {
      std::string_view value = rest;
      while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
      // R takes everything, so a later Y, S or N fails on the empty rest.
      rest = {};
      // A skip output is accepted here; only a number output is refused.
      if (std::holds_alternative<int32_t*>(output)) return false;
      if (auto* text = std::get_if<std::string*>(&output)) (*text)->assign(value);
      continue;
    }
    if (letter != 'Y' && letter != 'S' && letter != 'N') return false;
    if (rest.empty()) return false;
    std::string_view token;
    if (!NextToken(&rest, &token)) return false;
    if (letter == 'N') {
      if (std::holds_alternative<std::string*>(output)) return false;
      int32_t number = 0;
      if (!ParseNumber(token, &number)) return false;
      if (auto* value = std::get_if<int32_t*>(&output)) **value = number;
      continue;
    }
    if (std::holds_alternative<int32_t*>(output)) return false;
    std::string_view value = token;
    if (letter == 'S') {
      // S needs quotes at both ends. A bare word such as `ab` fails here.
      if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
      value = token.substr(1, token.size() - 2);
    } else if (!IsLetter(token.front())) {
      return false;
    }
    if (auto* text = std::get_if<std::string*>(&output)) (*text)->assign(value);
  }
  SkipBlanks(&rest);
  return rest.empty();
}
