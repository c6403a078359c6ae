#include "database/db_save.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/db_context.h"
#include "database/db_import.h"
#include "database/db_init.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/port_ipc.h"
#include "platform/settings.h"
#include "tests/harness/test_support.h"
#include "wire/codes.h"
#include "wire/devices.h"
#include "wire/evtmsg.h"
#include "wire/message_types.h"

namespace {

using Bytes = std::vector<unsigned char>;
using testing_support::TempDir;

uint32_t Word(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | static_cast<uint32_t>(b[at + 3]) << 24;
}
void SetWord(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t Sum(const Bytes& b, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += b[i];
  return s;
}
int NonVolatileTables() {
  int n = 0;
  for (const DBTable* t = TableList; t->name != nullptr; ++t) n += t->is_volatile ? 0 : 1;
  return n;
}

class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scope_.emplace(dir_.path(), 79);
    DBAutoSave.store(1);
    RefreshDelay.store(0);
    RefreshLimit.store(0);
    SetDBImageSectors(nullptr);
    ResetDBSaveFailures();
  }
  void TearDown() override {
    SetDBImageSectors(nullptr);
    SetDBImageSync(nullptr);
    SetDBSaveReport(nullptr);
    ResetDBSaveFailures();
    DBAutoSave.store(1);
    RefreshDelay.store(0);
    RefreshLimit.store(0);
    scope_.reset();
  }

