// The database image "database.img" and the autosave thread "savedb".
//
// Image layout (32-bit little-endian words, no padding):
//   module, metaversion (103)
//   for each non-volatile table in id order: id, record count, the records'
//     bytes exactly as in memory
//   tail: the sum of every preceding byte, wrapping at 32 bits
// Records of the current database context are saved and restored.
//
// Lock order: DBImageMutex before DBFileMutex, always.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Guards every record access (the database's one lock).
extern pthread_mutex_t* DBImageMutex;
// Keeps two saves from writing the image files at once.
extern pthread_mutex_t* DBFileMutex;
// Makes sure both mutexes exist; 0, or -1 when one cannot be made. They are
// usable from the start of the process, so calling this is optional.
int CreateDBMutexes();

inline constexpr uint32_t kDBImageMetaVersion = 103;
// Stands in for the tail of images written without a sum; such an image is
// accepted.
inline constexpr uint32_t kDBImageChecksumStub = 0x4B564442u;
// Largest record the restore reads.
inline constexpr int kDBImageRecordBuffer = 512;
// Size of the save buffer at the first save; doubled as needed.
inline constexpr size_t kDBImageFirstBuffer = 1u << 20;

// One image file: its path (relative paths are taken in the working
// directory of the settings) and the most bytes it holds (-1: no limit).
struct DBImageSector {
  const char* path;
  long max_bytes;
};
// The image files, ended by an entry whose path is nullptr. The server's
// list is one entry, "database.img" without a limit.
extern const DBImageSector DBIMG_SECTORS[];
// Installs another list (tests); nullptr restores DBIMG_SECTORS. The list
// must outlive its use.
void SetDBImageSectors(const DBImageSector* sectors);

// Builds the image of the current context and writes it. 0; -1 when the
// buffer cannot be allocated or grown; 1 when the file list is empty or too
// short, or a file write fails. Caller holds DBImageMutex and DBFileMutex.
// A failed save is reported and armed again (see "failed saves" below).
int SaveDatabaseImage();
// Writes one image file so that a crash at any moment leaves either the old
// file or the new one whole (temporary file, fsync, rename, fsync of the
// directory); mode 0600. 0 or -1.
int SaveImageSector(const char* path, const void* bytes, int length);
// forced != 0: saves at once (caller holds both mutexes). Otherwise takes
// DBImageMutex then DBFileMutex and saves when DBAutoSave is set, else logs
// the skip and gives -1; DBImageMutex is let go once the image is built, so
// statements do not wait for the disk to write and sync it.
int SaveDatabase(int forced);
// Clears every table and reads the image into the current context. 0, or -1
// (the records read so far stay).
int RestoreDatabase();

// Builds the image bytes without writing them (benchmarks, tests).
int BuildDatabaseImage(unsigned char** bytes, size_t* length);
// Sum of bytes as the tail is computed.
uint32_t DBImageSum(const unsigned char* bytes, size_t length);

// --- failed saves --------------------------------------------------------------

// A failed save is tried again after a pause: the first, doubled after each
// further failure up to the last (seconds).
inline constexpr int kDBSaveRetryFirstPause = 5;
inline constexpr int kDBSaveRetryMaxPause = 60;
// True from a failed save to the next good one.
bool DBSaveFailing();
// Forgets past failures, the time of the last good save, the changes not
// saved yet and a stop begun, without a report (tests).
void ResetDBSaveFailures();
// The server begins to stop with a save of its own (the LCD panel's Reboot,
// Shutdown and Setup Mode run "autosaveoff" and "save", then stop): from now
// on a failed save is not tried again and no retry is announced, and the
// autosave switched off next is the stop's own, so FinishDatabaseSaves still
// saves a change made after that save (when the technician had not switched
// the autosave off) and names what a refused save lost.
void BeginDatabaseStop();
// The start is done: the database holds what the next start builds again
// from the same files (the image, or the import files when there is none),
// so nothing is lost while no change follows, though no image was saved.
void NoteDatabaseLoaded();
// The stop's last word on the image, once every thread that changes the
// database has ended, the autosave thread included (whose last save, like
// this one, is not tried again when it fails): saves a change still
// unsaved, and when the disk refuses it logs that the changes since the
// last good save (with its time) were not saved. 1 then; 0 when nothing is
// lost: all saved, nothing to save, or autosave switched off by the
// technician before the stop (nothing is saved at the stop, as asked).
int FinishDatabaseSaves();
// Syncs a written image file to the disk; 0 or -1. fsync unless another is
// put in (tests and benchmarks: a slow or failing disk); nullptr restores
// fsync.
using DBImageSyncFn = int (*)(int fd);
void SetDBImageSync(DBImageSyncFn sync);
// Told of every failed save (false) and of the first good save after
// failures (true), under DBFileMutex. By default it sends
// kDatabaseSaveFailed or kDatabaseSaved to this module's central device,
// whose machine raises the save fault while saves fail; nullptr restores
// that.
using DBSaveReportFn = void (*)(bool saved);
void SetDBSaveReport(DBSaveReportFn report);

// --- autosave -----------------------------------------------------------------

// Seconds to the next save (0: not armed); see PostDBUpdate.
extern std::atomic<int> RefreshDelay;
extern std::atomic<int> RefreshLimit;
// 1 at start; "autosaveoff" clears it.
extern std::atomic<int> DBAutoSave;

// A saved table changed: save 10 s after the last change, and at the latest
// 60 s after the first unsaved one.
void PostDBUpdate();
// While one lives, changes made by this thread do not arm the autosave: for
// values written often whose latest state may wait for the next save.
class ScopedAutosaveHold {
 public:
  ScopedAutosaveHold();
  ~ScopedAutosaveHold();
  ScopedAutosaveHold(const ScopedAutosaveHold&) = delete;
  ScopedAutosaveHold& operator=(const ScopedAutosaveHold&) = delete;
};
// The statement "autosaveoff".
void DBAutoSaveOff();
// One second of the autosave timing: counts both timers down and saves
// (not forced) when one reaches 0. 1 when it asked for a save, else 0.
int DBImageMaintTick();

// The autosave thread's entry ("savedb"). Runs one tick per second of the
// raw monotonic clock of the clock seam until ShuttingDown, then saves once
// more (not forced, and not tried again when it fails).
void* DBImageMaint(void* argument);
// Starts DBImageMaint through PI_StartTask ("Save Database", "savedb").
// 0, or -1 when it could not start.
int StartDBImageMaint();
// Makes the autosave thread look at the clock and ShuttingDown now instead
// of at its next second.
void WakeDBImageMaint();
// Waits for the autosave thread started by StartDBImageMaint to end (after
// ShuttingDown is set). 0, or -1 when none runs.
int JoinDBImageMaint();
// Ticks the autosave thread has run since it started.
uint64_t DBImageMaintTicks();
// Waits until the autosave thread has run at least `ticks` ticks, at most
// timeout_ms milliseconds. True when it has.
bool WaitDBImageMaintTicks(uint64_t ticks, int timeout_ms);
