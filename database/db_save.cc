#include "database/db_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "database/db_context.h"
#include "database/schema.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "platform/port_ipc.h"
#include "platform/settings.h"
#include "wire/codes.h"
#include "wire/devices.h"
#include "wire/evtmsg.h"
#include "wire/message_types.h"

namespace {
pthread_mutex_t g_image_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_file_mutex = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

pthread_mutex_t* DBImageMutex = &g_image_mutex;
pthread_mutex_t* DBFileMutex = &g_file_mutex;

int CreateDBMutexes() { return (DBImageMutex != nullptr && DBFileMutex != nullptr) ? 0 : -1; }

const DBImageSector DBIMG_SECTORS[] = {
    {"database.img", -1},
    {nullptr, 0},
};

std::atomic<int> RefreshDelay{0};
std::atomic<int> RefreshLimit{0};
std::atomic<int> DBAutoSave{1};

namespace {

std::atomic<const DBImageSector*> g_sectors{DBIMG_SECTORS};

// The save buffer: grown by doubling, kept between saves. Filled under
// DBImageMutex and DBFileMutex, written out under DBFileMutex alone.
unsigned char* g_save_buffer = nullptr;
size_t g_save_capacity = 0;

std::atomic<DBImageSyncFn> g_sync{nullptr};
std::atomic<DBSaveReportFn> g_report{nullptr};
// Whether the last save failed, and the pause before the next retry. Written
// under DBFileMutex.
std::atomic<bool> g_save_failing{false};
int g_retry_pause = kDBSaveRetryFirstPause;
// Changes to saved tables, counted by PostDBUpdate, and how many of them
// the last good save holds: the database has unsaved changes while the two
// differ.
std::atomic<uint64_t> g_changes{0};
std::atomic<uint64_t> g_saved_changes{0};
// Server time of the last good save (or of the image restored at start); 0
// when there was none.
std::atomic<int64_t> g_last_good_save{0};
// A save as the server stops failed: no retry follows.
std::atomic<bool> g_stop_save_failed{false};
// The stop began with a save of its own (BeginDatabaseStop), and whether
// the autosave was on then: the stop switches it off itself, which must not
// read as the technician's "autosaveoff".
std::atomic<bool> g_stop_begun{false};
std::atomic<bool> g_autosave_on_at_stop{true};

int SyncImageFile(int fd) {
  DBImageSyncFn sync = g_sync.load();
  return sync != nullptr ? sync(fd) : fsync(fd);
}

// Tells the central device of this module how saving goes: the state
// processor raises the save fault on the first and ends it on the second.
void SendSaveReport(bool saved) {
  EVTMSG e;
  memset(&e, 0, sizeof e);
  e.type = saved ? wire::kDatabaseSaved : wire::kDatabaseSaveFailed;
  e.time = static_cast<int32_t>(sm_time());
  e.src_module = e.dst_module = static_cast<uint8_t>(MyModule.load());
  e.src_type = e.dst_type = static_cast<uint8_t>(wire::kTypeCentral);
  unsigned char message[kMsgHeaderSize + sizeof e];
  MSGHDR h{};
  h.msgtype = MSG_EVENT;
  h.datalen = sizeof e;
  h.src_queue = kQueueDatman;
  h.src_module = e.src_module;
  h.dst_queue = kQueueSme;
  h.dst_module = e.dst_module;
  memcpy(message, &h, kMsgHeaderSize);
  memcpy(message + kMsgHeaderSize, &e, sizeof e);
  hvSendMessage(kQueueSme, message, sizeof message);
}

// After every save, under DBFileMutex, with the change count its image was
// built at. A failed save is reported each time (a report lost on a full
// queue is sent again at the next retry) and armed again after a pause that
// grows to a minute, so a change the disk refused is not left unsaved once
// room is made; the first good save after failures ends the fault. A save
// as the server stops has no retry to announce: FinishDatabaseSaves tells
// what is lost.
void NoteSaveResult(int rc, uint64_t changes, bool at_stop) {
  at_stop = at_stop || g_stop_begun.load();
  DBSaveReportFn report = g_report.load();
  if (report == nullptr) report = SendSaveReport;
  if (rc != 0 && at_stop) {
    g_save_failing.store(true);
    g_stop_save_failed.store(true);
    if (changes == g_saved_changes.load() && g_last_good_save.load() == 0) {
      // Built from the import files, which the next start reads again.
      DebugOut("SaveDatabase: save failed as the server stops; nothing was changed since the start\n");
    } else if (changes == g_saved_changes.load()) {
      DebugOut("SaveDatabase: save failed as the server stops; the last saved image holds every change\n");
    } else {
      DebugOut("SaveDatabase: save failed as the server stops\n");
    }
    return;
  }
  if (rc != 0) {
    DebugOut("SaveDatabase: save failed, trying again in %d s\n", g_retry_pause);
    g_save_failing.store(true);
    int delay = RefreshDelay.load();
    if (delay == 0 || delay > g_retry_pause) RefreshDelay.store(g_retry_pause);
    g_retry_pause = std::min(g_retry_pause * 2, kDBSaveRetryMaxPause);
    report(false);
    return;
  }
  g_saved_changes.store(changes);
  g_last_good_save.store(static_cast<int64_t>(sm_time()));
  g_retry_pause = kDBSaveRetryFirstPause;
  if (g_save_failing.exchange(false)) {
    DebugOut("SaveDatabase: saved again after failures\n");
    report(true);
  }
}

std::string SectorPath(const char* path) {
  if (path[0] == '/') return path;
  const std::string& dir = GetSettings().work_dir;
  if (dir.empty() || dir == ".") return path;
  return dir + "/" + path;
}

void PutWord(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t GetWord(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Room for `more` bytes after `used`; 0, or -1 with the reason logged.
int EnsureRoom(size_t used, size_t more) {
  if (g_save_buffer == nullptr) {
    g_save_buffer = static_cast<unsigned char*>(malloc(kDBImageFirstBuffer));
    if (g_save_buffer == nullptr) {
      DebugOut("SaveDatabaseImage: could not malloc SECTOR_BUFFER!\n");
      return -1;
    }
    g_save_capacity = kDBImageFirstBuffer;
  }
  while (used + more > g_save_capacity) {
    size_t bigger = g_save_capacity * 2;
    auto* grown = static_cast<unsigned char*>(realloc(g_save_buffer, bigger));
    if (grown == nullptr) {
      DebugOut("SaveDatabaseImage: could not realloc SECTOR_BUFFER!\n");
      return -1;
    }
    g_save_buffer = grown;
    g_save_capacity = bigger;
  }
  return 0;
}

// Adds the bytes to a running image sum. Eight bytes at a time: the four
// even and the four odd bytes of a word are added in 16-bit lanes, which
// cannot overflow within 128 words and are folded into the sum after each
// run of them.
uint32_t AddToSum(uint32_t sum, const unsigned char* bytes, size_t length) {
  constexpr uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
  constexpr size_t kWordsPerFold = 128;  // 128 * 2 * 255 < 65536
  while (length >= 8) {
    size_t words = std::min(length / 8, kWordsPerFold);
    uint64_t lanes = 0;
    for (size_t i = 0; i < words; ++i) {
      uint64_t w;
      memcpy(&w, bytes + 8 * i, 8);
      lanes += (w & kLowBytes) + ((w >> 8) & kLowBytes);
    }
    sum +=
        static_cast<uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
    bytes += 8 * words;
    length -= 8 * words;
  }
  for (size_t i = 0; i < length; ++i) sum += bytes[i];
  return sum;
}

// Builds the image in the save buffer; 0 with its length, or -1. Each
// record is summed right after it is copied, while its bytes are still in
// the cache, so the image is not read a second time for the tail.
int BuildImage(size_t* length) {
  DBContext& db = CurrentDB();
  size_t used = 0;
  uint32_t sum = 0;
  if (EnsureRoom(used, 8) != 0) return -1;
  PutWord(g_save_buffer, static_cast<uint32_t>(MyModule.load()));
  PutWord(g_save_buffer + 4, kDBImageMetaVersion);
  used = 8;
  sum = AddToSum(sum, g_save_buffer, used);
  for (const DBTable* t = TableList; t->name != nullptr; ++t) {
    if (t->is_volatile) continue;
    size_t size = static_cast<size_t>(t->record_size);
    int32_t count = db.RecordCount(t);
    // Room for the whole table at once; the walk checks again in case the
    // list holds more records than counted.
    if (EnsureRoom(used, 8 + static_cast<size_t>(count > 0 ? count : 0) * size) != 0) return -1;
    PutWord(g_save_buffer + used, t->id);
    PutWord(g_save_buffer + used + 4, static_cast<uint32_t>(count));
    sum = AddToSum(sum, g_save_buffer + used, 8);
    used += 8;
    Thing* anchor = db.Anchor(t);
    for (Thing* th = anchor != nullptr ? anchor->next : nullptr; th != nullptr; th = th->next) {
      if (used + size > g_save_capacity && EnsureRoom(used, size) != 0) return -1;
      memcpy(g_save_buffer + used, ThingRecord(th), size);
      sum = AddToSum(sum, g_save_buffer + used, size);
      used += size;
    }
  }
  if (EnsureRoom(used, 4) != 0) return -1;
  PutWord(g_save_buffer + used, sum);
  *length = used + 4;
  return 0;
}

int FsyncDirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  close(fd);
  return rc;
}

// Reads the image in order across its files.
class SectorReader {
 public:
  explicit SectorReader(const DBImageSector* list) : list_(list) {}
  ~SectorReader() {
    if (file_ != nullptr) fclose(file_);
  }
  // Opens the first file; false with the reason logged.
  bool OpenFirst() {
    if (list_ == nullptr || list_[0].path == nullptr) {
      DebugOut("LoadFirstThing: can't open sector file %s\n", "(none)");
      return false;
    }
    index_ = 0;
    if (!Open("LoadFirstThing")) return false;
    return true;
  }
  // Reads n bytes into out (adding them to the sum); false with the reason
  // logged.
  bool Read(unsigned char* out, size_t n, bool count_in_sum = true) {
    size_t done = 0;
    while (done < n) {
      if (remaining_ == 0) {
        // This file was read to its maximum: go on with the next one.
        fclose(file_);
        file_ = nullptr;
        ++index_;
        if (list_[index_].path == nullptr) {
          DebugOut("LoadThing: sector list exhausted\n");
          return false;
        }
        if (!Open("LoadThing")) return false;
      }
      size_t want = n - done;
      if (remaining_ > 0 && static_cast<size_t>(remaining_) < want) want = static_cast<size_t>(remaining_);
      size_t got = fread(out + done, 1, want, file_);
      if (got != want) {
        DebugOut("LoadThing: error reading %d bytes\n", static_cast<int>(n));
        return false;
      }
      if (remaining_ > 0) remaining_ -= static_cast<long>(got);
      done += got;
    }
    if (count_in_sum) sum_ += DBImageSum(out, n);
    return true;
  }
  uint32_t sum() const { return sum_; }

 private:
  bool Open(const char* who) {
    std::string path = SectorPath(list_[index_].path);
    file_ = fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
      DebugOut("%s: can't open sector file %s\n", who, list_[index_].path);
      return false;
    }
    setvbuf(file_, nullptr, _IOFBF, 1 << 16);
    remaining_ = list_[index_].max_bytes;  // -1: to the end of the file
    return true;
  }

  const DBImageSector* list_;
  int index_ = 0;
  FILE* file_ = nullptr;
  long remaining_ = -1;
  uint32_t sum_ = 0;
};

// Autosave thread state.
std::mutex g_maint_mu;
std::condition_variable g_maint_cv;
bool g_maint_wake = false;
std::atomic<uint64_t> g_maint_ticks{0};
std::condition_variable g_ticks_cv;
pthread_t g_maint_thread{};
bool g_maint_running = false;
// The clock reading the thread counts from, taken when it is started so no
// second between the start and the thread's first look is lost.
std::atomic<bool> g_maint_has_start{false};
std::atomic<int64_t> g_maint_start{0};

}  // namespace

void SetDBImageSectors(const DBImageSector* sectors) { g_sectors.store(sectors != nullptr ? sectors : DBIMG_SECTORS); }

uint32_t DBImageSum(const unsigned char* bytes, size_t length) { return AddToSum(0, bytes, length); }

int BuildDatabaseImage(unsigned char** bytes, size_t* length) {
  size_t n = 0;
  if (BuildImage(&n) != 0) return -1;
  *bytes = g_save_buffer;
  *length = n;
  return 0;
}

int SaveImageSector(const char* path, const void* bytes, int length) {
  DebugOut("SaveImageSector( \"%s\" , ... , %d )\n", path, length);
  std::string final_path = SectorPath(path);
  // Written beside the image and renamed over it, so a crash leaves the old
  // image or the new one whole. The image holds passwords: owner only.
  std::string temp_path = final_path + ".new";
  // The working folder may be writable by others: whatever is left under
  // the temporary name (a link to another file, a FIFO) is removed, never
  // written through, and the file is made new.
  unlink(temp_path.c_str());
  int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    DebugOut("SaveImageSector: error opening sector file %s\n", path);
    return -1;
  }
  fchmod(fd, 0600);
  const char* p = static_cast<const char*>(bytes);
  size_t left = length > 0 ? static_cast<size_t>(length) : 0;
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      DebugOut("SaveImageSector: error writing to sector file %s\n", path);
      close(fd);
      unlink(temp_path.c_str());
      return -1;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  if (SyncImageFile(fd) != 0) {
    DebugOut("SaveImageSector: fsync failed %s\n", path);
    close(fd);
    unlink(temp_path.c_str());
    return -1;
  }
  close(fd);
  if (rename(temp_path.c_str(), final_path.c_str()) != 0) {
    DebugOut("SaveImageSector: error writing to sector file %s\n", path);
    unlink(temp_path.c_str());
    return -1;
  }
  if (FsyncDirectoryOf(final_path) != 0) {
    DebugOut("SaveImageSector: fsync failed %s\n", path);
    return -1;
  }
  DebugOut("SaveImageSector: successfully saved! %s\n", path);
  return 0;
}

