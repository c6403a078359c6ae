/*
 * Turns event, page, e-mail and dial records into quoted, blank-separated texts, and reads event,
 * page and dial texts back into records. Every writer builds its text through one TextWriter over
 * the caller's buffer. The writer remembers the first piece that did not fit and skips the rest,
 * so a Serialize function writes all its pieces and checks once through Finish. Writers that carry
 * an event name look the code up before writing and return -1 on an unknown code. Readers zero the
 * record, scan the text in place with DBScanResult, look up the event name where there is one, and
 * narrow the scanned numbers into the record's fields.
 */
#include "wire/serialize.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/debug_out.h"
#include "platform/globals.h"
#include "wire/char_classes.h"
#include "wire/db_scan.h"
#include "wire/event_types.h"

namespace {

// Appends to a bounded buffer; remembers when anything did not fit, so a
// writer checks once at the end instead of after every piece.
class TextWriter {
 public:
  // A null or zero-size buffer starts the writer failed, so every later call does nothing and
  // Finish gives -1. Otherwise the text starts empty, so an early failure still leaves a
  // NUL-terminated buffer.
  TextWriter(char* text, size_t size) : p_(text), left_(size), ok_(text != nullptr && size > 0) {
    if (ok_) *p_ = '\0';
  }

  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!ok_) return;
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the whole piece needed, not what it wrote. Advance compares
    // that length with the room left.
    int n = vsnprintf(p_, left_, format, args);
    va_end(args);
    Advance(n);
  }

  // At most max characters of a field, up to its NUL, in double quotes.
  void Quoted(const char* field, size_t max) {
    // strnlen keeps a field with no NUL inside its array. A 25-byte RECORDEVT text of all 'x'
    // gives exactly 25 characters.
    size_t n = strnlen(field, max);
    Printf("\"%.*s\"", static_cast<int>(n), field);
  }

  // One character as a string: "" for 0.
  void QuotedChar(char c) {
    // A zero character goes out as an empty string. DeserializeEVTMSG then takes side[0], the
    // empty string's NUL, and gets 0 back.
    if (c == '\0') {
      Printf("\"\"");
    } else {
      Printf("\"%c\"", c);
    }
  }

  void BitMap(const uint8_t* map, int bits) {
    if (!ok_) return;
    // DBWriteBitMap takes no size, so the room for a full map is checked before it writes
    // anything.
    if (left_ < DBBitMapTextSize(bits)) {
      ok_ = false;
      return;
    }
    char* end = DBWriteBitMap(p_, map, bits);
    Advance(static_cast<int>(end - p_));
  }

  bool ok() const { return ok_; }

 private:
  void Advance(int n) {
    // A piece needs its length plus a NUL. With 10 bytes left, a 10-character piece is cut to 9
    // characters and n is 10, so the write fails. After that p_ no longer moves and no later piece
    // is written.
    if (n < 0 || static_cast<size_t>(n) >= left_) {
      ok_ = false;
      return;
    }
    p_ += n;
    left_ -= static_cast<size_t>(n);
  }

  char* p_;
  size_t left_;
  bool ok_;
};

// Turns the writer's state into the 0 or -1 that the Serialize functions return.
int Finish(const TextWriter& out) { return out.ok() ? 0 : -1; }

// The EVTMSG text behind its event name.
void WriteEventFields(TextWriter& out, const EVTMSG* e) {
  // data1 to data4 are signed; the ten fields from src_module to priority are bytes.
  // DeserializeEVTMSG reads the ten bytes back in this order into consecutive bytes 20-29. The
  // trailing blank separates them from the quoted side letter.
  out.Printf(" %d %d %d %d %u %u %u %u %u %u %u %u %u %u ", e->data1, e->data2, e->data3, e->data4, e->src_module,
             e->src_type, e->src_line, e->src_address, e->side, e->dst_module, e->dst_type, e->dst_line, e->dst_address,
             e->priority);
  out.QuotedChar(e->side_letter);
  out.Printf(" ");
  // The 8-byte name may fill its array with no NUL, so sizeof bounds it.
  out.Quoted(e->name, sizeof e->name);
}

int WriteEvent(TextWriter& out, const EVTMSG* e) {
  // The lookup comes before any output. An unknown code returns -1 with the buffer still holding
  // the empty string.
  const char* name = ReverseLookupEvent(e->type);
  if (name == nullptr) return -1;
  out.Printf("%s", name);
  WriteEventFields(out, e);
  return 0;
}

// A text field copied (bounded) and cleaned of characters DBSTRING refuses.
struct CleanText {
  // Sized kPageTextSize, the same size as the page text it is copied from.
  char text[kPageTextSize];
};

CleanText Cleaned(const char* field) {
  CleanText c;
  // The copy is returned by value, so the caller's record is never changed. valid_characters then
  // replaces each character DBSTRING refuses with a blank.
  CopyRecordText(c.text, sizeof c.text, field);
  valid_characters(c.text, DBSTRING, ' ');
  return c;
}

// The telephone line of a telephone port byte.
int LineOfPort(uint8_t port) { return static_cast<int>(port) - 145; }

}  // namespace

