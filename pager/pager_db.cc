// The paging engine's database client and the tables it loads at start.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pager/pager.h"
#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "wire/db_scan.h"
#include "wire/message_types.h"

namespace {

// Each poll counts as 2 ms, so a handle's poll_limit becomes milliseconds here: the default 30000
// polls give a 60000 ms deadline, and kPagerPollLimit's 1000 polls give the 2000 ms late-reply
// mark.
constexpr int kPollMs = 2;

// Copies at most out_size - 1 bytes and always terminates, so out_size must be at least 1; a
// 20-character prefix copied into the 13-byte dial_prefix keeps its first 12 characters.
void CopyCut(char* out, size_t out_size, const char* text) {
  size_t n = strnlen(text, out_size - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

// Sends "<handle number> <command>" to the database queue of handle->module, tagging it with a
// fresh sequence number that receive_from_db later requires in the reply's destination tags.
int send_to_db(PagerDBHandle* handle, const char* command) {
  // Any reply still waiting is one to a request that already timed out; it is discarded before
  // sending so it cannot be read as the answer to this command.
  int flushed = flush_queue(handle);
  if (flushed > 0) DebugOut("flush_queue: flushed %d message(s) from queue %d\n", flushed, handle->endpoint->queue_id);
  char body[kMsgMaxBody];
  int n = snprintf(body, sizeof body, "%d %s", handle->number, command);
  // A command too long for one message body is not sent and is reported as a send failure.
  if (n < 0 || n >= static_cast<int>(sizeof body)) return -1;
  // The sequence skips 0 when it wraps (65535 becomes 1), so the tags are never both zero.
  if (++handle->sequence == 0) handle->sequence = 1;
  // The sequence travels as two byte tags: 0x0102 goes as 1 and 2, and only a reply carrying 1 and
  // 2 back is taken.
  return CommSendX(handle->endpoint, MSG_DB_REQUEST, handle->endpoint->queue_id, handle->module, handle->sequence >> 8,
                   handle->sequence & 0xff, kQueueDatman, handle->module, 0, 0, n + 1, body);
}

// Waits for the reply to the request just sent: on the endpoint's wake-up,
// never longer than poll_limit polls of 2 ms in all.
int receive_from_db(PagerDBHandle* handle, char* result) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so replies from other senders or with stale tags never lengthen
  // the total wait; the 64-bit product keeps large poll limits from overflowing.
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(handle->poll_limit) * kPollMs);
  unsigned char body[kMsgMaxBody + 1];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A stopping server answers no more: give up at once.
    if (left <= 0 || ShuttingDown.load() != 0) return -1;
    int length = kMsgMaxBody;
    // A failed receive loops back, where the recomputed time left ends the wait once the deadline
    // has passed.
    if (CommReceive(handle->endpoint, &length, body, static_cast<int>(left)) < 0) continue;
    // body has one byte more than any received length, so the reply can always be terminated as
    // text.
    body[length] = '\0';
    const MSGHDR* h = handle->endpoint->header();
    // Only the database of the module asked answers.
    if (h->src_queue != kQueueDatman || h->src_module != handle->module) continue;
    // A reply whose tags do not match the current sequence answers a request already given up on.
    if (h->dst_tag1 != (handle->sequence >> 8) || h->dst_tag2 != (handle->sequence & 0xff)) {
      DebugOut("receive_from_db: reply to an earlier request dropped: %s\n", reinterpret_cast<char*>(body));
      continue;
    }
    char* text = reinterpret_cast<char*>(body);
    char* end = nullptr;
    // The reply starts with the handle number; the answer is what follows the first blank. In "7
    // ERROR: no table", number is 7 and rest is "ERROR: no table"; a reply with no blank leaves
    // rest empty.
    long number = strtol(text, &end, 10);
    char* rest = strchr(text, ' ');
    rest = rest != nullptr ? rest : text + strlen(text);
    while (*rest == ' ') ++rest;
    // While connecting, number is 0 and a reply for any handle is accepted, since the handle's
    // number comes from that reply.
    if (number != handle->number && handle->number != 0) {
      DebugOut("receive_from_db: handle %d received response for handle %ld: %s\n", handle->number, number, rest);
      continue;
    }
    // Answers longer than kPagerReplySize - 1 bytes are cut to fit result.
    CopyCut(result, kPagerReplySize, rest);
    return 0;
  }
}

