// The display client's reader of screen command lines: the system's scan
// language cut down to the letters a screen line uses.
//
//   N  number     int32_t*  signed decimal read from the token's start (a token
//                           that is no number gives 0), then skips to the
//                           next blank
//   C  "c"        char*
//   S  "text"     char**    closing quote becomes NUL
//   Y  word       char**    blank behind it becomes NUL
//   R  rest       char**    must be last
//
// A text beginning "ERROR" or "EOF" fails at once; a scan succeeds once the
// format is used up, whatever input remains; nothing is logged.
#pragma once

#include <cstdint>

// Outputs in format order, each a pointer of the letter's type (nullptr
// skips the value). Returns 0 or -1.
int PanelScan(char* text, const char* format, void* const* outputs, int count);

template <class... Outs>
int PanelScanLine(char* text, const char* format, Outs*... outs) {
  void* const outputs[] = {static_cast<void*>(outs)..., nullptr};
  return PanelScan(text, format, outputs, static_cast<int>(sizeof...(Outs)));
}
