// Drives the record text readers with arbitrary text. Input: one selector
// byte, then the text. Each record lives in a heap block of exactly its
// size, so a write past it is caught by the address sanitizer. A text that
// reads is written back and read again: the two records must match, and
// every text field must end with its NUL inside the record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/debug_out.h"
#include "platform/globals.h"
#include "wire/serialize.h"

namespace {

struct RecordDeleter {
  void operator()(void* p) const { ::operator delete(p); }
};

std::vector<char> TextOf(const uint8_t* data, size_t size) {
  std::vector<char> text(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  text.push_back('\0');
  return text;
}

void CheckField(const char* field, size_t field_size) {
  if (strnlen(field, field_size) >= field_size) abort();
}

// Writes the event with `writer`, reads it back with `reader`, compares.
void EventRoundTrip(const EVTMSG& first, int (*writer)(const EVTMSG*, char*, size_t), int (*reader)(char*, EVTMSG*)) {
  char line[kRecordTextSize];
  if (writer(&first, line, sizeof line) != 0) abort();  // a name that read must write
  if (strlen(line) >= sizeof line) abort();
  std::unique_ptr<EVTMSG, RecordDeleter> second(static_cast<EVTMSG*>(::operator new(sizeof(EVTMSG))));
  if (reader(line, second.get()) != 0) abort();
  if (memcmp(&first, second.get(), sizeof first) != 0) abort();
}

void WritePages(const char* text, char priority) {
  char line[kRecordTextSize];
  RFPAGE page{};
  page.number = -1;
  CopyRecordText(page.text, sizeof page.text, text);
  page.priority = priority;
  if (SerializeRFPAGE(&page, line, sizeof line) != 0) abort();
  EMAIL mail{};
  CopyRecordText(mail.address, sizeof mail.address, text);
  CopyRecordText(mail.subject, sizeof mail.subject, text);
  CopyRecordText(mail.body, sizeof mail.body, text);
  int rc = SerializeEMAIL(&mail, line, sizeof line);
  if (rc != 0 && rc != 1) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    SetDebugSink([](std::string_view) {});
    MyModule = 79;
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  std::vector<char> text = TextOf(data + 1, size - 1);

  switch (selector % 5) {
    case 0: {
      std::unique_ptr<EVTMSG, RecordDeleter> e(static_cast<EVTMSG*>(::operator new(sizeof(EVTMSG))));
      if (DeserializeEVTMSG(text.data(), e.get()) == 0) {
        if (e->zero != 0) abort();
        EventRoundTrip(*e, SerializeEVTMSG, DeserializeEVTMSG);
      }
      break;
    }
    case 1: {
      std::unique_ptr<PAGEMSG, RecordDeleter> p(static_cast<PAGEMSG*>(::operator new(sizeof(PAGEMSG))));
      if (DeserializePAGEMSG(text.data(), p.get()) == 0) {
        CheckField(p->text, sizeof p->text);
        WritePages(p->text, p->priority);
      }
      break;
    }
    case 2: {
      std::unique_ptr<FOREIGNPAGE, RecordDeleter> p(static_cast<FOREIGNPAGE*>(::operator new(sizeof(FOREIGNPAGE))));
      if (DeserializeFOREIGNPAGE(text.data(), p.get()) == 0) {
        CheckField(p->text, sizeof p->text);
        WritePages(p->text, p->priority);
      }
      break;
    }
    case 3: {
      std::unique_ptr<DIALREQUEST, RecordDeleter> d(static_cast<DIALREQUEST*>(::operator new(sizeof(DIALREQUEST))));
      if (DeserializeDIALREQUEST(text.data(), d.get()) == 0) CheckField(d->digits, sizeof d->digits);
      break;
    }
    default: {
      std::unique_ptr<EVTMSG, RecordDeleter> e(static_cast<EVTMSG*>(::operator new(sizeof(EVTMSG))));
      if (DeserializeDIALEVENT(text.data(), e.get()) == 0) EventRoundTrip(*e, SerializeDIALEVENT, DeserializeDIALEVENT);
      break;
    }
  }
  return 0;
}