namespace {

// Writes the image built in the save buffer to its files. Caller holds
// DBFileMutex. 0, or 1 as SaveDatabaseImage.
int WriteImage(size_t length) {
  const DBImageSector* list = g_sectors.load();
  if (list == nullptr || list[0].path == nullptr) {
    DebugOut("SaveDatabaseImage: no sectors in list\n");
    return 1;
  }
  size_t offset = 0;
  for (int i = 0; offset < length; ++i) {
    if (list[i].path == nullptr) {
      DebugOut("SaveDatabaseImage: sector list exhausted\n");
      return 1;
    }
    size_t rest = length - offset;
    if (list[i].max_bytes < 0) {
      if (SaveImageSector(list[i].path, g_save_buffer + offset, static_cast<int>(rest)) != 0) return 1;
      offset = length;
      break;
    }
    size_t max = static_cast<size_t>(list[i].max_bytes);
    size_t piece = std::min(rest, max);
    int rc;
    if (piece < max) {
      // The last piece is padded with zero bytes up to the file's size.
      unsigned char* padded = static_cast<unsigned char*>(calloc(max > 0 ? max : 1, 1));
      if (padded == nullptr) return 1;
      memcpy(padded, g_save_buffer + offset, piece);
      rc = SaveImageSector(list[i].path, padded, static_cast<int>(max));
      free(padded);
    } else {
      rc = SaveImageSector(list[i].path, g_save_buffer + offset, static_cast<int>(piece));
    }
    if (rc != 0) return 1;
    offset += piece;
  }
  return 0;
}

}  // namespace

