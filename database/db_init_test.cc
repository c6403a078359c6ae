#include "database/db_init.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_import.h"
#include "database/db_save.h"
#include "platform/base64.h"
#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/settings.h"
#include "tests/harness/test_support.h"

namespace {

using testing_support::SourcePath;
using testing_support::TempDir;

std::string ReadSource(const std::string& relative) {
  std::ifstream in(SourcePath(relative), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scope_.emplace(dir_.path(), 79);
    RefreshDelay.store(0);
    RefreshLimit.store(0);
    DBGlobalChecksum.store(0xFFFFFFFFu);
    DBGlobalChecksumReady.store(0);
    SetImportCurrentTable(nullptr);
  }
  void TearDown() override {
    RefreshDelay.store(0);
    RefreshLimit.store(0);
    SetImportCurrentTable(nullptr);
    scope_.reset();
  }
  int Count(const char* table) { return db_.RecordCount(GetTableByName(table)); }

  TempDir dir_;
  DBContext db_;
  ScopedCurrentDB current_{&db_};
  DebugCapture log_;
  std::optional<testing_support::ScopedWorkDir> scope_;
};

TEST_F(InitTest, FreshMachineImportsDefaultsThenVolatile) {
  // A simple, valid pair of files.
  dir_.Write("default.tbl", "TABLE StaffType\nRECORD 1 \"Nurse\"\nTABLE Access\nRECORD \"4711\" 1 1 1 1 1 1 1 1 1\n");
  dir_.Write("volatile.tbl", "TABLE AudioChannel\nRECORD 0 8 8\n");
  ASSERT_EQ(DBInitialize(), 0) << log_.Text();
  EXPECT_STREQ(DBInitializeSource(), "Default");
  std::string log = log_.Text();
  size_t a = log.find("LoadFirstThing: can't open sector file database.img\n");
  size_t b = log.find("DBInitialize: initialzing Default database from file default.tbl\n");
  size_t c = log.find("DBInitialize: initialzing volatile tables from file volatile.tbl\n");
  size_t d = log.find("DBGlobalChecksum = ");
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(b, std::string::npos) << log;
  ASSERT_NE(c, std::string::npos) << log;
  ASSERT_NE(d, std::string::npos) << log;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_EQ(Count("StaffType"), 1);
  EXPECT_EQ(Count("AudioChannel"), 1);
  EXPECT_EQ(DBGlobalChecksumReady.load(), 1);
  // Access is global: '4','7','1','1' and nine ones.
  EXPECT_EQ(DBGlobalChecksum.load(), 52u + 55u + 49u + 49u + 9u);
  EXPECT_EQ(RefreshDelay.load(), 10);
  EXPECT_EQ(RefreshLimit.load(), 60);
}

TEST_F(InitTest, SavedImageWinsAndVolatileStillImported) {
  dir_.Write("default.tbl", "TABLE StaffType\nRECORD 1 \"FromDefault\"\n");
  dir_.Write("volatile.tbl", "TABLE AudioChannel\nRECORD 0 8 8\n");
  // Image with one staff type and a volatile record that must not be saved.
  void* r = db_.CreateThing(GetTableByName("StaffType"));
  memcpy(r, "\x05Image", 6);
  db_.CreateThing(GetTableByName("AudioChannel"));
  db_.CreateThing(GetTableByName("AudioChannel"));
  ASSERT_EQ(SaveDatabaseImage(), 0);
  db_.ClearAll();

  ASSERT_EQ(DBInitialize(), 0) << log_.Text();
  EXPECT_STREQ(DBInitializeSource(), "SavedImage");
  EXPECT_FALSE(log_.Contains("initialzing Default database"));
  ASSERT_EQ(Count("StaffType"), 1);
  EXPECT_STREQ(static_cast<const char*>(db_.FirstRecord(GetTableByName("StaffType"))) + 1, "Image");
  EXPECT_EQ(Count("AudioChannel"), 1);  // from volatile.tbl only
  EXPECT_EQ(RefreshDelay.load(), 0);    // nothing new to save
}

struct InitFailure {
  const char* name;
  const char* default_tbl;  // nullptr: no file
  const char* volatile_tbl;
  const char* log;
};

const InitFailure kFailures[] = {
    {"MissingDefault", nullptr, "", "DBInitialize error loading Default data."},
    {"BadDefaultLine", "TABLE StaffType\nRECORD 1\n", "", "DBInitialize error loading Default data."},
    {"MissingVolatile", "TABLE StaffType\nRECORD 1 \"a\"\n", nullptr, "DBInitialize error loading Volatile data."},
    {"BadVolatileLine", "TABLE StaffType\nRECORD 1 \"a\"\n", "TABLE AudioChannel\nRECORD 1 2\n",
     "DBInitialize error loading Volatile data."},
};

class InitFails : public InitTest, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(InitFails, StopsStartWithoutChecksum) {
  const InitFailure& f = GetParam();
  if (f.default_tbl != nullptr) dir_.Write("default.tbl", f.default_tbl);
  if (f.volatile_tbl != nullptr) dir_.Write("volatile.tbl", f.volatile_tbl);
  EXPECT_EQ(DBInitialize(), -1);
  EXPECT_TRUE(log_.Contains(f.log)) << log_.Text();
  EXPECT_EQ(DBGlobalChecksumReady.load(), 0);
  EXPECT_EQ(DBGlobalChecksum.load(), 0xFFFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(Files, InitFails, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<InitFailure>& i) { return std::string(i.param.name); });

// --- the demo database ---------------------------------------------------------------

TEST_F(InitTest, DemoDatabaseLoadsCleanly) {
  dir_.Write("default.tbl", ReadSource("data/demo/default.tbl"));
  dir_.Write("volatile.tbl", ReadSource("data/demo/volatile.tbl"));
  ASSERT_EQ(DBInitialize(), 0) << log_.Text();
  EXPECT_STREQ(DBInitializeSource(), "Default");
  std::string log = log_.Text();
  // The only complaint allowed is the missing image of a fresh machine.
  for (const char* bad :
       {"error", "Error", "Can't", "find table", "unable", "failed", "StoreFields", "lookup", "no handler"}) {
    EXPECT_EQ(log.find(bad), std::string::npos) << bad << " in:\n" << log;
  }
  const std::map<std::string, int> expected = {
      {"ConfigurationKey", 1},
      {"SystemInfo", 1},
      {"Setting", 2},
      {"Settings", 1},
      {"CentralSettings", 1},
      {"Module", 3},
      {"Zone", 4},
      {"HardwareDefinition", 7},
      {"CallType", 17},
      {"CallMapping", 8},
      {"CallFilter", 3},
      {"FaultFilter", 2},
      {"Location", 36},
      {"StationLocation", 36},
      {"RemoteStations", 36},
      {"StaffType", 4},
      {"Staff", 12},
      {"StaffGroup", 3},
      {"Shift", 3},
      {"Assignment", 7},
      {"PagerSettings", 1},
      {"PagingPriority", 4},
      {"Pager", 6},
      {"Phone", 4},
      {"Monitor", 2},
      {"TV", 1},
      {"MobileApp", 1},
      {"Transmitter", 7},
      {"FaultType", 54},
      {"AudioChannel", 4},
      {"Access", 0},
      {"Station", 0},
      {"Email", 2},
      {"DeviceAssignment", 12},
      {"ScheduledMessage", 2},
      {"Patient", 7},
      {"PatientLocation", 7},
      {"PatientField", 3},
      {"PatientData", 6},
      {"BlobData", 3},
      {"Interfaces", 2},
      {"ForeignDevice", 3},
  };
  for (const auto& [table, count] : expected) EXPECT_EQ(Count(table.c_str()), count) << table;

  // A few values that show variables, symbols and arrays went in.
  const uint8_t* info = static_cast<const uint8_t*>(GetAnyDBRecord("SystemInfo"));
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(info), "Maple Grove Care");
  EXPECT_STREQ(reinterpret_cast<const char*>(info + 64), "MGC-79-DEMO");
  uint8_t map_index = 1;
  const uint8_t* bath = static_cast<const uint8_t*>(GetDBRecord("CallMapping", &map_index));
  ASSERT_NE(bath, nullptr);
  EXPECT_EQ(bath[36], 12);   // CallTypes[0] = CT_BATH
  EXPECT_EQ(bath[100], 11);  // EscTypes[0] = CT_EMERG
  EXPECT_EQ(bath[164] | bath[165] << 8, 240);
  EXPECT_EQ(bath[36 + 63], 0);
  // Calls are class 0, so monitors and apps list them as calls; staff
  // presence and the supervision calls are status classes.
  const std::map<int, int> classes = {{dbsym::CT_ATTD, 5}, {dbsym::CT_CORDOUT, 6}, {dbsym::CT_INACT, 6}};
  int call_types = 0;
  for (int type = 0; type < 256; ++type) {
    uint8_t key = static_cast<uint8_t>(type);
    const uint8_t* call_type = static_cast<const uint8_t*>(GetDBRecord("CallType", &key));
    if (call_type == nullptr) continue;
    ++call_types;
    auto it = classes.find(type);
    EXPECT_EQ(call_type[2], it == classes.end() ? 0 : it->second) << "call type " << type;
  }
  EXPECT_EQ(call_types, 17);
  uint16_t tx = 3;
  const uint8_t* cord = static_cast<const uint8_t*>(GetDBRecord("Transmitter", &tx));
  ASSERT_NE(cord, nullptr);
  EXPECT_EQ(cord[16], 102);  // HWID_ZR253