int SerializeEVTMSG(const EVTMSG* event, char* text, size_t size) {
  if (event == nullptr) return -1;
  TextWriter out(text, size);
  if (WriteEvent(out, event) != 0) return -1;
  return Finish(out);
}

int SerializeNETEVTMSG(const NETEVTMSG* event, char* text, size_t size) {
  if (event == nullptr) return -1;
  TextWriter out(text, size);
  if (WriteEvent(out, &event->event) != 0) return -1;
  // zone_flag is a signed byte printed with %d, so -1 stays -1. The blanks on both sides separate
  // it from the name and the map.
  out.Printf(" %d ", event->zone_flag);
  out.BitMap(event->zones, 256);
  return Finish(out);
}

int SerializeRECORDEVT(const RECORDEVT* record, char* text, size_t size) {
  if (record == nullptr) return -1;
  // Only some fields of the event are written, and no event name. Unlike the other event writers,
  // this one fails only when the text does not fit.
  const EVTMSG* e = &record->net.event;
  TextWriter out(text, size);
  out.Quoted(record->text, sizeof record->text);
  out.Printf(" %d %d %u %u %u %u ", e->data2, e->data4, e->src_module, e->src_line, e->src_address, e->side);
  out.QuotedChar(e->side_letter);
  out.Printf(" ");
  out.Quoted(e->name, sizeof e->name);
  out.Printf(" %d ", record->net.zone_flag);
  out.BitMap(record->net.zones, 256);
  return Finish(out);
}

int SerializeANNUNUPDATE(const ANNUNUPDATE* update, char* text, size_t size) {
  if (update == nullptr) return -1;
  TextWriter out(text, size);
  if (WriteEvent(out, &update->event) != 0) return -1;
  // One blank, then the three maps with nothing between them. Each map carries its own brackets,
  // so a B256 scanner reads them in turn.
  out.Printf(" ");
  out.BitMap(update->zones, 256);
  out.BitMap(update->call_filter, 256);
  out.BitMap(update->fault_filter, 256);
  return Finish(out);
}

int SerializeRFPAGE(const RFPAGE* page, char* text, size_t size) {
  if (page == nullptr) return -1;
  // Cleaned before the writer starts, so a refused character in page->text becomes a blank only in
  // the copy.
  CleanText body = Cleaned(page->text);
  TextWriter out(text, size);
  out.Printf("%d ", page->number);
  // kPageTextMax bounds the body even when the cleaned copy fills its array.
  out.Quoted(body.text, kPageTextMax);
  out.Printf(" ");
  out.QuotedChar(page->priority);
  return Finish(out);
}

int SerializeEMAIL(const EMAIL* email, char* text, size_t size) {
  if (email == nullptr) return -1;
  char address[kEmailAddressSize];
  CopyRecordText(address, sizeof address, email->address);
  // The address goes to the mail program as it is: one refused character
  // and the whole e-mail is refused.
  if (valid_characters(address, DBSTRING, 0) != 0) return 1;
  // Unlike the address, the subject and body are cleaned rather than refused.
  CleanText subject = Cleaned(email->subject);
  CleanText body = Cleaned(email->body);
  TextWriter out(text, size);
  out.Quoted(address, kEmailAddressMax);
  out.Printf(" ");
  out.Quoted(subject.text, kPageTextMax);
  out.Printf(" ");
  out.Quoted(body.text, kPageTextMax);
  return Finish(out);
}

int SerializeDIALEVENT(const EVTMSG* event, char* text, size_t size) {
  if (event == nullptr) return -1;
  const char* name = ReverseLookupEvent(event->type);
  if (name == nullptr) return -1;
  TextWriter out(text, size);
  // Port 148 in dst_line gives "3 OffHook" for that event's name.
  out.Printf("%d %s", LineOfPort(event->dst_line), name);
  return Finish(out);
}

int SerializeDIALEVENTEX(const EVTMSG* event, char* text, size_t size) {
  if (event == nullptr) return -1;
  const char* name = ReverseLookupEvent(event->type);
  if (name == nullptr) return -1;
  const uint32_t a = static_cast<uint32_t>(event->data1);
  TextWriter out(text, size);
  out.Printf("%d %s \"%u.%u.%u.%u\" %d %d", LineOfPort(event->dst_line), name, a >> 24, (a >> 16) & 0xFF,
             (a >> 8) & 0xFF, a & 0xFF, event->data2, event->data3);
  return Finish(out);
}

