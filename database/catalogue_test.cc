// The table catalogue against the documented data model: ids, names, flags,
// limits, keys, hooks, record sizes and field layouts.
#include "database/catalogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "database/catalogue_records.h"
#include "database/schema.h"

namespace {

// Looks a table up by name and records a non-fatal failure when it is missing. Instead of
// dereferencing null it then returns the entry at kTableCount, so the calling test keeps running
// and reports its own mismatches.
const DBTable& Table(const char* name) {
  const DBTable* t = GetTableByName(name);
  EXPECT_NE(t, nullptr) << name;
  return t != nullptr ? *t : TableList[kTableCount];
}

// Counts entries up to the null-named sentinel and expects 77. Ids 0-75 sit at their own index,
// but Point (id 77) sits at index 76, so GetTableById cannot be plain indexing: 76 and 78 return
// null, and 77 returns &TableList[76].
TEST(Catalogue, HoldsSeventySevenTablesInIdOrderWithoutSeventySix) {
  int n = 0;
  for (const DBTable* t = TableList; t->name != nullptr; ++t) ++n;
  ASSERT_EQ(n, 77);
  for (int i = 0; i < 76; ++i) EXPECT_EQ(TableList[i].id, static_cast<uint32_t>(i)) << TableList[i].name;
  EXPECT_EQ(TableList[76].id, 77u);
  EXPECT_STREQ(TableList[76].name, "Point");
  EXPECT_EQ(GetTableById(76), nullptr);
  EXPECT_EQ(GetTableById(78), nullptr);
  EXPECT_EQ(GetTableById(77), &TableList[76]);
  std::set<std::string> names;
  for (int i = 0; i < kTableCount; ++i) {
    std::string lower = TableList[i].name;
    // tolower is given an unsigned char value, because passing it a negative char is undefined.
    // Lowering makes the uniqueness check case-insensitive, so two names differing only in case
    // would collide.
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(names.insert(lower).second) << TableList[i].name;
  }
}

// Holds one expected descriptor row. reserved uses -1 to mean no reserved key, because 0 is itself
// a reserved value, for CallType.
struct TableCase {
  const char* name;
  uint32_t id;
  int32_t max;
  uint8_t is_volatile, global, central;
  int reserved;  // -1 none
  int16_t record_size;
  int16_t field_count;
  const char* key;  // nullptr: no key
};

class CatalogueTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(CatalogueTable, DescriptorMatches) {
  const TableCase& c = GetParam();
  const DBTable& t = Table(c.name);
  EXPECT_EQ(t.id, c.id);
  EXPECT_EQ(t.max_records, c.max);
  EXPECT_EQ(t.is_volatile, c.is_volatile);
  EXPECT_EQ(t.global, c.global);
  EXPECT_EQ(t.central, c.central);
  // has_reserved_key must be 1 exactly when the row gives a reserved value, and reserved_key is
  // compared only in that case.
  EXPECT_EQ(t.has_reserved_key, c.reserved >= 0 ? 1 : 0);
  if (c.reserved >= 0) {
    EXPECT_EQ(t.reserved_key, static_cast<uint32_t>(c.reserved));
  }
  EXPECT_EQ(t.record_size, c.record_size);
  EXPECT_EQ(t.field_count, c.field_count);
  // The field list ends with an unnamed entry at offset -1.
  EXPECT_EQ(t.fields[t.field_count].name, nullptr);
  EXPECT_EQ(t.fields[t.field_count].offset, -1);
  if (c.key == nullptr) {
    EXPECT_EQ(t.key_field, nullptr);
  } else {
    // The ASSERT stops the test before a null key_field would be dereferenced for its name.
    ASSERT_NE(t.key_field, nullptr);
    EXPECT_STREQ(t.key_field->name, c.key);
  }
}

// Example row: HardwareDefinition is id 25, allows at most 82 records, is global, reserves key
// 255, is 16 bytes with 14 fields and is keyed by HWID. The name generator uses the table name,
// which gtest requires to be unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(SpotChecks, CatalogueTable,
                         ::testing::Values(TableCase{"ConfigurationKey", 0, 1, 0, 1, 0, -1, 4, 1, nullptr},
                                           TableCase{"SystemInfo", 1, 1, 0, 1, 0, -1, 128, 2, nullptr},
                                           TableCase{"Setting", 2, 10, 0, 1, 0, -1, 32, 2, "Name"},
                                           TableCase{"PagerSettings", 5, 1, 0, 0, 1, -1, 48, 29, nullptr},
                                           TableCase{"AudioChannel", 17, 4, 1, 0, 0, -1, 4, 3, "Port"},
                                           TableCase{"Station", 20, 0, 0, 0, 0, -1, 92, 34, "Index"},
                                           TableCase{"StaffLocation", 21, -1, 1, 0, 0, -1, 8, 7, "Index"},
                                           TableCase{"HardwareDefinition", 25, 82, 0, 1, 0, 255, 16, 14, "HWID"},
                                           TableCase{"CallMapping", 26, 128, 0, 1, 0, 255, 292, 7, "MapIndex"},
                                           TableCase{"CallType", 27, 256, 0, 1, 0, 0, 72, 39, "CallType"},
                                           TableCase{"FaultType", 29, 106, 1, 0, 0, -1, 64, 30, "FaultType"},
                                           TableCase{"Module", 31, 76, 0, 1, 0, -1, 44, 6, "Modnum"},
                                           TableCase{"MasterRevision", 34, -1, 1, 0, 0, -1, 52, 3, "MasterType"},
                                           TableCase{"Transmitter", 41, 15045, 0, 0, 1, -1, 92, 27, "Index"},
                                           TableCase{"Location", 42, 65535, 0, 0, 1, 65535, 144, 7, "Index"},
                                           TableCase{"LocationSignature", 45, 655350, 0, 0, 1, -1, 8, 4, nullptr},
                                           TableCase{"PatientField", 48, 65536, 0, 0, 1, 65535, 28, 3, "Index"},
                                           TableCase{"Pager", 60, 256, 0, 0, 1, -1, 4, 1, "CAPCode"},
                                           TableCase{"ForeignDevice", 69, 10200, 0, 0, 1, 65535, 196, 16, "Index"},
                                           TableCase{"ForeignRules", 71, -1, 0, 0, 1, -1, 328, 9, "Index"},
                                           TableCase{"ForeignDeviceOptions", 74, 10200, 0, 0, 1, -1, 436, 2, "Device"},
                                           TableCase{"Reports", 75, 255, 0, 0, 1, 255, 156, 26, "Index"},
                                           TableCase{"Point", 77, 0, 0, 0, 0, -1, 8, 7, "Index"}),
                         [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

// The strict > keeps the first table on a tie. The expected 436 is 2 + 432 + 2 bytes of
// ForeignDeviceOptions.
TEST(Catalogue, LargestRecordIsForeignDeviceOptionsAndFitsTheRestoreBuffer) {
  int largest = 0;
  const char* name = nullptr;
  for (int i = 0; i < kTableCount; ++i) {
    if (TableList[i].record_size > largest) {
      largest = TableList[i].record_size;
      name = TableList[i].name;
    }
  }
  EXPECT_EQ(largest, 436);
  EXPECT_STREQ(name, "ForeignDeviceOptions");
}

// The sets are compared exactly, so any table joining or leaving the volatile group, or the group
// with max_records 0, must update them.
TEST(Catalogue, VolatileAndImageOnlyGroups) {
  std::set<uint32_t> vol, image_only;
  for (int i = 0; i < kTableCount; ++i) {
    if (TableList[i].is_volatile) vol.insert(TableList[i].id);
    if (TableList[i].max_records == 0) image_only.insert(TableList[i].id);
  }
  EXPECT_EQ(vol, (std::set<uint32_t>{17, 18, 19, 21, 22, 29, 34}));
  // Station, MasterSettings, KV782Settings, CheckInAssignments,
  // RoundingAssignments, Point.
  EXPECT_EQ(image_only, (std::set<uint32_t>{20, 33, 35, 37, 40, 77}));
}

// Tables with a reserved key are sorted by that value. All three sets must match exactly, which
// pins which tables reserve 255, 65535 or 0.
TEST(Catalogue, ReservedKeys) {
  std::set<std::string> r255, r65535, r0;
  for (int i = 0; i < kTableCount; ++i) {
    const DBTable& t = TableList[i];
    if (!t.has_reserved_key) continue;
    if (t.reserved_key == 255) r255.insert(t.name);
    if (t.reserved_key == 65535) r65535.insert(t.name);
    if (t.reserved_key == 0) r0.insert(t.name);
  }
  EXPECT_EQ(r255, (std::set<std::string>{"HardwareDefinition", "CallMapping", "CallFilter", "FaultFilter",
                                         "ProximityMap", "Shift", "TextMessage", "ForeignRuleSets", "Reports"}));
  EXPECT_EQ(r65535, (std::set<std::string>{"Location", "Patient", "PatientField", "BadgeSensor", "ForeignDevice"}));
  EXPECT_EQ(r0, (std::set<std::string>{"CallType"}));
}

// array_count is 0 for scalar fields. For array fields, size covers the whole span; for example
// EscTimes is 64 × 2 = 128 bytes.
struct FieldCase {
  const char* table;
  const char* field;
  int16_t offset;
  uint16_t type;
  uint16_t size;
  const char* deftype;  // nullptr unless a defined type
  uint32_t array_count;
};

class CatalogueField : public ::testing::TestWithParam<FieldCase> {};

// The ASSERT stops the test before a null field is dereferenced, and deftype is compared by its
// name.
TEST_P(CatalogueField, LayoutMatches) {
  const FieldCase& c = GetParam();
  const DBField* f = GetFieldByName(&Table(c.table), c.field);
  ASSERT_NE(f, nullptr) << c.table << "." << c.field;
  EXPECT_STREQ(f->name, c.field);
  EXPECT_EQ(f->offset, c.offset);
  EXPECT_EQ(f->type, c.type);
  EXPECT_EQ(f->size, c.size);
  EXPECT_EQ(f->array_count, c.array_count);
  if (c.deftype == nullptr) {
    EXPECT_EQ(f->deftype, nullptr);
  } else {
    ASSERT_NE(f->deftype, nullptr);
    EXPECT_STREQ(f->deftype->name, c.deftype);
  }
}

// Offsets are running sums of the preceding sizes. For example, Station.CallFilter is at 25: seven
// one-byte fields, PExists 2, five bytes, ArchName 8 and Sides 3. Settings.PBXIPAddress is at
// 1+12+4+1+1+1 = 20.
INSTANTIATE_TEST_SUITE_P(
    SpotChecks, CatalogueField,
    ::testing::Values(FieldCase{"SystemInfo", "SystemID", 64, DBFLD_TEXT, 32, nullptr, 0},
                      FieldCase{"Settings", "PBXIPAddress", 20, DBFLD_TEXT, 15, nullptr, 0},
                      FieldCase{"Settings", "EventWriterEnabled", 40, DBFLD_U8, 1, nullptr, 0},
                      FieldCase{"PagerSettings", "PatientCallBackField", 42, DBFLD_U16, 2, nullptr, 0},
                      FieldCase{"CMSettings", "Schedule", 21, DBFLD_DEFTYPE, 4, "ShiftMap", 0},
                      FieldCase{"AECHalf", "NoiseBase", 4, DBFLD_U32, 4, nullptr, 0},
                      FieldCase{"Station", "PExists", 7, DBFLD_DEFTYPE, 2, "PeriphMap", 0},
                      FieldCase{"Station", "CallFilter", 25, DBFLD_DEFTYPE, 32, "CallFilter", 0},
                      FieldCase{"Station", "RoomReset", 88, DBFLD_U8, 1, nullptr, 0},
                      FieldCase{"Zone", "LocalAnnun", 21, DBFLD_DEFTYPE, 16, "LocalAnnun", 0},
                      FieldCase{"Zone", "LocalStation", 37, DBFLD_DEFTYPE, 8, "LocalStation", 0},
                      FieldCase{"HardwareDefinition", "HWID", 0, DBFLD_DEFTYPE, 1, "HardwareId", 0},
                      FieldCase{"CallMapping", "CallTypes", 36, DBFLD_DEFTYPE, 64, "CallType", 64},
                      FieldCase{"CallMapping", "EscTypes", 100, DBFLD_DEFTYPE, 64, "CallType", 64},
                      FieldCase{"CallMapping", "EscTimes", 164, DBFLD_DEFTYPE, 128, "CallEsc", 64},
                      FieldCase{"CallType", "DomeColorPri1", 19, DBFLD_DEFTYPE, 1, "DomeColor", 0},
                      FieldCase{"CallType", "DutyClass", 31, DBFLD_DEFTYPE, 1, "DutyClass", 0},
                      FieldCase{"CallType", "CMCode", 68, DBFLD_TEXT, 3, nullptr, 0},
                      FieldCase{"FaultType", "FaultClass", 2, DBFLD_DEFTYPE, 1, "FaultClass", 0},
                      FieldCase{"CheckInTimes", "WeekDays", 1, DBFLD_DEFTYPE, 1, "Week", 0},
                      FieldCase{"Transmitter", "HWType", 16, DBFLD_DEFTYPE, 1, "HardwareId", 0},
                      FieldCase{"Transmitter", "Zones", 44, DBFLD_DEFTYPE, 32, "ZoneMap", 0},
                      FieldCase{"Transmitter", "Rounding", 84, DBFLD_DEFTYPE, 4, "RoundingAssignMap", 0},
                      FieldCase{"Transmitter", "RSSI", 90, DBFLD_U8, 1, nullptr, 0},
                      FieldCase{"Location", "Name", 2, DBFLD_TEXT, 130, nullptr, 0},
                      FieldCase{"Location", "CentralMonitored", 141, DBFLD_U8, 1, nullptr, 0},
                      FieldCase{"StaffGroup", "Staff", 33, DBFLD_DEFTYPE, 32, "StaffMap", 0},
                      FieldCase{"Reports", "Recipients", 66, DBFLD_DEFTYPE, 32, "EmailMap", 0},
                      FieldCase{"Reports", "Permalink", 152, DBFLD_U8, 1, nullptr, 0},
                      FieldCase{"ForeignDevice", "CheckIn", 184, DBFLD_DEFTYPE, 4, "CheckInAssignMap", 0},
                      FieldCase{"ForeignDevice", "BatteryLow", 192, DBFLD_U8, 1, nullptr, 0},
                      FieldCase{"ForeignRules", "Arg4", 262, DBFLD_TEXT, 64, nullptr, 0},
                      FieldCase{"ForeignDeviceOptions", "Options", 2, DBFLD_TEXT, 432, nullptr, 0},
                      FieldCase{"Point", "Type", 5, DBFLD_DEFTYPE, 1, "HardwareId", 0}),
    [](const ::testing::TestParamInfo<FieldCase>& info) {
      // Produces names such as Station_CallFilter. Each table and field pair appears once, which
      // keeps the names unique.
      return std::string(info.param.table) + "_" + info.param.field;
    });

// Each described field must start where the previous one ended, so fields can neither overlap nor
// leave gaps. The last field may end before record_size (Station's end at 89 of 92), and every
// record_size must be a multiple of 4.
TEST(Catalogue, EveryLayoutIsContiguousAndWithinItsRecord) {
  for (int i = 0; i < kTableCount; ++i) {
    const DBTable& t = TableList[i];
    int end = 0;
    for (int k = 0; k < t.field_count; ++k) {
      EXPECT_EQ(t.fields[k].offset, end) << t.name << "." << t.fields[k].name;
      end = t.fields[k].offset + t.fields[k].size;
    }
    EXPECT_LE(end, t.record_size) << t.name;
    EXPECT_EQ(t.record_size % 4, 0) << t.name;
  }
}

// values names up to four hook fields. Initializers with fewer names leave the remaining slots
// null through aggregate initialization.
struct HookCase {
  const char* table;
  DBHook validate, pre, post;
  const char* values[4];
};

class CatalogueHooks : public ::testing::TestWithParam<HookCase> {};

TEST_P(CatalogueHooks, HookIdsAndValues) {
  const HookCase& c = GetParam();
  const DBTable& t = Table(c.table);
  EXPECT_EQ(t.validate_hook, c.validate);
  EXPECT_EQ(t.pre_hook, c.pre);
  EXPECT_EQ(t.post_hook, c.post);
  // Slots are compared by position, so hook field order matters: Staff expects Index in slot 0 and
  // Name in slot 1.
  for (int i = 0; i < 4; ++i) {
    if (c.values[i] == nullptr) {
      EXPECT_EQ(t.hook_fields[i], nullptr) << i;
    } else {
      ASSERT_NE(t.hook_fields[i], nullptr) << i;
      EXPECT_STREQ(t.hook_fields[i]->name, c.values[i]);
    }
  }
}

// CallType appears with no hooks and no hook fields, checking one unhooked table alongside the
// eight hooked ones.
INSTANTIATE_TEST_SUITE_P(
    AllHookedTables, CatalogueHooks,
    ::testing::Values(
        HookCase{"Station", DBHook::StationPreValidate, DBHook::None, DBHook::StationPostNotify, {"Index"}},
        HookCase{"Zone", DBHook::None, DBHook::None, DBHook::ZonePostNotify, {"ZoneID"}},
        HookCase{"Transmitter", DBHook::None, DBHook::TransmitterPreNotify, DBHook::TransmitterPostNotify, {"Index"}},
        HookCase{"Staff", DBHook::None, DBHook::StaffPreNotify, DBHook::NotifyUpdateAssignments, {"Index", "Name"}},
        HookCase{"StaffGroup",
                 DBHook::None,
                 DBHook::StaffGroupPreNotify,
                 DBHook::NotifyUpdateAssignments,
                 {"Index", "Name"}},
        HookCase{"DeviceAssignment", DBHook::None, DBHook::None, DBHook::NotifyUpdateAssignments, {}},
        HookCase{"Assignment", DBHook::None, DBHook::None, DBHook::NotifyUpdateAssignments, {"Index", "Level"}},
        HookCase{"Monitor", DBHook::None, DBHook::None, DBHook::NotifyUpdateAnnunciation, {}},
        HookCase{"CallType", DBHook::None, DBHook::None, DBHook::None, {}}),
    [](const ::testing::TestParamInfo<HookCase>& info) { return std::string(info.param.table); });

// A table counts once even if it has several hooks. The 8 equals the hooked rows above, so a newly
// hooked table must be added there as well.
TEST(Catalogue, OnlyTheEightHookedTablesHaveHooks) {
  int hooked = 0;
  for (int i = 0; i < kTableCount; ++i) {
    const DBTable& t = TableList[i];
    if (t.validate_hook != DBHook::None || t.pre_hook != DBHook::None || t.post_hook != DBHook::None) ++hooked;
  }
  EXPECT_EQ(hooked, 8);
}

// A struct_size of 0 means struct_def must be null; otherwise it is the bitmap's size in bytes.
struct TypeCase {
  const TypeDef* type;
  const char* name;
  uint32_t base;
  uint32_t form;
  const Symbols* symbols;
  int32_t width;
  DBXlate xlate;
  uint32_t struct_size;  // 0 unless a bitmap
};

TEST(Catalogue, DefinedTypes) {
  // Enumerated types use base U8 or U16, form 3, a symbol list and a print width. Bitmap types use
  // DBFLD_STRUCT and form 2, with no symbols and width 0. Their xlate names the bit count, and
  // their struct is bits / 8 bytes, so BitMap256 gives 32.
  const TypeCase cases[] = {
      {&HardwareId_Type, "HardwareId", DBFLD_U8, 3, HardwareIdSymbols, 25, DBXlate::None, 0},
      {&CallType_Type, "CallType", DBFLD_U8, 3, CallTypeSymbols, 15, DBXlate::None, 0},
      {&LampState_Type, "LampState", DBFLD_U8, 3, LampStateSymbols, 8, DBXlate::None, 0},
      {&DomeColor_Type, "DomeColor", DBFLD_U8, 3, DomeColorSymbols, 9, DBXlate::None, 0},
      {&CallEsc_Type, "CallEsc", DBFLD_U16, 3, NoSymSymbols, 8, DBXlate::None, 0},
      {&DutyClass_Type, "DutyClass", DBFLD_U8, 3, DutyClassSymbols, 8, DBXlate::None, 0},
      {&FaultType_Type, "FaultType", DBFLD_U8, 3, FaultTypeSymbols, 26, DBXlate::None, 0},
      {&FaultClass_Type, "FaultClass", DBFLD_U8, 3, FaultClassSymbols, 6, DBXlate::None, 0},
      {&LocalAnnun_Type, "LocalAnnun", DBFLD_STRUCT, 2, nullptr, 0, DBXlate::BitMap128, 16},
      {&LocalStation_Type, "LocalStation", DBFLD_STRUCT, 2, nullptr, 0, DBXlate::BitMap64, 8},
      {&CallFilter_Type, "CallFilter", DBFLD_STRUCT, 2, nullptr, 0, DBXlate::BitMap256, 32},
      {&FaultFilter_Type, "FaultFilter", DBFLD_STRUCT, 2, nullptr, 0, DBXlate::BitMap256, 32},
      {&PeriphMap_Type, "PeriphMap", DBFLD_STRUCT, 2, nullptr, 0, DBXlate::BitMap16, 2},
      {&Week_Type, "Week", DBFLD_STRUCT, 2, nullptr, 0, DBXlate::BitMap8, 1},
      {&ZoneMap_Type, "ZoneMap", DBFLD_STRUCT, 2, nullptr, 0, DBXlate::BitMap256, 32},
      {&ShiftMap_Type, "ShiftMap", DBFLD_STRUCT, 2, nullptr, 0, DBXlate::BitMap32, 4},
      {&EmailMap_Type, "EmailMap", DBFLD_STRUCT, 2, nullptr, 0, DBXlate::BitMap256, 32},
      {&CheckInAssignMap_Type, "CheckInAssignMap", DBFLD_STRUCT, 2, nullptr, 0, DBXlate::BitMap32, 4},
      {&RoundingAssignMap_Type, "RoundingAssignMap", DBFLD_STRUCT, 2, nullptr, 0, DBXlate::BitMap32, 4},
      {&StaffMap_Type, "StaffMap", DBFLD_STRUCT, 2, nullptr, 0, DBXlate::BitMap256, 32},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.type->name, c.name);
    EXPECT_EQ(c.type->base, c.base);
    EXPECT_EQ(c.type->form, c.form);
    EXPECT_EQ(c.type->symbols, c.symbols);
    EXPECT_EQ(c.type->print_width, c.width);
    EXPECT_EQ(c.type->xlate, c.xlate);
    if (c.struct_size == 0) {
      EXPECT_EQ(c.type->struct_def, nullptr);
    } else {
      ASSERT_NE(c.type->struct_def, nullptr);
      EXPECT_EQ(c.type->struct_def->size, c.struct_size);
    }
  }
}

// bits follows the array order, doubling from 8 to 256. So BITMAP256 must have 32 U8 members named
// Bits0 to Bits31 at offsets 0 to 31, followed by a null-named sentinel.
TEST(Catalogue, BitmapStructsHaveOneByteMemberPerByte) {
  const DBStruct* structs[] = {&BITMAP8_Desc,  &BITMAP16_Desc,  &BITMAP32_Desc,
                               &BITMAP64_Desc, &BITMAP128_Desc, &BITMAP256_Desc};
  uint32_t bits = 8;
  for (const DBStruct* s : structs) {
    SCOPED_TRACE(s->name);
    EXPECT_EQ(std::string(s->name), "BITMAP" + std::to_string(bits));
    EXPECT_EQ(s->size, bits / 8);
    ASSERT_EQ(s->member_count, bits / 8);
    for (uint32_t i = 0; i < s->member_count; ++i) {
      EXPECT_EQ(std::string(s->members[i].name), "Bits" + std::to_string(i));
      EXPECT_EQ(s->members[i].type, DBFLD_U8);
      EXPECT_EQ(s->members[i].offset, static_cast<int16_t>(i));
    }
    EXPECT_EQ(s->members[s->member_count].name, nullptr);
    bits *= 2;
  }
}

// Counts entries up to the null-named sentinel, so it returns 0 for a list that starts with it.
int SymbolCount(const Symbols* s) {
  int n = 0;
  for (; s->name != nullptr; ++s) ++n;
  return n;
}

// Scans the list in order and returns the first entry whose name matches exactly, or nullptr if
// none does.
const Symbols* FindSymbol(const Symbols* list, const char* name) {
  for (; list->name != nullptr; ++list)
    if (strcmp(list->name, name) == 0) return list;
  return nullptr;
}

TEST(Catalogue, EnumerationsCountsLengthsAndSpotValues) {
  struct {
    const Symbols* list;
    int count;
  } counts[] = {{CallTypeSymbols, 55},  {LampStateSymbols, 8}, {DomeColorSymbols, 9},   {DutyClassSymbols, 5},
                {FaultClassSymbols, 3}, {NoSymSymbols, 1},     {FaultTypeSymbols, 101}, {HardwareIdSymbols, 95}};
  // For each list the count must match, every name_length must equal strlen of its name, and names
  // must be unique within the list.
  for (const auto& c : counts) {
    EXPECT_EQ(SymbolCount(c.list), c.count) << c.list[0].name;
    std::set<std::string> names;
    for (const Symbols* s = c.list; s->name != nullptr; ++s) {
      EXPECT_EQ(s->name_length, strlen(s->name)) << s->name;
      EXPECT_TRUE(names.insert(s->name).second) << s->name;
    }
  }
  struct {
    const Symbols* list;
    const char* name;
    int32_t value;
  } values[] = {
      {CallTypeSymbols, "CT_NOCALL", 0},
      {CallTypeSymbols, "CT_BATH", 12},
      {CallTypeSymbols, "CT_TEST", 54},
      {LampStateSymbols, "SLOW_ALT", 18},
      {LampStateSymbols, "FAST_ALT", 24},
      {DomeColorSymbols, "DC_PURPLE", 8},
      {DutyClassSymbols, "DU_CODE", 4},
      {FaultClassSymbols, "FC_DEV", 2},
      {NoSymSymbols, "NoSymVal", 0},
      {FaultTypeSymbols, "FaultExtAPI", 86},
      {FaultTypeSymbols, "FaultRondishVersion", 99},
      {FaultTypeSymbols, "NUM_DEFINED_FAULTTYPES", 106},
      {HardwareIdSymbols, "HWID_YG7xxZ", 9},
      {HardwareIdSymbols, "HWID_FOREIGN", 192},
      {HardwareIdSymbols, "HWID_ZR248MOB", 231},
  };
  for (const auto& v : values) {
    const Symbols* s = FindSymbol(v.list, v.name);
    ASSERT_NE(s, nullptr) << v.name;
    EXPECT_EQ(s->value, v.value) << v.name;
  }
  // Fault types 84, 85 and 95-98 have no symbol.
  for (int32_t gap : {84, 85, 95, 96, 97, 98}) {
    for (const Symbols* s = FaultTypeSymbols; s->name != nullptr; ++s) EXPECT_NE(s->value, gap) << s->name;
  }
  EXPECT_EQ(dbsym::CT_BATH, 12);
  // NUM_DEFINED_FAULTTYPES is 106 and must equal FaultType's max_records, which ties the record
  // limit to the enumeration.
  EXPECT_EQ(dbsym::NUM_DEFINED_FAULTTYPES, Table("FaultType").max_records);
}

TEST(Catalogue, PackedRecordStructsMatchTheDescriptors) {
  // Bytes written through the record struct are where the descriptor says.
  dbrec::Transmitter tx{};
  tx.Index = 0x1234;
  tx.ID = 0xA1B2C3D4;
  tx.Zones[31] = 0x80;
  tx.RSSI = 7;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&tx);
  const DBTable& t = Table("Transmitter");
  uint16_t index;
  memcpy(&index, bytes + GetFieldByName(&t, "Index")->offset, 2);
  uint32_t id;
  memcpy(&id, bytes + GetFieldByName(&t, "ID")->offset, 4);
  EXPECT_EQ(index, 0x1234);
  EXPECT_EQ(id, 0xA1B2C3D4u);
  EXPECT_EQ(bytes[GetFieldByName(&t, "Zones")->offset + 31], 0x80);
  EXPECT_EQ(bytes[GetFieldByName(&t, "RSSI")->offset], 7);
  // With pack(1) the compiler adds no padding, so sizeof must equal the descriptor record sizes,
  // 436 and 128.
  EXPECT_EQ(sizeof(dbrec::ForeignDeviceOptions), 436u);
  EXPECT_EQ(sizeof(dbrec::SystemInfo), 128u);
}

// Each dbtable constant must resolve to the same descriptor as the name lookup, including Point,
// whose id 77 is not its index.
TEST(Catalogue, TableIdConstantsMatchTheList) {
  EXPECT_EQ(GetTableById(dbtable::Station), &Table("Station"));
  EXPECT_EQ(GetTableById(dbtable::Point), &Table("Point"));
  EXPECT_EQ(GetTableById(dbtable::Reports), &Table("Reports"));
}

}  // namespace