// A reply that came later than a running engine would wait: logged, as the
// sign of a database held up (the autosave writing its image).
void LogLateReply(std::chrono::steady_clock::time_point asked, const char* command) {
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  // Only waits above 2000 ms are logged; faster replies stay silent.
  if (waited > static_cast<int64_t>(kPagerPollLimit) * kPollMs)
    DebugOut("query_db: reply after %lld ms for query %s\n", static_cast<long long>(waited), command);
}

// True only for a non-empty run of decimal digits: "12" passes, "-1", "12a" and "" fail.
bool WholeNumber(const char* text) {
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p)
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

}  // namespace

// Reads messages until CommPoll reports failure, counting each one it discards.
int flush_queue(PagerDBHandle* handle) {
  unsigned char body[kMsgMaxBody];
  int count = 0;
  for (;;) {
    int length = sizeof body;
    if (CommPoll(handle->endpoint, &length, body) < 0) return count;
    ++count;
  }
}

// Resets the handle number to 0 before connecting so the connect reply is accepted from any
// handle; with reply_queue -1 the existing endpoint is reused and no new one is opened.
int open_handle(PagerDBHandle* handle, int module, int reply_queue, int poll_limit) {
  handle->module = module;
  handle->number = 0;
  if (reply_queue != -1) {
    if (handle->endpoint != nullptr) CloseComm(handle->endpoint);
    handle->endpoint = OpenComm(reply_queue);
  }
  if (handle->endpoint == nullptr) return -1;
  handle->poll_limit = poll_limit;
  if (send_to_db(handle, "connect") != 0) return -2;
  const auto asked = std::chrono::steady_clock::now();
  char reply[kPagerReplySize];
  // A non-numeric reply is logged and another is awaited. Each wait has its own full deadline, so
  // a run of such replies can stretch the connect beyond one poll_limit.
  for (;;) {
    if (receive_from_db(handle, reply) != 0) return -3;
    if (WholeNumber(reply)) {
      handle->number = atoi(reply);
      LogLateReply(asked, "connect");
      return 0;
    }
    DebugOut("open_handle: unexpected response = %s\n", reply);
  }
}

// With the answer seam set, the queue, the late-reply log and the answering state are bypassed;
// only the "ERROR: " prefix is still turned into -3.
int query_db(PagerDBHandle* handle, const char* command, char* result) {
  if (handle->answer) {
    int rc = handle->answer(command, result);
    if (rc == 0 && strncmp(result, "ERROR: ", 7) == 0) rc = -3;
    return rc;
  }
  int rc = send_to_db(handle, command);
  if (rc != 0) {
    DebugOut("query_db: error %d from send_to_db for query %s\n", rc, command);
    return -1;
  }
  const auto asked = std::chrono::steady_clock::now();
  rc = receive_from_db(handle, result);
  if (rc != 0) {
    DebugOut("query_db: error %d from receive_from_db for query %s\n", rc, command);
    // A stopping server answers no more: that is no database gone.
    if (handle->on_answering && handle->answering && ShuttingDown.load() == 0) {
      handle->answering = false;
      DebugOut("query_db: no reply from the database in %lld ms, paging fails until it answers\n",
               static_cast<long long>(handle->poll_limit) * kPollMs);
      handle->on_answering(false);
    }
    return -2;
  }
  LogLateReply(asked, command);
  // Any reply in time, an error answer included, counts as the database answering again and ends
  // the fault.
  if (!handle->answering) {
    handle->answering = true;
    DebugOut("query_db: the database answers again, paging runs\n");
    if (handle->on_answering) handle->on_answering(true);
  }
  if (strncmp(result, "ERROR: ", 7) == 0) {
    DebugOut("query_db: %s for query %s\n", result, command);
    return -3;
  }
  return 0;
}

// The first batch comes from the command itself and each later one from "next". An answer
// beginning "EOF" ends the read successfully; a query error or a nonzero return from batch stops
// it and is returned as is.
int query_batches(PagerDBHandle* handle, const char* command, const std::function<int(char*)>& batch) {
  char result[kPagerReplySize];
  int rc = query_db(handle, command, result);
  for (;;) {
    if (rc != 0) return rc;
    if (strncmp(result, "EOF", 3) == 0) return 0;
    rc = batch(result);
    if (rc != 0) return rc;
    rc = query_db(handle, "next", result);
  }
}

