// The table catalogue as constant data, with compile-time checks of every
// layout: the image stores records byte for byte, so offsets, sizes, field
// order and record sizes must never drift.
#include "database/catalogue.h"

#include <cstddef>
#include <iterator>

#include "database/catalogue_records.h"

// The tables keep one field a line, as the records lay them out.
// clang-format off

// --- enumerations ---------------------------------------------------------

#define WARD_SYM_ENTRY(sym, val) {#sym, sizeof(#sym) - 1, val},
// Each list macro expands WARD_SYM_ENTRY once per symbol, giving {spelling, length, value}. The
// length is the sizeof of the string literal minus its terminator, so a symbol spelled Foo stores
// 3. Every list ends with {nullptr, 0, 0}, so readers walk to the null name instead of using a
// count. The extern gives these constexpr arrays external linkage, which const objects at
// namespace scope otherwise lack, so other translation units can refer to them.
extern constexpr Symbols CallTypeSymbols[] = {WARD_SYMBOLS_CallType(WARD_SYM_ENTRY){nullptr, 0, 0}};
// LampState_Type points at this list, and that type covers most of the dome, LED and duty fields
// of the CallType and FaultType tables.
extern constexpr Symbols LampStateSymbols[] = {WARD_SYMBOLS_LampState(WARD_SYM_ENTRY){nullptr, 0, 0}};
// DomeColor_Type points at this list; it types the DomeColorPri and DomeColorAlt fields, and also
// ScreenColor and K0Color in CallType.
extern constexpr Symbols DomeColorSymbols[] = {WARD_SYMBOLS_DomeColor(WARD_SYM_ENTRY){nullptr, 0, 0}};
// Used only by DutyClass_Type, the type of CallType.DutyClass.
extern constexpr Symbols DutyClassSymbols[] = {WARD_SYMBOLS_DutyClass(WARD_SYM_ENTRY){nullptr, 0, 0}};
extern constexpr Symbols FaultClassSymbols[] = {WARD_SYMBOLS_FaultClass(WARD_SYM_ENTRY){nullptr, 0, 0}};
// CallEsc_Type points at this list, so each CallMapping.EscTimes element takes its symbols from
// here.
extern constexpr Symbols NoSymSymbols[] = {WARD_SYMBOLS_NoSym(WARD_SYM_ENTRY){nullptr, 0, 0}};
// Used by FaultType_Type, which types the first field and key of the FaultType table.
extern constexpr Symbols FaultTypeSymbols[] = {WARD_SYMBOLS_FaultType(WARD_SYM_ENTRY){nullptr, 0, 0}};
// HardwareId_Type points at this list; that type is used for HardwareDefinition.HWID,
// Transmitter.HWType and Point.Type.
extern constexpr Symbols HardwareIdSymbols[] = {WARD_SYMBOLS_HardwareId(WARD_SYM_ENTRY){nullptr, 0, 0}};
#undef WARD_SYM_ENTRY

// --- bitmap structs ------------------------------------------------------

namespace {

// A bitmap is described as consecutive one-byte U8 members named BitsN at offset N. Each list ends
// with the same null-name, offset -1 terminator that the table field lists use. An N-bit map has
// N/8 members, so 8 bits gives Bits0 alone. CheckTableList walks only TableList, so no
// compile-time check compares these lists with the DBStruct sizes below; keep them in step by
// hand.
constexpr DBField kBits8Members[] = {
    {"Bits0", DBFLD_U8, 1, 0, nullptr, nullptr, 0},
    {nullptr, 0, 0, -1, nullptr, nullptr, 0}};
// 16 bits is two bytes. Through PeriphMap_Type these two bytes become Station.PExists at offsets 7
// and 8, which puts Station.HWType at 9.
constexpr DBField kBits16Members[] = {
    {"Bits0", DBFLD_U8, 1, 0, nullptr, nullptr, 0},
    {"Bits1", DBFLD_U8, 1, 1, nullptr, nullptr, 0},
    {nullptr, 0, 0, -1, nullptr, nullptr, 0}};
// 32 bits is four bytes. Every ShiftMap, CheckInAssignMap or RoundingAssignMap field takes four
// bytes of its record; for example, Transmitter.Schedule runs from 76 to 80.
constexpr DBField kBits32Members[] = {
    {"Bits0", DBFLD_U8, 1, 0, nullptr, nullptr, 0},
    {"Bits1", DBFLD_U8, 1, 1, nullptr, nullptr, 0},
    {"Bits2", DBFLD_U8, 1, 2, nullptr, nullptr, 0},
    {"Bits3", DBFLD_U8, 1, 3, nullptr, nullptr, 0},
    {nullptr, 0, 0, -1, nullptr, nullptr, 0}};
// 64 bits is eight bytes. LocalStation_Type uses this struct, so Zone.LocalStation spans 37 to 45
// in a 48-byte record.
constexpr DBField kBits64Members[] = {
    {"Bits0", DBFLD_U8, 1, 0, nullptr, nullptr, 0},
    {"Bits1", DBFLD_U8, 1, 1, nullptr, nullptr, 0},
    {"Bits2", DBFLD_U8, 1, 2, nullptr, nullptr, 0},
    {"Bits3", DBFLD_U8, 1, 3, nullptr, nullptr, 0},
    {"Bits4", DBFLD_U8, 1, 4, nullptr, nullptr, 0},
    {"Bits5", DBFLD_U8, 1, 5, nullptr, nullptr, 0},
    {"Bits6", DBFLD_U8, 1, 6, nullptr, nullptr, 0},
    {"Bits7", DBFLD_U8, 1, 7, nullptr, nullptr, 0},
    {nullptr, 0, 0, -1, nullptr, nullptr, 0}};
// 128 bits is sixteen bytes. LocalAnnun_Type uses this struct, so Zone.LocalAnnun spans 21 to 37
// and the next Zone field must start at 37.
constexpr DBField kBits128Members[] = {
    {"Bits0", DBFLD_U8, 1, 0, nullptr, nullptr, 0},
    {"Bits1", DBFLD_U8, 1, 1, nullptr, nullptr, 0},
    {"Bits2", DBFLD_U8, 1, 2, nullptr, nullptr, 0},
    {"Bits3", DBFLD_U8, 1, 3, nullptr, nullptr, 0},
    {"Bits4", DBFLD_U8, 1, 4, nullptr, nullptr, 0},
    {"Bits5", DBFLD_U8, 1, 5, nullptr, nullptr, 0},
    {"Bits6", DBFLD_U8, 1, 6, nullptr, nullptr, 0},
    {"Bits7", DBFLD_U8, 1, 7, nullptr, nullptr, 0},
    {"Bits8", DBFLD_U8, 1, 8, nullptr, nullptr, 0},
    {"Bits9", DBFLD_U8, 1, 9, nullptr, nullptr, 0},
    {"Bits10", DBFLD_U8, 1, 10, nullptr, nullptr, 0},
    {"Bits11", DBFLD_U8, 1, 11, nullptr, nullptr, 0},
    {"Bits12", DBFLD_U8, 1, 12, nullptr, nullptr, 0},
    {"Bits13", DBFLD_U8, 1, 13, nullptr, nullptr, 0},
    {"Bits14", DBFLD_U8, 1, 14, nullptr, nullptr, 0},
    {"Bits15", DBFLD_U8, 1, 15, nullptr, nullptr, 0},
    {nullptr, 0, 0, -1, nullptr, nullptr, 0}};
constexpr DBField kBits256Members[] = {
    {"Bits0", DBFLD_U8, 1, 0, nullptr, nullptr, 0},
    {"Bits1", DBFLD_U8, 1, 1, nullptr, nullptr, 0},
    {"Bits2", DBFLD_U8, 1, 2, nullptr, nullptr, 0},
    {"Bits3", DBFLD_U8, 1, 3, nullptr, nullptr, 0},
    {"Bits4", DBFLD_U8, 1, 4, nullptr, nullptr, 0},
    {"Bits5", DBFLD_U8, 1, 5, nullptr, nullptr, 0},
    {"Bits6", DBFLD_U8, 1, 6, nullptr, nullptr, 0},
    {"Bits7", DBFLD_U8, 1, 7, nullptr, nullptr, 0},
    {"Bits8", DBFLD_U8, 1, 8, nullptr, nullptr, 0},
    {"Bits9", DBFLD_U8, 1, 9, nullptr, nullptr, 0},
    {"Bits10", DBFLD_U8, 1, 10, nullptr, nullptr, 0},
    {"Bits11", DBFLD_U8, 1, 11, nullptr, nullptr, 0},
    {"Bits12", DBFLD_U8, 1, 12, nullptr, nullptr, 0},
    {"Bits13", DBFLD_U8, 1, 13, nullptr, nullptr, 0},
    {"Bits14", DBFLD_U8, 1, 14, nullptr, nullptr, 0},
    {"Bits15", DBFLD_U8, 1, 15, nullptr, nullptr, 0},
    {"Bits16", DBFLD_U8, 1, 16, nullptr, nullptr, 0},
    {"Bits17", DBFLD_U8, 1, 17, nullptr, nullptr, 0},
    {"Bits18", DBFLD_U8, 1, 18, nullptr, nullptr, 0},
    {"Bits19", DBFLD_U8, 1, 19, nullptr, nullptr, 0},
    {"Bits20", DBFLD_U8, 1, 20, nullptr, nullptr, 0},
    {"Bits21", DBFLD_U8, 1, 21, nullptr, nullptr, 0},
    {"Bits22", DBFLD_U8, 1, 22, nullptr, nullptr, 0},
    {"Bits23", DBFLD_U8, 1, 23, nullptr, nullptr, 0},
    {"Bits24", DBFLD_U8, 1, 24, nullptr, nullptr, 0},
    {"Bits25", DBFLD_U8, 1, 25, nullptr, nullptr, 0},
    {"Bits26", DBFLD_U8, 1, 26, nullptr, nullptr, 0},
    {"Bits27", DBFLD_U8, 1, 27, nullptr, nullptr, 0},
    {"Bits28", DBFLD_U8, 1, 28, nullptr, nullptr, 0},
    {"Bits29", DBFLD_U8, 1, 29, nullptr, nullptr, 0},
    {"Bits30", DBFLD_U8, 1, 30, nullptr, nullptr, 0},
    {"Bits31", DBFLD_U8, 1, 31, nullptr, nullptr, 0},
    {nullptr, 0, 0, -1, nullptr, nullptr, 0}};

}  // namespace

// Both numbers equal the bitmap's byte count. DeftypeBytes reads the size member for every
// DBFLD_STRUCT type, so this value sets the width of each field whose type points here. Week_Type
// uses this one-byte struct, which is why CheckInTimes.StartTime begins at 2. If the size changed,
// each table using the struct would fail CheckTable's contiguity rule, because the stated offsets
// after that field would no longer line up.
extern constexpr DBStruct BITMAP8_Desc = {"BITMAP8", 1, 1, kBits8Members};
// Two bytes; only PeriphMap_Type uses this struct.
extern constexpr DBStruct BITMAP16_Desc = {"BITMAP16", 2, 2, kBits16Members};
// Four bytes; shared by ShiftMap_Type, CheckInAssignMap_Type and RoundingAssignMap_Type.
extern constexpr DBStruct BITMAP32_Desc = {"BITMAP32", 4, 4, kBits32Members};
// Eight bytes; only LocalStation_Type uses this struct.
extern constexpr DBStruct BITMAP64_Desc = {"BITMAP64", 8, 8, kBits64Members};
// Sixteen bytes; only LocalAnnun_Type uses this struct.
extern constexpr DBStruct BITMAP128_Desc = {"BITMAP128", 16, 16, kBits128Members};
// Thirty-two bytes; five defined types point here, so changing this size would move fields in many
// tables, from Station to Reports.
extern constexpr DBStruct BITMAP256_Desc = {"BITMAP256", 32, 32, kBits256Members};

// --- defined types --------------------------------------------------------

extern constexpr TypeDef HardwareId_Type = {"HardwareId", DBFLD_U8, nullptr, DEFTYPE_FORM_NUMBER, HardwareIdSymbols, 25, DBXlate::None};
// A numeric defined type uses DEFTYPE_FORM_NUMBER with a symbol list, has no struct, and uses
// DBXlate::None. DeftypeBytes takes its width from the base, so a CallType_Type element is always
// one byte. CallMapping uses it with a count of 64 for both CallTypes and EscTypes, 64 bytes each.
extern constexpr TypeDef CallType_Type = {"CallType", DBFLD_U8, nullptr, DEFTYPE_FORM_NUMBER, CallTypeSymbols, 15, DBXlate::None};
// One byte for each of the many CallType and FaultType lamp fields; both tables lay them out as
// consecutive single bytes.
extern constexpr TypeDef LampState_Type = {"LampState", DBFLD_U8, nullptr, DEFTYPE_FORM_NUMBER, LampStateSymbols, 8, DBXlate::None};
// One byte; types the colour fields of CallType and FaultType.
extern constexpr TypeDef DomeColor_Type = {"DomeColor", DBFLD_U8, nullptr, DEFTYPE_FORM_NUMBER, DomeColorSymbols, 9, DBXlate::None};
// The only numeric defined type with a 16-bit base. Each element is two bytes, so
// CallMapping.EscTimes with 64 elements spans 128 bytes, from 164 to 292, and fills its record
// exactly.
extern constexpr TypeDef CallEsc_Type = {"CallEsc", DBFLD_U16, nullptr, DEFTYPE_FORM_NUMBER, NoSymSymbols, 8, DBXlate::None};
extern constexpr TypeDef DutyClass_Type = {"DutyClass", DBFLD_U8, nullptr, DEFTYPE_FORM_NUMBER, DutyClassSymbols, 8, DBXlate::None};
// One byte; the first field and key of the FaultType table.
extern constexpr TypeDef FaultType_Type = {"FaultType", DBFLD_U8, nullptr, DEFTYPE_FORM_NUMBER, FaultTypeSymbols, 26, DBXlate::None};
extern constexpr TypeDef FaultClass_Type = {"FaultClass", DBFLD_U8, nullptr, DEFTYPE_FORM_NUMBER, FaultClassSymbols, 6, DBXlate::None};
// A bitmap-backed type uses DBFLD_STRUCT, points at the matching DBStruct, uses DEFTYPE_FORM_XLATE
// with no symbols and 0, and gives a DBXlate value of the same width. The field size comes from
// the struct alone, and nothing here compares the DBXlate width with the struct, so change the two
// together.
extern constexpr TypeDef LocalAnnun_Type = {"LocalAnnun", DBFLD_STRUCT, &BITMAP128_Desc, DEFTYPE_FORM_XLATE, nullptr, 0, DBXlate::BitMap128};
// Eight bytes through BITMAP64_Desc, paired with DBXlate::BitMap64.
extern constexpr TypeDef LocalStation_Type = {"LocalStation", DBFLD_STRUCT, &BITMAP64_Desc, DEFTYPE_FORM_XLATE, nullptr, 0, DBXlate::BitMap64};
// 32 bytes; types CallFilter in Station, CallFilter, Monitor and TV. The CallFilter fields of
// Transmitter and Reports are plain U8 and do not use this type.
extern constexpr TypeDef CallFilter_Type = {"CallFilter", DBFLD_STRUCT, &BITMAP256_Desc, DEFTYPE_FORM_XLATE, nullptr, 0, DBXlate::BitMap256};
// 32 bytes; used only for the FaultFilter field of the FaultFilter table. Station, Monitor and
// Reports store FaultFilter as a single U8.
extern constexpr TypeDef FaultFilter_Type = {"FaultFilter", DBFLD_STRUCT, &BITMAP256_Desc, DEFTYPE_FORM_XLATE, nullptr, 0, DBXlate::BitMap256};
// Two bytes; used only for Station.PExists.
extern constexpr TypeDef PeriphMap_Type = {"PeriphMap", DBFLD_STRUCT, &BITMAP16_Desc, DEFTYPE_FORM_XLATE, nullptr, 0, DBXlate::BitMap16};
// One byte; types the WeekDays fields of CheckInTimes, RoundingSchedules, Shift and
// ScheduledMessage.
extern constexpr TypeDef Week_Type = {"Week", DBFLD_STRUCT, &BITMAP8_Desc, DEFTYPE_FORM_XLATE, nullptr, 0, DBXlate::BitMap8};
// 32 bytes; used for the Zones fields of Transmitter, Monitor, TV, ForeignDevice and Reports, and
// for Staff.HomeZones.
extern constexpr TypeDef ZoneMap_Type = {"ZoneMap", DBFLD_STRUCT, &BITMAP256_Desc, DEFTYPE_FORM_XLATE, nullptr, 0, DBXlate::BitMap256};
// Four bytes; used for CMSettings.Schedule at 21 to 25 and Transmitter.Schedule at 76 to 80.
extern constexpr TypeDef ShiftMap_Type = {"ShiftMap", DBFLD_STRUCT, &BITMAP32_Desc, DEFTYPE_FORM_XLATE, nullptr, 0, DBXlate::BitMap32};
// 32 bytes; used only for Reports.Recipients, at 66 to 98.
extern constexpr TypeDef EmailMap_Type = {"EmailMap", DBFLD_STRUCT, &BITMAP256_Desc, DEFTYPE_FORM_XLATE, nullptr, 0, DBXlate::BitMap256};
// Four bytes; used for CheckInAssignments.Assignments and for the CheckIn fields of Transmitter
// and ForeignDevice.
extern constexpr TypeDef CheckInAssignMap_Type = {"CheckInAssignMap", DBFLD_STRUCT, &BITMAP32_Desc, DEFTYPE_FORM_XLATE, nullptr, 0, DBXlate::BitMap32};
// Four bytes; used for RoundingAssignments.Assignments and for the Rounding fields of Transmitter
// and ForeignDevice.
extern constexpr TypeDef RoundingAssignMap_Type = {"RoundingAssignMap", DBFLD_STRUCT, &BITMAP32_Desc, DEFTYPE_FORM_XLATE, nullptr, 0, DBXlate::BitMap32};
// 32 bytes; used only for StaffGroup.Staff, at 33 to 65.
extern constexpr TypeDef StaffMap_Type = {"StaffMap", DBFLD_STRUCT, &BITMAP256_Desc, DEFTYPE_FORM_XLATE, nullptr, 0, DBXlate::BitMap256};