  void* Add(const char* table, const Bytes& bytes) {
    void* r = db_.CreateThing(GetTableByName(table));
    memcpy(r, bytes.data(), bytes.size());
    return r;
  }
  // A small database: a few saved tables and one volatile one.
  void Fill() {
    Add("ConfigurationKey", {0x44, 0x33, 0x22, 0x11});
    Add("StaffType", {1, 'N', 'u', 'r', 's', 'e'});
    Add("StaffType", {2, 'A', 'i', 'd', 'e'});
    Add("Setting", {'M', 'o', 'd', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '1'});
    Add("Point", {7, 0, 3});         // image-only table
    Add("AudioChannel", {1, 2, 3});  // volatile: not in the image
  }
  Bytes ReadFile(const std::string& name) {
    std::ifstream in(dir_.File(name), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void WriteFile(const std::string& name, const Bytes& b) {
    std::ofstream out(dir_.File(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  int Save() {
    PI_LockMutex(DBImageMutex);
    PI_LockMutex(DBFileMutex);
    int rc = SaveDatabase(1);
    PI_UnlockMutex(DBFileMutex);
    PI_UnlockMutex(DBImageMutex);
    return rc;
  }

  TempDir dir_;
  DBContext db_;
  ScopedCurrentDB current_{&db_};
  DebugCapture log_;
  std::optional<testing_support::ScopedWorkDir> scope_;
};

TEST_F(ImageTest, EmptyDatabaseImageLayout) {
  ASSERT_EQ(SaveDatabaseImage(), 0);
  Bytes b = ReadFile("database.img");
  const size_t tables = static_cast<size_t>(NonVolatileTables());
  ASSERT_EQ(b.size(), 8 + 8 * tables + 4);
  EXPECT_EQ(Word(b, 0), 79u);
  EXPECT_EQ(Word(b, 4), 103u);
  size_t at = 8;
  for (const DBTable* t = TableList; t->name != nullptr; ++t) {
    if (t->is_volatile) continue;
    EXPECT_EQ(Word(b, at), t->id) << t->name;
    EXPECT_EQ(Word(b, at + 4), 0u) << t->name;
    at += 8;
  }
  EXPECT_EQ(Word(b, at), Sum(b, at));
  EXPECT_TRUE(log_.Contains("SaveDatabaseImage\n"));
  EXPECT_TRUE(log_.Contains("SaveImageSector( \"database.img\" , ... , " + std::to_string(b.size()) + " )\n"));
  EXPECT_TRUE(log_.Contains("SaveImageSector: successfully saved! database.img\n"));
}

TEST_F(ImageTest, RecordsAtTheirOffsets) {
  Fill();
  ASSERT_EQ(SaveDatabaseImage(), 0);
  Bytes b = ReadFile("database.img");
  // ConfigurationKey (id 0) is first: id, count 1, then its 4 bytes.
  EXPECT_EQ(Word(b, 8), 0u);
  EXPECT_EQ(Word(b, 12), 1u);
  EXPECT_EQ(Word(b, 16), 0x11223344u);
  // SystemInfo (id 1), empty, follows.
  EXPECT_EQ(Word(b, 20), 1u);
  EXPECT_EQ(Word(b, 24), 0u);
  // Setting (id 2): one whole 32-byte record, padding included.
  EXPECT_EQ(Word(b, 28), 2u);
  EXPECT_EQ(Word(b, 32), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[36]), 4), "Mode");
  EXPECT_EQ(b[36 + 16], '1');
  EXPECT_EQ(Word(b, 36 + 32), 3u);  // Settings (id 3) next
  const size_t tables = static_cast<size_t>(NonVolatileTables());
  EXPECT_EQ(b.size(), 8 + 8 * tables + 4 + 32 + 2 * 20 + 8 + 4);
  EXPECT_EQ(Word(b, b.size() - 4), Sum(b, b.size() - 4));
}

// The tail sums the bytes one at a time, wrapping at 32 bits, whatever the
// length and alignment of the bytes given and however many of them are 255.
TEST(ImageSum, AddsEveryByteWrappingAt32Bits) {
  std::mt19937 rng(103);
  Bytes random(70000);
  for (unsigned char& b : random) b = static_cast<unsigned char>(rng());
  const Bytes full(70000, 0xFF);
  struct Case {
    const Bytes* bytes;
    size_t start;
    size_t length;
  };
  const Case cases[] = {
      {&random, 0, 0},     {&random, 0, 1},    {&random, 3, 7},    {&random, 1, 8},
      {&random, 5, 9},     {&random, 7, 1023}, {&random, 0, 1024}, {&random, 2, 1025},
      {&random, 1, 69999}, {&full, 0, 70000},  {&full, 3, 2049},
  };
  for (const Case& c : cases) {
    uint32_t want = 0;
    for (size_t i = 0; i < c.length; ++i) want += (*c.bytes)[c.start + i];
    EXPECT_EQ(DBImageSum(c.bytes->data() + c.start, c.length), want) << c.start << "+" << c.length;
  }
  // Past 2^32 / 255 bytes of 255 the sum wraps; a big buffer shows it.
  const Bytes huge(20000000, 0xFF);
  const uint64_t exact = 255ull * huge.size();
  ASSERT_GT(exact, uint64_t{UINT32_MAX});
  EXPECT_EQ(DBImageSum(huge.data(), huge.size()), static_cast<uint32_t>(exact));
}

TEST_F(ImageTest, RoundTripByteForByte) {
  Fill();
  ASSERT_EQ(SaveDatabaseImage(), 0);
  Bytes first = ReadFile("database.img");

  DBContext other;
  {
    ScopedCurrentDB use(&other);
    ASSERT_EQ(RestoreDatabase(), 0) << log_.Text();
    EXPECT_EQ(other.RecordCount(GetTableByName("StaffType")), 2);
    EXPECT_EQ(other.RecordCount(GetTableByName("Point")), 1);  // maximum 0 not applied
    EXPECT_EQ(other.RecordCount(GetTableByName("AudioChannel")), 0);
    const char* second_name =
        static_cast<const char*>(other.NextRecord(other.FirstRecord(GetTableByName("StaffType"))));
    EXPECT_STREQ(second_name + 1, "Aide");  // list order kept
    ASSERT_EQ(SaveDatabaseImage(), 0);
  }
  EXPECT_EQ(ReadFile("database.img"), first);
}

TEST_F(ImageTest, RestoreClearsEveryTableFirst) {
  Fill();
  ASSERT_EQ(SaveDatabaseImage(), 0);
  Add("StaffType", {9, 'X'});
  ASSERT_EQ(RestoreDatabase(), 0);
  EXPECT_EQ(db_.RecordCount(GetTableByName("StaffType")), 2);
  EXPECT_EQ(db_.RecordCount(GetTableByName("AudioChannel")), 0);
}

TEST_F(ImageTest, OwnerOnlyFileAndNoLeftovers) {
  WriteFile("database.img", {1, 2, 3});
  chmod(dir_.File("database.img").c_str(), 0644);
  ASSERT_EQ(SaveDatabaseImage(), 0);
  struct stat sb;
  ASSERT_EQ(stat(dir_.File("database.img").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_NE(access(dir_.File("database.img.new").c_str(), F_OK), 0);
}

// The working folder may be writable by others: what is left under the
// temporary name is replaced, never written through.
TEST_F(ImageTest, WhatIsLeftUnderTheTemporaryNameIsNotWrittenThrough) {
  Fill();
  WriteFile("precious", {'k', 'e', 'e', 'p'});
  const std::string temp = dir_.File("database.img.new");
  for (const char* what : {"link", "fifo"}) {
    unlink(temp.c_str());
    if (std::string(what) == "link") {
      ASSERT_EQ(symlink(dir_.File("precious").c_str(), temp.c_str()), 0);
    } else {
      ASSERT_EQ(mkfifo(temp.c_str(), 0600), 0);  // opening it to write would wait for a reader
    }
    ASSERT_EQ(SaveDatabaseImage(), 0) << what;
    EXPECT_EQ(ReadFile("precious"), (Bytes{'k', 'e', 'e', 'p'})) << what;
    struct stat sb {};
    ASSERT_EQ(lstat(dir_.File("database.img").c_str(), &sb), 0) << what;
    EXPECT_TRUE(S_ISREG(sb.st_mode)) << what;
    EXPECT_GT(sb.st_size, 8) << what;
    EXPECT_NE(access(temp.c_str(), F_OK), 0) << what;
  }
}

TEST_F(ImageTest, UnwritableDirectoryFails) {
  Settings s = GetSettings();
  s.work_dir = dir_.File("no-such-dir");
  SetSettings(s);
  EXPECT_EQ(SaveDatabaseImage(), 1);
  EXPECT_TRUE(log_.Contains("SaveImageSector: error opening sector file database.img\n"));
  EXPECT_EQ(Save(), -1);
}

TEST_F(ImageTest, LargeImageGrowsTheBuffer) {
  const DBTable* sig = GetTableByName("LocationSignature");
  for (uint32_t i = 0; i < 300000; ++i) {
    auto* r = static_cast<uint8_t*>(db_.CreateThing(sig));
    memcpy(r, &i, 4);
    r[7] = static_cast<uint8_t>(i);
  }
  ASSERT_EQ(SaveDatabaseImage(), 0);
  Bytes b = ReadFile("database.img");
  EXPECT_GT(b.size(), kDBImageFirstBuffer * 2);
  DBContext other;
  ScopedCurrentDB use(&other);
  ASSERT_EQ(RestoreDatabase(), 0);
  ASSERT_EQ(other.RecordCount(sig), 300000);
  ASSERT_EQ(SaveDatabaseImage(), 0);
  EXPECT_EQ(ReadFile("database.img"), b);
}

TEST_F(ImageTest, SectorsSplitAndJoinTheImage) {
  static const DBImageSector kThree[] = {{"part1.img", 100}, {"part2.img", 100}, {"part3.img", 1000}, {nullptr, 0}};
  SetDBImageSectors(kThree);
  Fill();
  ASSERT_EQ(SaveDatabaseImage(), 0);
  Bytes p1 = ReadFile("part1.img"), p2 = ReadFile("part2.img"), p3 = ReadFile("part3.img");
  EXPECT_EQ(p1.size(), 100u);
  EXPECT_EQ(p2.size(), 100u);
  EXPECT_EQ(p3.size(), 1000u);  // last piece padded to its maximum
  Bytes whole = p1;
  whole.insert(whole.end(), p2.begin(), p2.end());
  whole.insert(whole.end(), p3.begin(), p3.end());
  const size_t tables = static_cast<size_t>(NonVolatileTables());
  const size_t length = 8 + 8 * tables + 4 + 32 + 2 * 20 + 8 + 4;
  EXPECT_EQ(Word(whole, length - 4), Sum(whole, length - 4));
  for (size_t i = length; i < whole.size(); ++i) ASSERT_EQ(whole[i], 0) << i;

  DBContext other;
  ScopedCurrentDB use(&other);
  ASSERT_EQ(RestoreDatabase(), 0) << log_.Text();
  EXPECT_EQ(other.RecordCount(GetTableByName("StaffType")), 2);
}

TEST_F(ImageTest, SectorListRefusals) {
  static const DBImageSector kNone[] = {{nullptr, 0}};
  static const DBImageSector kTooSmall[] = {{"p1.img", 64}, {"p2.img", 64}, {nullptr, 0}};
  SetDBImageSectors(kNone);
  EXPECT_EQ(SaveDatabaseImage(), 1);
  EXPECT_TRUE(log_.Contains("SaveDatabaseImage: no sectors in list\n"));
  SetDBImageSectors(kTooSmall);
  EXPECT_EQ(SaveDatabaseImage(), 1);
  EXPECT_TRUE(log_.Contains("SaveDatabaseImage: sector list exhausted\n"));
  // Reading the two 64-byte files runs out of files before the image ends.
  EXPECT_EQ(RestoreDatabase(), -1);
  EXPECT_TRUE(log_.Contains("LoadThing: sector list exhausted\n"));
}

TEST_F(ImageTest, AutosaveOffSkipsUnforcedSaves) {
  DBAutoSaveOff();
  EXPECT_EQ(SaveDatabase(0), -1);
  EXPECT_TRUE(log_.Contains("SaveDatabase: skipping database save, autosave off\n"));
  EXPECT_NE(access(dir_.File("database.img").c_str(), F_OK), 0);
  EXPECT_EQ(Save(), 0);  // "save" still saves
  EXPECT_EQ(access(dir_.File("database.img").c_str(), F_OK), 0);
}

// --- corrupt images end in the default import -------------------------------------

struct CorruptCase {
  const char* name;
  std::function<void(Bytes*)> damage;  // nullptr: no image file at all
  int restore_module;
  const char* log;
  bool accepted;
};

const CorruptCase kCorrupt[] = {
    {"FlippedRecordByte", [](Bytes* b) { (*b)[16] ^= 0x01; }, 79, "RestoreDatabase: checksum mismatch\n", false},
    {"FlippedTailByte", [](Bytes* b) { b->back() ^= 0x80; }, 79, "RestoreDatabase: checksum mismatch\n", false},
    {"FlippedByteWithStubTail",
     [](Bytes* b) {
       (*b)[16] ^= 0x01;
       SetWord(b, b->size() - 4, kDBImageChecksumStub);
     },
     79, "RestoreDatabase: image without checksum accepted", true},
    {"ShortInRecords", [](Bytes* b) { b->erase(b->begin() + 18, b->end()); }, 79,
     "RestoreDatabase: error loading record\n", false},
    {"ShortInTableHead", [](Bytes* b) { b->erase(b->begin() + 24, b->end()); }, 79,
     "RestoreDatabase: error loading table head\n", false},
    {"NoTail", [](Bytes* b) { b->erase(b->end() - 4, b->end()); }, 79, "RestoreDatase: error loading tail\n", false},
    {"ShortHead", [](Bytes* b) { b->erase(b->begin() + 5, b->end()); }, 79, "RestoreDatabase: error loading head\n",
     false},
    {"EmptyFile", [](Bytes* b) { b->clear(); }, 79, "RestoreDatabase: error loading head\n", false},
    {"SavedByAnotherModule", [](Bytes*) {}, 5, "RestoreDatabase: wrong module or metaversion\n", false},
    {"OtherMetaversion", [](Bytes* b) { SetWord(b, 4, 102); }, 79, "RestoreDatabase: wrong module or metaversion\n",
     false},
    {"WrongTableId", [](Bytes* b) { SetWord(b, 20, 9); }, 79, "RestoreDatabase: table head reads wrong number\n",
     false},
    {"NoImage", nullptr, 79, "LoadFirstThing: can't open sector file database.img\n", false},
    {"BytesAfterTailIgnored", [](Bytes* b) { b->push_back(0x55); }, 79, "SaveDatabaseImage", true},
};

class CorruptImage : public ImageTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptImage, FallsBackToDefaultImport) {
  const CorruptCase& c = GetParam();
  Fill();
  ASSERT_EQ(SaveDatabaseImage(), 0);
  Bytes b = ReadFile("database.img");
  if (c.damage) {
    c.damage(&b);
    WriteFile("database.img", b);
  } else {
    unlink(dir_.File("database.img").c_str());
  }
  dir_.Write("default.tbl", "TABLE StaffType\nRECORD 9 \"FromDefault\"\n");
  dir_.Write("volatile.tbl", "TABLE AudioChannel\nRECORD 3 4 5\n");
  db_.ClearAll();
  MyModule.store(c.restore_module);

  ASSERT_EQ(DBInitialize(), 0) << log_.Text();
  EXPECT_TRUE(log_.Contains(c.log)) << log_.Text();
  const DBTable* staff = GetTableByName("StaffType");
  EXPECT_EQ(db_.RecordCount(GetTableByName("AudioChannel")), 1);
  EXPECT_TRUE(DBGlobalChecksumReady.load());
  if (c.accepted) {
    EXPECT_STREQ(DBInitializeSource(), "SavedImage");
    EXPECT_EQ(db_.RecordCount(staff), 2);
    EXPECT_EQ(RefreshDelay.load(), 0);
  } else {
    EXPECT_STREQ(DBInitializeSource(), "Default");
    EXPECT_TRUE(log_.Contains("DBInitialize: initialzing Default database from file default.tbl\n"));
    ASSERT_EQ(db_.RecordCount(staff), 1);
    EXPECT_STREQ(static_cast<const char*>(db_.FirstRecord(staff)) + 1, "FromDefault");
    // Records read before the failure are gone.
    EXPECT_EQ(db_.RecordCount(GetTableByName("ConfigurationKey")), 0);
    EXPECT_EQ(RefreshDelay.load(), 10);  // the imported configuration is saved soon
    EXPECT_EQ(RefreshLimit.load(), 60);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, CorruptImage, ::testing::ValuesIn(kCorrupt),
                         [](const ::testing::TestParamInfo<CorruptCase>& i) { return std::string(i.param.name); });

// --- autosave timing -------------------------------------------------------------------

TEST(AutosaveTick, TimersAndSaveRequests) {
  struct Step {
    int delay, limit;  // before the tick
    int want_delay, want_limit, want_save;
  };
  const Step steps[] = {
      {0, 0, 0, 0, 0}, {10, 60, 9, 59, 0}, {1, 59, 0, 0, 1}, {5, 1, 0, 0, 1}, {1, 1, 0, 0, 1}, {3, 0, 2, 0, 0},
  };
  TempDir dir;
  Settings saved = GetSettings();
  Settings s = saved;
  s.work_dir = dir.path();
  SetSettings(s);
  DBContext db;
  ScopedCurrentDB use(&db);
  DebugCapture log;
  for (const Step& st : steps) {
    RefreshDelay.store(st.delay);
    RefreshLimit.store(st.limit);
    EXPECT_EQ(DBImageMaintTick(), st.want_save) << st.delay << "/" << st.limit;
    EXPECT_EQ(RefreshDelay.load(), st.want_delay);
    EXPECT_EQ(RefreshLimit.load(), st.want_limit);
  }
  PostDBUpdate();
  EXPECT_EQ(RefreshDelay.load(), 10);
  EXPECT_EQ(RefreshLimit.load(), 60);
  RefreshDelay.store(3);
  RefreshLimit.store(25);
  PostDBUpdate();  // a later change moves the delay, not the limit
  EXPECT_EQ(RefreshDelay.load(), 10);
  EXPECT_EQ(RefreshLimit.load(), 25);
  RefreshDelay.store(0);
  RefreshLimit.store(0);
  {
    ScopedAutosaveHold hold;  // changes made under a hold arm nothing
    PostDBUpdate();
    EXPECT_EQ(RefreshDelay.load(), 0);
    EXPECT_EQ(RefreshLimit.load(), 0);
  }
  PostDBUpdate();
  EXPECT_EQ(RefreshDelay.load(), 10);
  RefreshDelay.store(0);
  RefreshLimit.store(0);
  SetSettings(saved);
}

// A clock the test thread sets while the autosave thread reads it.
class SharedFakeClock : public ClockSource {
 public:
  int64_t SystemSeconds() override { return system_.load(); }
  int64_t RawMonotonicSeconds() override { return monotonic_.load(); }
  void Set(int64_t system, int64_t monotonic) {
    system_.store(system);
    monotonic_.store(monotonic);
  }
  void Advance(int64_t seconds) {
    system_.fetch_add(seconds);
    monotonic_.fetch_add(seconds);
  }

 private:
  std::atomic<int64_t> system_{0};
  std::atomic<int64_t> monotonic_{0};
};

// The thread on a fake clock: one tick per second of the clock.
class AutosaveThread : public ImageTest {
 protected:
  void SetUp() override {
    ImageTest::SetUp();
    clock_.Set(1000, 5000);
    SetClockSource(&clock_);
    ShuttingDown.store(0);
    PI_ResetThreadTable();
    ASSERT_EQ(StartDBImageMaint(), 0);
  }
  void TearDown() override {
    Stop();
    SetClockSource(nullptr);
    PI_ResetThreadTable();
    ImageTest::TearDown();
  }
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    ShuttingDown.store(1);
    JoinDBImageMaint();
    ShuttingDown.store(0);
  }
  // Advances the clock one second and waits for the thread's tick.
  void Second() {
    clock_.Advance(1);
    ++seconds_;
    WakeDBImageMaint();
    ASSERT_TRUE(WaitDBImageMaintTicks(static_cast<uint64_t>(seconds_), 5000)) << "tick " << seconds_;
  }
  size_t Saves() {
    std::string t = log_.Text();
    size_t n = 0;
    for (size_t at = t.find("SaveDatabaseImage\n"); at != std::string::npos; at = t.find("SaveDatabaseImage\n", at + 1))
      ++n;
    return n;
  }

  SharedFakeClock clock_;
  int seconds_ = 0;
  bool stopped_ = false;
};

TEST_F(AutosaveThread, BurstSavedAtLimitAndAfterLastChange) {
  // A change every 5 s from 0 s to 100 s: saved at 60 s (the limit, not
  // moved by later changes) and 10 s after the last change.
  std::vector<int> saved_at;
  for (int t = 0; t < 130; ++t) {
    if (t % 5 == 0 && t <= 100) PostDBUpdate();
    size_t before = Saves();
    Second();
    if (Saves() != before) saved_at.push_back(seconds_);
  }
  EXPECT_EQ(saved_at, (std::vector<int>{60, 110}));
  Stop();
  EXPECT_EQ(Saves(), 3u);  // one more at shutdown
}

TEST_F(AutosaveThread, QuietChangeSavedAfterTenSeconds) {
  PostDBUpdate();
  for (int t = 0; t < 9; ++t) Second();
  EXPECT_EQ(Saves(), 0u);
  Second();
  EXPECT_EQ(Saves(), 1u);
  EXPECT_EQ(access(dir_.File("database.img").c_str(), F_OK), 0);
}

TEST_F(AutosaveThread, ClockJumpCatchesUp) {
  PostDBUpdate();
  clock_.Advance(30);
  WakeDBImageMaint();
  ASSERT_TRUE(WaitDBImageMaintTicks(30, 5000));
  EXPECT_EQ(Saves(), 1u);
}

TEST_F(AutosaveThread, AutosaveOffNeverSaves) {
  DBAutoSaveOff();
  PostDBUpdate();
  for (int t = 0; t < 70; ++t) Second();
  Stop();
  EXPECT_EQ(Saves(), 0u);
  EXPECT_TRUE(log_.Contains("SaveDatabase: skipping database save, autosave off\n"));
  EXPECT_NE(access(dir_.File("database.img").c_str(), F_OK), 0);
}

TEST_F(AutosaveThread, RunsInTheSavedbSlot) {
  bool found = false;
  for (const ThreadSlot& slot : KV733Threads) {
    if (slot.code != nullptr && strcmp(slot.code, "savedb") == 0) {
      found = strcmp(slot.name, "Save Database") == 0;
    }
  }
  EXPECT_TRUE(found);
}

// --- a disk that refuses the image ------------------------------------------------

// The disk as the save sees it: syncs fail while `failing_sync` is set.
std::atomic<bool> failing_sync{false};
int FailingSync(int fd) { return failing_sync.load() ? -1 : fsync(fd); }

// The events the saves sent to this module's central device, in order.
std::vector<int> CentralReports() {
  std::vector<int> codes;
  unsigned char buf[kMsgBufferSize];
  for (int n; (n = hvReadMessage(kQueueSme, buf, sizeof buf)) > 0;) {
    MSGHDR h;
    memcpy(&h, buf, kMsgHeaderSize);
    EVTMSG e;
    if (h.msgtype != MSG_EVENT || n != static_cast<int>(kMsgHeaderSize + sizeof e)) continue;
    memcpy(&e, buf + kMsgHeaderSize, sizeof e);
    if (e.dst_type == wire::kTypeCentral && e.dst_module == 79) codes.push_back(e.type);
  }
  return codes;
}

// A change the disk refused is saved again and again, a little less often
// each time, and the central device hears of each failure; once the disk
// takes it the change is on it and the device hears that saving works.
TEST_F(AutosaveThread, RefusedSaveIsRetriedAndReportedUntilItSucceeds) {
  struct Case {
    const char* name;
    std::function<void()> break_disk;
    std::function<void()> mend_disk;
  };
  const std::string blocker = dir_.File("database.img.new");
  const Case cases[] = {
      {"SyncFails", [] { failing_sync.store(true); }, [] { failing_sync.store(false); }},
      {"TemporaryFileCannotBeMade", [&] { ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0); },
       [&] { ASSERT_EQ(rmdir(blocker.c_str()), 0); }},
  };
  SetDBImageSync(FailingSync);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(hvQueueInit(), 0);
    unlink(dir_.File("database.img").c_str());
    c.break_disk();
    PostDBUpdate();
    const int start = seconds_;
    std::vector<int> tried_at;
    for (int t = 0; t < 150; ++t) {
      size_t before = Saves();
      Second();
      if (Saves() != before) tried_at.push_back(seconds_ - start);
    }
    // 10 s after the change, then pauses of 5, 10, 20, 40 and at most 60 s.
    EXPECT_EQ(tried_at, (std::vector<int>{10, 15, 25, 45, 85, 145}));
    EXPECT_TRUE(DBSaveFailing());
    EXPECT_NE(access(dir_.File("database.img").c_str(), F_OK), 0);
    EXPECT_EQ(CentralReports(), std::vector<int>(tried_at.size(), wire::kDatabaseSaveFailed));

    c.mend_disk();
    size_t before = Saves();
    for (int t = 0; t < 60 && Saves() == before; ++t) Second();
    EXPECT_EQ(seconds_ - start, 205);
    EXPECT_FALSE(DBSaveFailing());
    EXPECT_EQ(access(dir_.File("database.img").c_str(), F_OK), 0);
    EXPECT_EQ(CentralReports(), std::vector<int>{wire::kDatabaseSaved});
    // Saving works again: no retry armed, no further reports.
    for (int t = 0; t < 70; ++t) Second();
    EXPECT_EQ(Saves(), before + 1);
    PostDBUpdate();
    for (int t = 0; t < 10; ++t) Second();
    EXPECT_EQ(Saves(), before + 2);
    EXPECT_TRUE(CentralReports().empty());
  }
}

// The console's save keeps its error answer, and its failure counts as any
// other: reported, and tried again by the autosave.
TEST_F(ImageTest, FailedForcedSaveIsReportedAndArmed) {
  static std::vector<bool> reports;
  reports.clear();
  SetDBSaveReport([](bool saved) { reports.push_back(saved); });
  SetDBImageSync(FailingSync);
  failing_sync.store(true);
  EXPECT_EQ(Save(), -1);
  failing_sync.store(false);
  EXPECT_EQ(reports, std::vector<bool>{false});
  EXPECT_EQ(RefreshDelay.load(), kDBSaveRetryFirstPause);
  EXPECT_TRUE(DBSaveFailing());
  EXPECT_EQ(Save(), 0);
  EXPECT_EQ(reports, (std::vector<bool>{false, true}));
  EXPECT_FALSE(DBSaveFailing());
}

// --- the save as the server stops --------------------------------------------------

struct StopCase {
  const char* name;
  bool disk_refuses;           // from just before the stop
  bool refused_a_minute;       // ... and already for a minute before it
  bool change_before_stop;     // a change the autosave had not saved yet
  bool change_after_last_one;  // a change after the autosave thread's last save
  bool saved_once;             // a good save before (at server time 1010)
  bool autosave_off;           // by hand, before the stop
  bool panel_stop;             // the stop begins with a save of its own (the LCD panel's Reboot)
  bool imported;               // the records came from the import files, not a save
  int status;                  // of FinishDatabaseSaves
  int tries_at_stop;           // saves tried by the stop
  const char* last;            // the stop's last log line
  int staff_on_disk;           // StaffType records the image holds (-1: no image)
};

const StopCase kStopCases[] = {
    {"ChangeSaved", false, false, true, false, true, false, false, false, 0, 1,
     "SaveImageSector: successfully saved! database.img", 2},
    {"ChangeRefused", true, false, true, false, true, false, false, false, 1, 1,
     "SaveDatabase: the changes since the last good save, at 1970-01-01 00:16:50, were not saved", 1},
    {"ChangeRefusedForAMinuteBefore", true, true, true, false, true, false, false, false, 1, 1,
     "SaveDatabase: the changes since the last good save, at 1970-01-01 00:16:50, were not saved", 1},
    {"NothingUnsavedOnARefusingDisk", true, false, false, false, true, false, false, false, 0, 1,
     "SaveDatabase: save failed as the server stops; the last saved image holds every change", 1},
    {"ChangeAfterTheAutosavesLastSave", false, false, false, true, true, false, false, false, 0, 2,
     "SaveImageSector: successfully saved! database.img", 2},
    {"ChangeAfterTheAutosavesLastSaveRefused", true, false, false, true, true, false, false, false, 1, 1,
     "SaveDatabase: the changes since the last good save, at 1970-01-01 00:16:50, were not saved", 1},
    {"NoSaveSinceTheStart", true, false, true, false, false, false, false, false, 1, 1,
     "SaveDatabase: no save succeeded since the start: the changes since the start were not saved", -1},
    {"AutosaveOff", false, false, true, false, true, true, false, false, 0, 0,
     "SaveDatabase: skipping database save, autosave off", 1},
    // The import files are read again at the next start: nothing is lost.
    {"NothingChangedSinceTheImportOnARefusingDisk", true, false, false, false, false, false, false, true, 0, 1,
     "SaveDatabase: save failed as the server stops; nothing was changed since the start", -1},
    {"ChangeSinceTheImportRefused", true, false, true, false, false, false, false, true, 1, 1,
     "SaveDatabase: no save succeeded since the start: the changes since the start were not saved", -1},
    // The panel's stop: its own save, then the autosave thread's skip.
    {"PanelStopSaved", false, false, true, false, true, false, true, false, 0, 1,
     "SaveDatabase: skipping database save, autosave off", 2},
    {"PanelStopRefused", true, false, true, false, true, false, true, false, 1, 1,
     "SaveDatabase: the changes since the last good save, at 1970-01-01 00:16:50, were not saved", 1},
    {"PanelStopRefusedAfterAMinuteOfRefusals", true, true, true, false, true, false, true, false, 1, 1,
     "SaveDatabase: the changes since the last good save, at 1970-01-01 00:16:50, were not saved", 1},
    {"PanelStopThenAChangeSaved", false, false, true, true, true, false, true, false, 0, 2,
     "SaveImageSector: successfully saved! database.img", 3},
    {"PanelStopThenAChangeRefused", true, false, false, true, true, false, true, false, 1, 1,
     "SaveDatabase: the changes since the last good save, at 1970-01-01 00:16:50, were not saved", 1},
    // Autosave off by hand: the panel's own save still runs; nothing after.
    {"PanelStopAfterAutosaveOffByHand", false, false, true, true, true, true, true, false, 0, 1,
     "SaveDatabase: skipping database save, autosave off", 2},
    {"PanelStopRefusedAfterAutosaveOffByHand", true, false, true, false, true, true, true, false, 1, 1,
     "SaveDatabase: the changes since the last good save, at 1970-01-01 00:16:50, were not saved", 1},
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopSave : public AutosaveThread, public ::testing::WithParamInterface<StopCase> {
 protected:
  void AddStaff(uint8_t index) {
    Add("StaffType", {index, 'N'});
    PostDBUpdate();
  }
  std::string LastLine() {
    std::string t = log_.Text();
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return t.substr(t.rfind('\n') + 1);
  }
};

// The stop as the server runs it (the autosave thread's last save, then
// FinishDatabaseSaves): one try on a disk that refuses the image, no retry
// announced, and a status and last line that say whether changes are lost
// and since when.
TEST_P(StopSave, SaysWhatIsLost) {
  const StopCase& c = GetParam();
  SetDBSaveReport([](bool) {});
  SetDBImageSync(FailingSync);
  if (c.saved_once) {
    AddStaff(1);
    for (int t = 0; t < 10; ++t) Second();
    ASSERT_TRUE(log_.Contains("SaveImageSector: successfully saved!"));
  }
  if (c.imported) {
    AddStaff(1);
    NoteDatabaseLoaded();
  }
  if (c.autosave_off) DBAutoSaveOff();
  failing_sync.store(c.refused_a_minute);
  if (c.change_before_stop) AddStaff(2);
  for (int t = 0; t < (c.refused_a_minute ? 60 : 3); ++t) Second();
  if (c.refused_a_minute) {
    ASSERT_TRUE(log_.Contains("SaveDatabase: save failed, trying again in"));
  }
  failing_sync.store(c.disk_refuses);

  log_.Clear();
  if (c.panel_stop) {
    // As the panel's Reboot runs it: the stop begins, then the statements
    // "autosaveoff" and "save" (forced, under both locks).
    BeginDatabaseStop();
    DBAutoSaveOff();
    Save();
  }
  ShuttingDown.store(1);
  ASSERT_EQ(JoinDBImageMaint(), 0);
  stopped_ = true;
  if (c.change_after_last_one) AddStaff(3);
  const int status = FinishDatabaseSaves();
  ShuttingDown.store(0);
  failing_sync.store(false);

  EXPECT_EQ(status, c.status);
  EXPECT_EQ(static_cast<int>(Saves()), c.tries_at_stop);
  EXPECT_EQ(LastLine(), c.last) << log_.Text();
  EXPECT_FALSE(log_.Contains("trying again")) << log_.Text();
  DBContext check;
  ScopedCurrentDB use(&check);
  if (c.staff_on_disk < 0) {
    EXPECT_NE(RestoreDatabase(), 0);
  } else {
    ASSERT_EQ(RestoreDatabase(), 0);
    EXPECT_EQ(check.RecordCount(GetTableByName("StaffType")), c.staff_on_disk);
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, StopSave, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// A sync that waits until the test lets it go.
std::atomic<bool> sync_entered{false};
std::atomic<bool> sync_release{false};
int HeldSync(int fd) {
  sync_entered.store(true);
  while (!sync_release.load()) usleep(1000);
  return fsync(fd);
}

// A change made while the stop's image is written, after it was built, is
// not in that image: the stop saves again, and the image holds both.
TEST_F(StopSave, AChangeDuringTheWriteIsSavedAgain) {
  SetDBSaveReport([](bool) {});
  AddStaff(1);
  sync_entered.store(false);
  sync_release.store(false);
  SetDBImageSync(HeldSync);
  ShuttingDown.store(1);
  WakeDBImageMaint();
  while (!sync_entered.load()) usleep(1000);
  PI_LockMutex(DBImageMutex);
  AddStaff(2);
  PI_UnlockMutex(DBImageMutex);
  sync_release.store(true);
  ASSERT_EQ(JoinDBImageMaint(), 0);
  stopped_ = true;
  EXPECT_EQ(FinishDatabaseSaves(), 0);
  ShuttingDown.store(0);
  EXPECT_EQ(Saves(), 2u) << log_.Text();
  DBContext check;
  ScopedCurrentDB use(&check);
  ASSERT_EQ(RestoreDatabase(), 0);
  EXPECT_EQ(check.RecordCount(GetTableByName("StaffType")), 2);
}

// --- the disk is slow -------------------------------------------------------------

// While the disk writes and syncs an autosave, statements may take the
// database lock; the image saved is the one built when the save began, and
// a save asked for meanwhile waits for it and then writes the newer image.
TEST_F(ImageTest, AutosaveWritesWithoutTheDatabaseLock) {
  Fill();
  auto* key = static_cast<uint8_t*>(db_.FirstRecord(GetTableByName("ConfigurationKey")));
  key[0] = 1;
  sync_entered.store(false);
  sync_release.store(false);
  SetDBImageSync(HeldSync);
  std::thread autosave([] { SaveDatabase(0); });
  while (!sync_entered.load()) usleep(1000);
  const bool lock_free = pthread_mutex_trylock(DBImageMutex) == 0;
  if (!lock_free) {
    sync_release.store(true);
    autosave.join();
    FAIL() << "the save holds the database lock while the disk syncs";
  }
  key[0] = 2;  // a change made during the sync
  PI_UnlockMutex(DBImageMutex);
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    SaveDatabase(0);
    second_done.store(true);
  });
  usleep(50000);
  EXPECT_FALSE(second_done.load());  // one save at a time
  sync_release.store(true);
  autosave.join();
  second.join();
  SetDBImageSync(nullptr);
  DBContext check;
  ScopedCurrentDB use(&check);
  ASSERT_EQ(RestoreDatabase(), 0);
  EXPECT_EQ(static_cast<const uint8_t*>(check.FirstRecord(GetTableByName("ConfigurationKey")))[0], 2);
}

// What each save wrote, as its sync sees it, in the order they synced; the
// first sync waits until the test lets it go.
std::vector<Bytes> synced;
int RecordingHeldSync(int fd) {
  std::ifstream in("/proc/self/fd/" + std::to_string(fd), std::ios::binary);
  synced.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (synced.size() == 1) {
    sync_entered.store(true);
    while (!sync_release.load()) usleep(1000);
  }
  return fsync(fd);
}

// Whether thread `tid` of this process sleeps in the kernel for one of the
// mutexes (a futex wait on its word): a lock it waits to take.
bool WaitsForOneOf(pid_t tid, std::initializer_list<pthread_mutex_t*> mutexes) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  std::string word;
  if (!(in >> call >> word) || call != SYS_futex) return false;
  const uintptr_t address = std::stoull(word, nullptr, 16);
  for (pthread_mutex_t* m : mutexes)
    if (address == reinterpret_cast<uintptr_t>(m)) return true;
  return false;
}
// Waits until the thread whose id `tid` comes to hold waits for one of the
// mutexes; false after 20 s.
bool UntilWaitingForOneOf(const std::atomic<pid_t>& tid, std::initializer_list<pthread_mutex_t*> mutexes) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tid.load() == 0 || !WaitsForOneOf(tid.load(), mutexes)) {
    if (std::chrono::steady_clock::now() > end) return false;
    usleep(1000);
  }
  return true;
}