// Rows are separated by blanks. The callback reports where the next row starts; a missing or
// unmoved position ends the walk, so a callback that consumes nothing cannot loop forever.
int ForEachRow(char* text, const std::function<int(char* row, char** rest)>& row) {
  char* p = text;
  for (;;) {
    while (*p == ' ') ++p;
    if (*p == '\0') return 0;
    char* rest = nullptr;
    const int rc = row(p, &rest);
    if (rc != 0) return rc;
    if (rest == nullptr || rest == p) return 0;  // a row that reads nothing ends the walk
    p = rest;
  }
}

// A null text is treated like an empty one and also yields the fallback.
char FirstLetterOr(const char* text, char fallback) { return text != nullptr && text[0] != '\0' ? text[0] : fallback; }

// --- Loaders ---------------------------------------------------------------------------------

int Pager::load_global_settings() {
  char result[kPagerReplySize];
  if (query_db(&handle, "select dialprefix phoneaccesscode from settings", result) != 0) return -1;
  // Both fields are cleared before the EOF check, so a missing Settings record leaves them empty
  // rather than keeping old values.
  dial_prefix[0] = phone_access[0] = '\0';
  if (strncmp(result, "EOF", 3) == 0) {
    DebugOut("load_global_settings: no Settings record, dial prefix and access code left empty\n");
    return 0;
  }
  char* prefix = nullptr;
  char* access = nullptr;
  // An unreadable record returns -2 with the fields still empty.
  if (DBScanResult(result, "SS", &prefix, &access) != 0) return -2;
  CopyCut(dial_prefix, sizeof dial_prefix, prefix);
  CopyCut(phone_access, sizeof phone_access, access);
  // The access code is a secret: never logged.
  DebugOut("DialPrefix = \"%s\"\n", dial_prefix);
  return 0;
}

int Pager::load_pager_settings() {
  char result[kPagerReplySize];
  if (query_db(&handle,
               "select basetype comp2esc capbase scopebaud autopage regenerate secondary tertiary esc4 esc5 esc6 "
               "esc7 esc8 globalon globalcap pagertype echotophoneout sendnotificationtype sendeventtype senddevice "
               "sendpatients sendlocation senddetectedlocation sendstarttime sendpatientcallback "
               "patientcallbackfield from pagersettings",
               result) != 0)
    return -1;
  if (strncmp(result, "EOF", 3) == 0) {
    // With no PagerSettings record, every setting returns to its default, which leaves automatic
    // at 0.
    settings = PagerSettingsValues{};
    DebugOut("load_pager_settings: no PagerSettings record, automatic paging off\n");
    return 0;
  }
  // The row is scanned into a local copy, so an unreadable record returns -2 and leaves the
  // previous settings in force.
  PagerSettingsValues s;
  char* base = nullptr;
  char* baud = nullptr;
  int32_t* i48 = s.intervals_4_to_8;
  // The one-letter fields are read as texts: an empty one is a blank.
  if (DBScanResult(result, "SNNSNNNNNNNNNNNNNNNNNNNNNN", &base, &s.comp2_esc, &s.cap_base, &baud, &s.automatic,
                   &s.regeneration_interval, &s.secondary_interval, &s.tertiary_interval, &i48[0], &i48[1], &i48[2],
                   &i48[3], &i48[4], &s.global_on, &s.global_cap, &s.pager_type, &s.echo_to_phone_out,
                   &s.send_notificationtype, &s.send_eventtype, &s.send_device, &s.send_patients, &s.send_location,
                   &s.send_detectedlocation, &s.send_starttime, &s.send_patient_callback,
                   &s.patient_callback_field_idx) != 0)
    return -2;
  // The one-letter fields are stored upper case, an empty text becoming a blank: "b" gives 'B'.
  s.base_type = static_cast<char>(toupper(static_cast<unsigned char>(FirstLetterOr(base, ' '))));
  s.scope_baud = static_cast<char>(toupper(static_cast<unsigned char>(FirstLetterOr(baud, ' '))));
  settings = s;
  DebugOut("\nPager Settings:\n");
  DebugOut("\tBaseType       = %c\n", s.base_type);
  DebugOut("\tCOMP2Esc       = %d\n", s.comp2_esc);
  DebugOut("\tCAPBase        = %d\n", s.cap_base);
  DebugOut("\tScopeBaud      = %c\n", s.scope_baud);
  DebugOut("\tAutoPage       = %d\n", s.automatic);
  DebugOut("\tRegenerate     = %d\n", s.regeneration_interval);
  DebugOut("\tSecondary      = %d\n", s.secondary_interval);
  DebugOut("\tTertiary       = %d\n", s.tertiary_interval);
  DebugOut("\tEsc4           = %d\n", i48[0]);
  DebugOut("\tEsc5           = %d\n", i48[1]);
  DebugOut("\tEsc6           = %d\n", i48[2]);
  DebugOut("\tEsc7           = %d\n", i48[3]);
  DebugOut("\tEsc8           = %d\n", i48[4]);
  DebugOut("\tGlobalOn       = %d\n", s.global_on);
  DebugOut("\tGlobalCAP      = %d\n", s.global_cap);
  DebugOut("\tPagerType      = %d\n", s.pager_type);
  DebugOut("\tEchoToPhoneOut          = %d\n", s.echo_to_phone_out);
  DebugOut("\tSendNotificationType    = %d\n", s.send_notificationtype);
  DebugOut("\tSendEventType           = %d\n", s.send_eventtype);
  DebugOut("\tSendEevice              = %d\n", s.send_device);
  DebugOut("\tSendPatients            = %d\n", s.send_patients);
  DebugOut("\tSendLocation            = %d\n", s.send_location);
  DebugOut("\tSendDetectedLocation    = %d\n", s.send_detectedlocation);
  DebugOut("\tSendStartTime           = %d\n", s.send_starttime);
  DebugOut("\tSendPatientCallback     = %d\n", s.send_patient_callback);
  DebugOut("\tPatientCallbackField    = %d\n", s.patient_callback_field_idx);
  return 0;
}

