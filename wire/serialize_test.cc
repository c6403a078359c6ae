/*
 * Google Test cases for the record layouts and for every writer and reader in wire/serialize.cc.
 * Helpers build writable texts for the in-place readers and wrap writers as strings. A matched
 * pair, SampleEvent and kSampleText, serves several tests. ModuleGuard restores MyModule around
 * tests that set it. Reader failures are checked through the line DebugCapture collects, and guard
 * bytes around buffers and records catch any write past their end.
 */
#include "wire/serialize.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "wire/db_scan.h"
#include "wire/event_types.h"

namespace {

// These codes must be named in the event table. kUnnamedCode must not be, which
// CodeWithoutNameIsNeverWritten asserts before relying on it.
constexpr int kCallStart = 307;
constexpr int kFaultEnd = 310;  // "FaultEnd": an 8-character name
constexpr int kOffHook = 1625;
constexpr int kAudioStream = 1880;
constexpr int kUnnamedCode = 99999;

// A writable, NUL-terminated copy of a text: the readers scan in place.
std::vector<char> Text(const std::string& s) {
  std::vector<char> v(s.begin(), s.end());
  // The readers scan up to a NUL, and std::string's data is not writable through a vector, hence
  // the copy plus terminator.
  v.push_back('\0');
  return v;
}

std::string Written(int (*writer)(const EVTMSG*, char*, size_t), const EVTMSG& e) {
  char buffer[kRecordTextSize];
  // A failure becomes a string that matches no expected text, so EXPECT_EQ shows it as a text
  // mismatch.
  if (writer(&e, buffer, sizeof buffer) != 0) return "<failed>";
  return buffer;
}

// The scanner may log its own line first; the reader's line comes last.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

const unsigned char* Raw(const void* p) { return static_cast<const unsigned char*>(p); }

// Covers a negative, a zero, a large value, byte values 0, 254 and 255, and a name that fills all
// 8 bytes with no NUL.
EVTMSG SampleEvent() {
  EVTMSG e{};
  e.type = kFaultEnd;
  e.data1 = -1;
  e.data2 = 0;
  e.data3 = 123456;
  e.data4 = 1700000000;
  e.src_module = 79;
  e.src_type = 60;
  e.src_line = 2;
  e.src_address = 254;
  e.side = 1;
  e.dst_module = 255;
  e.dst_type = 100;
  e.dst_line = 255;
  e.dst_address = 0;
  e.priority = 9;
  e.side_letter = 'B';
  std::memcpy(e.name, "ROOM1234", 8);
  return e;
}

// Must match SampleEvent field by field; changing either one means changing the other.
const char kSampleText[] = "FaultEnd -1 0 123456 1700000000 79 60 2 254 1 255 100 255 0 9 \"B\" \"ROOM1234\"";

void FillMap(uint8_t* map, uint8_t first) {
  // Each byte differs (first, first+1, ... first+31), so a shifted or swapped map cannot compare
  // equal.
  for (int i = 0; i < 32; ++i) map[i] = static_cast<uint8_t>(first + i);
}

std::string MapText(uint8_t first) {
  uint8_t map[32];
  FillMap(map, first);
  char text[DBBitMapTextSize(256)];
  // The expected map text comes from DBWriteBitMap itself, so the tests check where maps go, not
  // how a map is encoded.
  DBWriteBitMap(text, map, 256);
  return text;
}

// Keeps MyModule as it was around a test that sets it.
class ModuleGuard {
 public:
  // Saves the current MyModule before setting it; the destructor puts it back even when an
  // assertion ends the test early.
  explicit ModuleGuard(int module) : saved_(MyModule.load()) { MyModule = module; }
  ~ModuleGuard() { MyModule = saved_; }