int SaveDatabaseImage() {
  DebugOut("SaveDatabaseImage\n");
  const uint64_t changes = g_changes.load();
  size_t length = 0;
  int rc = BuildImage(&length) != 0 ? -1 : WriteImage(length);
  NoteSaveResult(rc, changes, false);
  return rc;
}

namespace {

// The save that is not forced; `at_stop`: the server stops, so a failure
// is not tried again; `stop_switched_off`: the stop, not the technician,
// switched the autosave off, so it saves all the same.
int SaveUnforced(bool at_stop, bool stop_switched_off = false) {
  PI_LockMutex(DBImageMutex);
  if (DBAutoSave.load() == 0 && !stop_switched_off) {
    DebugOut("SaveDatabase: skipping database save, autosave off\n");
    PI_UnlockMutex(DBImageMutex);
    return -1;
  }
  // Only building the image keeps the tables still; the file lock, taken
  // before the database lock is let go, keeps the saves in the order their
  // images were built while the disk writes and syncs without it.
  PI_LockMutex(DBFileMutex);
  DebugOut("SaveDatabaseImage\n");
  const uint64_t changes = g_changes.load();
  size_t length = 0;
  int rc = BuildImage(&length);
  PI_UnlockMutex(DBImageMutex);
  if (rc == 0) rc = WriteImage(length);
  NoteSaveResult(rc, changes, at_stop);
  PI_UnlockMutex(DBFileMutex);
  return rc == 0 ? 0 : -1;
}

bool HasUnsavedChanges() { return g_changes.load() != g_saved_changes.load(); }

}  // namespace