int Pager::load_phone_settings() {
  char result[kPagerReplySize];
  if (query_db(&handle, "select patientprefix from phonesettings", result) != 0) return -1;
  patient_prefix[0] = '\0';
  if (strncmp(result, "EOF", 3) == 0) {
    DebugOut("load_phone_settings: no PhoneSettings record, patient prefix left empty\n");
    return 0;
  }
  char* prefix = nullptr;
  if (DBScanResult(result, "S", &prefix) != 0) return -2;
  CopyCut(patient_prefix, sizeof patient_prefix, prefix);
  DebugOut("PatientPrefix = \"%s\"\n", patient_prefix);
  return 0;
}

int Pager::load_capcode_mapping() {
  // A slot holding -1 is unused; filled slots run from 0 up, one per pager row, in the order the
  // rows came.
  for (int32_t& c : capcode_mapping) c = -1;
  int count = 0;
  int rc = query_batches(&handle, "quickselect capcode from pager", [&](char* text) {
    return ForEachRow(text, [&](char* p, char** rest) {
      int32_t capcode = 0;
      if (DBScanResult(p, "NR", &capcode, rest) != 0) {
        DebugOut("load_capcode_mapping: ");
        DebugOut("error from DBScanResult while scanning %s\n", p);
        return 2;
      }
      // A 257th capcode stops the load. The 3 returned here becomes -3, and an unreadable row's 2
      // becomes -2.
      if (count >= 256) {
        DebugOut("error in load_capcode_mapping: too many capcodes!\n");
        return 3;
      }
      capcode_mapping[count++] = capcode;
      return 0;
    });
  });
  if (rc > 0) return -rc;
  if (rc != 0) {
    DebugOut("query error %d in load_capcode_mapping\n", rc);
    return -1;
  }
  return 0;
}

// Extensions beyond 256 are logged and skipped without failing. Any stopped read, an unreadable
// row included, returns -1.
int Pager::load_extension_mapping() {
  for (int32_t& e : extension_mapping) e = -1;
  int count = 0;
  int rc = query_batches(&handle, "quickselect extension from phone", [&](char* text) {
    return ForEachRow(text, [&](char* p, char** rest) {
      int32_t extension = 0;
      if (DBScanResult(p, "NR", &extension, rest) != 0) return 2;
      if (count >= 256) {
        DebugOut("load_extension_mapping: no room for extension %d in map!\n", extension);
      } else {
        DebugOut("load_extension_mapping: extension = %d idx = %d\n", extension, count);
        extension_mapping[count++] = extension;
      }
      return 0;
    });
  });
  if (rc != 0) {
    DebugOut("query error %d in extension_mapping\n", rc);
    return -1;
  }
  return 0;
}