  // The resident photo's blocks, in order, are the picture file shipped
  // beside the demo; a field's text may run into a second block.
  std::string photo;
  const DBTable* blobs = GetTableByName("BlobData");
  for (void* r = db_.FirstRecord(blobs); r != nullptr; r = db_.NextRecord(r)) {
    const auto* b = static_cast<const dbrec::BlobData*>(r);
    ASSERT_EQ(b->Blob, 0);
    ASSERT_EQ(b->BlockNumber * 171u, photo.size());
    unsigned char bytes[172];
    int n = Base64decode(bytes, std::string(b->Block, strnlen(b->Block, sizeof b->Block)).c_str());
    ASSERT_GT(n, 0);
    photo.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
  }
  EXPECT_EQ(photo, ReadSource("data/demo/resident-photo.png"));
  std::string mobility;
  const DBTable* data = GetTableByName("PatientData");
  for (void* r = db_.FirstRecord(data); r != nullptr; r = db_.NextRecord(r)) {
    const auto* d = static_cast<const dbrec::PatientData*>(r);
    if (d->Patient == 0 && d->Field == 2) mobility += std::string(d->Block, strnlen(d->Block, sizeof d->Block)) + "|";
  }
  EXPECT_EQ(mobility,
            "Walks with a frame, one carer to stand from the bed and for every transfer to|"
            "the chair. Bed rails up at night.|");

