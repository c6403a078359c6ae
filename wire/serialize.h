// Text forms of the records that the event interface exchanges with its
// clients, both ways, and the event records that only travel to other
// modules and outside systems.
//
// A text here is the part of a line after its leading word: the event
// interface adds the word, a blank and the line end.
//
// Writers take a record and a text buffer (size bytes, kRecordTextSize when
// not given), write the text with its NUL and return 0; they return nonzero
// (the buffer then holds nothing useful) when the record cannot be written
// or the text would not fit. Readers take the text after the leading word,
// scan it in place (it is changed), zero the record, fill it and return 0,
// or log one line and return -1.
//
// Every function touches only its arguments, the event name table and the
// character class table: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/devices.h"
#include "wire/evtmsg.h"
#include "wire/evtmsg.h"
#include "wire/page_records.h"
#include "wire/page_records.h"

// Large enough for every text below (the longest, an e-mail, is 370
// characters at most).
constexpr size_t kRecordTextSize = 512;

constexpr int kNetEvtMsgSize = 73;
constexpr int kRecordEvtSize = 98;
constexpr int kAnnunUpdateSize = 136;
constexpr int kDialRequestSize = 32;
constexpr int kRecordEvtTextSize = 25;  // at most 24 characters and a NUL
constexpr int kDialDigitsSize = 31;     // at most 30 digits, zero-filled
constexpr int kDialDigitsMax = 30;

// Zone flag of a NETEVTMSG.
constexpr int8_t kZonesValid = 0;    // the zone map holds the event's zones
constexpr int8_t kZonesUnknown = 1;  // it does not

// Device type of the telephone ports of the media gateway.
using wire::kTypeTelephonePort;

#pragma pack(push, 1)

// A call, fault or other event as broadcast to other modules and to
// interface programs.
struct NETEVTMSG {
  EVTMSG event;
  int8_t zone_flag;   // kZonesValid or kZonesUnknown
  uint8_t zones[32];  // 256-bit zone map, bit n = zone n
};

// An event for the event writer.
struct RECORDEVT {
  NETEVTMSG net;
  char text[kRecordEvtTextSize];
};

// An annunciation update for the external API client.
struct ANNUNUPDATE {
  EVTMSG event;
  uint8_t zones[32];  // the monitor's zones
  uint8_t call_filter[32];
  uint8_t fault_filter[32];
};

// Digits dialled on a telephone line of the media gateway.
struct DIALREQUEST {
  uint8_t port;                  // telephone port: line + 145
  char digits[kDialDigitsSize];  // zero-filled
};

#pragma pack(pop)

static_assert(sizeof(NETEVTMSG) == kNetEvtMsgSize);
static_assert(offsetof(NETEVTMSG, event) == 0);
static_assert(offsetof(NETEVTMSG, zone_flag) == 40);
static_assert(offsetof(NETEVTMSG, zones) == 41);

static_assert(sizeof(RECORDEVT) == kRecordEvtSize);
static_assert(offsetof(RECORDEVT, net) == 0);
static_assert(offsetof(RECORDEVT, text) == 73);

static_assert(sizeof(ANNUNUPDATE) == kAnnunUpdateSize);
static_assert(offsetof(ANNUNUPDATE, event) == 0);
static_assert(offsetof(ANNUNUPDATE, zones) == 40);
static_assert(offsetof(ANNUNUPDATE, call_filter) == 72);
static_assert(offsetof(ANNUNUPDATE, fault_filter) == 104);

static_assert(sizeof(DIALREQUEST) == kDialRequestSize);
static_assert(offsetof(DIALREQUEST, port) == 0);
static_assert(offsetof(DIALREQUEST, digits) == 1);

// name data1 data2 data3 data4 b20 ... b29 "side" "name8"
// -1 when the event code has no name.
int SerializeEVTMSG(const EVTMSG* event, char* text, size_t size = kRecordTextSize);
// The EVTMSG text, the zone flag and the zone map.
int SerializeNETEVTMSG(const NETEVTMSG* event, char* text, size_t size = kRecordTextSize);
// "text" data2 data4 b20 b22 b23 b24 "side" "name8" zoneflag map
// (no event name: fails only when the text does not fit).
int SerializeRECORDEVT(const RECORDEVT* record, char* text, size_t size = kRecordTextSize);
// The EVTMSG text, a blank and the three maps with nothing between them.
int SerializeANNUNUPDATE(const ANNUNUPDATE* update, char* text, size_t size = kRecordTextSize);
// number "text" "priority"; characters of the text outside DBSTRING are
// written as blanks.
int SerializeRFPAGE(const RFPAGE* page, char* text, size_t size = kRecordTextSize);
// "address" "subject" "body"; returns 1 (nothing written) when the address
// holds a character outside DBSTRING; such characters of the subject and
// body are written as blanks.
int SerializeEMAIL(const EMAIL* email, char* text, size_t size = kRecordTextSize);
// line name, the line being the destination line minus 145.
int SerializeDIALEVENT(const EVTMSG* event, char* text, size_t size = kRecordTextSize);
// line name "a.b.c.d" data2 data3, the address being data1 (first octet in
// the most significant byte).
int SerializeDIALEVENTEX(const EVTMSG* event, char* text, size_t size = kRecordTextSize);

int DeserializeEVTMSG(char* text, EVTMSG* event);
int DeserializePAGEMSG(char* text, PAGEMSG* page);
int DeserializeFOREIGNPAGE(char* text, FOREIGNPAGE* page);
int DeserializeDIALREQUEST(char* text, DIALREQUEST* request);
// line name: the named event from and to telephone port line + 145 of this
// module, both sides.
int DeserializeDIALEVENT(char* text, EVTMSG* event);