int SaveDatabase(int forced) {
  if (forced) return SaveDatabaseImage() == 0 ? 0 : -1;
  return SaveUnforced(false);
}

int FinishDatabaseSaves() {
  // The stop's own save switched the autosave off so that none follows; the
  // technician's switch is the one that counts here.
  const bool autosave_on = g_stop_begun.load() ? g_autosave_on_at_stop.load() : DBAutoSave.load() != 0;
  // With autosave off by hand nothing is saved at the stop, as the
  // technician asked (the skip is logged), unless the stop's own save was
  // tried and refused: then what it could not save is named.
  if (!autosave_on && !g_stop_save_failed.load()) return 0;
  // A change made after the last save of the stop (or every change, when
  // none ran) is saved now; a disk that refused the image a moment ago is
  // not asked again.
  if (autosave_on && HasUnsavedChanges() && !g_stop_save_failed.load()) SaveUnforced(true, true);
  if (!HasUnsavedChanges()) return 0;
  const int64_t last = g_last_good_save.load();
  if (last == 0) {
    DebugOut("SaveDatabase: no save succeeded since the start: the changes since the start were not saved\n");
    return 1;
  }
  const time_t at = static_cast<time_t>(last);
  struct tm parts;
  char when[32] = "?";
  if (gmtime_r(&at, &parts) != nullptr) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &parts);
  DebugOut("SaveDatabase: the changes since the last good save, at %s, were not saved\n", when);
  return 1;
}