int DeserializeEVTMSG(char* text, EVTMSG* event) {
  // The record is zeroed before any check, so it is all zero after every failure except a null
  // record.
  if (event != nullptr) memset(event, 0, sizeof *event);
  char* name = nullptr;
  int32_t data[4] = {};
  uint32_t b[10] = {};
  char* side = nullptr;
  char* name8 = nullptr;
  // From the pointers passed: Y reads the event name word, each N one of the fourteen numbers, and
  // each S a quoted string. name, side and name8 point into text, which the scan changes.
  if (text == nullptr || event == nullptr ||
      DBScanResult(text, "YNNNNNNNNNNNNNNSS", &name, &data[0], &data[1], &data[2], &data[3], &b[0], &b[1], &b[2], &b[3],
                   &b[4], &b[5], &b[6], &b[7], &b[8], &b[9], &side, &name8) != 0) {
    DebugOut("DeserializeEVTMSG: error parsing EVTMSG\n");
    return -1;
  }
  // A name the table does not know, including a wrong-case one, gives a negative code.
  int code = LookupEvent(name);
  if (code < 0) {
    DebugOut("DeserializeEVTMSG: lookup for event->%s failed\n", name);
    return -1;
  }
  event->type = code;
  event->data1 = data[0];
  event->data2 = data[1];
  event->data3 = data[2];
  event->data4 = data[3];
  uint8_t* bytes = &event->src_module;  // bytes 20-29 follow each other
  // The cast keeps the low 8 bits: 300 becomes 44, and -1 becomes 255.
  for (int i = 0; i < 10; ++i) bytes[i] = static_cast<uint8_t>(b[i]);
  // An empty side string gives its NUL, so the field is 0. A longer string gives its first
  // character.
  event->side_letter = side[0];
  // All 8 name bytes may be used; byte 39 stays 0 behind them.
  memcpy(event->name, name8, strnlen(name8, sizeof event->name));
  return 0;
}

int DeserializePAGEMSG(char* text, PAGEMSG* page) {
  if (page != nullptr) memset(page, 0, sizeof *page);
  char* body = nullptr;
  char* priority = nullptr;
  uint32_t n[4] = {};
  if (text == nullptr || page == nullptr ||
      DBScanResult(text, "SB256B256B256SNNNN", &body, page->staff, page->staff_groups, page->staff_types, &priority,
                   &n[0], &n[1], &n[2], &n[3]) != 0) {
    DebugOut("DeserializePAGEMSG: error parsing PAGEMSG\n");
    return -1;
  }
  // CopyRecordText bounds the body to the record's text array, so a 300-character text keeps only
  // what fits.
  CopyRecordText(page->text, sizeof page->text, body);
  page->priority = priority[0];
  // Each number keeps its low 8 bits: 306 gives 50, and 256 gives 0.
  page->callback = static_cast<uint8_t>(n[0]);
  page->callback_module = static_cast<uint8_t>(n[1]);
  page->callback_port = static_cast<uint8_t>(n[2]);
  page->callback_address = static_cast<uint8_t>(n[3]);
  return 0;
}

int DeserializeFOREIGNPAGE(char* text, FOREIGNPAGE* page) {
  if (page != nullptr) memset(page, 0, sizeof *page);
  uint32_t index = 0;
  char* body = nullptr;
  char* priority = nullptr;
  if (text == nullptr || page == nullptr || DBScanResult(text, "NSS", &index, &body, &priority) != 0) {
    DebugOut("DeserializeFOREIGNPAGE: error parsing FOREIGNPAGE\n");
    return -1;
  }
  // The index keeps its low 16 bits: 70000 gives 4464, and -1 gives 65535.
  page->foreign_index = static_cast<uint16_t>(index);
  CopyRecordText(page->text, sizeof page->text, body);
  page->priority = priority[0];
  return 0;
}

int DeserializeDIALREQUEST(char* text, DIALREQUEST* request) {
  if (request != nullptr) memset(request, 0, sizeof *request);
  uint32_t line = 0;
  char* digits = nullptr;
  if (text == nullptr || request == nullptr || DBScanResult(text, "NS", &line, &digits) != 0) {
    DebugOut("DeserializeDIALREQUEST: error parsing DIALREQUEST\n");
    return -1;
  }
  request->port = static_cast<uint8_t>(line + 145);
  CopyRecordText(request->digits, sizeof request->digits, digits);
  return 0;
}

int DeserializeDIALEVENT(char* text, EVTMSG* event) {
  if (event != nullptr) memset(event, 0, sizeof *event);
  uint32_t line = 0;
  char* name = nullptr;
  if (text == nullptr || event == nullptr || DBScanResult(text, "NY", &line, &name) != 0) {
    DebugOut("DeserializeDIALEVENT: error parsing DIALEVENT\n");
    return -1;
  }
  int code = LookupEvent(name);
  if (code < 0) {
    DebugOut("DeserializeDIALEVENT: lookup for event->%s failed\n", name);
    return -1;
  }
  // MyModule is read once, so the source and destination carry the same module even if it changes
  // meanwhile.
  const uint8_t module = static_cast<uint8_t>(MyModule.load());
  const uint8_t port = static_cast<uint8_t>(line + 145);
  event->type = code;
  event->src_module = module;
  event->src_type = kTypeTelephonePort;
  event->src_line = port;
  event->dst_module = module;
  event->dst_type = kTypeTelephonePort;
  event->dst_line = port;
  // The event is addressed from and to the same telephone port. Apart from the type, these eight
  // fields are the only ones set; the rest stay zero from the memset.
  event->side = 2;
  return 0;
}