int Pager::load_email_mapping() {
  // An index of -1 marks an unused e-mail slot; as with extensions, rows beyond 256 are logged and
  // dropped.
  for (email_entry& e : email_mapping) e = email_entry{-1, {}, 0};
  int count = 0;
  int rc = query_batches(&handle, "quickselect index emailaddr nosubject from email", [&](char* text) {
    return ForEachRow(text, [&](char* p, char** rest) {
      int32_t index = 0, no_subject = 0;
      char* address = nullptr;
      if (DBScanResult(p, "NSNR", &index, &address, &no_subject, rest) != 0) return 2;
      if (count >= 256) {
        DebugOut("load_email_mapping: no room for email %d %s in map!\n", index, address);
      } else {
        email_entry& e = email_mapping[count];
        e.index = index;
        CopyCut(e.address, sizeof e.address, address);
        e.no_subject = static_cast<uint8_t>(no_subject);
        DebugOut("load_email_mapping: index = %d email = %s idx = %d\n", index, e.address, count);
        ++count;
      }
      return 0;
    });
  });
  if (rc != 0) {
    DebugOut("query error %d in email_mapping\n", rc);
    return -1;
  }
  return 0;
}

int Pager::load_call_fault_types(const char* table, int expected, pager_type_entry* entries) {
  // A negative expected lets the table take up to 256 types. Every slot is first filled with
  // "Error" and letter 'X', so a missing index keeps that entry.
  const int slots = expected < 0 ? 256 : expected;
  for (int i = 0; i < slots; ++i) entries[i] = pager_type_entry{"Error", "Error", 'X'};
  char command[128];
  snprintf(command, sizeof command, "quickselect %s, longname, shortname, pageesc from %s", table, table);
  int rows = 0;
  int rc = query_batches(&handle, command, [&](char* text) {
    // The count is checked only as each batch starts, so a batch may still bring the total past
    // expected; the index check below stops any write outside the table.
    if (rows >= slots) {
      DebugOut("error: more types (%d) than expected (%d) for table %s!\n", rows, expected, table);
      return 1;
    }
    return ForEachRow(text, [&](char* p, char** rest) {
      int32_t index = 0;
      char* long_name = nullptr;
      char* short_name = nullptr;
      char* letter = nullptr;
      // PageEsc as a text: an empty one is a type that never pages.
      if (DBScanResult(p, "NSSSR", &index, &long_name, &short_name, &letter, rest) != 0) return 2;
      // An index outside 0..255 or past the table's slots stops the load.
      if (index < 0 || index > 255 || index >= slots) {
        DebugOut("error: bad index %d for table %s\n", index, table);
        return 1;
      }
      // Up to 24 and 8 characters fit long_name[25] and short_name[9] with their terminators;
      // longer names stop the load instead of being cut.
      if (strlen(long_name) > 24) {
        DebugOut("error: long name %s too big for table %s\n", long_name, table);
        return 1;
      }
      if (strlen(short_name) > 8) {
        DebugOut("error: short name %s too big for table %s\n", short_name, table);
        return 1;
      }
      pager_type_entry& e = entries[index];
      CopyCut(e.long_name, sizeof e.long_name, long_name);
      CopyCut(e.short_name, sizeof e.short_name, short_name);
      // An empty PageEsc text is stored as 'X'.
      e.priority = FirstLetterOr(letter, 'X');
      ++rows;
      return 0;
    });
  });
  // Any failure returns -1; only a query error, not a row rejected by the checks above, logs the
  // query error line.
  if (rc == 0) {
    DebugOut("loaded %d types for table %s (expected %d)\n", rows, table, expected);
    return 0;
  }
  if (rc < 0) DebugOut("query error %d in load_call_fault_types for table %s\n", rc, table);
  return -1;
}

int Pager::load_mobile_hw_types() {
  // 256 bits clear all 32 bytes of mobile_hw_types.
  ClearBitMap(mobile_hw_types, 256);
  int rc = query_batches(&handle, "quickselect hwid, mobile from hardwaredefinition", [&](char* text) {
    return ForEachRow(text, [&](char* p, char** rest) {
      int32_t hwid = 0, mobile = 0;
      if (DBScanResult(p, "NNR", &hwid, &mobile, rest) != 0) {
        DebugOut("load_mobile_hw_types: ");
        DebugOut("error from DBScanResult while scanning %s\n", p);
        return 2;
      }
      // A hardware id is marked mobile only when mobile is exactly 1 and the id is within 0..255;
      // other rows are skipped without error.
      if (mobile == 1 && hwid >= 0 && hwid < 256) SetBit(mobile_hw_types, hwid, 256);
      return 0;
    });
  });
  if (rc > 0) return -1;
  if (rc != 0) {
    DebugOut("query error %d in load_mobile_hw_types\n", rc);
    return -1;
  }
  return 0;
}