void BeginDatabaseStop() {
  if (g_stop_begun.exchange(true)) return;
  g_autosave_on_at_stop.store(DBAutoSave.load() != 0);
}

void NoteDatabaseLoaded() { g_saved_changes.store(g_changes.load()); }

bool DBSaveFailing() { return g_save_failing.load(); }

void SetDBImageSync(DBImageSyncFn sync) { g_sync.store(sync); }

void SetDBSaveReport(DBSaveReportFn report) { g_report.store(report); }

void ResetDBSaveFailures() {
  PI_LockMutex(DBFileMutex);
  g_save_failing.store(false);
  g_stop_save_failed.store(false);
  g_stop_begun.store(false);
  g_autosave_on_at_stop.store(true);
  g_retry_pause = kDBSaveRetryFirstPause;
  g_saved_changes.store(g_changes.load());
  g_last_good_save.store(0);
  PI_UnlockMutex(DBFileMutex);
}

int RestoreDatabase() {
  DBContext& db = CurrentDB();
  db.ClearAll();
  SectorReader in(g_sectors.load());
  if (!in.OpenFirst()) return -1;
  unsigned char head[8];
  if (!in.Read(head, 8)) {
    DebugOut("RestoreDatabase: error loading head\n");
    return -1;
  }
  if (GetWord(head) != static_cast<uint32_t>(MyModule.load()) || GetWord(head + 4) != kDBImageMetaVersion) {
    DebugOut("RestoreDatabase: wrong module or metaversion\n");
    return -1;
  }
  unsigned char record[kDBImageRecordBuffer];
  for (const DBTable* t = TableList; t->name != nullptr; ++t) {
    if (t->is_volatile) continue;
    unsigned char table_head[8];
    if (!in.Read(table_head, 8)) {
      DebugOut("RestoreDatabase: error loading table head\n");
      return -1;
    }
    if (GetWord(table_head) != t->id) {
      DebugOut("RestoreDatabase: table head reads wrong number\n");
      return -1;
    }
    uint32_t count = GetWord(table_head + 4);
    size_t size = static_cast<size_t>(t->record_size);
    if (size == 0 || size > sizeof record) {
      DebugOut("RestoreDatabase: error loading record\n");
      return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (!in.Read(record, size)) {
        DebugOut("RestoreDatabase: error loading record\n");
        return -1;
      }
      void* made = db.CreateThing(t);
      if (made == nullptr) {
        DebugOut("RestoreDatabase: error creating new thing\n");
        return -1;
      }
      memcpy(made, record, size);
    }
  }
  uint32_t expected = in.sum();
  unsigned char tail[4];
  if (!in.Read(tail, 4, false)) {
    DebugOut("RestoreDatase: error loading tail\n");
    return -1;
  }
  uint32_t stored = GetWord(tail);
  if (stored != expected) {
    if (stored != kDBImageChecksumStub) {
      DebugOut("RestoreDatabase: checksum mismatch\n");
      return -1;
    }
    DebugOut("RestoreDatabase: image without checksum accepted (stub %08X)\n", stored);
  }
  // What was read is what the last good save wrote, when the image was
  // written.
  g_saved_changes.store(g_changes.load());
  struct stat written;
  const DBImageSector* list = g_sectors.load();
  if (stat(SectorPath(list[0].path).c_str(), &written) == 0) {
    g_last_good_save.store(static_cast<int64_t>(written.st_mtime) + TIME_OFFSET.load());
  }
  return 0;
}