// Saves land in the order their images were built. While an earlier save
// syncs, the next autosave waits for the file lock with the database lock
// in hand: a change made meanwhile goes into a third save that lands after
// it, never into the second one's image nor ahead of it.
TEST_F(ImageTest, SavesLandInTheOrderTheirImagesWereBuilt) {
  Fill();
  auto* key = static_cast<uint8_t*>(db_.FirstRecord(GetTableByName("ConfigurationKey")));
  key[0] = 1;
  synced.clear();
  sync_entered.store(false);
  sync_release.store(false);
  SetDBImageSync(RecordingHeldSync);
  std::thread first([] { SaveDatabase(0); });
  while (!sync_entered.load()) usleep(1000);
  // The first save holds only the file lock now.
  PI_LockMutex(DBImageMutex);
  key[0] = 2;
  PI_UnlockMutex(DBImageMutex);
  std::atomic<pid_t> second_id{0}, third_id{0};
  std::thread second([&] {
    second_id.store(gettid());
    SaveDatabase(0);
  });
  EXPECT_TRUE(UntilWaitingForOneOf(second_id, {DBFileMutex}));
  // A change and its save once the second save waits for the file.
  std::thread third([&] {
    third_id.store(gettid());
    PI_LockMutex(DBImageMutex);
    key[0] = 3;
    PI_UnlockMutex(DBImageMutex);
    SaveDatabase(0);
  });
  EXPECT_TRUE(UntilWaitingForOneOf(third_id, {DBImageMutex, DBFileMutex}));
  sync_release.store(true);
  first.join();
  second.join();
  third.join();
  SetDBImageSync(nullptr);
  // Each image whole, with the key it was built with: ConfigurationKey's
  // record comes first, after the head and the table's id and count.
  std::vector<int> keys;
  for (const Bytes& b : synced) {
    ASSERT_GT(b.size(), 20u);
    EXPECT_EQ(Word(b, b.size() - 4), Sum(b, b.size() - 4)) << "an image written is not whole";
    keys.push_back(b[16]);
  }
  EXPECT_EQ(keys, (std::vector<int>{1, 2, 3})) << "keys of the images as they landed";
  DBContext check;
  ScopedCurrentDB use(&check);
  ASSERT_EQ(RestoreDatabase(), 0);
  EXPECT_EQ(static_cast<const uint8_t*>(check.FirstRecord(GetTableByName("ConfigurationKey")))[0], 3);
}

