/*
 * Checks the field text codec with hand-built DBField entries over raw byte records, plus
 * catalogue types for enumerations and bitmaps. Each test stores text with StoreFieldData,
 * inspects the stored bytes directly and compares the text produced by Dump or DumpWhole. Both
 * helpers expect success and return whatever the buffer holds. The cases cover cutting to field
 * size, replacement of quotes and control bytes, width truncation and signed u32 output, exact
 * symbol matching, bitmap forms, arrays, unknown types and the rollback of values that do not fit;
 * DebugCapture checks the diagnostics.
 */
#include "database/field_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "platform/debug_out.h"

namespace {

// Field entries built here: the codec is driven by field entries alone.
DBField Text(int offset, int size) {
  // The initialiser order is name, type, size, offset, deftype, struct definition and array count,
  // as the struct field in UnknownTypesAndStructsAreRefused also shows.
  return {"T", DBFLD_TEXT, static_cast<uint16_t>(size), static_cast<int16_t>(offset), nullptr, nullptr, 0};
}
DBField Num(uint16_t type, int offset, int size, uint32_t count = 0) {
  return {"N", type, static_cast<uint16_t>(size), static_cast<int16_t>(offset), nullptr, nullptr, count};
}
DBField Def(const TypeDef& t, int offset, int size, uint32_t count = 0) {
  return {"D", DBFLD_DEFTYPE, static_cast<uint16_t>(size), static_cast<int16_t>(offset), &t, nullptr, count};
}

// EXPECT is used rather than ASSERT, so a failed dump still returns the buffer and the comparison
// that follows shows what was written.
std::string Dump(const DBField& f, const void* record, int extra = 0) {
  char buf[1024];
  FieldTextOut out = MakeFieldTextOut(buf, sizeof buf);
  EXPECT_EQ(DumpField(&f, extra, record, &out), 0);
  return buf;
}

std::string DumpWhole(const DBField& f, const void* record) {
  char buf[1024];
  FieldTextOut out = MakeFieldTextOut(buf, sizeof buf);
  EXPECT_EQ(DumpFieldValue(&f, record, &out), 0);
  return buf;
}

TEST(FieldText, TextIsCutToTheFieldAndWrittenBackInQuotes) {
  uint8_t rec[16];
  // The 0xAA fill shows any byte written outside the eight-byte field at offset 2.
  memset(rec, 0xAA, sizeof rec);
  DBField f = Text(2, 8);
  // Ten letters are cut to eight with no NUL, so rec[10] keeps its fill and the dump stops at the
  // field size.
  ASSERT_EQ(StoreFieldData(&f, 0, rec, "\"ABCDEFGHIJ\""), 0);
  EXPECT_EQ(memcmp(rec + 2, "ABCDEFGH", 8), 0);
  EXPECT_EQ(rec[10], 0xAA) << "wrote past the field";
  EXPECT_EQ(Dump(f, rec), "\"ABCDEFGH\" ");

  ASSERT_EQ(StoreFieldData(&f, 0, rec, "North"), 0);
  // Five letters leave three bytes, and each is padded with a NUL.
  EXPECT_EQ(memcmp(rec + 2, "North\0\0\0", 8), 0);
  EXPECT_EQ(Dump(f, rec), "\"North\" ");

  // Two quotes with nothing between them store an all-NUL field, which dumps as empty quotes.
  ASSERT_EQ(StoreFieldData(&f, 0, rec, "\"\""), 0);
  EXPECT_EQ(Dump(f, rec), "\"\" ");
}

TEST(FieldText, StoredTextNeverHoldsAQuoteOrAControlByte) {
  const struct {
    const char* value;
    const char* stored;
  } cases[] = {
      {"a\"b", "a b"},  // unquoted value with a quote inside
      {"tab\there", "tab here"}, {"nl\nx\r", "nl x "},
      {"\"in\"side\"", "in"},  // quoted: the text between the first two quotes
      {"del\x7f", "del "},
  };
  for (const auto& c : cases) {
    // The 20-byte field inside a zeroed 24-byte record keeps the stored text NUL-ended for
    // EXPECT_STREQ.
    char rec[24] = {};
    DBField f = Text(0, 20);
    ASSERT_EQ(StoreFieldData(&f, 0, rec, c.value), 0) << c.value;
    EXPECT_STREQ(rec, c.stored) << c.value;
  }
}

// Traces: "256" and "300" in a u8 keep only the low byte, giving 0 and 44. "70000" in a u16 gives
// 70000 - 65536 = 4464. A u32 above 2147483647 dumps negative because it is read as a signed
// 32-bit number.
TEST(FieldText, NumbersAreTruncatedToTheirWidthAndU32PrintsSigned) {
  const struct {
    uint16_t type;
    int size;
    const char* value;
    uint32_t stored;
    const char* dumped;
  } cases[] = {
      {DBFLD_U8, 1, "256", 0, "0 "},
      {DBFLD_U8, 1, "-1", 255, "255 "},
      {DBFLD_U8, 1, "12abc", 12, "12 "},
      {DBFLD_U8, 1, "300", 44, "44 "},
      {DBFLD_U8, 1, "  7", 7, "7 "},
      {DBFLD_U16, 2, "70000", 4464, "4464 "},
      {DBFLD_U16, 2, "65535", 65535, "65535 "},
      {DBFLD_U32, 4, "4294967295", 4294967295u, "-1 "},
      {DBFLD_U32, 4, "-1", 4294967295u, "-1 "},
      {DBFLD_U32, 4, "2147483648", 2147483648u, "-2147483648 "},
      {DBFLD_U32, 4, "2147483647", 2147483647u, "2147483647 "},
  };
  for (const auto& c : cases) {
    uint8_t rec[8] = {};
    // The field sits at offset 1, so the stored bytes are read from rec + 1.
    DBField f = Num(c.type, 1, c.size);
    ASSERT_EQ(StoreFieldData(&f, 0, rec, c.value), 0) << c.value;
    uint32_t v = 0;
    memcpy(&v, rec + 1, static_cast<size_t>(c.size));
    EXPECT_EQ(v, c.stored) << c.value;
    EXPECT_EQ(Dump(f, rec), c.dumped) << c.value;
  }
  uint8_t rec[8] = {};
  DBField f = Num(DBFLD_U16, 0, 2);
  DebugCapture log;
  // Text with no digits and no symbol table fails and logs the lookup failure.
  EXPECT_NE(StoreFieldData(&f, 0, rec, "abc"), 0);
  EXPECT_TRUE(log.Contains("StoreSingleNumber: symbol lookup failed for abc\n"));
}

TEST(FieldText, EnumeratedValuesTakeNumbersOrExactSymbolsAndAreWrittenAsNumbers) {
  // CallType_Type is a one-byte enumeration; the cases show CT_BATH as 12 and CT_NOCALL as 0.
  DBField f = Def(CallType_Type, 0, 1);
  const struct {
    const char* value;
    int rc_zero;
    uint8_t stored;
  } cases[] = {
      {"12", 1, 12}, {"CT_BATH", 1, 12}, {"ct_bath", 0, 0}, {"CT_BAT", 0, 0}, {"CT_BATHX", 0, 0}, {"CT_NOCALL", 1, 0},
  };
  for (const auto& c : cases) {
    // The record is cleared for each case, so a refused value shows as 0.
    uint8_t rec[1] = {0};
    int rc = StoreFieldData(&f, 0, rec, c.value);
    // "ct_bath" fails because matching is case-sensitive, and "CT_BAT" and "CT_BATHX" fail because
    // their lengths differ.
    EXPECT_EQ(rc == 0, c.rc_zero == 1) << c.value;
    EXPECT_EQ(rec[0], c.stored) << c.value;
  }
  uint8_t rec[1] = {12};
  // This type writes values as numbers even where a symbol exists.
  EXPECT_EQ(Dump(f, rec), "12 ");

  // v starts at -5 so the test can see the lookup write it.
  int32_t v = -5;
  EXPECT_EQ(CheckSymtab("CT_FIRE", CallTypeSymbols, &v), 0);
  EXPECT_EQ(v, 10);
  EXPECT_EQ(CheckSymtab("CT_FIR", CallTypeSymbols, &v), 1);
  EXPECT_STREQ(ValToSym(CallTypeSymbols, 12), "CT_BATH");
  EXPECT_EQ(ValToSym(CallTypeSymbols, 1000), nullptr);
}

TEST(FieldText, SymbolFormWritesTheSymbolWhenOneExists) {
  // Each symbol entry holds a name, the name's length and a value; a null name ends the table.
  static const Symbols syms[] = {{"ONE", 3, 1}, {"TWO", 3, 2}, {nullptr, 0, 0}};
  static const TypeDef sym_type = {"Sym", DBFLD_U16, nullptr, DEFTYPE_FORM_SYMBOLS, syms, 8, DBXlate::None};
  DBField f = Def(sym_type, 0, 2);
  uint16_t rec[1] = {0};
  ASSERT_EQ(StoreFieldData(&f, 0, rec, "TWO"), 0);
  EXPECT_EQ(rec[0], 2);
  EXPECT_EQ(Dump(f, rec), "TWO ");
  rec[0] = 7;
  // 7 has no symbol, so the number is written.
  EXPECT_EQ(Dump(f, rec), "7 ");
}

TEST(FieldText, BitmapsReadHexOrListsAndAreWrittenAsHex) {
  const struct {
    const TypeDef* type;
    int bytes;
    const char* value;
    int rc;
    std::vector<uint8_t> stored;
    const char* dumped;
  } cases[] = {
      {&Week_Type, 1, "[0 6]", 0, {0x41}, "[#41] "},
      {&Week_Type, 1, "[#0a]", 0, {0x0A}, "[#0A] "},
      {&Week_Type, 1, "[]", 0, {0x00}, "[#00] "},
      {&Week_Type, 1, "[#0]", -1, {0x00}, nullptr},
      {&Week_Type, 1, "12", -1, {0x00}, nullptr},
      {&PeriphMap_Type, 2, "[0 9]", 0, {0x01, 0x02}, "[#0102] "},
      {&LocalAnnun_Type,
       16,
       "[127]",
       0,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
       "[#00000000000000000000000000000080] "},
  };
  // Bit n is bit n % 8 of byte n / 8: "[0 6]" gives 0x41, "[0 9]" gives 0x01 then 0x02, and
  // "[127]" sets the top bit of the sixteenth byte.
  for (const auto& c : cases) {
    uint8_t rec[40];
    // The 0xFF fill shows both that the map is cleared and that nothing is written past it. The
    // failed imports still leave zeros because the map is cleared before the scan.
    memset(rec, 0xFF, sizeof rec);
    DBField f = Def(*c.type, 0, c.bytes);
    EXPECT_EQ(StoreFieldData(&f, 0, rec, c.value), c.rc) << c.value;
    EXPECT_EQ(std::vector<uint8_t>(rec, rec + c.bytes), c.stored) << c.value;
    EXPECT_EQ(rec[c.bytes], 0xFF) << "wrote past the map: " << c.value;
    if (c.dumped != nullptr) {
      EXPECT_EQ(Dump(f, rec), c.dumped) << c.value;
    }
  }
  uint8_t zones[32] = {0x01};
  DBField z = Def(ZoneMap_Type, 0, 32);
  // One 0x01 byte followed by 31 zero bytes gives "01" and then 62 zero digits.
  EXPECT_EQ(Dump(z, zones), "[#01" + std::string(62, '0') + "] ");
}

TEST(FieldText, TranslatorsRefuseAnUnknownDirection) {
  uint8_t map[1] = {0};
  char out[16];
  char text[] = "[1]";
  // Direction 2 is neither import nor export, so the translator refuses it with 1 and leaves the
  // map alone.
  EXPECT_EQ(XlateBitMap8(text, map, out, 2), 1);
  // Export reads only the bytes, so a null text is accepted.
  EXPECT_EQ(XlateBitMap8(nullptr, map, out, kXlateExport), 0);
  EXPECT_STREQ(out, "[#00] ");
}

TEST(FieldText, ArraysNeedSomethingAfterTheLastElement) {
  // Three u16 elements fill six bytes at offset 2.
  DBField f = Num(DBFLD_U16, 2, 6, 3);
  uint8_t rec[10] = {};
  EXPECT_EQ(StoreFieldData(&f, 0, rec, "1 2 3 }"), 0);
  uint16_t v[3];
  memcpy(v, rec + 2, sizeof v);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 2);
  EXPECT_EQ(v[2], 3);
  EXPECT_EQ(DumpWhole(f, rec), "{ 1 2 3 } ");