// --- autosave -------------------------------------------------------------------

namespace {
thread_local int t_autosave_holds = 0;
}  // namespace

ScopedAutosaveHold::ScopedAutosaveHold() { ++t_autosave_holds; }
ScopedAutosaveHold::~ScopedAutosaveHold() { --t_autosave_holds; }

void PostDBUpdate() {
  if (t_autosave_holds > 0) return;
  g_changes.fetch_add(1);
  RefreshDelay.store(10);
  int expected = 0;
  RefreshLimit.compare_exchange_strong(expected, 60);
}

void DBAutoSaveOff() { DBAutoSave.store(0); }

int DBImageMaintTick() {
  bool save = false;
  int delay = RefreshDelay.load();
  if (delay > 0) {
    RefreshDelay.store(delay - 1);
    if (delay - 1 == 0) save = true;
  }
  int limit = RefreshLimit.load();
  if (limit > 0) {
    RefreshLimit.store(limit - 1);
    if (limit - 1 == 0) save = true;
  }
  if (!save) return 0;
  RefreshDelay.store(0);
  RefreshLimit.store(0);
  SaveDatabase(0);
  return 1;
}

void* DBImageMaint(void* /*argument*/) {
  // Ticks follow the raw monotonic clock of the clock seam: one per whole
  // second that has passed, so a late wake-up catches up and a test can
  // drive the timing with a fake clock.
  int64_t last = g_maint_has_start.exchange(false) ? g_maint_start.load() : GetClockSource().RawMonotonicSeconds();
  while (ShuttingDown.load() == 0) {
    {
      std::unique_lock<std::mutex> lock(g_maint_mu);
      g_maint_cv.wait_for(lock, std::chrono::seconds(1), [] { return g_maint_wake || ShuttingDown.load() != 0; });
      g_maint_wake = false;
    }
    if (ShuttingDown.load() != 0) break;
    int64_t now = GetClockSource().RawMonotonicSeconds();
    // Both timers are at most 60: more ticks than that change nothing.
    if (now - last > 120) last = now - 120;
    if (now < last) last = now;
    while (last < now && ShuttingDown.load() == 0) {
      ++last;
      DBImageMaintTick();
      {
        std::lock_guard<std::mutex> lock(g_maint_mu);
        g_maint_ticks.fetch_add(1);
      }
      g_ticks_cv.notify_all();
    }
  }
  SaveUnforced(true);
  return nullptr;
}

int StartDBImageMaint() {
  {
    std::lock_guard<std::mutex> lock(g_maint_mu);
    g_maint_ticks.store(0);
    g_maint_wake = false;
  }
  g_maint_start.store(GetClockSource().RawMonotonicSeconds());
  g_maint_has_start.store(true);
  TaskRecord task{"Save Database", "savedb"};
  pthread_t id = PI_StartTask(DBImageMaint, &task, nullptr);
  for (const ThreadSlot& slot : KV733Threads) {
    if (slot.id != 0 && slot.id != kThreadTableEnd && pthread_equal(slot.id, id)) {
      g_maint_thread = id;
      g_maint_running = true;
      return 0;
    }
  }
  return -1;
}

void WakeDBImageMaint() {
  {
    std::lock_guard<std::mutex> lock(g_maint_mu);
    g_maint_wake = true;
  }
  g_maint_cv.notify_all();
}

int JoinDBImageMaint() {
  if (!g_maint_running) return -1;
  WakeDBImageMaint();
  pthread_join(g_maint_thread, nullptr);
  g_maint_running = false;
  return 0;
}

uint64_t DBImageMaintTicks() { return g_maint_ticks.load(); }

bool WaitDBImageMaintTicks(uint64_t ticks, int timeout_ms) {
  std::unique_lock<std::mutex> lock(g_maint_mu);
  return g_ticks_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [ticks] { return g_maint_ticks.load() >= ticks; });
}