// --- fields ---------------------------------------------------------------

namespace {

// The caller's byte count becomes the field size, narrowed to uint16_t, and the offset is narrowed
// to int16_t. Both ranges are far above the 512-byte record limit that CheckTable enforces. The
// TypeDef pointer stays null and the count stays 0.
constexpr DBField Text(const char* name, int offset, int size) {
  return {name, DBFLD_TEXT, static_cast<uint16_t>(size), static_cast<int16_t>(offset), nullptr, nullptr, 0};
}
// The size is fixed by the base type (1, 2 or 4 bytes in U8, U16 and U32), so callers give only
// the name and offset.
constexpr DBField U8(const char* name, int offset) {
  return {name, DBFLD_U8, 1, static_cast<int16_t>(offset), nullptr, nullptr, 0};
}
constexpr DBField U16(const char* name, int offset) {
  return {name, DBFLD_U16, 2, static_cast<int16_t>(offset), nullptr, nullptr, 0};
}
constexpr DBField U32(const char* name, int offset) {
  return {name, DBFLD_U32, 4, static_cast<int16_t>(offset), nullptr, nullptr, 0};
}
// Gives the width of one element of a defined type: the natural width of an integer base, or the
// struct's size for a bitmap. Any other base returns 0, which makes the field size 0, and
// CheckTable rejects that with rule 3. A DBFLD_STRUCT type with a null struct pointer cannot be
// read in a constant expression, so compilation stops at the field that uses it.
constexpr int DeftypeBytes(const TypeDef& t) {
  switch (t.base) {
    case DBFLD_U8: return 1;
    case DBFLD_U16: return 2;
    case DBFLD_U32: return 4;
    case DBFLD_STRUCT: return static_cast<int>(t.struct_def->size);
    default: return 0;
  }
}
// A defined-type field; count > 0 makes an array of that many elements.
constexpr DBField Def(const char* name, int offset, const TypeDef& t, uint32_t count = 0) {
  // The size is the element width times count, or times 1 when count is 0. For example,
  // Def("EscTimes", 164, CallEsc_Type, 64) is 2 × 64 = 128 bytes. The count is stored as the last
  // member, so a reader can tell an array (count above 0) from a single value, even though both
  // take one element width when count is 1 or 0.
  return {name, DBFLD_DEFTYPE, static_cast<uint16_t>(DeftypeBytes(t) * (count ? count : 1)),
          static_cast<int16_t>(offset), &t, nullptr, count};
}
// CheckTable rule 7 requires this terminator, with a null name and offset -1, at index
// field_count. Count and OffsetOf both treat the array's last element as this entry.
constexpr DBField End() { return {nullptr, 0, 0, -1, nullptr, nullptr, 0}; }

// N is the array length including End(), so the result is N - 1; kConfigurationKeyFields has two
// elements and a count of 1. N is deduced from the array reference, so passing a pointer instead
// does not compile.
template <size_t N>
constexpr int16_t Count(const DBField (&)[N]) { return static_cast<int16_t>(N - 1); }

// A single four-byte U32 at 0 fills the four-byte record exactly; this table has no key field.
constexpr DBField kConfigurationKeyFields[] = {
    U32("RandomKey", 0),
    End()};
// The two texts use 96 bytes (64 + 32) of a 128-byte record. The last 32 bytes carry no field,
// which CheckTable allows because it only requires the fields to end at or before the record size.
constexpr DBField kSystemInfoFields[] = {
    Text("SystemName", 0, 64),
    Text("SystemID", 64, 32),
    End()};
// The Setting table entry names element 0 (Name) as its key, so this table is keyed by a 16-byte
// text. Moving another field to the front would change the key without warning, because rule 9
// only checks that the pointer lands somewhere in this array.
constexpr DBField kSettingFields[] = {
    Text("Name", 0, 16),
    Text("Value", 16, 16),
    End()};
// The fields end at 41 because the 15-byte PBXIPAddress covers 20 to 35. The record is 44 bytes,
// so three bytes at the end belong to no field.
constexpr DBField kSettingsFields[] = {
    U8("PhoneOutMode", 0),
    Text("DialPrefix", 1, 12),
    Text("PhoneAccessCode", 13, 4),
    U8("DialFormat", 17),
    U8("EnableNameDialing", 18),
    U8("EnablePhoneAcknowledge", 19),
    Text("PBXIPAddress", 20, 15),
    U8("SendTextAsCalls", 35),
    U8("RingCount", 36),
    U8("BedExitDelayed", 37),
    U8("BedExitLatched", 38),
    U8("MaintenanceFaultEnabled", 39),
    U8("EventWriterEnabled", 40),
    End()};
// AutoPruneReporting, at 6 to 8, is the only two-byte field; the fields end at 10 of 12.
constexpr DBField kCentralSettingsFields[] = {
    U8("AutoBackupConfig", 0),
    U8("AutoBackupReporting", 1),
    U8("WeekdayBackups", 2),
    U8("MonthlyBackups", 3),
    U8("AutoSynchReporting", 4),
    U8("AutoExportBackups", 5),
    U16("AutoPruneReporting", 6),
    U8("ExternalAPI", 8),
    U8("MobileAppTimeout", 9),
    End()};
// The 29 fields end at 45 of 48. BaseType and ScopeBaud are one-byte texts at 26 and 27, and
// PatientCallBackField spans 42 to 44. The count of 29 is asserted further down, so adding a field
// means updating that assertion as well.
constexpr DBField kPagerSettingsFields[] = {
    U32("Enabled", 0),
    U32("CAPBase", 4),
    U8("COMP2Esc", 8),
    U8("AutoPage", 9),
    U16("Regenerate", 10),
    U16("Secondary", 12),
    U16("Tertiary", 14),
    U16("Esc4", 16),
    U16("Esc5", 18),
    U16("Esc6", 20),
    U16("Esc7", 22),
    U16("Esc8", 24),
    Text("BaseType", 26, 1),
    Text("ScopeBaud", 27, 1),
    U16("GlobalCAP", 28),
    U8("GlobalOn", 30),
    U8("PagerType", 31),
    U8("Port", 32),
    U8("EchoToPhoneOut", 33),
    U8("BaseSupervision", 34),
    U8("SendNotificationType", 35),
    U8("SendEventType", 36),
    U8("SendDevice", 37),
    U8("SendPatients", 38),
    U8("SendLocation", 39),
    U8("SendDetectedLocation", 40),
    U8("SendStartTime", 41),
    U16("PatientCallBackField", 42),
    U8("SendPatientCallBack", 44),
    End()};
// The table entry makes Character, a one-byte text at 0, the key; Label ends at 51 in a 52-byte
// record.
constexpr DBField kPagingPriorityFields[] = {
    Text("Character", 0, 1),
    Text("Label", 1, 50),
    End()};
// The 12-byte PatientPrefix puts Port at 12; 13 of 16 bytes are used.
constexpr DBField kPhoneSettingsFields[] = {
    Text("PatientPrefix", 0, 12),
    U8("Port", 12),
    End()};
// Six one-byte fields use 6 of 8 bytes; the table has no key field.
constexpr DBField kInovonicsFields[] = {
    U8("Enabled", 0),
    U8("Port", 1),
    U8("ESEnabled", 2),
    U8("ESPort", 3),
    U8("ESDirected", 4),
    U8("AdvLocHWType", 5),
    End()};
// Four one-byte fields fill the four-byte record exactly.
constexpr DBField kRondishFields[] = {
    U8("Enabled", 0),
    U8("Port", 1),
    U8("NetworkID", 2),
    U8("Channel", 3),
    End()};
// Host spans 1 to 16 and Port 16 to 18, in a 20-byte record.
constexpr DBField kVersusSettingsFields[] = {
    U8("Enabled", 0),
    Text("Host", 1, 15),
    U16("Port", 16),
    End()};
// BedOverride is a one-byte text at 4, so the fields end at 5 of 8.
constexpr DBField kHL7SettingsFields[] = {
    U16("Enabled", 0),
    U16("Port", 2),
    Text("BedOverride", 4, 1),
    End()};
// SMTPHost spans 2 to 50, SMTPPort 50 to 52 and FromAddr 52 to 100. The two flags after them end
// the fields at 102 of 104.
constexpr DBField kSMTPSettingsFields[] = {
    U8("Mode", 0),
    U8("Enabled", 1),
    Text("SMTPHost", 2, 48),
    U16("SMTPPort", 50),
    Text("FromAddr", 52, 48),
    U8("ReportsEnabled", 100),
    U8("SendMissedReports", 101),
    End()};
// Schedule is a four-byte ShiftMap at 21 to 25, so SendMobile falls at 25; the fields end at 27 of
// 28.
constexpr DBField kCMSettingsFields[] = {
    U8("Enabled", 0),
    U8("Port", 1),
    U16("Baud", 2),
    Text("Account", 4, 4),
    U8("DialOneForTen", 8),
    U8("DisableCallWaiting", 9),
    Text("CallWaitingCode", 10, 5),
    U8("DialOutsideLine", 15),
    Text("OutsideLineCode", 16, 5),
    Def("Schedule", 21, ShiftMap_Type),
    U8("SendMobile", 25),
    U8("SendSystem", 26),
    End()};
// Keyed on Index, element 0. Number spans 2 to 20 and Order sits at 20, in 24 bytes.
constexpr DBField kCMPhoneNumberFields[] = {
    U16("Index", 0),
    Text("Number", 2, 18),
    U8("Order", 20),
    End()};
// The fields fill the 20-byte record exactly: IP spans 2 to 18 and TCPPort 18 to 20.
constexpr DBField kSerialPortFields[] = {
    U8("Number", 0),
    U8("Type", 1),
    Text("IP", 2, 16),
    U16("TCPPort", 18),
    End()};
// Keyed on Password, the 16-byte text at element 0. Nine one-byte fields follow at 16 to 25, in a
// 28-byte record.
constexpr DBField kAccessFields[] = {
    Text("Password", 0, 16),
    U8("Master", 16),
    U8("Station", 17),
    U8("Transmitter", 18),
    U8("Zone", 19),
    U8("Patient", 20),
    U8("Staff", 21),
    U8("Clock", 22),
    U8("Redetect", 23),
    U8("Reporting", 24),
    End()};
// Three one-byte fields in a four-byte record, keyed on Port.
constexpr DBField kAudioChannelFields[] = {
    U8("Port", 0),
    U8("InGain", 1),
    U8("OutGain", 2),
    End()};
// Twelve one-byte fields fill the 12-byte record exactly, keyed on Index.
constexpr DBField kAECFullFields[] = {
    U8("Index", 0),
    U8("NLPAtten", 1),
    U8("AECLen", 2),
    U8("EchRetThresh", 3),
    U8("MinRefNrg", 4),
    U8("ERLEMarg1", 5),
    U8("ERLEMarg2", 6),
    U8("ERLEBase", 7),
    U8("FESClip", 8),
    U8("ERLEen", 9),
    U8("FESAGCen", 10),
    U8("CNGen", 11),
    End()};
// NoiseBase takes four bytes, 4 to 8, so the later one-byte fields start at 8; the fields end at
// 18 of 20.
constexpr DBField kAECHalfFields[] = {
    U8("Index", 0),
    U8("AttLvl", 1),
    U8("HiMicOn", 2),
    U8("EchoEnh", 3),
    U32("NoiseBase", 4),
    U8("SwEnh", 8),
    U8("EEHShft", 9),
    U8("FESBShft", 10),
    U8("FESMShft", 11),
    U8("NESBShft", 12),
    U8("NESM1Shft", 13),
    U8("NESM2Shft", 14),
    U8("NESM2Thrs", 15),
    U8("CNGMaxLvOff", 16),
    U8("CNGen", 17),
    End()};
// The 34 fields end at 89 of 92. Two defined types set the offsets: PExists is a two-byte
// PeriphMap at 7 to 9, and CallFilter is a 32-byte bitmap at 25 to 57, so FaultFilter here is a
// single U8 at 57. The table entry uses Index, element 0, as both its key and its first hook
// field.
constexpr DBField kStationFields[] = {
    U8("Index", 0),
    U8("Module", 1),
    U8("Port", 2),
    U8("Address", 3),
    U8("SecondaryDome", 4),
    U8("Exists", 5),
    U8("Ready", 6),
    Def("PExists", 7, PeriphMap_Type),
    U8("HWType", 9),
    U8("CallMapIndex", 10),
    U8("CallMapGroup", 11),
    U8("Privacy", 12),
    U8("Paging", 13),
    Text("ArchName", 14, 8),
    Text("Sides", 22, 3),
    Def("CallFilter", 25, CallFilter_Type),
    U8("FaultFilter", 57),
    U8("ToneSilence", 58),
    U8("Duplex", 59),
    U8("HDXParms", 60),
    U8("FDXHFParms", 61),
    U8("FDXHSParms", 62),
    U8("SpkrVol", 63),
    U8("PlwVolA", 64),
    U8("PlwVolB", 65),
    U8("SpkrMicGain", 66),
    U8("PlwAMicGain", 67),
    U8("PlwBMicGain", 68),
    U8("DisturbanceThreshold", 69),
    Text("Relay1", 70, 8),
    Text("Relay2", 78, 8),
    U8("Relay3", 86),
    U8("Relay4", 87),
    U8("RoomReset", 88),
    End()};
// Seven one-byte fields in an eight-byte record, keyed on Index.
constexpr DBField kStaffLocationFields[] = {
    U8("Index", 0),
    U8("L1", 1),
    U8("L2", 2),
    U8("L3", 3),
    U8("Attd", 4),
    U8("CallCount", 5),
    U8("TotalCallCount", 6),
    End()};
// Five one-byte fields in an eight-byte record, keyed on Index.
constexpr DBField kStationRelaysFields[] = {
    U8("Index", 0),
    U8("Relay1", 1),
    U8("Relay2", 2),
    U8("Relay3", 3),
    U8("Relay4", 4),
    End()};
// The table entry names no key field. Name spans 2 to 10 in a 12-byte record.
constexpr DBField kRemoteStationsFields[] = {
    U8("StationModule", 0),
    U8("StationIndex", 1),
    Text("Name", 2, 8),
    End()};
// ZoneName spans 1 to 21, followed by the 16-byte LocalAnnun (21 to 37) and the 8-byte
// LocalStation (37 to 45), in 48 bytes. ZoneID, element 0, is both the key and the hook field the
// entry gives alongside ZonePostNotify.
constexpr DBField kZoneFields[] = {
    U8("ZoneID", 0),
    Text("ZoneName", 1, 20),
    Def("LocalAnnun", 21, LocalAnnun_Type),
    Def("LocalStation", 37, LocalStation_Type),
    End()};
// HWID is a one-byte HardwareId defined type. The fourteen one-byte fields end at 14 of 16, with
// HWID, element 0, as the key.
constexpr DBField kHardwareDefinitionFields[] = {
    Def("HWID", 0, HardwareId_Type),
    U8("StateMachine", 1),
    U8("CallMapGroup", 2),
    U8("CallMapDefault", 3),
    U8("NumberOfBeds", 4),
    U8("CanCall", 5),
    U8("CanAnnunciate", 6),
    U8("HasAudio", 7),
    U8("HasCheckIn", 8),
    U8("DeviceType", 9),
    U8("FullDuplex", 10),
    U8("Mobile", 11),
    U8("HasRelays", 12),
    U8("HasRounding", 13),
    End()};
// Layout: RuleSet spans 2 to 4, Name 4 to 36, CallTypes 36 to 100 (64 one-byte elements), EscTypes
// 100 to 164 and EscTimes 164 to 292 (64 two-byte elements). The fields fill all 292 bytes, under
// CheckTable's 512-byte limit.
constexpr DBField kCallMappingFields[] = {
    U8("MapIndex", 0),
    U8("CallMapGroup", 1),
    U16("RuleSet", 2),
    Text("Name", 4, 32),
    Def("CallTypes", 36, CallType_Type, 64),
    Def("EscTypes", 100, CallType_Type, 64),
    Def("EscTimes", 164, CallEsc_Type, 64),
    End()};
// The first 35 of the 39 fields are one byte each (0 to 34), followed by LongName 35 to 59,
// ShortName 59 to 67, PageEsc at 67 and CMCode 68 to 71, in 72 bytes. The benchmark's Fill writes
// CallType, Priority, ScreenColor, MasDVRTrk and LongName through the matching dbrec::CallType
// members, which the assertions below tie to these offsets.
constexpr DBField kCallTypeFields[] = {
    Def("CallType", 0, CallType_Type),
    U8("Priority", 1),
    U8("CallClass", 2),
    U8("CanMute", 3),
    U8("Attended", 4),
    Def("CallLed", 5, LampState_Type),
    Def("Dome1", 6, LampState_Type),
    Def("Dome2", 7, LampState_Type),
    Def("Dome3", 8, LampState_Type),
    Def("Dome4", 9, LampState_Type),
    Def("Dome5", 10, LampState_Type),
    Def("Dome6", 11, LampState_Type),
    Def("Dome2ColorB", 12, LampState_Type),
    Def("Dome2ColorW", 13, LampState_Type),
    Def("Dome2ColorR", 14, LampState_Type),
    Def("DomeRate1", 15, LampState_Type),
    Def("DomeRate2", 16, LampState_Type),
    Def("DomeRate3", 17, LampState_Type),
    Def("DomeRate4", 18, LampState_Type),
    Def("DomeColorPri1", 19, DomeColor_Type),
    Def("DomeColorPri2", 20, DomeColor_Type),
    Def("DomeColorPri3", 21, DomeColor_Type),
    Def("DomeColorPri4", 22, DomeColor_Type),
    Def("DomeColorAlt1", 23, DomeColor_Type),
    Def("DomeColorAlt2", 24, DomeColor_Type),
    Def("DomeColorAlt3", 25, DomeColor_Type),
    Def("DomeColorAlt4", 26, DomeColor_Type),
    Def("ScreenColor", 27, DomeColor_Type),
    Def("K0Color", 28, DomeColor_Type),
    Def("PeriphLed", 29, LampState_Type),
    Def("DutyAnnun", 30, LampState_Type),
    Def("DutyClass", 31, DutyClass_Type),
    U8("StickyDome", 32),
    U8("MasDVRTrk", 33),
    U8("MasDVRInt", 34),
    Text("LongName", 35, 24),
    Text("ShortName", 59, 8),
    Text("PageEsc", 67, 1),
    Text("CMCode", 68, 3),
    End()};
// Index, a 24-byte Name (1 to 25) and a 32-byte CallFilter bitmap (25 to 57) in 60 bytes; the
// FaultFilter table uses the same offsets.
constexpr DBField kCallFilterFields[] = {
    U8("Index", 0),
    Text("Name", 1, 24),
    Def("CallFilter", 25, CallFilter_Type),
    End()};
// Lacks CallType's CallClass, Attended, CallLed, Dome2Color, ScreenColor, K0Color, PeriphLed and
// DutyClass fields, so LongName starts at 26 instead of 35. The fields end at 62 of 64.
constexpr DBField kFaultTypeFields[] = {
    Def("FaultType", 0, FaultType_Type),
    U8("Priority", 1),
    Def("FaultClass", 2, FaultClass_Type),
    U8("CanMute", 3),
    Def("Dome1", 4, LampState_Type),
    Def("Dome2", 5, LampState_Type),
    Def("Dome3", 6, LampState_Type),
    Def("Dome4", 7, LampState_Type),
    Def("Dome5", 8, LampState_Type),
    Def("Dome6", 9, LampState_Type),
    Def("DomeRate1", 10, LampState_Type),
    Def("DomeRate2", 11, LampState_Type),
    Def("DomeRate3", 12, LampState_Type),
    Def("DomeRate4", 13, LampState_Type),
    Def("DomeColorPri1", 14, DomeColor_Type),
    Def("DomeColorPri2", 15, DomeColor_Type),
    Def("DomeColorPri3", 16, DomeColor_Type),
    Def("DomeColorPri4", 17, DomeColor_Type),
    Def("DomeColorAlt1", 18, DomeColor_Type),
    Def("DomeColorAlt2", 19, DomeColor_Type),
    Def("DomeColorAlt3", 20, DomeColor_Type),
    Def("DomeColorAlt4", 21, DomeColor_Type),
    Def("DutyAnnun", 22, LampState_Type),
    U8("StickyDome", 23),
    U8("MasDVRTrk", 24),
    U8("MasDVRInt", 25),
    Text("LongName", 26, 24),
    Text("ShortName", 50, 8),
    Text("PageEsc", 58, 1),
    Text("CMCode", 59, 3),
    End()};
// Same offsets as the CallFilter table; the 32-byte bitmap here is of FaultFilter_Type.
constexpr DBField kFaultFilterFields[] = {
    U8("Index", 0),
    Text("Name", 1, 24),
    Def("FaultFilter", 25, FaultFilter_Type),
    End()};
// Type is two bytes (2 to 4), which puts Ready at 4. IP spans 5 to 21 and Name 21 to 41, in 44
// bytes.
constexpr DBField kModuleFields[] = {
    U8("Modnum", 0),
    U8("Exists", 1),
    U16("Type", 2),
    U8("Ready", 4),
    Text("IP", 5, 16),
    Text("Name", 21, 20),
    End()};
// The table entry names no key field; the five fields fill the eight-byte record exactly.
constexpr DBField kMasterButtonsFields[] = {
    U16("ButtonIndex", 0),
    U8("ButtonType", 2),
    U8("MasterID", 3),
    U16("XPos", 4),
    U16("YPos", 6),
    End()};
// Eight one-byte fields fill eight bytes exactly, keyed on Index.
constexpr DBField kMasterSettingsFields[] = {
    U8("Index", 0),
    U8("FieldVol", 1),
    U8("DVRVol", 2),
    U8("TextView", 3),
    U8("KeyBeep", 4),
    U8("PreAnnounce", 5),
    U8("CallWaiting", 6),
    U8("WhiteBackground", 7),
    End()};
// MasterType and Revision cover 0 to 48, and AutoUpdate at 48 ends the fields at 49 of 52.
constexpr DBField kMasterRevisionFields[] = {
    Text("MasterType", 0, 16),
    Text("Revision", 16, 32),
    U8("AutoUpdate", 48),
    End()};
// Six one-byte fields in eight bytes, keyed on Index.
constexpr DBField kKV782SettingsFields[] = {
    U8("Index", 0),
    U8("ToneVolume", 1),
    U8("VoiceVolume", 2),
    U8("Backlight", 3),
    U8("PreAnnounce", 4),
    U8("HandsetThreshold", 5),
    End()};
// WeekDays is a one-byte Week bitmap, so StartTime begins at 2; the fields end at 6 of 8.
constexpr DBField kCheckInTimesFields[] = {
    U8("Index", 0),
    Def("WeekDays", 1, Week_Type),
    U16("StartTime", 2),
    U16("EndTime", 4),
    End()};
// Assignments is a four-byte CheckInAssignMap at 2 to 6, in an eight-byte record.
constexpr DBField kCheckInAssignmentsFields[] = {
    U8("Index", 0),
    U8("Vacation", 1),
    Def("Assignments", 2, CheckInAssignMap_Type),
    End()};
// Six one-byte fields; the table entry names no key field.
constexpr DBField kRoundingSettingsFields[] = {
    U8("Enabled", 0),
    U8("LongPressToDisable", 1),
    U8("ResetButton", 2),
    U8("L1", 3),
    U8("L2", 4),
    U8("L3", 5),
    End()};
// Period spans 6 to 8 and Reminder sits at 8, ending the fields at 9 of 12.
constexpr DBField kRoundingSchedulesFields[] = {
    U8("Index", 0),
    Def("WeekDays", 1, Week_Type),
    U16("StartTime", 2),
    U16("EndTime", 4),
    U16("Period", 6),
    U8("Reminder", 8),
    End()};
// Assignments is a four-byte RoundingAssignMap at 2 to 6, the same shape as CheckInAssignments.
constexpr DBField kRoundingAssignmentsFields[] = {
    U8("Index", 0),
    U8("Enabled", 1),
    Def("Assignments", 2, RoundingAssignMap_Type),
    End()};
// The 92-byte layout ends at 91. ID is four bytes at 4, and HWType is a one-byte defined type at
// 16. BatteryChanged spans 24 to 28, the three Location fields 30 to 36, and LocationTime 36 to
// 40. Zones is 32 bytes (44 to 76), followed by three four-byte maps from 76 to 88. CallFilter
// here is a single U8 at 88, because names only need to be unique within one table. The benchmark
// sets Index, HWType, Location and Patient through dbrec::Transmitter.
constexpr DBField kTransmitterFields[] = {
    U16("Index", 0),
    U16("HWFamily", 2),
    U32("ID", 4),
    Text("Name", 8, 8),
    Def("HWType", 16, HardwareId_Type),
    U8("CallMapIndex", 17),
    U16("Interval", 18),
    U16("Timeout", 20),
    U8("InUse", 22),
    U8("WideContacts", 23),
    U32("BatteryChanged", 24),
    U16("Patient", 28),
    U16("Location", 30),
    U16("Location2", 32),
    U16("Location3", 34),
    U32("LocationTime", 36),
    U8("LocationActive", 40),
    U8("BatteryLow", 41),
    U8("IgnoreTamper", 42),
    U8("ReverseSwitch", 43),
    Def("Zones", 44, ZoneMap_Type),
    Def("Schedule", 76, ShiftMap_Type),
    Def("CheckIn", 80, CheckInAssignMap_Type),
    Def("Rounding", 84, RoundingAssignMap_Type),
    U8("CallFilter", 88),
    U8("Leaving", 89),
    U8("RSSI", 90),
    End()};
// Name is 130 bytes (2 to 132), the widest Name field in the catalogue. Sides spans 132 to 136 and
// X and Y 136 to 140; the fields end at 142 of 144. The benchmark writes Index and Name through
// snprintf, bounded by the struct's Name size.
constexpr DBField kLocationFields[] = {
    U16("Index", 0),
    Text("Name", 2, 130),
    Text("Sides", 132, 4),
    U16("X", 136),
    U16("Y", 138),
    U8("ProximityMap", 140),
    U8("CentralMonitored", 141),
    End()};
// Name is 71 bytes (1 to 72), so Image falls at 72 to 74, in 76 bytes.
constexpr DBField kProximityMapFields[] = {
    U8("Index", 0),
    Text("Name", 1, 71),
    U16("Image", 72),
    End()};
// The table entry names no key field; the fields fill four bytes exactly.
constexpr DBField kStationLocationFields[] = {
    U8("StationModule", 0),
    U8("StationIndex", 1),
    U16("Location", 2),
    End()};
// No key field. Repeater takes four bytes at 0, and the fields fill all eight bytes.
constexpr DBField kLocationSignatureFields[] = {
    U32("Repeater", 0),
    U16("Location", 4),
    U8("SubLocation", 6),
    U8("AvgSignal", 7),
    End()};
// Block is 228 bytes after two U16 fields and fills all 232 bytes; the table has no key field.
constexpr DBField kBlobDataFields[] = {
    U16("Blob", 0),
    U16("BlockNumber", 2),
    Text("Block", 4, 228),
    End()};
// Name is 50 bytes (2 to 52). DefaultLocation spans 54 to 56 and DefaultSide sits at 56, so the
// fields end at 57 of 60. The benchmark sets Index, Name, DefaultLocation and DefaultSide for two
// patients per location.
constexpr DBField kPatientFields[] = {
    U16("Index", 0),
    Text("Name", 2, 50),
    U16("Image", 52),
    U16("DefaultLocation", 54),
    U8("DefaultSide", 56),
    End()};
// Name spans 2 to 26 and Order 26 to 28, filling 28 bytes, keyed on Index.
constexpr DBField kPatientFieldFields[] = {
    U16("Index", 0),
    Text("Name", 2, 24),
    U16("Order", 26),
    End()};
// BlockNumber is one byte here, at 4, unlike the two-byte BlobData.BlockNumber. Block therefore
// starts at 5 and ends at 85 of 88.
constexpr DBField kPatientDataFields[] = {
    U16("Patient", 0),
    U16("Field", 2),
    U8("BlockNumber", 4),
    Text("Block", 5, 80),
    End()};
// No key field; two U16 fields fill the four-byte record.
constexpr DBField kPatientLocationFields[] = {
    U16("Patient", 0),
    U16("Location", 2),
    End()};
// HomeZones is a 32-byte ZoneMap at 27 to 59. The Staff table entry picks its hook fields as
// elements 0 and 1 (Index and Name) by position. Swapping or inserting fields at the front would
// change which fields those hooks see, and nothing at compile time would catch it.
constexpr DBField kStaffFields[] = {
    U8("Index", 0),
    Text("Name", 1, 24),
    U8("Type", 25),
    U8("Active", 26),
    Def("HomeZones", 27, ZoneMap_Type),
    End()};
// Name spans 1 to 17 in a 20-byte record, keyed on Type.
constexpr DBField kStaffTypeFields[] = {
    U8("Type", 0),
    Text("Name", 1, 16),
    End()};
// Staff is a 32-byte StaffMap at 33 to 65, in 68 bytes. As with Staff, the table entry takes
// elements 0 and 1 as hook fields by position.
constexpr DBField kStaffGroupFields[] = {
    U8("Index", 0),
    Text("Name", 1, 32),
    Def("Staff", 33, StaffMap_Type),
    End()};
// WeekDays is one byte at 25, and the two times fill 26 to 30, in 32 bytes.
constexpr DBField kShiftFields[] = {
    U8("Index", 0),
    Text("Name", 1, 24),
    Def("WeekDays", 25, Week_Type),
    U16("StartTime", 26),
    U16("EndTime", 28),
    End()};
// Description spans 2 to 26 in 28 bytes, keyed on Index.
constexpr DBField kEquipmentFields[] = {
    U16("Index", 0),
    Text("Description", 2, 24),
    End()};
// No key field. DeviceIndex takes four bytes at 0, and the fields fill all eight bytes.
constexpr DBField kDeviceAssignmentFields[] = {
    U32("DeviceIndex", 0),
    U16("OwnerIndex", 4),
    U8("DeviceType", 6),
    U8("OwnerType", 7),
    End()};
// The fields fill 12 bytes exactly. The table entry names elements 0 and 5 (Index and Level) as
// hook fields by position, so inserting or moving a field before Level changes which field the
// second hook sees.
constexpr DBField kAssignmentFields[] = {
    U16("Index", 0),
    U8("AssignType", 2),
    U8("StaffType", 3),
    U16("AssignIndex", 4),
    U8("StaffIndex", 6),
    U8("Level", 7),
    U8("ShiftIndex", 8),
    U8("FilterIndex", 9),
    U8("FaultFilterIndex", 10),
    U8("PageResets", 11),
    End()};
// Message is 37 bytes (3 to 40) and fills the 40-byte record.
constexpr DBField kTextMessageFields[] = {
    U8("Index", 0),
    U8("HasSubject", 1),
    U8("StaffType", 2),
    Text("Message", 3, 37),
    End()};
// Message spans 6 to 43 and PageEsc sits at 43, filling 44 bytes exactly.
constexpr DBField kScheduledMessageFields[] = {
    U8("Index", 0),
    Def("WeekDays", 1, Week_Type),
    U16("Time", 2),
    U8("StaffType", 4),
    U8("StaffIndex", 5),
    Text("Message", 6, 37),
    Text("PageEsc", 43, 1),
    End()};
// A two-byte key in a four-byte record.
constexpr DBField kPagerFields[] = {
    U16("CAPCode", 0),
    End()};
// A two-byte key in a four-byte record.
constexpr DBField kPhoneFields[] = {
    U16("Extension", 0),
    End()};
// PushToken is 64 bytes (11 to 75); the fields end at 77 of 80.
constexpr DBField kMobileAppFields[] = {
    U16("Index", 0),
    U8("Supervised", 2),
    Text("Name", 3, 8),
    Text("PushToken", 11, 64),
    U8("Online", 75),
    U8("AllowOffline", 76),
    End()};
// Sensor spans 2 to 4 and Number 4 to 8, filling eight bytes.
constexpr DBField kBadgeFields[] = {
    U16("Index", 0),
    U16("Sensor", 2),
    U32("Number", 4),
    End()};
// EmailAddr is 48 bytes (2 to 50); NoSubject at 50 ends the fields at 51 of 52.
constexpr DBField kEmailFields[] = {
    U16("Index", 0),
    Text("EmailAddr", 2, 48),
    U8("NoSubject", 50),
    End()};
// Collector takes four bytes at 4 and Location spans 8 to 10; the fields end at 11 of 12.
constexpr DBField kBadgeSensorFields[] = {
    U16("Index", 0),
    U16("Number", 2),
    U32("Collector", 4),
    U16("Location", 8),
    U8("Type", 10),
    End()};
// Of the 17 fields, Pin is a four-byte text at 15 to 19, Zones spans 24 to 56 and the CallFilter
// bitmap 56 to 88. FaultFilter is one byte at 88, so the fields end at 89 of 92.
constexpr DBField kMonitorFields[] = {
    U8("Index", 0),
    U8("Exists", 1),
    U8("Supervised", 2),
    U8("Type", 3),
    Text("Name", 4, 8),
    U8("PlaySounds", 12),
    U8("Volume", 13),
    U8("Primary", 14),
    Text("Pin", 15, 4),
    U8("Views", 19),
    U8("ActiveView", 20),
    U8("Map", 21),
    U8("PairedModule", 22),
    U8("PairedIndex", 23),
    Def("Zones", 24, ZoneMap_Type),
    Def("CallFilter", 56, CallFilter_Type),
    U8("FaultFilter", 88),
    End()};
// The fields fill all 76 bytes: Name 3 to 11, Zones 11 to 43, CallFilter 43 to 75 and ShowPatients
// at 75. The benchmark writes Index and ShowPatients and fills both 256-bit maps through
// dbrec::TV, so those writes depend on these offsets matching the struct.
constexpr DBField kTVFields[] = {
    U8("Index", 0),
    U8("Exists", 1),
    U8("Supervised", 2),
    Text("Name", 3, 8),
    Def("Zones", 11, ZoneMap_Type),
    Def("CallFilter", 43, CallFilter_Type),
    U8("ShowPatients", 75),
    End()};
// Options is 256 bytes (4 to 260); RuleSet at 260 ends the fields at 261 of 264.
constexpr DBField kInterfacesFields[] = {
    U8("Index", 0),
    U8("Protocol", 1),
    U16("Port", 2),
    Text("Options", 4, 256),
    U8("RuleSet", 260),
    End()};
// ID and Info are 64 bytes each (3 to 67 and 67 to 131). Zones spans 144 to 176, Timeout takes
// four bytes at 176 to 180, and CheckIn and Rounding cover 184 to 192. The fields end at 193 of
// 196.
constexpr DBField kForeignDeviceFields[] = {
    U16("Index", 0),
    U8("Enabled", 2),
    Text("ID", 3, 64),
    Text("Info", 67, 64),
    Text("Name", 131, 8),
    Text("Sides", 139, 3),
    U8("Interface", 142),
    U8("CallMapIndex", 143),
    Def("Zones", 144, ZoneMap_Type),
    U32("Timeout", 176),
    U16("Location", 180),
    U8("LocationSide", 182),
    U8("DeviceType", 183),
    Def("CheckIn", 184, CheckInAssignMap_Type),
    Def("Rounding", 188, RoundingAssignMap_Type),
    U8("BatteryLow", 192),
    End()};
// Name spans 1 to 33 in 36 bytes, keyed on Index.
constexpr DBField kForeignRuleSetsFields[] = {
    U8("Index", 0),
    Text("Name", 1, 32),
    End()};
// Description and the four 64-byte Arg texts span 6 to 326 of a 328-byte record.
constexpr DBField kForeignRulesFields[] = {
    U16("Index", 0),
    U8("RuleSet", 2),
    U8("Disabled", 3),
    U16("Action", 4),
    Text("Description", 6, 64),
    Text("Arg1", 70, 64),
    Text("Arg2", 134, 64),
    Text("Arg3", 198, 64),
    Text("Arg4", 262, 64),
    End()};
// No key field. Options is 96 bytes (51 to 147) in 148 bytes.
constexpr DBField kForeignParseFieldFields[] = {
    U16("Rule", 0),
    Text("SourceExpr", 2, 24),
    Text("FieldName", 26, 24),
    U8("Method", 50),
    Text("Options", 51, 96),
    End()};
// No key field. Expr1 spans 3 to 67 and Expr2 68 to 132; the fields end at 133 of 136.
constexpr DBField kForeignFilterTermFields[] = {
    U16("Rule", 0),
    U8("Order", 2),
    Text("Expr1", 3, 64),
    U8("Comparison", 67),
    Text("Expr2", 68, 64),
    U8("Composition", 132),
    End()};
// Options is 432 bytes (2 to 434) in the largest record, 436 bytes, still under CheckTable's
// 512-byte limit.
constexpr DBField kForeignDeviceOptionsFields[] = {
    U16("Device", 0),
    Text("Options", 2, 432),
    End()};
// Recipients is a 32-byte EmailMap at 66 to 98 and Zones a 32-byte ZoneMap at 99 to 131, with the
// FilterZones byte between them. Fifteen one-byte flags at 138 to 152 end the fields at 153 of
// 156.
constexpr DBField kReportsFields[] = {
    U8("Index", 0),
    U8("Type", 1),
    Text("Subject", 2, 64),
    Def("Recipients", 66, EmailMap_Type),
    U8("FilterZones", 98),
    Def("Zones", 99, ZoneMap_Type),
    U8("Shift", 131),
    U8("CallFilter", 132),
    U8("FaultFilter", 133),
    U16("ResponseTime", 134),
    U16("Overlap", 136),
    U8("OverallSummary", 138),
    U8("ZoneSummary", 139),
    U8("DeviceSummary", 140),
    U8("LocationSummary", 141),
    U8("PatientSummary", 142),
    U8("HourSummary", 143),
    U8("FullSummaries", 144),
    U8("ShowDetails", 145),
    U8("IncludeZones", 146),
    U8("IncludePatients", 147),
    U8("IncludeTransients", 148),
    U8("HTMLBody", 149),
    U8("HTMLAttachment", 150),
    U8("CSVAttachment", 151),
    U8("Permalink", 152),
    End()};
// Type is a one-byte HardwareId defined type at 5; the eight-byte record is filled exactly.
constexpr DBField kPointFields[] = {
    U16("Index", 0),
    U8("Controller", 2),
    U8("Point", 3),
    U8("Exists", 4),
    Def("Type", 5, HardwareId_Type),
    U8("VirtualStation", 6),
    U8("Offset", 7),
    End()};

}  // namespace

