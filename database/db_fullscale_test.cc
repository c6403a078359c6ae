// A database at full size: the largest device tables filled to their limits
// through the import, the stations of 80 modules, and the image of it all
// saved and restored byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_import.h"
#include "database/db_save.h"
#include "database/field_text.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/settings.h"
#include "tests/harness/test_support.h"

namespace {

using testing_support::TempDir;

constexpr int kModules = 80;
constexpr int kStationsPerModule = 128;

// The RECORD line of a record, every field written as the import reads it.
std::string RecordLine(const DBTable* t, const void* record) {
  char buf[kImportLineLength + 1];
  FieldTextOut out = MakeFieldTextOut(buf, sizeof buf);
  for (const DBField* f = t->fields; f->name != nullptr; ++f) {
    if (DumpFieldValue(f, record, &out) != 0) ADD_FAILURE() << t->name << " record does not fit on a line";
  }
  return "RECORD " + std::string(out.buf, out.len) + "\n";
}

// "<prefix><n>" (built with snprintf: gcc 12 warns wrongly on a literal
// plus std::to_string at -O3).
std::string Named(const char* prefix, int n) {
  char text[64];
  snprintf(text, sizeof text, "%s%d", prefix, n);
  return text;
}

void SetText(char* field, size_t size, const std::string& text) {
  memset(field, 0, size);
  memcpy(field, text.data(), std::min(text.size(), size - 1));
}

std::vector<uint8_t> MakeTransmitter(int i) {
  std::vector<uint8_t> bytes(sizeof(dbrec::Transmitter), 0);
  auto* x = reinterpret_cast<dbrec::Transmitter*>(bytes.data());
  x->Index = static_cast<uint16_t>(i);
  x->HWFamily = 2;
  x->ID = 0x200000u + static_cast<uint32_t>(i) * 7u;
  SetText(x->Name, sizeof x->Name, Named("T", i));
  x->HWType = static_cast<uint8_t>(dbsym::HWID_ZR252);
  x->CallMapIndex = static_cast<uint8_t>(i % 64);
  x->Interval = 60;
  x->Timeout = static_cast<uint16_t>(3600 + i);
  x->InUse = 1;
  x->BatteryChanged = 1700000000u + static_cast<uint32_t>(i);
  x->Patient = static_cast<uint16_t>(i % 4000);
  x->Location = static_cast<uint16_t>(i % 8000);
  x->LocationTime = 1700000000u - static_cast<uint32_t>(i);
  for (size_t z = 0; z < sizeof x->Zones; ++z) x->Zones[z] = static_cast<uint8_t>(i * 31 + z);
  x->Schedule[0] = static_cast<uint8_t>(i);
  x->CheckIn[3] = 0x80;
  x->Rounding[1] = static_cast<uint8_t>(i >> 8);
  x->RSSI = static_cast<uint8_t>(i % 100);
  return bytes;
}

std::vector<uint8_t> MakeForeignDevice(int i) {
  std::vector<uint8_t> bytes(sizeof(dbrec::ForeignDevice), 0);
  auto* d = reinterpret_cast<dbrec::ForeignDevice*>(bytes.data());
  d->Index = static_cast<uint16_t>(i);
  d->Enabled = 1;
  SetText(d->ID, sizeof d->ID, Named("device-", i));
  SetText(d->Info, sizeof d->Info, Named("bed sensor, wing ", i / 100));
  SetText(d->Name, sizeof d->Name, Named("F", i));
  SetText(d->Sides, sizeof d->Sides, "AB");
  d->Interface = static_cast<uint8_t>(i % 8);
  d->CallMapIndex = 3;
  for (size_t z = 0; z < sizeof d->Zones; ++z) d->Zones[z] = static_cast<uint8_t>(i + z * 3);
  d->Timeout = 86400u + static_cast<uint32_t>(i);
  d->Location = static_cast<uint16_t>(i % 8000);
  d->LocationSide = 1;
  d->DeviceType = 2;
  d->BatteryLow = static_cast<uint8_t>(i & 1);
  return bytes;
}

std::vector<uint8_t> MakeStation(int module, int index) {
  std::vector<uint8_t> bytes(sizeof(dbrec::Station), 0);
  auto* s = reinterpret_cast<dbrec::Station*>(bytes.data());
  s->Index = static_cast<uint8_t>(index);
  s->Module = static_cast<uint8_t>(module);
  s->Port = static_cast<uint8_t>(index / 32);
  s->Address = static_cast<uint8_t>(index % 32);
  s->Exists = 1;
  s->HWType = static_cast<uint8_t>(dbsym::HWID_WB788Q2);
  SetText(s->ArchName, sizeof s->ArchName, Named("R", module * 1000 + index));
  memset(s->CallFilter, 0xff, sizeof s->CallFilter);
  return bytes;
}

using Maker = std::vector<uint8_t> (*)(int);

class FullScaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scope_.emplace(dir_.path(), 1);
    SetDBImageSectors(nullptr);
  }
  void TearDown() override { scope_.reset(); }

  // Import text of `count` records of a table, record i made by make(i).
  static std::string Lines(const char* table, int count, Maker make) {
    const DBTable* t = GetTableByName(table);
    std::string text = std::string("TABLE ") + table + "\n";
    for (int i = 0; i < count; ++i) text += RecordLine(t, make(i).data());
    return text;
  }

  // True when the table holds exactly count records, record i equal byte
  // for byte to make(i), in order.
  static ::testing::AssertionResult Holds(DBContext& db, const char* table, int count, Maker make) {
    const DBTable* t = GetTableByName(table);
    if (db.RecordCount(t) != count) {
      return ::testing::AssertionFailure() << table << " holds " << db.RecordCount(t) << " records, not " << count;
    }
    int i = 0;
    for (void* r = db.FirstRecord(t); r != nullptr; r = db.NextRecord(r), ++i) {
      if (memcmp(r, make(i).data(), static_cast<size_t>(t->record_size)) != 0) {
        return ::testing::AssertionFailure() << table << " record " << i << " differs";
      }
    }
    return ::testing::AssertionSuccess();
  }

  void AddStations(DBContext& db) {
    const DBTable* t = GetTableByName("Station");
    for (int m = 1; m <= kModules; ++m) {
      for (int s = 0; s < kStationsPerModule; ++s)
        memcpy(db.CreateThing(t), MakeStation(m, s).data(), sizeof(dbrec::Station));
    }
  }

  TempDir dir_;
  std::optional<testing_support::ScopedWorkDir> scope_;
};

