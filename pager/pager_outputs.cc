// How a job leaves the paging engine: pager and phone pages and e-mails to
// the event interface, app pages to the state processor; and the scheduled
// messages, which are jobs made by the clock.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pager/pager.h"
#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "wire/db_scan.h"
#include "wire/message_types.h"

namespace {

// Columns on the first line of a wrapped pager display; every later line holds kWrapWidth columns.
constexpr int kWrapFirstLine = 17;
constexpr int kWrapWidth = 20;

}  // namespace

// Pads with blanks so that a word which would straddle a line end starts on the next line instead.
// For example, with 3 columns left and the word "hello", 5 > 3 and 5 <= 20, so three blanks are
// written, the line resets to 20 columns, and "hello" starts the new line.
void wrap_message(const char* in, char* out, size_t out_size) {
  const int length = static_cast<int>(strlen(in));
  // The padding budget is only the room under kPageTextMax that the text leaves unused. Once that
  // budget is spent, words are allowed to straddle line ends.
  int spare = kPageTextMax - length;
  int left = kWrapFirstLine;
  size_t n = 0;
  auto put = [&](char c) {
    // Characters beyond out_size are dropped, but they still advance the column count, so the
    // layout stays consistent. Because n stays below out_size, the terminator always fits.
    if (n + 1 < out_size) out[n++] = c;
    if (--left == 0) left = kWrapWidth;
  };
  for (int i = 0; i < length;) {
    if (in[i] == ' ') {
      put(in[i++]);
      continue;
    }
    int word = 0;
    while (i + word < length && in[i + word] != ' ') ++word;
    // Words longer than a full line are never padded, since they would straddle a line end anyway.
    if (word > left && word <= kWrapWidth && left <= spare) {
      spare -= left;
      const int blanks = left;
      for (int k = 0; k < blanks; ++k) put(' ');
    }
    for (int k = 0; k < word; ++k) put(in[i + k]);
    i += word;
  }
  out[n] = '\0';
}

// Replaces the colon of every "ext:" (in any case) with a blank. Because this runs on the body
// before send_to_phone appends its own "EXT:" suffix, that suffix is the only "EXT:" left in the
// page.
void fix_message(char* text) {
  for (char* p = text; p[0] != '\0' && p[1] != '\0' && p[2] != '\0' && p[3] != '\0'; ++p)
    if (strncasecmp(p, "ext:", 4) == 0) p[3] = ' ';
}

// True when every capcode slot that has a mapping (not -1) is set in the bitmap; unmapped slots
// are ignored. When nothing is mapped, it returns true.
bool Pager::all_pagers(const uint8_t* pagers) const {
  for (int i = 0; i < 256; ++i)
    if (capcode_mapping[i] != -1 && !TestBit(pagers, i, 256)) return false;
  return true;
}

void Pager::send_to_pager(int capcode, const char* text, char priority) {
  RFPAGE page;
  memset(&page, 0, sizeof page);
  page.number = capcode;
  if (settings.pager_type == 1) {
    // Twice the page size, because padding can lengthen the text before CopyRecordText cuts it to
    // the record.
    char wrapped[kPageTextSize * 2];
    wrap_message(text, wrapped, sizeof wrapped);
    CopyRecordText(page.text, sizeof page.text, wrapped);
  } else {
    CopyRecordText(page.text, sizeof page.text, text);
  }
  page.priority = priority;
  CommSend(queue, MSG_RF_PAGE, kQueueEvtif, module, 0, 255, sizeof page, &page);
}

void Pager::send_to_phone(int extension, const char* text, char priority, const char* callback, int patient_callback) {
  // A patient callback dials through patient_prefix, and any other callback through dial_prefix.
  const char* prefix = patient_callback ? patient_prefix : dial_prefix;
  DebugOut("send_to_phone %d %s %c callback (%s)%s\n", extension, text, priority, prefix, callback);
  char body[kPageTextSize];
  CopyRecordText(body, sizeof body, text);
  fix_message(body);
  char suffix[96] = {};
  // With no callback, the suffix stays empty and the page carries only the body. The phone_access
  // code, when set, is joined to the callback by '*'.
  if (callback[0] != '\0') {
    if (phone_access[0] != '\0') snprintf(suffix, sizeof suffix, "EXT:%s%s*%s", prefix, phone_access, callback);
    else snprintf(suffix, sizeof suffix, "EXT:%s%s", prefix, callback);
  }
  const size_t suffix_length = strlen(suffix);
  if (strlen(body) + suffix_length > static_cast<size_t>(kPageTextMax)) {
    DebugOut("send_to_phone: truncating message to fit\n");
    // Cuts the body so that body plus suffix is exactly kPageTextMax. With a 15-character suffix,
    // the body keeps kPageTextMax - 15 characters, so the callback is never the part that is lost.
    body[kPageTextMax - suffix_length] = '\0';
  }
  RFPAGE page;
  memset(&page, 0, sizeof page);
  page.number = extension;
  snprintf(page.text, sizeof page.text, "%s%s", body, suffix);
  page.priority = priority;
  CommSend(queue, MSG_PHONE_PAGE, kQueueEvtif, module, 0, 255, sizeof page, &page);
}