  uint8_t rec2[10] = {};
  // "4 5 6" stores all three elements and then fails because nothing follows the last one.
  EXPECT_NE(StoreFieldData(&f, 0, rec2, "4 5 6"), 0);
  memcpy(v, rec2 + 2, sizeof v);
  EXPECT_EQ(v[2], 6) << "all three are stored before the failure";
  // Elements beyond the count are not read; too few elements fail.
  EXPECT_EQ(StoreFieldData(&f, 0, rec2, "7 8 9 10 }"), 0);
  // After one element is read, the second token is the brace, which is neither a number nor a
  // symbol.
  EXPECT_NE(StoreFieldData(&f, 0, rec2, "1 }"), 0);

  // An enumerated array takes symbols too.
  DBField ct = Def(CallType_Type, 0, 3, 3);
  uint8_t rec3[3] = {};
  EXPECT_EQ(StoreFieldData(&ct, 0, rec3, "CT_BATH 1 CT_FIRE }"), 0);
  EXPECT_EQ(DumpWhole(ct, rec3), "{ 12 1 10 } ");
}

TEST(FieldText, UnknownTypesAndStructsAreRefused) {
  uint8_t rec[8] = {};
  // Type 9 is none of the known field types.
  DBField odd = Num(9, 0, 1);
  EXPECT_EQ(Dump(odd, rec), "DumpField: unknown record type 9\n");
  DebugCapture log;
  EXPECT_NE(StoreFieldData(&odd, 0, rec, "1"), 0);
  EXPECT_TRUE(log.Contains("StoreFieldData: unknown field type 9\n"));
  // A struct field whose definition is BITMAP8_Desc and which has no translator.
  DBField st = {"S", DBFLD_STRUCT, 1, 0, nullptr, &BITMAP8_Desc, 0};
  EXPECT_NE(StoreFieldData(&st, 0, rec, "[1]"), 0);
  EXPECT_TRUE(log.Contains("StoreFieldData: DBFLD_STRUCT with no xlate function?"));
  // A struct is written member by member.
  rec[0] = 5;
  // The dump walks the struct's members; here it shows a single number taken from rec[0].
  EXPECT_EQ(Dump(st, rec), "5 ");
}

TEST(FieldText, AValueThatDoesNotFitIsNotWrittenAtAll) {
  char rec[12] = "abcdefghij";
  DBField f = Text(0, 10);
  char buf[12] = "xy";
  // buf already holds "xy". The quoted text needs 2 + 10 + 4 = 16 bytes, more than the 12 of buf,
  // so nothing is appended.
  EXPECT_EQ(DumpField(&f, 0, rec, buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "xy");
  char big[32] = "xy";
  EXPECT_EQ(DumpField(&f, 0, rec, big, sizeof big), 0);
  EXPECT_STREQ(big, "xy\"abcdefghij\" ");

  // Four u8 elements with braces and blanks need more than the 10 bytes of small, so the partial
  // text is removed and overflow is set.
  DBField arr = Num(DBFLD_U8, 0, 4, 4);
  char small[10];
  FieldTextOut out = MakeFieldTextOut(small, sizeof small);
  EXPECT_EQ(DumpFieldValue(&arr, rec, &out), -1);
  EXPECT_STREQ(small, "");
  EXPECT_TRUE(out.overflow);
}

}  // namespace