  // The imported configuration is saved soon, and saving it round-trips.
  EXPECT_EQ(RefreshDelay.load(), 10);
  ASSERT_EQ(SaveDatabaseImage(), 0);
  uint32_t checksum = DBGlobalChecksum.load();
  DBContext again;
  ScopedCurrentDB use(&again);
  ASSERT_EQ(DBInitialize(), 0);
  EXPECT_STREQ(DBInitializeSource(), "SavedImage");
  EXPECT_EQ(again.RecordCount(GetTableByName("Location")), 36);
  EXPECT_EQ(again.RecordCount(GetTableByName("FaultType")), 54);
  EXPECT_EQ(DBGlobalChecksum.load(), checksum);
}

// The inputs the demo's devices raise on their own: a missed check-in of a
// pendant or a pull cord (input 9) and the fall sensor's stages (detected,
// confirmed and calling falls are inputs 30, 32 and 33, "on the ground,
// calling" input 7, suspected input 6; its motion's check-in input 61) are
// calls (class 0) that sound a tone and page; a fall is of a high priority
// and pages as an emergency ("A").
TEST_F(InitTest, DemoCheckInsAndFallsRaiseCallsThatSoundAndPage) {
  dir_.Write("default.tbl", ReadSource("data/demo/default.tbl"));
  dir_.Write("volatile.tbl", ReadSource("data/demo/volatile.tbl"));
  ASSERT_EQ(DBInitialize(), 0) << log_.Text();
  auto mapping_of_transmitter = [](uint16_t index) {
    const auto* t = static_cast<const dbrec::Transmitter*>(GetDBRecord("Transmitter", &index));
    return t == nullptr ? -1 : int{t->CallMapIndex};
  };
  auto mapping_of_foreign = [](uint16_t index) {
    const auto* f = static_cast<const dbrec::ForeignDevice*>(GetDBRecord("ForeignDevice", &index));
    return f == nullptr ? -1 : int{f->CallMapIndex};
  };
  struct Case {
    const char* what;
    int mapping;
    int input;
    int min_priority;
    const char* page;  // the letters allowed
  } cases[] = {
      {"pendant P-R101A, missed check-in", mapping_of_transmitter(0), 9, 1, "ABCD"},
      {"pendant P-O201A, missed check-in", mapping_of_transmitter(2), 9, 1, "ABCD"},
      {"pull cord C-RB102, missed check-in", mapping_of_transmitter(3), 9, 1, "ABCD"},
      {"fall sensor, fall detected", mapping_of_foreign(2), 30, 55, "A"},
      {"fall sensor, fall confirmed", mapping_of_foreign(2), 32, 55, "A"},
      {"fall sensor, fall calling", mapping_of_foreign(2), 33, 55, "A"},
      {"fall sensor, on the ground calling", mapping_of_foreign(2), 7, 55, "A"},
      {"fall sensor, on the ground suspected", mapping_of_foreign(2), 6, 40, "AB"},
      {"fall sensor, missed check-in", mapping_of_foreign(2), 61, 1, "ABCD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t map_index = static_cast<uint8_t>(c.mapping);
    const auto* map = static_cast<const dbrec::CallMapping*>(GetDBRecord("CallMapping", &map_index));
    ASSERT_NE(map, nullptr) << "mapping " << c.mapping;
    uint8_t type_key = map->CallTypes[c.input];
    ASSERT_NE(type_key, 0) << "no call type on input " << c.input;
    const auto* type = static_cast<const dbrec::CallType*>(GetDBRecord("CallType", &type_key));
    ASSERT_NE(type, nullptr) << "call type " << int{type_key};
    EXPECT_EQ(type->CallClass, 0);
    EXPECT_GE(type->Priority, c.min_priority);
    EXPECT_NE(type->MasDVRTrk, 255);
    EXPECT_NE(std::string(c.page).find(type->PageEsc[0]), std::string::npos) << type->PageEsc[0];
  }
}

// What an operator hears: every call type but staff presence has its own
// tone, rising with priority, so a more urgent call never sounds like a
// lesser one; faults are silent, so the faults that stand on any machine
// never drown a call's tone. A module's network fault is of module class:
// its source reads "MODULE01", "MODULE02", so two of them can be told apart.
TEST_F(InitTest, DemoCallsSoundByPriorityFaultsAreSilentAndModuleFaultsNameTheirModule) {
  dir_.Write("default.tbl", ReadSource("data/demo/default.tbl"));
  dir_.Write("volatile.tbl", ReadSource("data/demo/volatile.tbl"));
  ASSERT_EQ(DBInitialize(), 0) << log_.Text();
  std::map<int, int> track_by_priority;
  for (void* r = db_.FirstRecord(GetTableByName("CallType")); r != nullptr; r = db_.NextRecord(r)) {
    const auto* t = static_cast<const dbrec::CallType*>(r);
    if (t->CallType == dbsym::CT_ATTD) {
      EXPECT_EQ(t->MasDVRTrk, 255) << "staff presence makes no tone";
      continue;
    }
    EXPECT_LE(t->MasDVRTrk, 9) << "call type " << int{t->CallType};
    track_by_priority[t->Priority] = t->MasDVRTrk;
  }
  std::set<int> tracks;
  int last = -1;
  for (const auto& [priority, track] : track_by_priority) {
    EXPECT_GE(track, last) << "priority " << priority;
    last = track;
    tracks.insert(track);
  }
  EXPECT_GE(tracks.size(), 4u);
  for (void* r = db_.FirstRecord(GetTableByName("FaultType")); r != nullptr; r = db_.NextRecord(r)) {
    const auto* t = static_cast<const dbrec::FaultType*>(r);
    EXPECT_EQ(t->MasDVRTrk, 255) << "fault type " << int{t->FaultType};
  }
  uint8_t network = dbsym::FaultNetwork;
  const auto* fault = static_cast<const dbrec::FaultType*>(GetDBRecord("FaultType", &network));
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->FaultClass, dbsym::FC_MOD);
}

// What an operator sees: every emergency (paged "A") is drawn, and lit on
// the corridor lamps, in the alarm colour red as "Emergency" is, so none
// looks calmer than a bathroom call; code blue alone wears a colour of its
// own that no other call type shares.
TEST_F(InitTest, DemoEmergenciesWearTheAlarmColour) {
  dir_.Write("default.tbl", ReadSource("data/demo/default.tbl"));
  dir_.Write("volatile.tbl", ReadSource("data/demo/volatile.tbl"));
  ASSERT_EQ(DBInitialize(), 0) << log_.Text();
  std::map<int, int> wearers;  // screen colour -> call types drawn in it
  std::vector<const dbrec::CallType*> emergencies;
  for (void* r = db_.FirstRecord(GetTableByName("CallType")); r != nullptr; r = db_.NextRecord(r)) {
    const auto* t = static_cast<const dbrec::CallType*>(r);
    ++wearers[t->ScreenColor];
    if (t->PageEsc[0] == 'A') emergencies.push_back(t);
  }
  ASSERT_EQ(emergencies.size(), 5u);
  for (const dbrec::CallType* t : emergencies) {
    const std::string name(t->LongName, strnlen(t->LongName, sizeof t->LongName));
    if (t->DutyClass == dbsym::DU_CODE) {
      EXPECT_EQ(wearers[t->ScreenColor], 1) << name << " shares its colour";
      EXPECT_NE(t->ScreenColor, dbsym::DC_RED) << name;
      continue;
    }
    EXPECT_EQ(t->ScreenColor, dbsym::DC_RED) << name << " (priority " << int{t->Priority} << ")";
    EXPECT_EQ(t->DomeColorPri1, dbsym::DC_RED) << name;
  }
}

// The demo README's table of the faults a development machine shows says,
// in its column "paged", which of them page anyone: exactly those that the
// fault filter of some assignment passes (the demo pages faults to
// maintenance through its "Maintenance" filter alone).
TEST_F(InitTest, DemoReadmeNamesThePagedFaultsAsTheFiltersPassThem) {
  dir_.Write("default.tbl", ReadSource("data/demo/default.tbl"));
  dir_.Write("volatile.tbl", ReadSource("data/demo/volatile.tbl"));
  ASSERT_EQ(DBInitialize(), 0) << log_.Text();
  std::set<int> paged;
  for (void* r = db_.FirstRecord(GetTableByName("Assignment")); r != nullptr; r = db_.NextRecord(r)) {
    uint8_t index = static_cast<const dbrec::Assignment*>(r)->FaultFilterIndex;
    const auto* filter = static_cast<const dbrec::FaultFilter*>(GetDBRecord("FaultFilter", &index));
    if (filter == nullptr) continue;  // no such filter: the assignment pages no fault
    for (int type = 0; type < 256; ++type)
      if (TestBit(filter->FaultFilter, type, 256)) paged.insert(type);
  }
  ASSERT_FALSE(paged.empty());

  // The section's table: a header row naming the columns, then one row a
  // fault ("30 (monitor offline), twice").
  const std::string readme = ReadSource("data/demo/README.md");
  const size_t section = readme.find("## Faults of a server without the controller's programs");
  ASSERT_NE(section, std::string::npos);
  std::istringstream in(readme.substr(section));
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("|", 0) != 0) {
      if (!rows.empty()) break;
      continue;
    }
    if (line.rfind("|-", 0) == 0) continue;  // the line under the header
    std::vector<std::string> cells;
    std::istringstream cut(line.substr(1));
    for (std::string cell; std::getline(cut, cell, '|');) {
      const size_t first = cell.find_first_not_of(' ');
      cells.push_back(first == std::string::npos ? "" : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
    }
    rows.push_back(cells);
  }
  ASSERT_GE(rows.size(), 2u);
  const std::vector<std::string>& header = rows[0];
  const auto column = [&](const std::string& name) {
    for (size_t i = 0; i < header.size(); ++i)
      if (header[i] == name) return static_cast<int>(i);
    return -1;
  };
  const int fault = column("fault");
  const int paged_column = column("paged");
  ASSERT_GE(fault, 0);
  ASSERT_GE(paged_column, 0) << "the README's table does not say which faults are paged";
  int faults = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string>& row = rows[i];
    ASSERT_GT(row.size(), static_cast<size_t>(std::max(fault, paged_column)));
    const std::string& says = row[paged_column];
    ASSERT_TRUE(says == "yes" || says == "no") << row[fault] << ": " << says;
    const int type = std::atoi(row[fault].c_str());
    ASSERT_TRUE(!row[fault].empty() && isdigit(static_cast<unsigned char>(row[fault][0]))) << row[fault];
    EXPECT_EQ(says == "yes", paged.count(type) == 1) << "fault " << row[fault] << ": the README says " << says;
    ++faults;
  }
  EXPECT_GE(faults, 9);
}

TEST_F(InitTest, DemoDatabaseHoldsNoSecrets) {
  // No built-in passwords or PINs: access codes are set up on site.
  dir_.Write("default.tbl", ReadSource("data/demo/default.tbl"));
  dir_.Write("volatile.tbl", ReadSource("data/demo/volatile.tbl"));
  ASSERT_EQ(DBInitialize(), 0) << log_.Text();
  EXPECT_EQ(Count("Access"), 0);
  const DBTable* monitor = GetTableByName("Monitor");
  const DBField* pin = GetFieldByName(monitor, "Pin");
  for (void* r = db_.FirstRecord(monitor); r != nullptr; r = db_.NextRecord(r)) {
    EXPECT_EQ(static_cast<const char*>(r)[pin->offset], '\0');
  }
}

}  // namespace