void Pager::send_to_email(const email_entry* to, const char* text) {
  EMAIL mail;
  memset(&mail, 0, sizeof mail);
  CopyRecordText(mail.address, sizeof mail.address, to->address);
  // A no_subject entry gets an empty subject; otherwise the message text is used for both the
  // subject and the body.
  CopyRecordText(mail.subject, sizeof mail.subject, to->no_subject ? "" : text);
  CopyRecordText(mail.body, sizeof mail.body, text);
  CommSend(queue, MSG_EMAIL, kQueueEvtif, module, 0, 255, sizeof mail, &mail);
}

void Pager::send_to_devices(pager_message* job) {
  // All apps go in a single AppPage to the state processor queue, with the whole bitmap attached,
  // rather than one message per app.
  if (CountBits(job->apps, 256) > 0) {
    AppPage page;
    memset(&page, 0, sizeof page);
    page.sender_kind = job->sender_kind;
    page.sender_index = job->sender_index;
    page.sender_module = job->sender_module;
    page.original_sender = job->original_sender;
    CopyRecordText(page.text, sizeof page.text, job->text);
    page.priority = job->priority;
    page.target_kind = job->target_kind;
    page.target_index = job->target_index;
    page.time = job->time;
    memcpy(page.apps, job->apps, sizeof page.apps);
    CommSend(queue, MSG_APP_PAGE, kQueueSme, module, 0, 0, sizeof page, &page);
    ClearBitMap(job->apps, 256);
  }
  for (int i = 0; i < 256; ++i) {
    // Each bit is cleared as its send is issued, so on return the job's target bitmaps are empty.
    if (!TestBit(job->emails, i, 256)) continue;
    send_to_email(&email_mapping[i], job->text);
    ClrBit(job->emails, i, 256);
  }
  for (int i = 0; i < 256; ++i) {
    if (!TestBit(job->phones, i, 256)) continue;
    send_to_phone(extension_mapping[i], job->text, job->priority, job->callback, job->patient_callback);
    ClrBit(job->phones, i, 256);
  }
  // When echoing to phones is off, the global capcode is enabled, and the job reaches every mapped
  // pager, one page to the global capcode replaces the individual pages.
  if (!settings.echo_to_phone_out && settings.global_on && all_pagers(job->pagers)) {
    send_to_pager(settings.global_cap, job->text, job->priority);
    ClearBitMap(job->pagers, 256);
    return;
  }
  for (int i = 0; i < 256; ++i) {
    if (!TestBit(job->pagers, i, 256)) continue;
    // With echoing on, each pager's capcode is also used as the phone extension for an extra phone
    // page.
    if (settings.echo_to_phone_out)
      send_to_phone(capcode_mapping[i], job->text, job->priority, job->callback, job->patient_callback);
    send_to_pager(capcode_mapping[i], job->text, job->priority);
    ClrBit(job->pagers, i, 256);
  }
}

// --- Scheduled messages ----------------------------------------------------------------------

