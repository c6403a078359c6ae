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

// Collects DebugOut text for the lifetime of the object.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;
  std::string Text() const;
  bool Contains(std::string_view needle) const { return Text().find(needle) != std::string::npos; }
  void Clear();

 private:
  struct State;
  State* state_;
};
