// DebugOut: the server's one log channel. Formats like printf and writes the
// text unchanged (callers end their lines with "\n"). Tests capture it by
// installing a sink.
#pragma once

#include <functional>
#include <string>
#include <string_view>

void DebugOut(const char* format, ...) __attribute__((format(printf, 1, 2)));

using DebugSink = std::function<void(std::string_view)>;
// Installs a sink that receives every formatted text instead of standard
// output; an empty function restores standard output.
void SetDebugSink(DebugSink sink);

// While one is alive on a thread and `on`, that thread's DebugOut text is
// dropped: for an attempt repeated unchanged (a reconnect every few
// seconds) whose every line was logged the first time.
class DebugQuiet {
 public:
  explicit DebugQuiet(bool on);
  ~DebugQuiet();
  DebugQuiet(const DebugQuiet&) = delete;
  DebugQuiet& operator=(const DebugQuiet&) = delete;

 private:
  bool on_;
};

// Collects DebugOut text for the lifetime of the object.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;
  std::string Text() const;
  bool Contains(std::string_view needle) const { return Text().find(needle) != std::string::npos; }
  // Occurrences of needle in the captured text.
  int Count(std::string_view needle) const {
    const std::string text = Text();
    int n = 0;
    for (size_t at = text.find(needle); !needle.empty() && at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  void Clear();

 private:
  struct State;
  State* state_;
};