struct LimitCase {
  const char* table;
  int limit;
  Maker make;
};

class TableLimitTest : public FullScaleTest, public ::testing::WithParamInterface<LimitCase> {};

// The table takes records up to its limit; the one past it is refused with
// its own log line and the import reports the failure.
TEST_P(TableLimitTest, FilledToTheLimitAndNoFurther) {
  const LimitCase& c = GetParam();
  DBContext db;
  ScopedCurrentDB use(&db);
  ASSERT_EQ(GetTableByName(c.table)->max_records, c.limit);
  dir_.Write("full.tbl", Lines(c.table, c.limit + 1, c.make));
  DebugCapture log;
  EXPECT_EQ(DBFileImport("full.tbl", 0), 1);
  EXPECT_TRUE(Holds(db, c.table, c.limit, c.make));
  std::string full = std::string("Can't load record , ") + c.table + " table full!\n";
  std::string text = log.Text();
  size_t at = text.find(full);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(full, at + 1), std::string::npos) << "refused more than once";
  // The last key is found through the table's key lookup.
  const DBTable* t = GetTableByName(c.table);
  uint16_t last = static_cast<uint16_t>(c.limit - 1);
  void* found = db.GetDBRecordWithStruct(t, &last);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(memcmp(found, c.make(c.limit - 1).data(), static_cast<size_t>(t->record_size)), 0);
}

INSTANTIATE_TEST_SUITE_P(DeviceTables, TableLimitTest,
                         ::testing::Values(LimitCase{"Transmitter", 15045, MakeTransmitter},
                                           LimitCase{"ForeignDevice", 10200, MakeForeignDevice}),
                         [](const ::testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.table); });

// In a full table a repeated key is still caught, however far back the
// first record holding it is.
TEST_F(FullScaleTest, RepeatedKeyRefusedInAFullSizeTable) {
  DBContext db;
  ScopedCurrentDB use(&db);
  std::string text = Lines("Transmitter", 15044, MakeTransmitter);
  std::vector<uint8_t> again = MakeTransmitter(0);
  SetText(reinterpret_cast<dbrec::Transmitter*>(again.data())->Name, 8, "dup");
  text += RecordLine(GetTableByName("Transmitter"), again.data());
  dir_.Write("dup.tbl", text);
  DebugCapture log;
  EXPECT_EQ(DBFileImport("dup.tbl", 0), 1);
  EXPECT_TRUE(Holds(db, "Transmitter", 15044, MakeTransmitter));
  EXPECT_TRUE(log.Contains("StoreFields: key already exists in table\n")) << log.Text();
}

// The whole full-size database goes through the image unchanged: every
// record of every table, in order, and the file holds exactly the records'
// bytes plus the table headers.
TEST_F(FullScaleTest, FullSizeImageRestoresEveryRecord) {
  DBContext db;
  {
    ScopedCurrentDB use(&db);
    dir_.Write("all.tbl",
               Lines("Transmitter", 15045, MakeTransmitter) + Lines("ForeignDevice", 10200, MakeForeignDevice));
    ASSERT_EQ(DBFileImport("all.tbl", 0), 0);
    AddStations(db);
    ASSERT_EQ(SaveDatabaseImage(), 0);
  }
  size_t expected = 8 + 4;
  for (const DBTable* t = TableList; t->name != nullptr; ++t) {
    if (!t->is_volatile) expected += 8 + static_cast<size_t>(db.RecordCount(t)) * static_cast<size_t>(t->record_size);
  }
  struct stat st {};
  ASSERT_EQ(stat(dir_.File("database.img").c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), expected);
  EXPECT_GT(expected, 15045u * 92u + 10200u * 196u);

  DBContext back;
  ScopedCurrentDB use(&back);
  ASSERT_EQ(RestoreDatabase(), 0);
  EXPECT_TRUE(Holds(back, "Transmitter", 15045, MakeTransmitter));
  EXPECT_TRUE(Holds(back, "ForeignDevice", 10200, MakeForeignDevice));
  const DBTable* stations = GetTableByName("Station");
  ASSERT_EQ(back.RecordCount(stations), kModules * kStationsPerModule);
  int n = 0;
  for (void* r = back.FirstRecord(stations); r != nullptr; r = back.NextRecord(r), ++n) {
    ASSERT_EQ(memcmp(r, MakeStation(1 + n / kStationsPerModule, n % kStationsPerModule).data(), sizeof(dbrec::Station)),
              0)
        << "station " << n;
  }
  // The restored database is indexed like an imported one.
  uint16_t key = 15044;
  EXPECT_NE(back.GetDBRecordWithStruct(GetTableByName("Transmitter"), &key), nullptr);
}

}  // namespace