void Pager::generate_scheduled_messages() {
  // One reading of the clock for the whole pass: a minute that turns while
  // the pass runs is the next pass's.
  const time_t now = sm_time();
  const int64_t minute_now = ServerMinuteOf(now);
  // Each minute once; after a step of the clock forward the minutes it went
  // over (back to a day) too, after a step back none again.
  int64_t first = minute_now;
  // When there are no minutes to examine, the warning is logged only on the first pass after a
  // backward step; clock_behind is reset once a pass proceeds again. The % 1440 and % 60 split the
  // recorded minute into an hour and a minute of the day.
  if (!MinutesToExamine(last_scheduled_minute, minute_now, &first)) {
    if (minute_now < last_scheduled_minute && !clock_behind) {
      clock_behind = true;
      DebugOut("generate_scheduled_messages: the clock went back; the minutes up to %02d:%02d were handled already\n",
               static_cast<int>(last_scheduled_minute % 1440 / 60), static_cast<int>(last_scheduled_minute % 60));
    }
    return;
  }
  clock_behind = false;
  last_scheduled_minute = minute_now;
  int weekday = 0, minute = 0;
  // last_scheduled_minute has already been advanced at this point, so a pass that returns here
  // does not examine this minute again.
  if (DayOfWeekAndMinuteOf(now, &weekday, &minute) != 0) return;
  char command[160];
  // A 256-bit set of message indices, so each message is queued once even if several rows or
  // minutes select it. Indices outside 0..255 are dropped.
  uint8_t due[32] = {};
  // first equals minute_now only when a single minute is due, so just the messages for this
  // weekday and minute are selected.
  if (first == minute_now) {
    snprintf(command, sizeof command,
             "quickselect index from scheduledmessage where weekdays includes %d and time = %d", weekday, minute);
    query_batches(&handle, command, [&](char* text) {
      return ForEachRow(text, [&](char* p, char** rest) {
        int32_t index = 0;
        if (DBScanResult(p, "NR", &index, rest) != 0) return 1;
        if (index >= 0 && index < 256) SetBit(due, index, 256);
        return 0;
      });
    });
  } else {
    // A step forward: each message due in a minute it went over goes once,
    // now, however many of its minutes the step went over.
    DebugOut(
        "generate_scheduled_messages: the clock went over %lld minutes up to %02d:%02d; messages due in them are "
        "sent once\n",
        static_cast<long long>(minute_now - first), minute / 60, minute % 60);
    query_batches(&handle, "quickselect index, weekdays, time from scheduledmessage", [&](char* text) {
      return ForEachRow(text, [&](char* p, char** rest) {
        int32_t index = 0, time = 0;
        uint8_t days[1] = {};
        // The weekdays column is scanned as one byte. The message is due when LatestMinuteOfDay
        // finds one of its minutes between first and minute_now.
        if (DBScanResult(p, "NB8NR", &index, days, &time, rest) != 0) return 1;
        if (index >= 0 && index < 256 && LatestMinuteOfDay(days[0], time, first, minute_now) >= 0)
          SetBit(due, index, 256);
        return 0;
      });
    });
  }
  for (int index = 0; index < 256; ++index) {
    if (!TestBit(due, index, 256)) continue;
    snprintf(command, sizeof command,
             "quickselect stafftype staffindex message pageesc from scheduledmessage where index = %d", index);
    char result[kPagerReplySize];
    // A failed query or scan skips only that message; the remaining indices are still processed.
    if (query_db(&handle, command, result) != 0) {
      DebugOut("generate_scheduled_messages query error\n");
      continue;
    }
    int32_t staff_type = 0, staff_index = 0;
    char* message = nullptr;
    char* letter = nullptr;
    if (DBScanResult(result, "NNSS", &staff_type, &staff_index, &message, &letter) != 0) {
      DebugOut("generate_scheduled_messages scan error\n");
      continue;
    }
    DebugOut("generate_scheduled_messages message \"%s\" ready to be sent\n", message);
    // process_scheduled
    pager_message job;
    memset(&job, 0, sizeof job);
    // Every job in the pass is stamped with the same single clock reading.
    job.time = static_cast<int32_t>(now);
    uint8_t staff[32] = {}, groups[32] = {};
    // Staff type 0 targets one staff member, 1 targets a group, and 2 targets all staff. Any other
    // type, or an index out of range, leaves both maps empty.
    if (staff_type == 0 && staff_index >= 0 && staff_index < 256) SetBit(staff, staff_index, 256);
    else if (staff_type == 1 && staff_index >= 0 && staff_index < 256) SetBit(groups, staff_index, 256);
    else if (staff_type == 2) FillBitMap(staff, 256);
    load_devices_for_staff_of_any_type(staff, groups, &job, true);
    CopyRecordText(job.text, sizeof job.text, message);
    // The pageesc letter supplies the priority, with 'X' passed to FirstLetterOr as the fallback.
    job.priority = FirstLetterOr(letter, 'X');
    queue_pending_message(&job);
  }
}