 private:
  int saved_;
};

// ---------------------------------------------------------------------------
// Byte layouts.

TEST(RecordLayout, NetEventRecordEventAnnunUpdateAndDialRequestFieldsSitAtTheirOffsets) {
  RECORDEVT r{};
  r.net.event.type = 0x01020304;
  r.net.zone_flag = -1;
  r.net.zones[0] = 0xA1;
  r.net.zones[31] = 0xA2;
  // Copies 24 letters and the literal's NUL, which is why byte 97 is expected to be 0.
  std::memcpy(r.text, "abcdefghijklmnopqrstuvwx", 25);
  const unsigned char* b = Raw(&r);
  int32_t word;
  std::memcpy(&word, b, 4);
  EXPECT_EQ(word, 0x01020304);
  // zone_flag -1 is stored as the byte 0xFF at offset 40.
  EXPECT_EQ(b[40], 0xFF);
  EXPECT_EQ(b[41], 0xA1);
  EXPECT_EQ(b[72], 0xA2);
  EXPECT_EQ(b[73], 'a');
  EXPECT_EQ(b[96], 'x');
  EXPECT_EQ(b[97], 0);

  ANNUNUPDATE u{};
  u.zones[0] = 1;
  u.call_filter[0] = 2;
  u.fault_filter[0] = 3;
  u.fault_filter[31] = 4;
  const unsigned char* a = Raw(&u);
  EXPECT_EQ(a[40], 1);
  EXPECT_EQ(a[72], 2);
  EXPECT_EQ(a[104], 3);
  EXPECT_EQ(a[135], 4);

  DIALREQUEST d{};
  d.port = 148;
  d.digits[0] = '9';
  d.digits[29] = '1';
  EXPECT_EQ(Raw(&d)[0], 148);
  EXPECT_EQ(Raw(&d)[1], '9');
  EXPECT_EQ(Raw(&d)[30], '1');
  EXPECT_EQ(Raw(&d)[31], 0);
}

// ---------------------------------------------------------------------------
// EVTMSG both ways.

TEST(SerializeEvtMsg, WritesNameFourNumbersTenBytesSideAndName) {
  EXPECT_EQ(Written(SerializeEVTMSG, SampleEvent()), kSampleText);

  EVTMSG e = SampleEvent();
  e.type = kCallStart;
  e.side_letter = 0;
  std::memcpy(e.name, "AB\0ZZZZZ", 8);  // written up to its NUL
  // With zero at byte 39, the name reads only "AB", and side_letter 0 comes out as the empty
  // string.
  e.src_address = 200;                  // unsigned bytes stay 0-255
  EXPECT_EQ(Written(SerializeEVTMSG, e), "CallStart -1 0 123456 1700000000 79 60 2 200 1 255 100 255 0 9 \"\" \"AB\"");
}

TEST(SerializeEvtMsg, CodeWithoutNameIsNeverWritten) {
  EVTMSG e = SampleEvent();
  e.type = kUnnamedCode;
  ASSERT_EQ(ReverseLookupEvent(kUnnamedCode), nullptr);
  char buffer[kRecordTextSize];
  // Each writer that names its event fails on the unnamed code, even through the NETEVTMSG and
  // ANNUNUPDATE wrappers.
  EXPECT_NE(SerializeEVTMSG(&e, buffer, sizeof buffer), 0);
  EXPECT_NE(SerializeDIALEVENT(&e, buffer, sizeof buffer), 0);
  EXPECT_NE(SerializeDIALEVENTEX(&e, buffer, sizeof buffer), 0);
  NETEVTMSG n{};
  n.event = e;
  EXPECT_NE(SerializeNETEVTMSG(&n, buffer, sizeof buffer), 0);
  ANNUNUPDATE u{};
  u.event = e;
  EXPECT_NE(SerializeANNUNUPDATE(&u, buffer, sizeof buffer), 0);
  // The event writer's record carries no name and is still written.
  RECORDEVT r{};
  r.net.event = e;
  EXPECT_EQ(SerializeRECORDEVT(&r, buffer, sizeof buffer), 0);
}

TEST(SerializeEvtMsg, TextThatDoesNotFitFailsWithoutWritingPastTheBuffer) {
  const EVTMSG e = SampleEvent();
  const size_t full = std::strlen(kSampleText);
  for (size_t size : {size_t{1}, size_t{10}, full}) {  // full leaves no room for the NUL
    // Eight '#' guard bytes past size show whether the writer wrote beyond the size it was given.
    std::vector<char> buffer(size + 8, '#');
    EXPECT_NE(SerializeEVTMSG(&e, buffer.data(), size), 0) << size;
    for (size_t i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << size << " " << i;
  }
  // strlen plus one is the smallest size that succeeds.
  std::vector<char> exact(full + 1);
  EXPECT_EQ(SerializeEVTMSG(&e, exact.data(), exact.size()), 0);
  EXPECT_STREQ(exact.data(), kSampleText);
}

TEST(DeserializeEvtMsg, ReadsEveryFieldToItsOffset) {
  auto text = Text(kSampleText);
  EVTMSG e;
  // The 0x5A fill shows that the reader sets every byte, including byte 39 and any byte it does
  // not scan.
  std::memset(&e, 0x5A, sizeof e);
  ASSERT_EQ(DeserializeEVTMSG(text.data(), &e), 0);
  EVTMSG expected = SampleEvent();
  EXPECT_EQ(std::memcmp(&e, &expected, sizeof e), 0);
  EXPECT_EQ(Raw(&e)[39], 0);  // all 8 name characters and a zero byte 39
  EXPECT_EQ(std::string(e.name, 8), "ROOM1234");
}

TEST(DeserializeEvtMsg, BytesAreCutAndStringsAreCut) {
  struct Case {
    const char* text;
    int32_t data1;
    uint8_t src_module;
    char side_letter;
    const char* name;  // the 8 name bytes, NUL-filled
  } cases[] = {
      // -1 comes back as -1; 300 as a byte is 44.
      {"CallStart -1 0 0 0 300 0 0 0 0 0 0 0 0 0 \"A\" \"x\"", -1, 44, 'A', "x"},
      // 256 as a byte is 0.
      {"CallStart 5 0 0 0 256 0 0 0 0 0 0 0 0 0 \"\" \"\"", 5, 0, 0, ""},
      // A longer side string gives its first character; a longer name its first 8.
      {"CallStart 2147483648 0 0 0 -1 0 0 0 0 0 0 0 0 0 \"BC\" \"ABCDEFGHIJKL\"", INT32_MIN, 255, 'B', "ABCDEFGH"},
      // Extra values after the name are not read.
      {"CallStart 7 0 0 0 1 0 0 0 0 0 0 0 0 0 \" \" \"a b\" 99 [#00]", 7, 1, ' ', "a b"},
  };
  for (const auto& c : cases) {
    auto text = Text(c.text);
    EVTMSG e;
    ASSERT_EQ(DeserializeEVTMSG(text.data(), &e), 0) << c.text;
    EXPECT_EQ(e.type, kCallStart) << c.text;
    EXPECT_EQ(e.data1, c.data1) << c.text;
    EXPECT_EQ(e.src_module, c.src_module) << c.text;
    EXPECT_EQ(e.side_letter, c.side_letter) << c.text;
    char name[8] = {};
    std::memcpy(name, c.name, std::strlen(c.name));
    EXPECT_EQ(std::memcmp(e.name, name, 8), 0) << c.text;
    // The record's zero field stays 0 however long the scanned name is.
    EXPECT_EQ(e.zero, 0) << c.text;
  }
}

TEST(DeserializeEvtMsg, NumberPast32BitsIsRefusedNotWrapped) {
  // These are 2^32+5 and 2^32+256. Wrapped to 32 bits they would read as 5 and as 256, so the -1
  // shows the scanner refuses them.
  for (const char* text : {"CallStart 4294967301 0 0 0 1 0 0 0 0 0 0 0 0 0 \"\" \"\"",
                           "CallStart 1 0 0 0 4294967552 0 0 0 0 0 0 0 0 0 \"\" \"\""}) {
    auto line = Text(text);
    EVTMSG e;
    EXPECT_EQ(DeserializeEVTMSG(line.data(), &e), -1) << text;
  }
}

TEST(DeserializeEvtMsg, RoundTripsEveryKindOfValue) {
  std::vector<EVTMSG> events;
  events.push_back(SampleEvent());
  EVTMSG e = SampleEvent();
  e.type = kOffHook;
  e.data1 = INT32_MIN;
  e.data2 = INT32_MAX;
  e.data3 = -2;
  e.data4 = -1700000000;
  // Relies on bytes 20-29 being consecutive, as the reader does.
  std::memset(&e.src_module, 255, 10);
  // A zero side letter and an all-zero name go out as empty strings and come back as zeros, so
  // even these compare equal byte for byte.
  e.side_letter = 0;
  std::memset(e.name, 0, 8);
  events.push_back(e);
  e.side_letter = 'b';
  std::memcpy(e.name, "Bed 12", 6);
  std::memset(&e.src_module, 0, 10);
  events.push_back(e);
  for (const EVTMSG& original : events) {
    char buffer[kRecordTextSize];
    ASSERT_EQ(SerializeEVTMSG(&original, buffer, sizeof buffer), 0);
    EVTMSG back;
    ASSERT_EQ(DeserializeEVTMSG(buffer, &back), 0) << buffer;
    EXPECT_EQ(std::memcmp(&back, &original, sizeof back), 0);
  }
}

TEST(DeserializeEvtMsg, RefusesMalformedTextWithItsLogLine) {
  const char* const kParse = "DeserializeEVTMSG: error parsing EVTMSG\n";
  struct Case {
    const char* text;
    const char* log;
  } cases[] = {
      {"", kParse},
      {"   ", kParse},
      {"CallStart", kParse},
      {"CallStart 1 2 3 4 5 6 7 8 9 10 11 12 13 14 \"A\"", kParse},         // name missing
      {"CallStart 1 2 3 4 5 6 7 8 9 10 11 12 13 \"A\" \"N\"", kParse},      // a byte missing
      {"CallStart 1 2 x 4 5 6 7 8 9 10 11 12 13 14 \"A\" \"N\"", kParse},   // not a number
      {"CallStart 1 2 3 4 5 6 7 8 9 10 11 12 13 14 A \"N\"", kParse},       // side not quoted
      {"CallStart 1 2 3 4 5 6 7 8 9 10 11 12 13 14 \"A\" \"N", kParse},     // open quote
      {"1CallStart 1 2 3 4 5 6 7 8 9 10 11 12 13 14 \"A\" \"N\"", kParse},  // not a word
      {"Call-Start 1 2 3 4 5 6 7 8 9 10 11 12 13 14 \"A\" \"N\"", kParse},
      {"ERROR 1 2 3 4 5 6 7 8 9 10 11 12 13 14 \"A\" \"N\"", kParse},
      {"callstart 1 2 3 4 5 6 7 8 9 10 11 12 13 14 \"A\" \"N\"",
       "DeserializeEVTMSG: lookup for event->callstart failed\n"},  // names are case-sensitive
      {"NoSuchEvent 1 2 3 4 5 6 7 8 9 10 11 12 13 14 \"A\" \"N\"",
       "DeserializeEVTMSG: lookup for event->NoSuchEvent failed\n"},
  };
  for (const auto& c : cases) {
    // A new capture per case keeps one case's log lines out of the next case's check.
    DebugCapture log;
    auto text = Text(c.text);
    EVTMSG e;
    EXPECT_EQ(DeserializeEVTMSG(text.data(), &e), -1) << c.text;
    EXPECT_TRUE(EndsWith(log.Text(), c.log)) << c.text << ": " << log.Text();
  }
  // The null-argument calls only check the -1; their log lines are not compared.
  DebugCapture log;
  EVTMSG e;
  EXPECT_EQ(DeserializeEVTMSG(nullptr, &e), -1);
  auto text = Text(kSampleText);
  EXPECT_EQ(DeserializeEVTMSG(text.data(), nullptr), -1);
}

// ---------------------------------------------------------------------------
// The event records for other modules and outside systems.

TEST(SerializeNetEvtMsg, AppendsZoneFlagAndZoneMap) {
  NETEVTMSG n{};
  n.event = SampleEvent();
  n.zone_flag = 1;
  FillMap(n.zones, 0x10);
  char buffer[kRecordTextSize];
  ASSERT_EQ(SerializeNETEVTMSG(&n, buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), std::string(kSampleText) + " 1 " + MapText(0x10));
  EXPECT_EQ(std::strlen(buffer), std::strlen(kSampleText) + 3 + 67);  // the map is 67 characters

  // The event part reads back as an EVTMSG; flag and map follow it.
  EVTMSG back;
  // A copy because the reader changes the text in place, while buffer is still searched below.
  std::vector<char> copy(buffer, buffer + std::strlen(buffer) + 1);
  ASSERT_EQ(DeserializeEVTMSG(copy.data(), &back), 0);
  EXPECT_EQ(std::memcmp(&back, &n.event, sizeof back), 0);
  // Skips to the flag. This relies on " 1 [#" not appearing earlier in the sample text.
  char* map_text = std::strstr(buffer, " 1 [#") + 1;
  int32_t flag = 0;
  uint8_t zones[32];
  // N reads the flag and B256 the map, so the map text is checked as something the scanner
  // accepts.
  ASSERT_EQ(DBScanResult(map_text, "NB256", &flag, zones), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(std::memcmp(zones, n.zones, 32), 0);
}

TEST(SerializeNetEvtMsg, NegativeZoneFlagIsSigned) {
  NETEVTMSG n{};
  n.event = SampleEvent();
  n.zone_flag = -1;
  char buffer[kRecordTextSize];
  ASSERT_EQ(SerializeNETEVTMSG(&n, buffer, sizeof buffer), 0);
  EXPECT_NE(std::string(buffer).find("\"ROOM1234\" -1 [#00000000"), std::string::npos) << buffer;
}

TEST(SerializeRecordEvt, WritesTextSelectedFieldsFlagAndMap) {
  RECORDEVT r{};
  r.net.event = SampleEvent();
  // RECORDEVT text carries no event name, so any code works here.
  r.net.event.type = 2222;
  r.net.event.data2 = -7;
  r.net.event.data4 = 42;
  r.net.zone_flag = 0;
  FillMap(r.net.zones, 0xE0);
  std::strcpy(r.text, "Nurse call room 12");
  char buffer[kRecordTextSize];
  ASSERT_EQ(SerializeRECORDEVT(&r, buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), "\"Nurse call room 12\" -7 42 79 2 254 1 \"B\" \"ROOM1234\" 0 " + MapText(0xE0));

  // A text filling all 25 bytes is bounded by its field.
  std::memset(r.text, 'x', sizeof r.text);
  r.net.event.side_letter = 0;
  ASSERT_EQ(SerializeRECORDEVT(&r, buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer).substr(0, 28), "\"" + std::string(25, 'x') + "\" ");
  EXPECT_NE(std::string(buffer).find(" \"\" \"ROOM1234\" 0 [#"), std::string::npos) << buffer;
}

TEST(SerializeAnnunUpdate, ThreeMapsFollowEachOtherWithoutBlanks) {
  ANNUNUPDATE u{};
  u.event = SampleEvent();
  FillMap(u.zones, 0x00);
  FillMap(u.call_filter, 0x40);
  FillMap(u.fault_filter, 0x80);
  char buffer[kRecordTextSize];
  ASSERT_EQ(SerializeANNUNUPDATE(&u, buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), std::string(kSampleText) + " " + MapText(0x00) + MapText(0x40) + MapText(0x80));

  // A reader of B256 letters reads the three maps in turn.
  char* maps = std::strstr(buffer, "\"ROOM1234\" ") + 11;
  uint8_t a[32], b[32], c[32];
  ASSERT_EQ(DBScanResult(maps, "B256B256B256", a, b, c), 0);
  EXPECT_EQ(std::memcmp(a, u.zones, 32), 0);
  EXPECT_EQ(std::memcmp(b, u.call_filter, 32), 0);
  EXPECT_EQ(std::memcmp(c, u.fault_filter, 32), 0);
}

// ---------------------------------------------------------------------------
// Pages out.

TEST(SerializeRfPage, WritesNumberTextAndPriorityWithRefusedCharactersAsBlanks) {
  struct Case {
    int32_t number;
    const char* text;
    char priority;
    const char* expected;
  } cases[] = {
      {1234567, "Room 12 call", 'A', "1234567 \"Room 12 call\" \"A\""},
      {-5, "say \"hi\"; now", 'B', "-5 \"say  hi   now\" \"B\""},
      {200, "a$b<c>d^e~f", 0, "200 \"a b c d e~f\" \"\""},
      {0, "tab\there\x01", '"', "0 \"tab here \" \"\"\""},  // the priority is not checked
  };
  for (const auto& c : cases) {
    RFPAGE p{};
    p.number = c.number;
    std::strcpy(p.text, c.text);
    p.priority = c.priority;
    char buffer[kRecordTextSize];
    ASSERT_EQ(SerializeRFPAGE(&p, buffer, sizeof buffer), 0) << c.text;
    EXPECT_STREQ(buffer, c.expected);
    // Cleaning works on a copy, so the record's own text keeps every refused character.
    EXPECT_STREQ(p.text, c.text) << "the record itself is not changed";
  }
}

TEST(SerializeRfPage, TextIsBoundedTo157Characters) {
  RFPAGE p{};
  p.number = 1;
  // No NUL anywhere; the bounded copy and the quoted write still stop at 157 characters.
  std::memset(p.text, 'y', sizeof p.text);  // no NUL at all
  p.priority = 'C';
  char buffer[kRecordTextSize];
  ASSERT_EQ(SerializeRFPAGE(&p, buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), "1 \"" + std::string(157, 'y') + "\" \"C\"");
}

TEST(SerializeEmail, WritesAddressSubjectAndBody) {
  EMAIL m{};
  std::strcpy(m.address, "nurse.station@example.org");
  std::strcpy(m.subject, "Call; room \"4\"");
  std::strcpy(m.body, "Bed 2 <urgent>");
  char buffer[kRecordTextSize];
  ASSERT_EQ(SerializeEMAIL(&m, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "\"nurse.station@example.org\" \"Call  room  4 \" \"Bed 2  urgent \"");
}

TEST(SerializeEmail, AddressWithARefusedCharacterIsNotWritten) {
  // Each address holds one character DBSTRING refuses, so each returns 1 instead of a cleaned
  // text.
  for (const char* address : {"a\"b@example.org", "a;b@example.org", "a$b@x", "<a@x>", "a\nb@x"}) {
    EMAIL m{};
    std::strcpy(m.address, address);
    std::strcpy(m.subject, "s");
    std::strcpy(m.body, "b");
    char buffer[kRecordTextSize];
    EXPECT_EQ(SerializeEMAIL(&m, buffer, sizeof buffer), 1) << address;
  }
}

TEST(SerializeEmail, LongestFieldsFit) {
  EMAIL m{};
  // 48 + 157 + 157 characters, 6 quotes and 2 blanks make 370, the longest text kRecordTextSize
  // must hold.
  std::memset(m.address, 'a', 48);
  std::memset(m.subject, 's', sizeof m.subject);  // without NULs: bounded to 157
  std::memset(m.body, 'b', sizeof m.body);
  char buffer[kRecordTextSize];
  ASSERT_EQ(SerializeEMAIL(&m, buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer),
            "\"" + std::string(48, 'a') + "\" \"" + std::string(157, 's') + "\" \"" + std::string(157, 'b') + "\"");
}

// ---------------------------------------------------------------------------
// Telephone lines of the media gateway.

TEST(SerializeDialEvent, WritesLineAndName) {
  EVTMSG e{};
  e.type = kOffHook;
  e.dst_line = 148;
  EXPECT_EQ(Written(SerializeDIALEVENT, e), "3 OffHook");
  e.dst_line = 145;
  EXPECT_EQ(Written(SerializeDIALEVENT, e), "0 OffHook");
}

TEST(SerializeDialEventEx, WritesLineNameDottedAddressAndPorts) {
  EVTMSG e{};
  e.type = kAudioStream;
  e.dst_line = 146;
  e.data1 = static_cast<int32_t>(0xC0A8010Au);  // 192.168.1.10
  e.data2 = 9004;
  e.data3 = 9012;
  EXPECT_EQ(Written(SerializeDIALEVENTEX, e), "1 AudioStream \"192.168.1.10\" 9004 9012");
  // The second value gives the dotted address from top byte to bottom, and data2 -1 shows the
  // ports printed signed.
  e.data1 = 0x0A000005;
  e.data2 = -1;
  EXPECT_EQ(Written(SerializeDIALEVENTEX, e), "1 AudioStream \"10.0.0.5\" -1 9012");
}

TEST(DeserializeDialEvent, AddressesTheTelephonePortOfThisModule) {
  ModuleGuard module(79);
  struct Case {
    const char* text;
    int code;
    uint8_t port;
  } cases[] = {
      {"0 OffHook", kOffHook, 145},
      {"3 OnHook", 1624, 148},
      {"35 Dial0 extra", 1627, 180},
      {"-145 OffHook", kOffHook, 0},  // cut to 8 bits
  };
  for (const auto& c : cases) {
    auto text = Text(c.text);
    EVTMSG e;
    // The 0x77 fill shows every byte the reader does not set ends up zero.
    std::memset(&e, 0x77, sizeof e);
    ASSERT_EQ(DeserializeDIALEVENT(text.data(), &e), 0) << c.text;
    EVTMSG expected{};
    expected.type = c.code;
    expected.src_module = 79;
    // The expectation writes the device type as 120, so kTypeTelephonePort must equal 120 for the
    // memcmp to pass.
    expected.src_type = 120;
    expected.src_line = c.port;
    expected.dst_module = 79;
    expected.dst_type = 120;
    expected.dst_line = c.port;
    expected.side = 2;
    EXPECT_EQ(std::memcmp(&e, &expected, sizeof e), 0) << c.text;
  }
}

TEST(DeserializeDialEvent, RoundTripsWithTheWriter) {
  ModuleGuard module(79);
  auto text = Text("12 FlashHook");
  EVTMSG e;
  ASSERT_EQ(DeserializeDIALEVENT(text.data(), &e), 0);
  // The port written by the reader converts back to the same line number.
  EXPECT_EQ(Written(SerializeDIALEVENT, e), "12 FlashHook");
}

TEST(DeserializeDialEvent, RefusesMalformedText) {
  const char* const kParse = "DeserializeDIALEVENT: error parsing DIALEVENT\n";
  struct Case {
    const char* text;
    const char* log;
  } cases[] = {
      {"", kParse},           {"3", kParse},
      {"OffHook 3", kParse},  {"3 \"OffHook\"", kParse},
      {"3 Off-Hook", kParse}, {"3 Offhook", "DeserializeDIALEVENT: lookup for event->Offhook failed\n"},
  };
  for (const auto& c : cases) {
    DebugCapture log;
    auto text = Text(c.text);
    EVTMSG e;
    EXPECT_EQ(DeserializeDIALEVENT(text.data(), &e), -1) << c.text;
    // Exact equality: the reader's own line is expected to be the only output for these texts.
    EXPECT_EQ(log.Text(), c.log) << c.text;
  }
}

TEST(DeserializeDialRequest, ReadsPortAndAtMost30Digits) {
  struct Case {
    const char* text;
    uint8_t port;
    std::string digits;
  } cases[] = {
      {"3 \"5551234\"", 148, "5551234"},
      {"0 \"\"", 145, ""},
      {"2 \"1234567890123456789012345678901234567890\"", 147, "123456789012345678901234567890"},
      {"111 \"*9#\"", 0, "*9#"},  // 111 + 145 = 256, cut to 8 bits
  };
  for (const auto& c : cases) {
    auto text = Text(c.text);
    DIALREQUEST d;
    std::memset(&d, 0x66, sizeof d);
    ASSERT_EQ(DeserializeDIALREQUEST(text.data(), &d), 0) << c.text;
    EXPECT_EQ(d.port, c.port) << c.text;
    EXPECT_EQ(std::string(d.digits), c.digits) << c.text;
    // Checks that every byte after the digits is zero, not just the first, so the 0x66 fill cannot
    // survive.
    for (size_t i = c.digits.size(); i < sizeof d.digits; ++i) ASSERT_EQ(d.digits[i], 0) << c.text << " " << i;
  }
}

TEST(DeserializeDialRequest, RefusesMalformedText) {
  // Each text lacks the number, lacks the quoted digits, or leaves a quote open.
  for (const char* bad : {"", "3", "\"123\"", "x \"123\"", "3 123", "3 \"123"}) {
    DebugCapture log;
    auto text = Text(bad);
    DIALREQUEST d;
    EXPECT_EQ(DeserializeDIALREQUEST(text.data(), &d), -1) << bad;
    EXPECT_EQ(log.Text(), "DeserializeDIALREQUEST: error parsing DIALREQUEST\n") << bad;
  }
}

// ---------------------------------------------------------------------------
// Pages in.

TEST(DeserializePageMsg, ReadsTextMapsPriorityAndCallback) {
  // 62 zeros and "03" put 0x03 in the last byte of the first map. The second map is given as a
  // list of bits and ranges, and 64 'F' set every bit of the third.
  auto text = Text("\"Please come to room 4\" [#" + std::string(62, '0') + "03] [1 2 200-202] [#" +
                   std::string(64, 'F') + "] \"B\" 50 7 1 20");
  PAGEMSG p;
  std::memset(&p, 0x55, sizeof p);
  ASSERT_EQ(DeserializePAGEMSG(text.data(), &p), 0);
  const unsigned char* b = Raw(&p);
  EXPECT_STREQ(reinterpret_cast<const char*>(b), "Please come to room 4");
  // After the 21-character text, the rest of the 158-byte text field stays zero.
  for (int i = 21; i < 158; ++i) ASSERT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[158 + 31], 0x03);
  EXPECT_EQ(b[158], 0);
  EXPECT_EQ(b[190], 0x06);                     // bits 1 and 2
  EXPECT_EQ(b[190 + 25], 0x01 | 0x02 | 0x04);  // bits 200-202
  EXPECT_EQ(b[222], 0xFF);
  EXPECT_EQ(b[253], 0xFF);
  EXPECT_EQ(b[254], 'B');
  EXPECT_EQ(b[255], '2');  // 50 is the character '2': a call back
  EXPECT_EQ(b[256], 7);
  EXPECT_EQ(b[257], 1);
  EXPECT_EQ(b[258], 20);
}

TEST(DeserializePageMsg, LongTextKeepsFirst157AndNumbersAreCut) {
  // 300 characters exceed the text field; the empty priority string gives 0, and 306, -1 and 256
  // wrap to 50, 255 and 0.
  auto text = Text("\"" + std::string(300, 'z') + "\" [] [] [] \"\" 306 -1 256 1");
  PAGEMSG p;
  ASSERT_EQ(DeserializePAGEMSG(text.data(), &p), 0);
  EXPECT_EQ(std::string(p.text), std::string(157, 'z'));
  EXPECT_EQ(p.text[157], 0);
  EXPECT_EQ(p.priority, 0);
  EXPECT_EQ(p.callback, 50);  // 306 modulo 256
  EXPECT_EQ(p.callback_module, 255);
  EXPECT_EQ(p.callback_port, 0);
  EXPECT_EQ(p.callback_address, 1);
}

TEST(DeserializePageMsg, RefusesMalformedText) {
  const std::string full = "\"t\" [] [] [] \"A\" 0 0 0 0";
  for (const std::string& bad :
       {std::string(""), std::string("t [] [] [] \"A\" 0 0 0 0"), std::string("\"t\" [] [] \"A\" 0 0 0 0"),
        std::string("\"t\" [] [] [] \"A\" 0 0 0"),
        std::string("\"t\" [] [#00] [] \"A\" 0 0 0 0"),  // short hex map
        std::string("\"t\" [] [] [x] \"A\" 0 0 0 0"), std::string("\"t\" [] [] [] A 0 0 0 0"),
        std::string("\"t\" [] [] [] \"A\" 0 0 0 q"), std::string("\"t [] [] [] \"A\" 0 0 0 0")}) {
    DebugCapture log;
    auto text = Text(bad);
    PAGEMSG p;
    EXPECT_EQ(DeserializePAGEMSG(text.data(), &p), -1) << bad;
    EXPECT_EQ(log.Text(), "DeserializePAGEMSG: error parsing PAGEMSG\n") << bad;
  }
  // The well-formed text succeeds, so each refusal above comes from the one thing it changes.
  auto text = Text(full);
  PAGEMSG p;
  EXPECT_EQ(DeserializePAGEMSG(text.data(), &p), 0);
}

TEST(DeserializeForeignPage, ReadsIndexTextAndPriority) {
  struct Case {
    std::string text;
    uint16_t index;
    std::string body;
    char priority;
  } cases[] = {
      {"10199 \"Wander alarm east\" \"C\"", 10199, "Wander alarm east", 'C'},
      {"70000 \"x\" \"DA\"", 4464, "x", 'D'},  // 70000 cut to 16 bits
      {"-1 \"\" \"\"", 65535, "", 0},
      {"3 \"" + std::string(200, 'q') + "\" \"A\"", 3, std::string(157, 'q'), 'A'},
  };
  for (const auto& c : cases) {
    auto text = Text(c.text);
    FOREIGNPAGE p;
    std::memset(&p, 0x44, sizeof p);
    ASSERT_EQ(DeserializeFOREIGNPAGE(text.data(), &p), 0) << c.text;
    uint16_t index;
    std::memcpy(&index, Raw(&p), 2);
    EXPECT_EQ(index, c.index) << c.text;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Raw(&p) + 2)), c.body) << c.text;
    // The priority is expected at byte 160, with byte 161 zero.
    EXPECT_EQ(Raw(&p)[160], static_cast<unsigned char>(c.priority)) << c.text;
    EXPECT_EQ(Raw(&p)[161], 0) << c.text;
  }
}