// --- tables ----------------------------------------------------------------

extern constexpr DBTable TableList[] = {
    // 0
    {"ConfigurationKey", 0, 1, 0, 1, 0, 0, 0, 4, Count(kConfigurationKeyFields), kConfigurationKeyFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 1
    {"SystemInfo", 1, 1, 0, 1, 0, 0, 0, 128, Count(kSystemInfoFields), kSystemInfoFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 2
    {"Setting", 2, 10, 0, 1, 0, 0, 0, 32, Count(kSettingFields), kSettingFields, &kSettingFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 3
    {"Settings", 3, 1, 0, 1, 0, 0, 0, 44, Count(kSettingsFields), kSettingsFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 4
    {"CentralSettings", 4, 1, 0, 0, 1, 0, 0, 12, Count(kCentralSettingsFields), kCentralSettingsFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 5
    {"PagerSettings", 5, 1, 0, 0, 1, 0, 0, 48, Count(kPagerSettingsFields), kPagerSettingsFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 6
    {"PagingPriority", 6, 4, 0, 0, 1, 0, 0, 52, Count(kPagingPriorityFields), kPagingPriorityFields, &kPagingPriorityFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 7
    {"PhoneSettings", 7, 1, 0, 0, 1, 0, 0, 16, Count(kPhoneSettingsFields), kPhoneSettingsFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 8
    {"Inovonics", 8, 1, 0, 0, 1, 0, 0, 8, Count(kInovonicsFields), kInovonicsFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 9
    {"Rondish", 9, 1, 0, 0, 1, 0, 0, 4, Count(kRondishFields), kRondishFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 10
    {"VersusSettings", 10, 1, 0, 0, 1, 0, 0, 20, Count(kVersusSettingsFields), kVersusSettingsFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 11
    {"HL7Settings", 11, 1, 0, 0, 1, 0, 0, 8, Count(kHL7SettingsFields), kHL7SettingsFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 12
    {"SMTPSettings", 12, 1, 0, 0, 1, 0, 0, 104, Count(kSMTPSettingsFields), kSMTPSettingsFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 13
    {"CMSettings", 13, 1, 0, 0, 1, 0, 0, 28, Count(kCMSettingsFields), kCMSettingsFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 14
    {"CMPhoneNumber", 14, 256, 0, 0, 1, 0, 0, 24, Count(kCMPhoneNumberFields), kCMPhoneNumberFields, &kCMPhoneNumberFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 15
    {"SerialPort", 15, 254, 0, 0, 1, 0, 0, 20, Count(kSerialPortFields), kSerialPortFields, &kSerialPortFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 16
    {"Access", 16, 30, 0, 1, 0, 0, 0, 28, Count(kAccessFields), kAccessFields, &kAccessFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 17
    {"AudioChannel", 17, 4, 1, 0, 0, 0, 0, 4, Count(kAudioChannelFields), kAudioChannelFields, &kAudioChannelFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 18
    {"AECFull", 18, 10, 1, 0, 0, 0, 0, 12, Count(kAECFullFields), kAECFullFields, &kAECFullFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 19
    {"AECHalf", 19, 10, 1, 0, 0, 0, 0, 20, Count(kAECHalfFields), kAECHalfFields, &kAECHalfFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 20
    {"Station", 20, 0, 0, 0, 0, 0, 0, 92, Count(kStationFields), kStationFields, &kStationFields[0],
     DBHook::StationPreValidate, DBHook::None, DBHook::StationPostNotify, {&kStationFields[0], nullptr, nullptr, nullptr}},
    // 21
    {"StaffLocation", 21, -1, 1, 0, 0, 0, 0, 8, Count(kStaffLocationFields), kStaffLocationFields, &kStaffLocationFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 22
    {"StationRelays", 22, -1, 1, 0, 0, 0, 0, 8, Count(kStationRelaysFields), kStationRelaysFields, &kStationRelaysFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 23
    {"RemoteStations", 23, 1406, 0, 0, 0, 0, 0, 12, Count(kRemoteStationsFields), kRemoteStationsFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 24
    {"Zone", 24, 256, 0, 0, 0, 0, 0, 48, Count(kZoneFields), kZoneFields, &kZoneFields[0],
     DBHook::None, DBHook::None, DBHook::ZonePostNotify, {&kZoneFields[0], nullptr, nullptr, nullptr}},
    // 25
    {"HardwareDefinition", 25, 82, 0, 1, 0, 1, 255, 16, Count(kHardwareDefinitionFields), kHardwareDefinitionFields, &kHardwareDefinitionFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 26
    {"CallMapping", 26, 128, 0, 1, 0, 1, 255, 292, Count(kCallMappingFields), kCallMappingFields, &kCallMappingFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 27
    {"CallType", 27, 256, 0, 1, 0, 1, 0, 72, Count(kCallTypeFields), kCallTypeFields, &kCallTypeFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 28
    {"CallFilter", 28, 30, 0, 1, 0, 1, 255, 60, Count(kCallFilterFields), kCallFilterFields, &kCallFilterFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 29
    {"FaultType", 29, 106, 1, 0, 0, 0, 0, 64, Count(kFaultTypeFields), kFaultTypeFields, &kFaultTypeFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 30
    {"FaultFilter", 30, 30, 0, 1, 0, 1, 255, 60, Count(kFaultFilterFields), kFaultFilterFields, &kFaultFilterFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 31
    {"Module", 31, 76, 0, 1, 0, 0, 0, 44, Count(kModuleFields), kModuleFields, &kModuleFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 32
    {"MasterButtons", 32, 17850, 0, 0, 0, 0, 0, 8, Count(kMasterButtonsFields), kMasterButtonsFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 33
    {"MasterSettings", 33, 0, 0, 0, 0, 0, 0, 8, Count(kMasterSettingsFields), kMasterSettingsFields, &kMasterSettingsFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 34
    {"MasterRevision", 34, -1, 1, 0, 0, 0, 0, 52, Count(kMasterRevisionFields), kMasterRevisionFields, &kMasterRevisionFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 35
    {"KV782Settings", 35, 0, 0, 0, 0, 0, 0, 8, Count(kKV782SettingsFields), kKV782SettingsFields, &kKV782SettingsFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 36
    {"CheckInTimes", 36, 30, 0, 1, 0, 0, 0, 8, Count(kCheckInTimesFields), kCheckInTimesFields, &kCheckInTimesFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 37
    {"CheckInAssignments", 37, 0, 0, 0, 0, 0, 0, 8, Count(kCheckInAssignmentsFields), kCheckInAssignmentsFields, &kCheckInAssignmentsFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 38
    {"RoundingSettings", 38, 1, 0, 1, 0, 0, 0, 8, Count(kRoundingSettingsFields), kRoundingSettingsFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 39
    {"RoundingSchedules", 39, 30, 0, 1, 0, 0, 0, 12, Count(kRoundingSchedulesFields), kRoundingSchedulesFields, &kRoundingSchedulesFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 40
    {"RoundingAssignments", 40, 0, 0, 0, 0, 0, 0, 8, Count(kRoundingAssignmentsFields), kRoundingAssignmentsFields, &kRoundingAssignmentsFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 41
    {"Transmitter", 41, 15045, 0, 0, 1, 0, 0, 92, Count(kTransmitterFields), kTransmitterFields, &kTransmitterFields[0],
     DBHook::None, DBHook::TransmitterPreNotify, DBHook::TransmitterPostNotify, {&kTransmitterFields[0], nullptr, nullptr, nullptr}},
    // 42
    {"Location", 42, 65535, 0, 0, 1, 1, 65535, 144, Count(kLocationFields), kLocationFields, &kLocationFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 43
    {"ProximityMap", 43, 25, 0, 0, 1, 1, 255, 76, Count(kProximityMapFields), kProximityMapFields, &kProximityMapFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 44
    {"StationLocation", 44, 1406, 0, 0, 1, 0, 0, 4, Count(kStationLocationFields), kStationLocationFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 45
    {"LocationSignature", 45, 655350, 0, 0, 1, 0, 0, 8, Count(kLocationSignatureFields), kLocationSignatureFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 46
    {"BlobData", 46, -1, 0, 0, 1, 0, 0, 232, Count(kBlobDataFields), kBlobDataFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 47
    {"Patient", 47, 65535, 0, 0, 1, 1, 65535, 60, Count(kPatientFields), kPatientFields, &kPatientFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 48
    {"PatientField", 48, 65536, 0, 0, 1, 1, 65535, 28, Count(kPatientFieldFields), kPatientFieldFields, &kPatientFieldFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 49
    {"PatientData", 49, -1, 0, 0, 1, 0, 0, 88, Count(kPatientDataFields), kPatientDataFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 50
    {"PatientLocation", 50, -1, 0, 0, 1, 0, 0, 4, Count(kPatientLocationFields), kPatientLocationFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 51
    {"Staff", 51, 256, 0, 0, 1, 0, 0, 60, Count(kStaffFields), kStaffFields, &kStaffFields[0],
     DBHook::None, DBHook::StaffPreNotify, DBHook::NotifyUpdateAssignments, {&kStaffFields[0], &kStaffFields[1], nullptr, nullptr}},
    // 52
    {"StaffType", 52, 15, 0, 0, 1, 0, 0, 20, Count(kStaffTypeFields), kStaffTypeFields, &kStaffTypeFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 53
    {"StaffGroup", 53, 256, 0, 0, 1, 0, 0, 68, Count(kStaffGroupFields), kStaffGroupFields, &kStaffGroupFields[0],
     DBHook::None, DBHook::StaffGroupPreNotify, DBHook::NotifyUpdateAssignments, {&kStaffGroupFields[0], &kStaffGroupFields[1], nullptr, nullptr}},
    // 54
    {"Shift", 54, 30, 0, 0, 1, 1, 255, 32, Count(kShiftFields), kShiftFields, &kShiftFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 55
    {"Equipment", 55, 10200, 0, 0, 1, 0, 0, 28, Count(kEquipmentFields), kEquipmentFields, &kEquipmentFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 56
    {"DeviceAssignment", 56, 21168, 0, 0, 1, 0, 0, 8, Count(kDeviceAssignmentFields), kDeviceAssignmentFields, nullptr,
     DBHook::None, DBHook::None, DBHook::NotifyUpdateAssignments, {nullptr, nullptr, nullptr, nullptr}},
    // 57
    {"Assignment", 57, 512, 0, 0, 1, 0, 0, 12, Count(kAssignmentFields), kAssignmentFields, &kAssignmentFields[0],
     DBHook::None, DBHook::None, DBHook::NotifyUpdateAssignments, {&kAssignmentFields[0], &kAssignmentFields[5], nullptr, nullptr}},
    // 58
    {"TextMessage", 58, 50, 0, 0, 1, 1, 255, 40, Count(kTextMessageFields), kTextMessageFields, &kTextMessageFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 59
    {"ScheduledMessage", 59, 100, 0, 0, 1, 0, 0, 44, Count(kScheduledMessageFields), kScheduledMessageFields, &kScheduledMessageFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 60
    {"Pager", 60, 256, 0, 0, 1, 0, 0, 4, Count(kPagerFields), kPagerFields, &kPagerFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 61
    {"Phone", 61, 256, 0, 0, 1, 0, 0, 4, Count(kPhoneFields), kPhoneFields, &kPhoneFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 62
    {"MobileApp", 62, 255, 0, 0, 1, 0, 0, 80, Count(kMobileAppFields), kMobileAppFields, &kMobileAppFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 63
    {"Badge", 63, 10200, 0, 0, 1, 0, 0, 8, Count(kBadgeFields), kBadgeFields, &kBadgeFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 64
    {"Email", 64, 256, 0, 0, 1, 0, 0, 52, Count(kEmailFields), kEmailFields, &kEmailFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 65
    {"BadgeSensor", 65, 2300, 0, 0, 1, 1, 65535, 12, Count(kBadgeSensorFields), kBadgeSensorFields, &kBadgeSensorFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 66
    {"Monitor", 66, 255, 0, 0, 1, 0, 0, 92, Count(kMonitorFields), kMonitorFields, &kMonitorFields[0],
     DBHook::None, DBHook::None, DBHook::NotifyUpdateAnnunciation, {nullptr, nullptr, nullptr, nullptr}},
    // 67
    {"TV", 67, 255, 0, 0, 1, 0, 0, 76, Count(kTVFields), kTVFields, &kTVFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 68
    {"Interfaces", 68, -1, 0, 0, 1, 0, 0, 264, Count(kInterfacesFields), kInterfacesFields, &kInterfacesFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 69
    {"ForeignDevice", 69, 10200, 0, 0, 1, 1, 65535, 196, Count(kForeignDeviceFields), kForeignDeviceFields, &kForeignDeviceFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 70
    {"ForeignRuleSets", 70, -1, 0, 0, 1, 1, 255, 36, Count(kForeignRuleSetsFields), kForeignRuleSetsFields, &kForeignRuleSetsFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 71
    {"ForeignRules", 71, -1, 0, 0, 1, 0, 0, 328, Count(kForeignRulesFields), kForeignRulesFields, &kForeignRulesFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 72
    {"ForeignParseField", 72, -1, 0, 0, 1, 0, 0, 148, Count(kForeignParseFieldFields), kForeignParseFieldFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 73
    {"ForeignFilterTerm", 73, -1, 0, 0, 1, 0, 0, 136, Count(kForeignFilterTermFields), kForeignFilterTermFields, nullptr,
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 74
    {"ForeignDeviceOptions", 74, 10200, 0, 0, 1, 0, 0, 436, Count(kForeignDeviceOptionsFields), kForeignDeviceOptionsFields, &kForeignDeviceOptionsFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 75
    {"Reports", 75, 255, 0, 0, 1, 1, 255, 156, Count(kReportsFields), kReportsFields, &kReportsFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    // 77
    {"Point", 77, 0, 0, 0, 0, 0, 0, 8, Count(kPointFields), kPointFields, &kPointFields[0],
     DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}},
    {nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, DBHook::None, DBHook::None, DBHook::None, {nullptr, nullptr, nullptr, nullptr}}};

// kTableCount counts the real tables, and the extra entry is the all-null terminator. The list
// runs through ids 0 to 75 and then 77, which makes 77 tables. From Point on, the array index and
// the id differ: Point is TableList[76] but has id 77.
static_assert(std::size(TableList) == kTableCount + 1, "77 tables and the end entry");

// --- compile-time checks ------------------------------------------------------

namespace {

// Only ASCII 'A' to 'Z' are folded; every other byte is compared exactly.
constexpr char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool SameNameCI(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (Lower(*a) != Lower(*b)) return false;
  // Returns true only if both strings end together, so comparing Bits1 with Bits10 leaves a '0'
  // unmatched and returns false.
  return *a == *b;
}
// Compares pointers, not names: the result is true only when f is one of the table's first
// field_count elements. A pointer to the terminator, or to a same-named field in another table,
// fails.
constexpr bool FieldOf(const DBTable& t, const DBField* f) {
  for (int i = 0; i < t.field_count; ++i)
    if (&t.fields[i] == f) return true;
  return false;
}

// 0 when the table's layout is sound, else the number of the broken rule.
constexpr int CheckTable(const DBTable& t) {
  // Rules are numbered in the order they are tested, and the first one broken is returned.
  if (t.name == nullptr || t.fields == nullptr) return 1;
  // record_size is judged for the whole record, including trailing bytes that no field covers.
  if (t.record_size <= 0 || t.record_size > 512) return 2;  // the restore reads through 512 bytes
  int end = 0;
  for (int i = 0; i < t.field_count; ++i) {
    const DBField& f = t.fields[i];
    // A zero size would let two fields share an offset and still pass rule 4, so it is rejected
    // here. This is also where a defined type with an unsupported base shows up, because
    // DeftypeBytes gives it 0.
    if (f.name == nullptr || f.size == 0) return 3;
    // end holds the byte just after the previous field. The first field must start at 0 and each
    // later one exactly where the last ended, so gaps and overlaps both fail. For example, in
    // Zone, LocalAnnun at 21 with 16 bytes requires the next field at 37.
    if (f.offset != end) return 4;  // fields are contiguous from offset 0
    end = f.offset + f.size;
    // Each field is compared with all earlier ones, ignoring case, so Port and PORT collide within
    // one table; the same name in different tables is allowed.
    for (int j = 0; j < i; ++j)
      if (SameNameCI(t.fields[j].name, f.name)) return 5;  // names unique
    // Def() always sets the TypeDef pointer, so this rule catches only hand-built DBFLD_DEFTYPE
    // entries that leave it null.
    if (f.type == DBFLD_DEFTYPE && f.deftype == nullptr) return 6;
  }
  // field_count must land exactly on the terminator. A count one short lands on a real field,
  // which has a name, so the table fails with 7.
  if (t.fields[t.field_count].name != nullptr || t.fields[t.field_count].offset != -1) return 7;
  // Fields may end before record_size, leaving the trailing bytes seen in many tables (Settings
  // ends at 41 of 44), but they may never run past it.
  if (end > t.record_size) return 8;
  // key_field is optional and is null for tables such as SystemInfo and BlobData. When it is set,
  // it must point into this table's own array.
  if (t.key_field != nullptr && !FieldOf(t, t.key_field)) return 9;
  // Unused hook slots are null and are skipped.
  for (const DBField* h : t.hook_fields)
    if (h != nullptr && !FieldOf(t, h)) return 10;
  // A table whose entry sets the reserved-key flag must also name its key field.
  if (t.has_reserved_key && t.key_field == nullptr) return 11;
  return 0;
}

// The failure code tells where the problem is: 1000 + i when table i breaks a CheckTable rule,
// 2000 + i when its id is not greater than the previous id, 3000 + i when its name repeats an
// earlier one ignoring case, and 4000 when the entry after the last table is not the terminator.
// For example, 1042 means TableList[42], Location, broke a rule.
constexpr int CheckTableList() {
  for (int i = 0; i < kTableCount; ++i) {
    if (CheckTable(TableList[i]) != 0) return 1000 + i;
    // Ids must strictly increase, which also rules out duplicates, but they may skip, as the jump
    // from 75 to 77 at Point does.
    if (i > 0 && TableList[i].id <= TableList[i - 1].id) return 2000 + i;  // id order
    for (int j = 0; j < i; ++j)
      if (SameNameCI(TableList[i].name, TableList[j].name)) return 3000 + i;
  }
  // The terminator is recognised by its null name alone.
  return TableList[kTableCount].name == nullptr ? 0 : 4000;
}
// The message does not show which code was returned. Any nonzero code from the checks above makes
// this file fail to compile.
static_assert(CheckTableList() == 0, "table catalogue is inconsistent");

// Finds a descriptor field's offset by name, ignoring case, and the i + 1 < N bound skips the
// terminator. It returns -1 when the name is absent, which no offsetof result can equal, so a
// struct member with no matching descriptor field fails its assertion.
template <size_t N>
constexpr int OffsetOf(const DBField (&fields)[N], const char* name) {
  for (size_t i = 0; i + 1 < N; ++i)
    if (SameNameCI(fields[i].name, name)) return fields[i].offset;
  return -1;
}

}  // namespace

// Each table: field count, record size and the packed record struct agree
// with the descriptor field by field.
#define WARD_FIELD_AT(table, field) \
  static_assert(offsetof(dbrec::table, field) == OffsetOf(k##table##Fields, #field), #table "." #field)

// Each table gets one assertion that ties together the descriptor's field count, the TableList
// entry's record_size and the sizeof of the dbrec struct. One WARD_FIELD_AT per field then
// compares offsetof with the descriptor. Together with CheckTable's contiguity rule, this fixes
// every field's position and the record length. TableList is indexed by position, which equals the
// id for every table up to Reports.
static_assert(Count(kConfigurationKeyFields) == 1 && TableList[0].record_size == 4 && sizeof(dbrec::ConfigurationKey) == 4, "ConfigurationKey");
// Names are matched ignoring case through OffsetOf, so a struct member whose case differs from its
// descriptor name still passes.
WARD_FIELD_AT(ConfigurationKey, RandomKey);
// The descriptor uses 96 bytes, but the struct must still be 128 in size, so the struct has to
// account for the 32 trailing bytes.
static_assert(Count(kSystemInfoFields) == 2 && TableList[1].record_size == 128 && sizeof(dbrec::SystemInfo) == 128, "SystemInfo");
WARD_FIELD_AT(SystemInfo, SystemName);
WARD_FIELD_AT(SystemInfo, SystemID);
static_assert(Count(kSettingFields) == 2 && TableList[2].record_size == 32 && sizeof(dbrec::Setting) == 32, "Setting");
WARD_FIELD_AT(Setting, Name);
WARD_FIELD_AT(Setting, Value);
// The 13 Settings fields end at 41, yet the struct must be 44 bytes, so it holds three bytes that
// no descriptor field covers.
static_assert(Count(kSettingsFields) == 13 && TableList[3].record_size == 44 && sizeof(dbrec::Settings) == 44, "Settings");
WARD_FIELD_AT(Settings, PhoneOutMode);
WARD_FIELD_AT(Settings, DialPrefix);
WARD_FIELD_AT(Settings, PhoneAccessCode);
WARD_FIELD_AT(Settings, DialFormat);
WARD_FIELD_AT(Settings, EnableNameDialing);
WARD_FIELD_AT(Settings, EnablePhoneAcknowledge);
WARD_FIELD_AT(Settings, PBXIPAddress);
WARD_FIELD_AT(Settings, SendTextAsCalls);
WARD_FIELD_AT(Settings, RingCount);
WARD_FIELD_AT(Settings, BedExitDelayed);
WARD_FIELD_AT(Settings, BedExitLatched);
WARD_FIELD_AT(Settings, MaintenanceFaultEnabled);
WARD_FIELD_AT(Settings, EventWriterEnabled);
static_assert(Count(kCentralSettingsFields) == 9 && TableList[4].record_size == 12 && sizeof(dbrec::CentralSettings) == 12, "CentralSettings");
WARD_FIELD_AT(CentralSettings, AutoBackupConfig);
WARD_FIELD_AT(CentralSettings, AutoBackupReporting);
WARD_FIELD_AT(CentralSettings, WeekdayBackups);
WARD_FIELD_AT(CentralSettings, MonthlyBackups);
WARD_FIELD_AT(CentralSettings, AutoSynchReporting);
WARD_FIELD_AT(CentralSettings, AutoExportBackups);
WARD_FIELD_AT(CentralSettings, AutoPruneReporting);
WARD_FIELD_AT(CentralSettings, ExternalAPI);
WARD_FIELD_AT(CentralSettings, MobileAppTimeout);
// The count of 29 must match kPagerSettingsFields. Adding a field means updating this count, the
// record size if the fields grow past 48, and adding a WARD_FIELD_AT line.
static_assert(Count(kPagerSettingsFields) == 29 && TableList[5].record_size == 48 && sizeof(dbrec::PagerSettings) == 48, "PagerSettings");
WARD_FIELD_AT(PagerSettings, Enabled);
WARD_FIELD_AT(PagerSettings, CAPBase);
WARD_FIELD_AT(PagerSettings, COMP2Esc);
WARD_FIELD_AT(PagerSettings, AutoPage);
WARD_FIELD_AT(PagerSettings, Regenerate);
WARD_FIELD_AT(PagerSettings, Secondary);
WARD_FIELD_AT(PagerSettings, Tertiary);
WARD_FIELD_AT(PagerSettings, Esc4);
WARD_FIELD_AT(PagerSettings, Esc5);
WARD_FIELD_AT(PagerSettings, Esc6);
WARD_FIELD_AT(PagerSettings, Esc7);
WARD_FIELD_AT(PagerSettings, Esc8);
WARD_FIELD_AT(PagerSettings, BaseType);
WARD_FIELD_AT(PagerSettings, ScopeBaud);
WARD_FIELD_AT(PagerSettings, GlobalCAP);
WARD_FIELD_AT(PagerSettings, GlobalOn);
WARD_FIELD_AT(PagerSettings, PagerType);
WARD_FIELD_AT(PagerSettings, Port);
WARD_FIELD_AT(PagerSettings, EchoToPhoneOut);
WARD_FIELD_AT(PagerSettings, BaseSupervision);
WARD_FIELD_AT(PagerSettings, SendNotificationType);
WARD_FIELD_AT(PagerSettings, SendEventType);
WARD_FIELD_AT(PagerSettings, SendDevice);
WARD_FIELD_AT(PagerSettings, SendPatients);
WARD_FIELD_AT(PagerSettings, SendLocation);
WARD_FIELD_AT(PagerSettings, SendDetectedLocation);
WARD_FIELD_AT(PagerSettings, SendStartTime);
WARD_FIELD_AT(PagerSettings, PatientCallBackField);
WARD_FIELD_AT(PagerSettings, SendPatientCallBack);
static_assert(Count(kPagingPriorityFields) == 2 && TableList[6].record_size == 52 && sizeof(dbrec::PagingPriority) == 52, "PagingPriority");
WARD_FIELD_AT(PagingPriority, Character);
WARD_FIELD_AT(PagingPriority, Label);
static_assert(Count(kPhoneSettingsFields) == 2 && TableList[7].record_size == 16 && sizeof(dbrec::PhoneSettings) == 16, "PhoneSettings");
WARD_FIELD_AT(PhoneSettings, PatientPrefix);
WARD_FIELD_AT(PhoneSettings, Port);
static_assert(Count(kInovonicsFields) == 6 && TableList[8].record_size == 8 && sizeof(dbrec::Inovonics) == 8, "Inovonics");
WARD_FIELD_AT(Inovonics, Enabled);
WARD_FIELD_AT(Inovonics, Port);
WARD_FIELD_AT(Inovonics, ESEnabled);
WARD_FIELD_AT(Inovonics, ESPort);
WARD_FIELD_AT(Inovonics, ESDirected);
WARD_FIELD_AT(Inovonics, AdvLocHWType);
static_assert(Count(kRondishFields) == 4 && TableList[9].record_size == 4 && sizeof(dbrec::Rondish) == 4, "Rondish");
WARD_FIELD_AT(Rondish, Enabled);
WARD_FIELD_AT(Rondish, Port);
WARD_FIELD_AT(Rondish, NetworkID);
WARD_FIELD_AT(Rondish, Channel);
static_assert(Count(kVersusSettingsFields) == 3 && TableList[10].record_size == 20 && sizeof(dbrec::VersusSettings) == 20, "VersusSettings");
WARD_FIELD_AT(VersusSettings, Enabled);
WARD_FIELD_AT(VersusSettings, Host);
WARD_FIELD_AT(VersusSettings, Port);
static_assert(Count(kHL7SettingsFields) == 3 && TableList[11].record_size == 8 && sizeof(dbrec::HL7Settings) == 8, "HL7Settings");
WARD_FIELD_AT(HL7Settings, Enabled);
WARD_FIELD_AT(HL7Settings, Port);
WARD_FIELD_AT(HL7Settings, BedOverride);
static_assert(Count(kSMTPSettingsFields) == 7 && TableList[12].record_size == 104 && sizeof(dbrec::SMTPSettings) == 104, "SMTPSettings");
WARD_FIELD_AT(SMTPSettings, Mode);
WARD_FIELD_AT(SMTPSettings, Enabled);
WARD_FIELD_AT(SMTPSettings, SMTPHost);
WARD_FIELD_AT(SMTPSettings, SMTPPort);
WARD_FIELD_AT(SMTPSettings, FromAddr);
WARD_FIELD_AT(SMTPSettings, ReportsEnabled);
WARD_FIELD_AT(SMTPSettings, SendMissedReports);
static_assert(Count(kCMSettingsFields) == 12 && TableList[13].record_size == 28 && sizeof(dbrec::CMSettings) == 28, "CMSettings");
WARD_FIELD_AT(CMSettings, Enabled);
WARD_FIELD_AT(CMSettings, Port);
WARD_FIELD_AT(CMSettings, Baud);
WARD_FIELD_AT(CMSettings, Account);
WARD_FIELD_AT(CMSettings, DialOneForTen);
WARD_FIELD_AT(CMSettings, DisableCallWaiting);
WARD_FIELD_AT(CMSettings, CallWaitingCode);
WARD_FIELD_AT(CMSettings, DialOutsideLine);
WARD_FIELD_AT(CMSettings, OutsideLineCode);
WARD_FIELD_AT(CMSettings, Schedule);
WARD_FIELD_AT(CMSettings, SendMobile);
WARD_FIELD_AT(CMSettings, SendSystem);
static_assert(Count(kCMPhoneNumberFields) == 3 && TableList[14].record_size == 24 && sizeof(dbrec::CMPhoneNumber) == 24, "CMPhoneNumber");
WARD_FIELD_AT(CMPhoneNumber, Index);
WARD_FIELD_AT(CMPhoneNumber, Number);
WARD_FIELD_AT(CMPhoneNumber, Order);
static_assert(Count(kSerialPortFields) == 4 && TableList[15].record_size == 20 && sizeof(dbrec::SerialPort) == 20, "SerialPort");
WARD_FIELD_AT(SerialPort, Number);
WARD_FIELD_AT(SerialPort, Type);
WARD_FIELD_AT(SerialPort, IP);
WARD_FIELD_AT(SerialPort, TCPPort);
static_assert(Count(kAccessFields) == 10 && TableList[16].record_size == 28 && sizeof(dbrec::Access) == 28, "Access");
WARD_FIELD_AT(Access, Password);
WARD_FIELD_AT(Access, Master);
WARD_FIELD_AT(Access, Station);
WARD_FIELD_AT(Access, Transmitter);
WARD_FIELD_AT(Access, Zone);
WARD_FIELD_AT(Access, Patient);
WARD_FIELD_AT(Access, Staff);
WARD_FIELD_AT(Access, Clock);
WARD_FIELD_AT(Access, Redetect);
WARD_FIELD_AT(Access, Reporting);
static_assert(Count(kAudioChannelFields) == 3 && TableList[17].record_size == 4 && sizeof(dbrec::AudioChannel) == 4, "AudioChannel");
WARD_FIELD_AT(AudioChannel, Port);
WARD_FIELD_AT(AudioChannel, InGain);
WARD_FIELD_AT(AudioChannel, OutGain);
static_assert(Count(kAECFullFields) == 12 && TableList[18].record_size == 12 && sizeof(dbrec::AECFull) == 12, "AECFull");
WARD_FIELD_AT(AECFull, Index);
WARD_FIELD_AT(AECFull, NLPAtten);
WARD_FIELD_AT(AECFull, AECLen);
WARD_FIELD_AT(AECFull, EchRetThresh);
WARD_FIELD_AT(AECFull, MinRefNrg);
WARD_FIELD_AT(AECFull, ERLEMarg1);
WARD_FIELD_AT(AECFull, ERLEMarg2);
WARD_FIELD_AT(AECFull, ERLEBase);
WARD_FIELD_AT(AECFull, FESClip);
WARD_FIELD_AT(AECFull, ERLEen);
WARD_FIELD_AT(AECFull, FESAGCen);
WARD_FIELD_AT(AECFull, CNGen);
static_assert(Count(kAECHalfFields) == 15 && TableList[19].record_size == 20 && sizeof(dbrec::AECHalf) == 20, "AECHalf");
WARD_FIELD_AT(AECHalf, Index);
WARD_FIELD_AT(AECHalf, AttLvl);
WARD_FIELD_AT(AECHalf, HiMicOn);
WARD_FIELD_AT(AECHalf, EchoEnh);
WARD_FIELD_AT(AECHalf, NoiseBase);
WARD_FIELD_AT(AECHalf, SwEnh);
WARD_FIELD_AT(AECHalf, EEHShft);
WARD_FIELD_AT(AECHalf, FESBShft);
WARD_FIELD_AT(AECHalf, FESMShft);
WARD_FIELD_AT(AECHalf, NESBShft);
WARD_FIELD_AT(AECHalf, NESM1Shft);
WARD_FIELD_AT(AECHalf, NESM2Shft);
WARD_FIELD_AT(AECHalf, NESM2Thrs);
WARD_FIELD_AT(AECHalf, CNGMaxLvOff);
WARD_FIELD_AT(AECHalf, CNGen);
// Station has 34 fields in 92 bytes; CallFilter's 32-byte width is checked only through
// CheckTable, because WARD_FIELD_AT checks start offsets.
static_assert(Count(kStationFields) == 34 && TableList[20].record_size == 92 && sizeof(dbrec::Station) == 92, "Station");
WARD_FIELD_AT(Station, Index);
WARD_FIELD_AT(Station, Module);
WARD_FIELD_AT(Station, Port);
WARD_FIELD_AT(Station, Address);
WARD_FIELD_AT(Station, SecondaryDome);
WARD_FIELD_AT(Station, Exists);
WARD_FIELD_AT(Station, Ready);
WARD_FIELD_AT(Station, PExists);
WARD_FIELD_AT(Station, HWType);
WARD_FIELD_AT(Station, CallMapIndex);
WARD_FIELD_AT(Station, CallMapGroup);
WARD_FIELD_AT(Station, Privacy);
WARD_FIELD_AT(Station, Paging);
WARD_FIELD_AT(Station, ArchName);
WARD_FIELD_AT(Station, Sides);
WARD_FIELD_AT(Station, CallFilter);
WARD_FIELD_AT(Station, FaultFilter);
WARD_FIELD_AT(Station, ToneSilence);
WARD_FIELD_AT(Station, Duplex);
WARD_FIELD_AT(Station, HDXParms);
WARD_FIELD_AT(Station, FDXHFParms);
WARD_FIELD_AT(Station, FDXHSParms);
WARD_FIELD_AT(Station, SpkrVol);
WARD_FIELD_AT(Station, PlwVolA);
WARD_FIELD_AT(Station, PlwVolB);
WARD_FIELD_AT(Station, SpkrMicGain);
WARD_FIELD_AT(Station, PlwAMicGain);
WARD_FIELD_AT(Station, PlwBMicGain);
WARD_FIELD_AT(Station, DisturbanceThreshold);
WARD_FIELD_AT(Station, Relay1);
WARD_FIELD_AT(Station, Relay2);
WARD_FIELD_AT(Station, Relay3);
WARD_FIELD_AT(Station, Relay4);
WARD_FIELD_AT(Station, RoomReset);
static_assert(Count(kStaffLocationFields) == 7 && TableList[21].record_size == 8 && sizeof(dbrec::StaffLocation) == 8, "StaffLocation");
WARD_FIELD_AT(StaffLocation, Index);
WARD_FIELD_AT(StaffLocation, L1);
WARD_FIELD_AT(StaffLocation, L2);
WARD_FIELD_AT(StaffLocation, L3);
WARD_FIELD_AT(StaffLocation, Attd);
WARD_FIELD_AT(StaffLocation, CallCount);
WARD_FIELD_AT(StaffLocation, TotalCallCount);
static_assert(Count(kStationRelaysFields) == 5 && TableList[22].record_size == 8 && sizeof(dbrec::StationRelays) == 8, "StationRelays");
WARD_FIELD_AT(StationRelays, Index);
WARD_FIELD_AT(StationRelays, Relay1);
WARD_FIELD_AT(StationRelays, Relay2);
WARD_FIELD_AT(StationRelays, Relay3);
WARD_FIELD_AT(StationRelays, Relay4);
static_assert(Count(kRemoteStationsFields) == 3 && TableList[23].record_size == 12 && sizeof(dbrec::RemoteStations) == 12, "RemoteStations");
WARD_FIELD_AT(RemoteStations, StationModule);
WARD_FIELD_AT(RemoteStations, StationIndex);
WARD_FIELD_AT(RemoteStations, Name);
static_assert(Count(kZoneFields) == 4 && TableList[24].record_size == 48 && sizeof(dbrec::Zone) == 48, "Zone");
WARD_FIELD_AT(Zone, ZoneID);
WARD_FIELD_AT(Zone, ZoneName);
WARD_FIELD_AT(Zone, LocalAnnun);
WARD_FIELD_AT(Zone, LocalStation);
static_assert(Count(kHardwareDefinitionFields) == 14 && TableList[25].record_size == 16 && sizeof(dbrec::HardwareDefinition) == 16, "HardwareDefinition");
WARD_FIELD_AT(HardwareDefinition, HWID);
WARD_FIELD_AT(HardwareDefinition, StateMachine);
WARD_FIELD_AT(HardwareDefinition, CallMapGroup);
WARD_FIELD_AT(HardwareDefinition, CallMapDefault);
WARD_FIELD_AT(HardwareDefinition, NumberOfBeds);
WARD_FIELD_AT(HardwareDefinition, CanCall);
WARD_FIELD_AT(HardwareDefinition, CanAnnunciate);
WARD_FIELD_AT(HardwareDefinition, HasAudio);
WARD_FIELD_AT(HardwareDefinition, HasCheckIn);
WARD_FIELD_AT(HardwareDefinition, DeviceType);
WARD_FIELD_AT(HardwareDefinition, FullDuplex);
WARD_FIELD_AT(HardwareDefinition, Mobile);
WARD_FIELD_AT(HardwareDefinition, HasRelays);
WARD_FIELD_AT(HardwareDefinition, HasRounding);
// CallMapping's descriptor and struct agree on 292 bytes. The three arrays are checked only at
// their start offsets (36, 100 and 164), so their widths rest on the contiguity rule and on this
// sizeof.
static_assert(Count(kCallMappingFields) == 7 && TableList[26].record_size == 292 && sizeof(dbrec::CallMapping) == 292, "CallMapping");
WARD_FIELD_AT(CallMapping, MapIndex);
WARD_FIELD_AT(CallMapping, CallMapGroup);
WARD_FIELD_AT(CallMapping, RuleSet);
WARD_FIELD_AT(CallMapping, Name);
WARD_FIELD_AT(CallMapping, CallTypes);
WARD_FIELD_AT(CallMapping, EscTypes);
WARD_FIELD_AT(CallMapping, EscTimes);
// CallType has 39 fields, most of them single bytes, so an inserted byte anywhere before LongName
// moves every offset after it and fails the assertions that follow.
static_assert(Count(kCallTypeFields) == 39 && TableList[27].record_size == 72 && sizeof(dbrec::CallType) == 72, "CallType");
// The macro pastes the first argument into both dbrec::CallType and kCallTypeFields, so a member
// that shares its struct's name is still checked like any other.
WARD_FIELD_AT(CallType, CallType);
WARD_FIELD_AT(CallType, Priority);
WARD_FIELD_AT(CallType, CallClass);
WARD_FIELD_AT(CallType, CanMute);
WARD_FIELD_AT(CallType, Attended);
WARD_FIELD_AT(CallType, CallLed);
WARD_FIELD_AT(CallType, Dome1);
WARD_FIELD_AT(CallType, Dome2);
WARD_FIELD_AT(CallType, Dome3);
WARD_FIELD_AT(CallType, Dome4);
WARD_FIELD_AT(CallType, Dome5);
WARD_FIELD_AT(CallType, Dome6);
WARD_FIELD_AT(CallType, Dome2ColorB);
WARD_FIELD_AT(CallType, Dome2ColorW);
WARD_FIELD_AT(CallType, Dome2ColorR);
WARD_FIELD_AT(CallType, DomeRate1);
WARD_FIELD_AT(CallType, DomeRate2);
WARD_FIELD_AT(CallType, DomeRate3);
WARD_FIELD_AT(CallType, DomeRate4);
WARD_FIELD_AT(CallType, DomeColorPri1);
WARD_FIELD_AT(CallType, DomeColorPri2);
WARD_FIELD_AT(CallType, DomeColorPri3);
WARD_FIELD_AT(CallType, DomeColorPri4);
WARD_FIELD_AT(CallType, DomeColorAlt1);
WARD_FIELD_AT(CallType, DomeColorAlt2);
WARD_FIELD_AT(CallType, DomeColorAlt3);
WARD_FIELD_AT(CallType, DomeColorAlt4);
WARD_FIELD_AT(CallType, ScreenColor);
WARD_FIELD_AT(CallType, K0Color);
WARD_FIELD_AT(CallType, PeriphLed);
WARD_FIELD_AT(CallType, DutyAnnun);
WARD_FIELD_AT(CallType, DutyClass);
WARD_FIELD_AT(CallType, StickyDome);
WARD_FIELD_AT(CallType, MasDVRTrk);
WARD_FIELD_AT(CallType, MasDVRInt);
WARD_FIELD_AT(CallType, LongName);
WARD_FIELD_AT(CallType, ShortName);
WARD_FIELD_AT(CallType, PageEsc);
WARD_FIELD_AT(CallType, CMCode);
static_assert(Count(kCallFilterFields) == 3 && TableList[28].record_size == 60 && sizeof(dbrec::CallFilter) == 60, "CallFilter");
WARD_FIELD_AT(CallFilter, Index);
WARD_FIELD_AT(CallFilter, Name);
// The same pasting applies here: the member CallFilter is looked up in both dbrec::CallFilter and
// kCallFilterFields.
WARD_FIELD_AT(CallFilter, CallFilter);
static_assert(Count(kFaultTypeFields) == 30 && TableList[29].record_size == 64 && sizeof(dbrec::FaultType) == 64, "FaultType");
WARD_FIELD_AT(FaultType, FaultType);
WARD_FIELD_AT(FaultType, Priority);
WARD_FIELD_AT(FaultType, FaultClass);
WARD_FIELD_AT(FaultType, CanMute);
WARD_FIELD_AT(FaultType, Dome1);
WARD_FIELD_AT(FaultType, Dome2);
WARD_FIELD_AT(FaultType, Dome3);
WARD_FIELD_AT(FaultType, Dome4);
WARD_FIELD_AT(FaultType, Dome5);
WARD_FIELD_AT(FaultType, Dome6);
WARD_FIELD_AT(FaultType, DomeRate1);
WARD_FIELD_AT(FaultType, DomeRate2);
WARD_FIELD_AT(FaultType, DomeRate3);
WARD_FIELD_AT(FaultType, DomeRate4);
WARD_FIELD_AT(FaultType, DomeColorPri1);
WARD_FIELD_AT(FaultType, DomeColorPri2);
WARD_FIELD_AT(FaultType, DomeColorPri3);
WARD_FIELD_AT(FaultType, DomeColorPri4);
WARD_FIELD_AT(FaultType, DomeColorAlt1);
WARD_FIELD_AT(FaultType, DomeColorAlt2);
WARD_FIELD_AT(FaultType, DomeColorAlt3);
WARD_FIELD_AT(FaultType, DomeColorAlt4);
WARD_FIELD_AT(FaultType, DutyAnnun);
WARD_FIELD_AT(FaultType, StickyDome);
WARD_FIELD_AT(FaultType, MasDVRTrk);
WARD_FIELD_AT(FaultType, MasDVRInt);
WARD_FIELD_AT(FaultType, LongName);
WARD_FIELD_AT(FaultType, ShortName);
WARD_FIELD_AT(FaultType, PageEsc);
WARD_FIELD_AT(FaultType, CMCode);
static_assert(Count(kFaultFilterFields) == 3 && TableList[30].record_size == 60 && sizeof(dbrec::FaultFilter) == 60, "FaultFilter");
WARD_FIELD_AT(FaultFilter, Index);
WARD_FIELD_AT(FaultFilter, Name);
WARD_FIELD_AT(FaultFilter, FaultFilter);
static_assert(Count(kModuleFields) == 6 && TableList[31].record_size == 44 && sizeof(dbrec::Module) == 44, "Module");
WARD_FIELD_AT(Module, Modnum);
WARD_FIELD_AT(Module, Exists);
WARD_FIELD_AT(Module, Type);
WARD_FIELD_AT(Module, Ready);
WARD_FIELD_AT(Module, IP);
WARD_FIELD_AT(Module, Name);
static_assert(Count(kMasterButtonsFields) == 5 && TableList[32].record_size == 8 && sizeof(dbrec::MasterButtons) == 8, "MasterButtons");
WARD_FIELD_AT(MasterButtons, ButtonIndex);
WARD_FIELD_AT(MasterButtons, ButtonType);
WARD_FIELD_AT(MasterButtons, MasterID);
WARD_FIELD_AT(MasterButtons, XPos);
WARD_FIELD_AT(MasterButtons, YPos);
static_assert(Count(kMasterSettingsFields) == 8 && TableList[33].record_size == 8 && sizeof(dbrec::MasterSettings) == 8, "MasterSettings");
WARD_FIELD_AT(MasterSettings, Index);
WARD_FIELD_AT(MasterSettings, FieldVol);
WARD_FIELD_AT(MasterSettings, DVRVol);
WARD_FIELD_AT(MasterSettings, TextView);
WARD_FIELD_AT(MasterSettings, KeyBeep);
WARD_FIELD_AT(MasterSettings, PreAnnounce);
WARD_FIELD_AT(MasterSettings, CallWaiting);
WARD_FIELD_AT(MasterSettings, WhiteBackground);
static_assert(Count(kMasterRevisionFields) == 3 && TableList[34].record_size == 52 && sizeof(dbrec::MasterRevision) == 52, "MasterRevision");
WARD_FIELD_AT(MasterRevision, MasterType);
WARD_FIELD_AT(MasterRevision, Revision);
WARD_FIELD_AT(MasterRevision, AutoUpdate);
static_assert(Count(kKV782SettingsFields) == 6 && TableList[35].record_size == 8 && sizeof(dbrec::KV782Settings) == 8, "KV782Settings");
WARD_FIELD_AT(KV782Settings, Index);
WARD_FIELD_AT(KV782Settings, ToneVolume);
WARD_FIELD_AT(KV782Settings, VoiceVolume);
WARD_FIELD_AT(KV782Settings, Backlight);
WARD_FIELD_AT(KV782Settings, PreAnnounce);
WARD_FIELD_AT(KV782Settings, HandsetThreshold);
static_assert(Count(kCheckInTimesFields) == 4 && TableList[36].record_size == 8 && sizeof(dbrec::CheckInTimes) == 8, "CheckInTimes");
WARD_FIELD_AT(CheckInTimes, Index);
WARD_FIELD_AT(CheckInTimes, WeekDays);
WARD_FIELD_AT(CheckInTimes, StartTime);
WARD_FIELD_AT(CheckInTimes, EndTime);
static_assert(Count(kCheckInAssignmentsFields) == 3 && TableList[37].record_size == 8 && sizeof(dbrec::CheckInAssignments) == 8, "CheckInAssignments");
WARD_FIELD_AT(CheckInAssignments, Index);
WARD_FIELD_AT(CheckInAssignments, Vacation);
WARD_FIELD_AT(CheckInAssignments, Assignments);
static_assert(Count(kRoundingSettingsFields) == 6 && TableList[38].record_size == 8 && sizeof(dbrec::RoundingSettings) == 8, "RoundingSettings");
WARD_FIELD_AT(RoundingSettings, Enabled);
WARD_FIELD_AT(RoundingSettings, LongPressToDisable);
WARD_FIELD_AT(RoundingSettings, ResetButton);
WARD_FIELD_AT(RoundingSettings, L1);
WARD_FIELD_AT(RoundingSettings, L2);
WARD_FIELD_AT(RoundingSettings, L3);
static_assert(Count(kRoundingSchedulesFields) == 6 && TableList[39].record_size == 12 && sizeof(dbrec::RoundingSchedules) == 12, "RoundingSchedules");
WARD_FIELD_AT(RoundingSchedules, Index);
WARD_FIELD_AT(RoundingSchedules, WeekDays);
WARD_FIELD_AT(RoundingSchedules, StartTime);
WARD_FIELD_AT(RoundingSchedules, EndTime);
WARD_FIELD_AT(RoundingSchedules, Period);
WARD_FIELD_AT(RoundingSchedules, Reminder);
static_assert(Count(kRoundingAssignmentsFields) == 3 && TableList[40].record_size == 8 && sizeof(dbrec::RoundingAssignments) == 8, "RoundingAssignments");
WARD_FIELD_AT(RoundingAssignments, Index);
WARD_FIELD_AT(RoundingAssignments, Enabled);
WARD_FIELD_AT(RoundingAssignments, Assignments);
// Transmitter has 27 fields in 92 bytes, the layout the benchmark relies on for HWType, Location
// and Patient.
static_assert(Count(kTransmitterFields) == 27 && TableList[41].record_size == 92 && sizeof(dbrec::Transmitter) == 92, "Transmitter");
WARD_FIELD_AT(Transmitter, Index);
WARD_FIELD_AT(Transmitter, HWFamily);
WARD_FIELD_AT(Transmitter, ID);
WARD_FIELD_AT(Transmitter, Name);
WARD_FIELD_AT(Transmitter, HWType);
WARD_FIELD_AT(Transmitter, CallMapIndex);
WARD_FIELD_AT(Transmitter, Interval);
WARD_FIELD_AT(Transmitter, Timeout);
WARD_FIELD_AT(Transmitter, InUse);
WARD_FIELD_AT(Transmitter, WideContacts);
WARD_FIELD_AT(Transmitter, BatteryChanged);
WARD_FIELD_AT(Transmitter, Patient);
WARD_FIELD_AT(Transmitter, Location);
WARD_FIELD_AT(Transmitter, Location2);
WARD_FIELD_AT(Transmitter, Location3);
WARD_FIELD_AT(Transmitter, LocationTime);
WARD_FIELD_AT(Transmitter, LocationActive);
WARD_FIELD_AT(Transmitter, BatteryLow);
WARD_FIELD_AT(Transmitter, IgnoreTamper);
WARD_FIELD_AT(Transmitter, ReverseSwitch);
WARD_FIELD_AT(Transmitter, Zones);
WARD_FIELD_AT(Transmitter, Schedule);
WARD_FIELD_AT(Transmitter, CheckIn);
WARD_FIELD_AT(Transmitter, Rounding);
WARD_FIELD_AT(Transmitter, CallFilter);
WARD_FIELD_AT(Transmitter, Leaving);
WARD_FIELD_AT(Transmitter, RSSI);
static_assert(Count(kLocationFields) == 7 && TableList[42].record_size == 144 && sizeof(dbrec::Location) == 144, "Location");
WARD_FIELD_AT(Location, Index);
WARD_FIELD_AT(Location, Name);
WARD_FIELD_AT(Location, Sides);
WARD_FIELD_AT(Location, X);
WARD_FIELD_AT(Location, Y);
WARD_FIELD_AT(Location, ProximityMap);
WARD_FIELD_AT(Location, CentralMonitored);
static_assert(Count(kProximityMapFields) == 3 && TableList[43].record_size == 76 && sizeof(dbrec::ProximityMap) == 76, "ProximityMap");
WARD_FIELD_AT(ProximityMap, Index);
WARD_FIELD_AT(ProximityMap, Name);
WARD_FIELD_AT(ProximityMap, Image);
static_assert(Count(kStationLocationFields) == 3 && TableList[44].record_size == 4 && sizeof(dbrec::StationLocation) == 4, "StationLocation");
WARD_FIELD_AT(StationLocation, StationModule);
WARD_FIELD_AT(StationLocation, StationIndex);
WARD_FIELD_AT(StationLocation, Location);
static_assert(Count(kLocationSignatureFields) == 4 && TableList[45].record_size == 8 && sizeof(dbrec::LocationSignature) == 8, "LocationSignature");
WARD_FIELD_AT(LocationSignature, Repeater);
WARD_FIELD_AT(LocationSignature, Location);
WARD_FIELD_AT(LocationSignature, SubLocation);
WARD_FIELD_AT(LocationSignature, AvgSignal);
static_assert(Count(kBlobDataFields) == 3 && TableList[46].record_size == 232 && sizeof(dbrec::BlobData) == 232, "BlobData");
WARD_FIELD_AT(BlobData, Blob);
WARD_FIELD_AT(BlobData, BlockNumber);
WARD_FIELD_AT(BlobData, Block);
static_assert(Count(kPatientFields) == 5 && TableList[47].record_size == 60 && sizeof(dbrec::Patient) == 60, "Patient");
WARD_FIELD_AT(Patient, Index);
WARD_FIELD_AT(Patient, Name);
WARD_FIELD_AT(Patient, Image);
WARD_FIELD_AT(Patient, DefaultLocation);
WARD_FIELD_AT(Patient, DefaultSide);
static_assert(Count(kPatientFieldFields) == 3 && TableList[48].record_size == 28 && sizeof(dbrec::PatientField) == 28, "PatientField");
WARD_FIELD_AT(PatientField, Index);
WARD_FIELD_AT(PatientField, Name);
WARD_FIELD_AT(PatientField, Order);
static_assert(Count(kPatientDataFields) == 4 && TableList[49].record_size == 88 && sizeof(dbrec::PatientData) == 88, "PatientData");
WARD_FIELD_AT(PatientData, Patient);
WARD_FIELD_AT(PatientData, Field);
WARD_FIELD_AT(PatientData, BlockNumber);
WARD_FIELD_AT(PatientData, Block);
static_assert(Count(kPatientLocationFields) == 2 && TableList[50].record_size == 4 && sizeof(dbrec::PatientLocation) == 4, "PatientLocation");
WARD_FIELD_AT(PatientLocation, Patient);
WARD_FIELD_AT(PatientLocation, Location);
static_assert(Count(kStaffFields) == 5 && TableList[51].record_size == 60 && sizeof(dbrec::Staff) == 60, "Staff");
WARD_FIELD_AT(Staff, Index);
WARD_FIELD_AT(Staff, Name);
WARD_FIELD_AT(Staff, Type);
WARD_FIELD_AT(Staff, Active);
WARD_FIELD_AT(Staff, HomeZones);
static_assert(Count(kStaffTypeFields) == 2 && TableList[52].record_size == 20 && sizeof(dbrec::StaffType) == 20, "StaffType");
WARD_FIELD_AT(StaffType, Type);
WARD_FIELD_AT(StaffType, Name);
static_assert(Count(kStaffGroupFields) == 3 && TableList[53].record_size == 68 && sizeof(dbrec::StaffGroup) == 68, "StaffGroup");
WARD_FIELD_AT(StaffGroup, Index);
WARD_FIELD_AT(StaffGroup, Name);
WARD_FIELD_AT(StaffGroup, Staff);
static_assert(Count(kShiftFields) == 5 && TableList[54].record_size == 32 && sizeof(dbrec::Shift) == 32, "Shift");
WARD_FIELD_AT(Shift, Index);
WARD_FIELD_AT(Shift, Name);
WARD_FIELD_AT(Shift, WeekDays);
WARD_FIELD_AT(Shift, StartTime);
WARD_FIELD_AT(Shift, EndTime);
static_assert(Count(kEquipmentFields) == 2 && TableList[55].record_size == 28 && sizeof(dbrec::Equipment) == 28, "Equipment");
WARD_FIELD_AT(Equipment, Index);
WARD_FIELD_AT(Equipment, Description);
static_assert(Count(kDeviceAssignmentFields) == 4 && TableList[56].record_size == 8 && sizeof(dbrec::DeviceAssignment) == 8, "DeviceAssignment");
WARD_FIELD_AT(DeviceAssignment, DeviceIndex);
WARD_FIELD_AT(DeviceAssignment, OwnerIndex);
WARD_FIELD_AT(DeviceAssignment, DeviceType);
WARD_FIELD_AT(DeviceAssignment, OwnerType);
static_assert(Count(kAssignmentFields) == 10 && TableList[57].record_size == 12 && sizeof(dbrec::Assignment) == 12, "Assignment");
WARD_FIELD_AT(Assignment, Index);
WARD_FIELD_AT(Assignment, AssignType);
WARD_FIELD_AT(Assignment, StaffType);
WARD_FIELD_AT(Assignment, AssignIndex);
WARD_FIELD_AT(Assignment, StaffIndex);
WARD_FIELD_AT(Assignment, Level);
WARD_FIELD_AT(Assignment, ShiftIndex);
WARD_FIELD_AT(Assignment, FilterIndex);
WARD_FIELD_AT(Assignment, FaultFilterIndex);
WARD_FIELD_AT(Assignment, PageResets);
static_assert(Count(kTextMessageFields) == 4 && TableList[58].record_size == 40 && sizeof(dbrec::TextMessage) == 40, "TextMessage");
WARD_FIELD_AT(TextMessage, Index);
WARD_FIELD_AT(TextMessage, HasSubject);
WARD_FIELD_AT(TextMessage, StaffType);
WARD_FIELD_AT(TextMessage, Message);
static_assert(Count(kScheduledMessageFields) == 7 && TableList[59].record_size == 44 && sizeof(dbrec::ScheduledMessage) == 44, "ScheduledMessage");
WARD_FIELD_AT(ScheduledMessage, Index);
WARD_FIELD_AT(ScheduledMessage, WeekDays);
WARD_FIELD_AT(ScheduledMessage, Time);
WARD_FIELD_AT(ScheduledMessage, StaffType);
WARD_FIELD_AT(ScheduledMessage, StaffIndex);
WARD_FIELD_AT(ScheduledMessage, Message);
WARD_FIELD_AT(ScheduledMessage, PageEsc);
static_assert(Count(kPagerFields) == 1 && TableList[60].record_size == 4 && sizeof(dbrec::Pager) == 4, "Pager");
WARD_FIELD_AT(Pager, CAPCode);
static_assert(Count(kPhoneFields) == 1 && TableList[61].record_size == 4 && sizeof(dbrec::Phone) == 4, "Phone");
WARD_FIELD_AT(Phone, Extension);
static_assert(Count(kMobileAppFields) == 6 && TableList[62].record_size == 80 && sizeof(dbrec::MobileApp) == 80, "MobileApp");
WARD_FIELD_AT(MobileApp, Index);
WARD_FIELD_AT(MobileApp, Supervised);
WARD_FIELD_AT(MobileApp, Name);
WARD_FIELD_AT(MobileApp, PushToken);
WARD_FIELD_AT(MobileApp, Online);
WARD_FIELD_AT(MobileApp, AllowOffline);
static_assert(Count(kBadgeFields) == 3 && TableList[63].record_size == 8 && sizeof(dbrec::Badge) == 8, "Badge");
WARD_FIELD_AT(Badge, Index);
WARD_FIELD_AT(Badge, Sensor);
WARD_FIELD_AT(Badge, Number);
static_assert(Count(kEmailFields) == 3 && TableList[64].record_size == 52 && sizeof(dbrec::Email) == 52, "Email");
WARD_FIELD_AT(Email, Index);
WARD_FIELD_AT(Email, EmailAddr);
WARD_FIELD_AT(Email, NoSubject);
static_assert(Count(kBadgeSensorFields) == 5 && TableList[65].record_size == 12 && sizeof(dbrec::BadgeSensor) == 12, "BadgeSensor");
WARD_FIELD_AT(BadgeSensor, Index);
WARD_FIELD_AT(BadgeSensor, Number);
WARD_FIELD_AT(BadgeSensor, Collector);
WARD_FIELD_AT(BadgeSensor, Location);
WARD_FIELD_AT(BadgeSensor, Type);
static_assert(Count(kMonitorFields) == 17 && TableList[66].record_size == 92 && sizeof(dbrec::Monitor) == 92, "Monitor");
WARD_FIELD_AT(Monitor, Index);
WARD_FIELD_AT(Monitor, Exists);
WARD_FIELD_AT(Monitor, Supervised);
WARD_FIELD_AT(Monitor, Type);
WARD_FIELD_AT(Monitor, Name);
WARD_FIELD_AT(Monitor, PlaySounds);
WARD_FIELD_AT(Monitor, Volume);
WARD_FIELD_AT(Monitor, Primary);
WARD_FIELD_AT(Monitor, Pin);
WARD_FIELD_AT(Monitor, Views);
WARD_FIELD_AT(Monitor, ActiveView);
WARD_FIELD_AT(Monitor, Map);
WARD_FIELD_AT(Monitor, PairedModule);
WARD_FIELD_AT(Monitor, PairedIndex);
WARD_FIELD_AT(Monitor, Zones);
WARD_FIELD_AT(Monitor, CallFilter);
WARD_FIELD_AT(Monitor, FaultFilter);
// TV's 76 bytes are filled completely, so there is no spare byte for a new field without raising
// record_size here and in the TV table entry together.
static_assert(Count(kTVFields) == 7 && TableList[67].record_size == 76 && sizeof(dbrec::TV) == 76, "TV");
WARD_FIELD_AT(TV, Index);
WARD_FIELD_AT(TV, Exists);
WARD_FIELD_AT(TV, Supervised);
WARD_FIELD_AT(TV, Name);
WARD_FIELD_AT(TV, Zones);
WARD_FIELD_AT(TV, CallFilter);
WARD_FIELD_AT(TV, ShowPatients);
static_assert(Count(kInterfacesFields) == 5 && TableList[68].record_size == 264 && sizeof(dbrec::Interfaces) == 264, "Interfaces");
WARD_FIELD_AT(Interfaces, Index);
WARD_FIELD_AT(Interfaces, Protocol);
WARD_FIELD_AT(Interfaces, Port);
WARD_FIELD_AT(Interfaces, Options);
WARD_FIELD_AT(Interfaces, RuleSet);
static_assert(Count(kForeignDeviceFields) == 16 && TableList[69].record_size == 196 && sizeof(dbrec::ForeignDevice) == 196, "ForeignDevice");
WARD_FIELD_AT(ForeignDevice, Index);
WARD_FIELD_AT(ForeignDevice, Enabled);
WARD_FIELD_AT(ForeignDevice, ID);
WARD_FIELD_AT(ForeignDevice, Info);
WARD_FIELD_AT(ForeignDevice, Name);
WARD_FIELD_AT(ForeignDevice, Sides);
WARD_FIELD_AT(ForeignDevice, Interface);
WARD_FIELD_AT(ForeignDevice, CallMapIndex);
WARD_FIELD_AT(ForeignDevice, Zones);
WARD_FIELD_AT(ForeignDevice, Timeout);
WARD_FIELD_AT(ForeignDevice, Location);
WARD_FIELD_AT(ForeignDevice, LocationSide);
WARD_FIELD_AT(ForeignDevice, DeviceType);
WARD_FIELD_AT(ForeignDevice, CheckIn);
WARD_FIELD_AT(ForeignDevice, Rounding);
WARD_FIELD_AT(ForeignDevice, BatteryLow);
static_assert(Count(kForeignRuleSetsFields) == 2 && TableList[70].record_size == 36 && sizeof(dbrec::ForeignRuleSets) == 36, "ForeignRuleSets");
WARD_FIELD_AT(ForeignRuleSets, Index);
WARD_FIELD_AT(ForeignRuleSets, Name);
static_assert(Count(kForeignRulesFields) == 9 && TableList[71].record_size == 328 && sizeof(dbrec::ForeignRules) == 328, "ForeignRules");
WARD_FIELD_AT(ForeignRules, Index);
WARD_FIELD_AT(ForeignRules, RuleSet);
WARD_FIELD_AT(ForeignRules, Disabled);
WARD_FIELD_AT(ForeignRules, Action);
WARD_FIELD_AT(ForeignRules, Description);
WARD_FIELD_AT(ForeignRules, Arg1);
WARD_FIELD_AT(ForeignRules, Arg2);
WARD_FIELD_AT(ForeignRules, Arg3);
WARD_FIELD_AT(ForeignRules, Arg4);
static_assert(Count(kForeignParseFieldFields) == 5 && TableList[72].record_size == 148 && sizeof(dbrec::ForeignParseField) == 148, "ForeignParseField");
WARD_FIELD_AT(ForeignParseField, Rule);
WARD_FIELD_AT(ForeignParseField, SourceExpr);
WARD_FIELD_AT(ForeignParseField, FieldName);
WARD_FIELD_AT(ForeignParseField, Method);
WARD_FIELD_AT(ForeignParseField, Options);
static_assert(Count(kForeignFilterTermFields) == 6 && TableList[73].record_size == 136 && sizeof(dbrec::ForeignFilterTerm) == 136, "ForeignFilterTerm");
WARD_FIELD_AT(ForeignFilterTerm, Rule);
WARD_FIELD_AT(ForeignFilterTerm, Order);
WARD_FIELD_AT(ForeignFilterTerm, Expr1);
WARD_FIELD_AT(ForeignFilterTerm, Comparison);
WARD_FIELD_AT(ForeignFilterTerm, Expr2);
WARD_FIELD_AT(ForeignFilterTerm, Composition);
static_assert(Count(kForeignDeviceOptionsFields) == 2 && TableList[74].record_size == 436 && sizeof(dbrec::ForeignDeviceOptions) == 436, "ForeignDeviceOptions");
WARD_FIELD_AT(ForeignDeviceOptions, Device);
WARD_FIELD_AT(ForeignDeviceOptions, Options);
static_assert(Count(kReportsFields) == 26 && TableList[75].record_size == 156 && sizeof(dbrec::Reports) == 156, "Reports");
WARD_FIELD_AT(Reports, Index);
WARD_FIELD_AT(Reports, Type);
WARD_FIELD_AT(Reports, Subject);
WARD_FIELD_AT(Reports, Recipients);
WARD_FIELD_AT(Reports, FilterZones);
WARD_FIELD_AT(Reports, Zones);
WARD_FIELD_AT(Reports, Shift);
WARD_FIELD_AT(Reports, CallFilter);
WARD_FIELD_AT(Reports, FaultFilter);
WARD_FIELD_AT(Reports, ResponseTime);
WARD_FIELD_AT(Reports, Overlap);
WARD_FIELD_AT(Reports, OverallSummary);
WARD_FIELD_AT(Reports, ZoneSummary);
WARD_FIELD_AT(Reports, DeviceSummary);
WARD_FIELD_AT(Reports, LocationSummary);
WARD_FIELD_AT(Reports, PatientSummary);
WARD_FIELD_AT(Reports, HourSummary);
WARD_FIELD_AT(Reports, FullSummaries);
WARD_FIELD_AT(Reports, ShowDetails);
WARD_FIELD_AT(Reports, IncludeZones);
WARD_FIELD_AT(Reports, IncludePatients);
WARD_FIELD_AT(Reports, IncludeTransients);
WARD_FIELD_AT(Reports, HTMLBody);
WARD_FIELD_AT(Reports, HTMLAttachment);
WARD_FIELD_AT(Reports, CSVAttachment);
WARD_FIELD_AT(Reports, Permalink);
// Point sits at TableList[76] although its id is 77, because no table has id 76. Writing
// TableList[77] here would instead read the terminator, whose record_size is 0.
static_assert(Count(kPointFields) == 7 && TableList[76].record_size == 8 && sizeof(dbrec::Point) == 8, "Point");
WARD_FIELD_AT(Point, Index);
WARD_FIELD_AT(Point, Controller);
// As with CallType, the member that shares the struct's name is pasted into both dbrec::Point and
// kPointFields and checked normally.
WARD_FIELD_AT(Point, Point);
WARD_FIELD_AT(Point, Exists);
WARD_FIELD_AT(Point, Type);
WARD_FIELD_AT(Point, VirtualStation);
WARD_FIELD_AT(Point, Offset);
#undef WARD_FIELD_AT
// clang-format on
