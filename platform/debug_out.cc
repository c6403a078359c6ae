/*
 * Formats printf-style text and hands it, whole, to one process-wide sink or else to standard
 * output, while DebugQuiet mutes a single thread through a thread-local count. DebugCapture
 * installs a sink that appends into its own mutex-guarded string, and removes that sink when it is
 * destroyed.
 */
#include "platform/debug_out.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace {
std::mutex g_sink_mutex;
DebugSink g_sink;
// Counts this thread's live DebugQuiet(true) objects, so nested quiet scopes stack and the thread
// logs again only when the outermost one ends.
thread_local int g_quiet = 0;
}  // namespace

DebugQuiet::DebugQuiet(bool on) : on_(on) {
  if (on_) ++g_quiet;
}
DebugQuiet::~DebugQuiet() {
  if (on_) --g_quiet;
}

void DebugOut(const char* format, ...) {
  if (g_quiet > 0) return;
  char small[1024];
  va_list ap;
  va_start(ap, format);
  va_list copy;
  // A line that overflows the stack buffer is formatted twice, and a va_list can be consumed only
  // once.
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) {
    va_end(copy);
    return;
  }
  // A line that fits the stack buffer is passed on from there: most lines
  // are short, and a busy thread logs a great many.
  std::vector<char> big;
  std::string_view text(small, static_cast<size_t>(n));
  // vsnprintf returns the full length even when it truncates: a 1500-character line returns 1500,
  // so it is formatted again into 1501 bytes, the extra one for the terminating NUL.
  if (static_cast<size_t>(n) >= sizeof small) {
    big.resize(static_cast<size_t>(n) + 1);
    vsnprintf(big.data(), big.size(), format, copy);
    text = std::string_view(big.data(), static_cast<size_t>(n));
  }
  va_end(copy);

  // The sink runs with this mutex held, so a sink must not call DebugOut or SetDebugSink; the lock
  // also keeps texts from different threads from interleaving.
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  if (g_sink) {
    g_sink(text);
  } else {
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
  }
}

void SetDebugSink(DebugSink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = std::move(sink);
}

struct DebugCapture::State {
  mutable std::mutex mu;
  std::string text;
};

DebugCapture::DebugCapture() : state_(new State) {
  State* s = state_;
  SetDebugSink([s](std::string_view t) {
    std::lock_guard<std::mutex> lock(s->mu);
    s->text.append(t);
  });
}

DebugCapture::~DebugCapture() {
  // The sink is removed before State is freed, and SetDebugSink waits for any DebugOut still
  // inside it. Captures do not nest: a newer one replaces the sink, and destroying either one
  // restores standard output.
  SetDebugSink(nullptr);
  delete state_;
}

std::string DebugCapture::Text() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->text;
}

void DebugCapture::Clear() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->text.clear();
}