// --- power cut in the middle of a save ------------------------------------------

TEST_F(ImageTest, KilledSaveLeavesAWholeImage) {
  // Every record carries the same generation byte; a whole image has one
  // generation throughout.
  const DBTable* loc = GetTableByName("Location");
  for (int i = 0; i < 20000; ++i) {
    auto* r = static_cast<uint8_t*>(db_.CreateThing(loc));
    r[0] = static_cast<uint8_t>(i);
    r[1] = static_cast<uint8_t>(i >> 8);
  }
  auto set_generation = [&](uint8_t g) {
    for (void* r = db_.FirstRecord(loc); r != nullptr; r = db_.NextRecord(r)) static_cast<uint8_t*>(r)[2] = g;
  };
  set_generation(1);
  ASSERT_EQ(SaveDatabaseImage(), 0);

  std::mt19937 rng(742);
  // A sanitizer build forks and restores several times slower: fewer
  // moments, still spread over every part of a save.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int kKills = 60;
  const int kMinKills = 10;
#else
  const int kKills = 200;
  const int kMinKills = 30;
#endif
  // Each round syncs an image: on a machine whose disk and cores are busy a
  // round can take a second. Past a time budget the test stops killing, as
  // long as enough moments were tried; what it checks is each restore.
  const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  int restored = 0;
  int rounds = 0;
  for (int round = 0; round < kKills; ++round) {
    if (round >= kMinKills && std::chrono::steady_clock::now() > budget_end) break;
    ++rounds;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetDebugSink([](std::string_view) {});
      for (uint8_t g = 2;; g = static_cast<uint8_t>(g == 200 ? 2 : g + 1)) {
        set_generation(g);
        SaveDatabaseImage();
      }
    }
    usleep(std::uniform_int_distribution<int>(0, 60000)(rng));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);

    DBContext check;
    ScopedCurrentDB use(&check);
    ASSERT_EQ(RestoreDatabase(), 0) << "round " << round;
    ASSERT_EQ(check.RecordCount(loc), 20000);
    uint8_t g = static_cast<const uint8_t*>(check.FirstRecord(loc))[2];
    for (void* r = check.FirstRecord(loc); r != nullptr; r = check.NextRecord(r)) {
      ASSERT_EQ(static_cast<uint8_t*>(r)[2], g) << "round " << round;
    }
    ++restored;
  }
  EXPECT_EQ(restored, rounds);
  EXPECT_GE(restored, kMinKills);
  RecordProperty("kills", restored);
}

}  // namespace
