// Statements about data that another module's database holds (or this
// module's own): one statement goes out in a fixed 496-byte record and the
// answer comes back later as an event to the device that asked. Nothing is
// awaited; a lost answer is simply never shown. State processor thread only.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "state/sm_engine.h"
#include "wire/smdbmsg.h"

// A module one record may be meant for: 1-80. 255 (a cleared selection), 0
// (a zero-filled block) and -1 (a monitor without its record) are not.
bool SmdbTargetModule(int module);

// Formats the statement printf-style and sends it to the database of
// `module` (this module's own: answered at once through the local result
// ring). 0 when sent or queued; -1 when refused (too long, no target) or the
// send failed. Either way the answer, if any, arrives as event
// `result_event` for `device` after the calling action list has finished.
int SendSMDBQuery(Device* device, int module, int result_event, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int VSendSMDBQuery(Device* device, int module, int result_event, const char* format, va_list args);

// Runs the record's statement on this module's database now and queues the
// answer on the local result ring. 0, or -1 when the answer does not fit
// (logged, nothing follows).
int ProcessLocalSMDBQuery(Device* device, SMDBMSG* record);

// Typed text for a quoted statement argument: double quotes and control
// bytes become blanks, so the text can never end the argument or add to the
// statement. Cut to `size` bytes with the NUL.
void CleanQuotedText(const char* text, char* out, size_t size);