TEST(DeserializeForeignPage, RefusesMalformedText) {
  for (const char* bad : {"", "5", "5 \"t\"", "\"t\" \"A\"", "five \"t\" \"A\"", "5 t \"A\"", "5 \"t\" A"}) {
    DebugCapture log;
    auto text = Text(bad);
    FOREIGNPAGE p;
    EXPECT_EQ(DeserializeFOREIGNPAGE(text.data(), &p), -1) << bad;
    EXPECT_EQ(log.Text(), "DeserializeFOREIGNPAGE: error parsing FOREIGNPAGE\n") << bad;
  }
}

// Every reader fills only its own record, however long the strings it reads.
TEST(Readers, NeverWritePastTheirRecord) {
  ModuleGuard module(79);
  // 480 characters are longer than any string field of these records.
  const std::string long_string = "\"" + std::string(480, 'L') + "\"";
  // A 300-byte area between two 16-byte guards. Each reader's record must fit in 300 bytes, and
  // every byte past its size must stay 0xCC.
  struct Guarded {
    unsigned char before[16];
    unsigned char record[300];
    unsigned char after[16];
  };
  auto check = [](const Guarded& g, size_t size, const char* what) {
    for (unsigned char c : g.before) ASSERT_EQ(c, 0xCC) << what;
    for (size_t i = size; i < sizeof g.record; ++i) ASSERT_EQ(g.record[i], 0xCC) << what << " " << i;
    for (unsigned char c : g.after) ASSERT_EQ(c, 0xCC) << what;
  };
  Guarded g;
  std::memset(&g, 0xCC, sizeof g);
  auto t1 = Text("CallStart 1 2 3 4 5 6 7 8 9 10 11 12 13 14 " + long_string + " " + long_string);
  // The records are placed in the guarded area by cast, so any write past sizeof shows up in
  // check.
  ASSERT_EQ(DeserializeEVTMSG(t1.data(), reinterpret_cast<EVTMSG*>(g.record)), 0);
  check(g, sizeof(EVTMSG), "EVTMSG");

  std::memset(&g, 0xCC, sizeof g);
  auto t2 = Text(long_string + " [] [] [] " + long_string + " 1 2 3 4");
  ASSERT_EQ(DeserializePAGEMSG(t2.data(), reinterpret_cast<PAGEMSG*>(g.record)), 0);
  check(g, sizeof(PAGEMSG), "PAGEMSG");

  std::memset(&g, 0xCC, sizeof g);
  auto t3 = Text("1 " + long_string + " " + long_string);
  ASSERT_EQ(DeserializeFOREIGNPAGE(t3.data(), reinterpret_cast<FOREIGNPAGE*>(g.record)), 0);
  check(g, sizeof(FOREIGNPAGE), "FOREIGNPAGE");

  std::memset(&g, 0xCC, sizeof g);
  auto t4 = Text("1 " + long_string);
  ASSERT_EQ(DeserializeDIALREQUEST(t4.data(), reinterpret_cast<DIALREQUEST*>(g.record)), 0);
  check(g, sizeof(DIALREQUEST), "DIALREQUEST");

  std::memset(&g, 0xCC, sizeof g);
  auto t5 = Text("1 OffHook");
  ASSERT_EQ(DeserializeDIALEVENT(t5.data(), reinterpret_cast<EVTMSG*>(g.record)), 0);
  check(g, sizeof(EVTMSG), "DIALEVENT");
}

}  // namespace
