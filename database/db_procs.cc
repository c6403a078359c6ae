/*
 * Runs the stored procedures behind "call", the picture exports and the meta table's special
 * fields, and wires them into QueryServices. DoStoredProcedure finds a procedure by name and hands
 * it a copy of its arguments and a zeroed result buffer. It then sets the cursor's end flag from
 * the answer, while each procedure asks further statements through AskSMQuery and builds its
 * answer with Set and Append. Picture exports write one file per picture number through a
 * temporary file that is renamed into place, and export numbers decide which export's file stays.
 * "ExportBlobs" copies the BlobData records and hands the copy to one detached writer thread.
 * Special queries either answer at once or set up a table listing that ContinueTablesQuery
 * continues on each "next".
 */
#include "database/db_procs.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_import.h"
#include "database/db_init.h"
#include "database/db_save.h"
#include "database/db_server.h"
#include "database/schema.h"
#include "platform/base64.h"
#include "platform/debug_out.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "platform/msghdr.h"
#include "platform/settings.h"
#include "wire/db_scan.h"
#include "wire/devices.h"
#include "wire/evtmsg.h"
#include "wire/message_types.h"

namespace {

using wire::kNone16;
// The longest answer a search builds; an entry that would pass it is left out and the leading flag
// becomes 1.
constexpr int kMaxSearchResult = 487;
// Both the clamp on a requested maximum and the size of the search's arrays.
constexpr int kMaxSearchEntries = 10;

// --- Helpers --------------------------------------------------------------------------------

// Statements run at once through AskSMQuery (QuickCursor, hooks on), whose
// answer is a copy that can be scanned in place. A text argument is put into
// a statement only after TextIsPlain passed it, so it stays inside its quotes.

void Set(char* result, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Overwrites result, cutting the text to kProcResultSize - 1 characters.
void Set(char* result, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(result, kProcResultSize, format, args);
  va_end(args);
}

void Append(char* result, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends after the text already in result. When result is full (kProcResultSize - 1 characters)
// it does nothing; otherwise the new text is cut at the end of the buffer. result must already be
// NUL-terminated, as DoStoredProcedure's zeroed buffer is.
void Append(char* result, const char* format, ...) {
  size_t len = strnlen(result, kProcResultSize);
  if (len + 1 >= static_cast<size_t>(kProcResultSize)) return;
  va_list args;
  va_start(args, format);
  vsnprintf(result + len, kProcResultSize - len, format, args);
  va_end(args);
}

// Copies at most `cut` characters of src (and a NUL) into dst.
template <size_t N>
void CopyCut(char (&dst)[N], const char* src, size_t cut) {
  // The cut is capped at N - 1 so the NUL always fits: char[9] with cut 8 keeps at most 8
  // characters, and a null src gives an empty string.
  size_t n = src != nullptr ? strnlen(src, cut < N - 1 ? cut : N - 1) : 0;
  if (n > 0) memcpy(dst, src, n);
  dst[n] = '\0';
}

// A text argument goes into a statement between double quotes: the scan
// already stops at the first double quote; control bytes are refused too.
bool TextIsPlain(const char* text) {
  // Refuses bytes below 0x20, DEL (0x7f) and '"'; bytes from 0x80 up pass. "Ann" passes, while a
  // name holding a double quote is refused.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (*p < 0x20 || *p == 0x7f || *p == '"') return false;
  }
  return true;
}

void InvalidArgs(const char* name, char* result) { Set(result, "ERROR: %s invalid arg string", name); }

// The one number most procedures take; false, with the error answer set,
// when the arguments do not read as one.
bool NumberArg(const char* name, char* args, char* result, uint32_t* value) {
  // Anything that does not scan as a number, including no argument at all, answers "invalid arg
  // string".
  if (DBScanResult(args, "N", value) == 0) return true;
  InvalidArgs(name, result);
  return false;
}

// The bits are kept, so values above 2147483647 print negative: 4294967295 prints as -1.
int AsInt(uint32_t v) { return static_cast<int32_t>(v); }

// The name of a location; empty for 65535 or a location without record.
template <size_t N>
bool LocationName(uint32_t location, char (&out)[N]) {
  out[0] = '\0';
  // 65535 returns before any query, with out already emptied.
  if (location == kNone16) return false;
  SMQueryAnswer r = AskSMQuery("select name from location where index = %d", AsInt(location));
  char* name = nullptr;
  if (DBScanResult(r.text, "S", &name) != 0) return false;
  CopyCut(out, name, N - 1);
  return true;
}

// The location of a station (module, port, address); -1 when none.
int StationLocation(uint32_t module, uint32_t port, uint32_t address, uint32_t* location) {
  SMQueryAnswer r = AskSMQuery("select location from stationlocation where stationmodule = %d and stationindex = %d",
                               AsInt(module), AsInt(port * 32 + address));
  return DBScanResult(r.text, "N", location) == 0 ? 0 : -1;
}

// --- Pictures ----------------------------------------------------------------------------------

// Creates the picture directory with every folder above it that is missing;
// false (logged) when it cannot be made.
bool MakePictureDirectory(const char* name, const std::string& dir) {
  // The walk starts after the leading '/' and makes each prefix that ends before a later '/':
  // "/r/blob/" makes "/r" and then "/r/blob". The last folder is made only because the path ends
  // in '/'.
  for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    // An existing folder (EEXIST) is fine; any other error stops the walk and is logged.
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      DebugOut("%s: cannot create picture directory %s: %s\n", name, dir.c_str(), strerror(errno));
      return false;
    }
  }
  return true;
}

// A picture file being written under a temporary name in the picture
// directory; renamed into place when whole, so a reader never sees half a
// picture. The temporary name is new (mkstemp), so nothing left in the
// folder is ever written through.
struct PictureFile {
  // The temporary name sits beside `path` in the same directory, so the later rename stays within
  // one file system.
  std::string path;
  std::string temp;
  int fd = -1;
  uint64_t export_number = 0;  // NextExportNumber of the export that writes it
};

// Exports are numbered in the order they read BlobData (under DBImageMutex),
// and each picture file remembers the number of the export that put it in
// place. A file is put in place only when no later export of the picture
// has put its own: an export of every picture that is still being written
// never undoes a later export of one picture, whichever ends first.
std::atomic<uint64_t> g_export_numbers{0};
std::mutex g_placed_mutex;
std::unordered_map<std::string, uint64_t> g_placed;  // picture path -> export number

// fetch_add returns the old value, so numbers start at 1, above the 0 that g_placed holds for a
// path that was never placed.
uint64_t NextExportNumber() { return g_export_numbers.fetch_add(1) + 1; }

// Opens picture `blob` in directory `dir` (made already) for writing; -1
// with the open error in result.
int OpenPicture(const char* name, const std::string& dir, int blob, PictureFile* file, char* result) {
  file->path = dir + std::to_string(blob) + ".png";
  // mkstemp replaces the six X's in place, which is why the string's writable data() is passed.
  file->temp = file->path + ".XXXXXX";
  file->fd = mkstemp(file->temp.data());
  if (file->fd < 0) {
    DebugOut("%s: cannot open %s: %s\n", name, file->temp.c_str(), strerror(errno));
    Set(result, "ERROR: %s error opening output file", name);
    return -1;
  }
  // mkstemp creates the file readable by its owner only; the mode is widened to 0644 before the
  // file is renamed into place.
  fchmod(file->fd, 0644);
  return 0;
}

// Gives up a picture: nothing of it stays.
void DropPicture(PictureFile* file) {
  // Used on every failure after a successful open, so no temporary file is left behind.
  close(file->fd);
  file->fd = -1;
  unlink(file->temp.c_str());
}

int WriteError(const char* name, PictureFile* file, char* result) {
  DropPicture(file);
  Set(result, "ERROR: %s error writing output file", name);
  return -1;
}

// Puts a whole picture in place; -1 with the write error in result.
int ClosePicture(const char* name, PictureFile* file, char* result) {
  // A failed close counts as a write error: the temporary file is removed instead of placed.
  int rc = close(file->fd);
  file->fd = -1;
  if (rc != 0) {
    unlink(file->temp.c_str());
    Set(result, "ERROR: %s error writing output file", name);
    return -1;
  }
  // The check and the rename sit under one lock, so two exports of one picture cannot both pass
  // the check and rename out of order. Exports 3 and 4 of picture 7: if 4 is placed first,
  // g_placed holds 4 and 3's file is removed when it closes; if 3 is placed first, 4 renames over
  // it.
  std::lock_guard<std::mutex> placing(g_placed_mutex);
  // operator[] inserts 0 for a path never placed, and every export number is above 0.
  uint64_t& placed = g_placed[file->path];
  if (placed > file->export_number) {
    DebugOut("%s: %s left as a later export wrote it\n", name, file->path.c_str());
    unlink(file->temp.c_str());
    return 0;
  }
  // rename replaces an existing file at path in one step, so a reader sees either the old picture
  // or the new one.
  if (rename(file->temp.c_str(), file->path.c_str()) != 0) {
    DebugOut("%s: cannot rename %s to %s: %s\n", name, file->temp.c_str(), file->path.c_str(), strerror(errno));
    unlink(file->temp.c_str());
    Set(result, "ERROR: %s error writing output file", name);
    return -1;
  }
  // Recorded only after the rename succeeded, so a failed export never blocks a later one.
  placed = file->export_number;
  return 0;
}

// A picture whose bytes would reach past the bound is refused whole.
void RefusePicture(const char* name, int blob, size_t size, char* result) {
  // `size` is where the refused block would end; the answer names only the limit.
  DebugOut("%s: picture %d refused: %zu bytes or more, the limit is %zu\n", name, blob, size, kMaxPictureBytes);
  Set(result, "ERROR: %s blob %d larger than %zu bytes", name, blob, kMaxPictureBytes);
}

int ExportOneBlob(const char* name, int blob, char* result) {
  // The number is bounded before it goes into any statement or file name.
  if (blob < 0 || blob > kMaxBlobNumber) {
    Set(result, "ERROR: %s invalid blob %d", name, blob);
    return -1;
  }
  SMQueryAnswer r = AskSMQuery("select count from blobdata where blob = %d", blob);
  uint32_t count = 0;
  if (DBScanResult(r.text, "N", &count) != 0) {
    Set(result, "ERROR: %s error loading block count for blob %d", name, blob);
    return -1;
  }
  // No records for the number answers an error before any file is opened.
  if (count == 0) {
    Set(result, "ERROR: %s error no blocks found for blob %d", name, blob);
    return -1;
  }
  PictureFile file;
  file.export_number = NextExportNumber();
  const std::string dir = BlobDirectory();
  // The result is not used here: a directory that cannot be made shows up as the open error that
  // follows.
  MakePictureDirectory(name, dir);
  if (OpenPicture(name, dir, blob, &file, result) != 0) return -1;

  r = AskSMQuery("select blocknumber block from blobdata where blob = %d", blob);
  while (!r.EndOfAnswers()) {
    uint32_t number = 0;
    char* text = nullptr;
    // A text longer than kBlobBlockText is refused before it is decoded into the fixed buffer
    // `bytes`, and the partial file is dropped.
    if (DBScanResult(r.text, "NS", &number, &text) != 0 || strlen(text) > static_cast<size_t>(kBlobBlockText)) {
      DropPicture(&file);
      Set(result, "ERROR: %s error loading block %d for blob %d", name, AsInt(number), blob);
      return -1;
    }
    unsigned char bytes[kBlobBlockBytes + 1];
    int n = Base64decode(bytes, text);
    // A block that decodes to nothing is skipped and its part of the file stays a hole. Each block
    // is written at its own offset, so the order of the answers does not matter and a later
    // duplicate overwrites an earlier one.
    if (n > 0) {
      // The offset is the block number times kBlobBlockBytes, so block 3 starts at 3 *
      // kBlobBlockBytes; it is computed in size_t before being compared with kMaxPictureBytes.
      const size_t offset = static_cast<size_t>(number) * kBlobBlockBytes;
      if (offset + static_cast<size_t>(n) > kMaxPictureBytes) {
        DropPicture(&file);
        RefusePicture(name, blob, offset + static_cast<size_t>(n), result);
        return -1;
      }
      // A short write counts as a failure, the same as an error, and drops the file.
      if (pwrite(file.fd, bytes, static_cast<size_t>(n), static_cast<off_t>(offset)) != n) {
        return WriteError(name, &file, result);
      }
    }
    r = AskSMQuery("next");
  }
  if (ClosePicture(name, &file, result) != 0) return -1;
  // The block count reported is the one from the first query, not the number of blocks written.
  Set(result, "OK: %s blob %d exported, %d blocks", name, blob, AsInt(count));
  return 0;
}

// One export: a copy of BlobData's records, taken under the lock (a plain
// copy, so the lock is held no longer than the copy takes), and the
// picture directory of that moment. Everything else is done from the copy.
struct PictureExport {
  std::string dir;
  std::vector<dbrec::BlobData> records;
  int pictures = 0;     // numbers 0-65534 with a block 0
  uint64_t number = 0;  // NextExportNumber at the copy
};

// A picture put together from the copy: its decoded blocks in table order,
// so a later block of the same number overwrites an earlier one.
struct PictureBlock {
  // A block's offset in the file is its number times kBlobBlockBytes, and `length` is its decoded
  // byte count.
  uint16_t number;
  uint8_t length;
  unsigned char bytes[kBlobBlockBytes];
};
struct Picture {
  int blob = 0;
  size_t size = 0;  // the file's length: the end of its last byte
  std::vector<PictureBlock> blocks;
};

// Throws std::bad_alloc when memory runs out.
void CopyPictureRecords(PictureExport* out) {
  DBContext& db = CurrentDB();
  const DBTable* table = GetTableById(dbtable::BlobData);
  out->dir = BlobDirectory();
  out->number = NextExportNumber();
  // One flag per possible number, so a picture is counted once even when several records hold its
  // block 0.
  std::vector<bool> first_block(kMaxBlobNumber + 1, false);
  // Clamped at 0 so a negative count cannot turn into a huge size_t reserve.
  out->records.reserve(static_cast<size_t>(std::max(db.RecordCount(table), 0)));
  for (void* r = db.FirstRecord(table); r != nullptr; r = db.NextRecord(r)) {
    const auto* record = static_cast<const dbrec::BlobData*>(r);
    // Each record is copied whole, so the writer reads only the copy after the lock is released.
    out->records.push_back(*record);
    if (record->BlockNumber == 0 && record->Blob <= kMaxBlobNumber && !first_block[record->Blob]) {
      first_block[record->Blob] = true;
      ++out->pictures;
    }
  }
}

// The picture of one group of records (one number, table order).
void BuildPicture(const std::vector<const dbrec::BlobData*>& blocks, size_t first, size_t end, Picture* picture) {
  picture->blob = blocks[first]->Blob;
  picture->size = 0;
  picture->blocks.clear();
  for (size_t k = first; k < end; ++k) {
    // The text as a statement's answer gives it: up to the field's end or
    // its first NUL. Decoding stops at the first character outside the
    // alphabet, so a double quote ends it here as it ends the answer's text.
    char text[kBlobBlockText + 1];
    // strnlen bounds the read to kBlobBlockText even when the field holds no NUL, and the copy is
    // terminated for Base64decode.
    size_t len = strnlen(blocks[k]->Block, kBlobBlockText);
    memcpy(text, blocks[k]->Block, len);
    text[len] = '\0';
    unsigned char bytes[kBlobBlockBytes + 1];
    int n = Base64decode(bytes, text);
    if (n <= 0) continue;
    PictureBlock block;
    block.number = blocks[k]->BlockNumber;
    block.length = static_cast<uint8_t>(n);
    memcpy(block.bytes, bytes, static_cast<size_t>(n));
    // The size is the furthest end over all decoded blocks, not their sum: full-length blocks 0
    // and 2 give 3 * kBlobBlockBytes, with block 1 a hole.
    picture->size = std::max(picture->size, static_cast<size_t>(block.number) * kBlobBlockBytes + block.length);
    picture->blocks.push_back(block);
  }
}

// Writes one picture: the bytes put together in memory (at most the bound),
// then each run of blocks that are present in one write. A missing block
// stays a hole in the file, which reads as zeros and takes no disk.
bool WritePicture(const PictureExport& job, const Picture& picture, std::vector<unsigned char>* buffer) {
  // Errors go into this local buffer only for the log line; the caller sees just true or false.
  char one[kProcResultSize] = {};
  PictureFile file;
  file.export_number = job.number;
  if (OpenPicture("ExportBlob", job.dir, picture.blob, &file, one) != 0) {
    DebugOut("ExportBlobs: %s\n", one);
    return false;
  }
  // Rounded up so a short last block gets its own slot; every block number is below `slots`
  // because each block ends within size.
  const size_t slots = (picture.size + kBlobBlockBytes - 1) / kBlobBlockBytes;
  // The buffer is reused across pictures; assign zero-fills it, so the unused tail of a short
  // block inside a run is written as zeros.
  buffer->assign(picture.size, 0);
  std::vector<bool> present(slots, false);
  for (const PictureBlock& b : picture.blocks) {
    // Blocks are copied in table order, so a later block with the same number overwrites an
    // earlier one here too.
    memcpy(buffer->data() + static_cast<size_t>(b.number) * kBlobBlockBytes, b.bytes, b.length);
    present[b.number] = true;
  }
  // Each run of present slots becomes one write: slots 0, 1 and 3 present write 0-1 and then 3,
  // leaving slot 2 a hole.
  for (size_t slot = 0; slot < slots;) {
    if (!present[slot]) {
      ++slot;
      continue;
    }
    size_t end = slot;
    while (end < slots && present[end]) ++end;
    const size_t from = slot * kBlobBlockBytes;
    // The last run is clipped to picture.size, so a short final block is not padded.
    const size_t to = std::min(end * kBlobBlockBytes, picture.size);
    for (size_t at = from; at < to;) {
      const ssize_t n = pwrite(file.fd, buffer->data() + at, to - at, static_cast<off_t>(at));
      // An interrupted write is retried at the same offset, and a partial write advances `at` and
      // continues from there.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        WriteError("ExportBlob", &file, one);
        DebugOut("ExportBlobs: %s\n", one);
        return false;
      }
      at += static_cast<size_t>(n);
    }
    slot = end;
  }
  // A picture that ends in a hole is still as long as its blocks say.
  if (ftruncate(file.fd, static_cast<off_t>(picture.size)) != 0) {
    WriteError("ExportBlob", &file, one);
    DebugOut("ExportBlobs: %s\n", one);
    return false;
  }
  if (ClosePicture("ExportBlob", &file, one) != 0) {
    DebugOut("ExportBlobs: %s\n", one);
    return false;
  }
  return true;
}

// Writes every picture of the copy that has a block 0, in increasing
// order: the records are grouped by picture keeping their table order (a
// stable sort), so each file gets the bytes ExportOneBlob writes for it.
// Logs each failure and the outcome: OK only when every picture was
// written. Throws std::bad_alloc when memory runs out.
bool WritePictures(const char* name, const PictureExport& job) {
  std::vector<const dbrec::BlobData*> blocks;
  blocks.reserve(job.records.size());
  for (const dbrec::BlobData& r : job.records) blocks.push_back(&r);
  // Pointers are sorted, leaving the copied records in place; equal Blob numbers keep their copy
  // order.
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const dbrec::BlobData* a, const dbrec::BlobData* b) { return a->Blob < b->Blob; });
  // The directory is tried once for the whole export; if that fails, each picture then fails at
  // its own open.
  MakePictureDirectory("ExportBlob", job.dir);
  int total = 0;
  int failed = 0;
  Picture picture;
  std::vector<unsigned char> buffer;
  // Each pass takes one group of equal numbers from `first` up to `end`, and the next group starts
  // at `end`.
  for (size_t first = 0, end = 0; first < blocks.size(); first = end) {
    const int blob = blocks[first]->Blob;
    bool has_block0 = false;
    for (end = first; end < blocks.size() && blocks[end]->Blob == blob; ++end) {
      if (blocks[end]->BlockNumber == 0) has_block0 = true;
    }
    // Groups without a block 0, or above kMaxBlobNumber, are skipped without counting in `total`
    // or `failed`.
    if (!has_block0 || blob > kMaxBlobNumber) continue;
    ++total;
    BuildPicture(blocks, first, end, &picture);
    // The bound is checked on the built size before any file is opened, so a picture that is too
    // large leaves nothing on disk; only the log line of its refusal remains.
    if (picture.size > kMaxPictureBytes) {
      char ignored[kProcResultSize];
      RefusePicture(name, blob, picture.size, ignored);
      ++failed;
      continue;
    }
    if (!WritePicture(job, picture, &buffer)) ++failed;
  }
  // 2 failures out of 5 pictures logs "2 of 5 pictures not written" and returns false, though the
  // other 3 were written.
  if (failed != 0) {
    DebugOut("%s: ERROR: %s %d of %d pictures not written\n", name, name, failed, total);
    return false;
  }
  DebugOut("%s: OK: %s complete\n", name, name);
  return true;
}

// Writes the pictures of "call ExportBlobs" on a thread of its own, so the
// statement (and the database lock it runs under) never waits for the
// files: the state processor's pass and the other console clients go on
// while the disk works. One export runs at a time; an export asked for
// while one runs waits, and a later one replaces it (it holds everything
// the earlier would have written).
class PictureWriter {
 public:
  // False when the writing thread could not be started.
  bool Submit(PictureExport job) {
    // The thread start and the hand-over both happen under mutex_, and Run tests its condition
    // under the same mutex, so a job is never missed.
    std::lock_guard<std::mutex> lock(mutex_);
    // started_ becomes true only once the thread exists; after a failed start the job is not
    // stored and the next Submit tries again.
    if (!started_) {
      try {
        std::thread(&PictureWriter::Run, this).detach();
      } catch (const std::system_error&) {
        return false;
      }
      started_ = true;
    }
    // A job still waiting is replaced, not queued behind; the job already being written is not
    // affected.
    pending_ = std::make_unique<PictureExport>(std::move(job));
    wake_.notify_all();
    return true;
  }
  void WaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns once nothing is pending and no job is being written; a job submitted meanwhile keeps
    // it waiting.
    idle_.wait(lock, [this] { return pending_ == nullptr && !busy_; });
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    // While held, Run leaves a pending job in place; clearing the hold wakes it.
    held_ = hold;
    wake_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_ != nullptr && !held_; });
      std::unique_ptr<PictureExport> job = std::move(pending_);
      busy_ = true;
      // The mutex is released while files are written, so Submit, Hold and WaitIdle are not held
      // up by the disk.
      lock.unlock();
      DebugOut("ExportBlobs: writing %d pictures\n", job->pictures);
      try {
        // bad_alloc is caught here because an exception leaving a thread's function calls
        // std::terminate.
        WritePictures("ExportBlobs", *job);
      } catch (const std::bad_alloc&) {
        DebugOut("ExportBlobs: ERROR: ExportBlobs unable to allocate temp memory\n");
      }
      // The job's copy is freed before busy_ is cleared, so WaitIdle returns only after its memory
      // is released.
      job.reset();
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::unique_ptr<PictureExport> pending_;
  bool busy_ = false;
  bool started_ = false;
  bool held_ = false;
};

PictureWriter& Writer() {
  static PictureWriter* writer = new PictureWriter;  // lives to the end: an export may still run at exit
  return *writer;
}

// --- Searches ------------------------------------------------------------------------------------

enum class SearchKind { kStaff, kEquipment, kPatient };

struct SearchEntry {
  char name[51];
  char location[131];
  char side;
};

void RunSearch(SearchKind kind, const char* name, char* args, char* result) {
  char* text = nullptr;
  uint32_t max_arg = 0;
  // The text must pass TextIsPlain because it goes between quotes in a "contains" statement.
  if (DBScanResult(args, "SN", &text, &max_arg) != 0 || !TextIsPlain(text)) {
    InvalidArgs(name, result);
    return;
  }
  // Clamped to 0-10: 25 becomes 10, and a number above 2147483647 reads negative through AsInt and
  // becomes 0.
  int max = AsInt(max_arg);
  if (max < 0) max = 0;
  if (max > kMaxSearchEntries) max = kMaxSearchEntries;

  SearchEntry entries[kMaxSearchEntries];
  uint32_t index[kMaxSearchEntries] = {};
  uint32_t location[kMaxSearchEntries] = {};
  uint32_t side[kMaxSearchEntries] = {};
  int found = 0;

  SMQueryAnswer r;
  switch (kind) {
    case SearchKind::kStaff:
      // Each kind asks its own table with "contains" on its name field; the patient query also
      // fetches the default location and side.
      r = AskSMQuery("quickselect index name from staff where name contains \"%s\"", text);
      break;
    case SearchKind::kEquipment:
      r = AskSMQuery("quickselect index description from equipment where description contains \"%s\"", text);
      break;
    case SearchKind::kPatient:
      r = AskSMQuery("quickselect index name defaultlocation defaultside from patient where name contains \"%s\"",
                     text);
      break;
  }
  char* p = r.text;
  // Reads at most `max` entries from the one answer; each scan's rest continues the text, and a
  // failed scan ends the list early.
  while (found < max && p != nullptr && *p != '\0') {
    char* entry_name = nullptr;
    char* rest = nullptr;
    SearchEntry& e = entries[found];
    int rc;
    if (kind == SearchKind::kPatient) {
      rc = DBScanResult(p, "NSNNR", &index[found], &entry_name, &location[found], &side[found], &rest);
    } else {
      rc = DBScanResult(p, "NSR", &index[found], &entry_name, &rest);
    }
    if (rc != 0) break;
    // Patient names keep up to 50 characters, and staff names and equipment descriptions up to 24.
    CopyCut(e.name, entry_name, kind == SearchKind::kPatient ? 50 : 24);
    // These defaults stay when none of the lookups below finds a location.
    snprintf(e.location, sizeof e.location, "unknown");
    e.side = ' ';
    ++found;
    p = rest;
  }

  for (int k = 0; k < found; ++k) {
    SearchEntry& e = entries[k];
    if (kind == SearchKind::kPatient) {
      SMQueryAnswer l = AskSMQuery("select name sides from location where index = %d", AsInt(location[k]));
      char* loc_name = nullptr;
      char* sides = nullptr;
      if (DBScanResult(l.text, "SS", &loc_name, &sides) == 0) {
        CopyCut(e.location, loc_name, sizeof e.location - 1);
        // The side number picks one character of the location's sides text, so sides "AB" with
        // side 1 gives 'B'; a side past the end leaves the blank.
        if (side[k] < strlen(sides)) e.side = sides[side[k]];
      }
      continue;
    }
    // Only assignments of device type 4 are looked at, with owner type 0 for staff and 1 for
    // equipment; the first one the answer gives decides the location.
    SMQueryAnswer a = AskSMQuery(
        "select deviceindex devicetype from deviceassignment where devicetype = 4 and ownertype = %d and "
        "ownerindex = %d",
        kind == SearchKind::kStaff ? 0 : 1, AsInt(index[k]));
    uint32_t device = 0;
    uint32_t device_type = 0;
    if (DBScanResult(a.text, "NN", &device, &device_type) != 0) continue;
    SMQueryAnswer f = AskSMQuery("select location from foreigndevice where index = %d", AsInt(device));
    uint32_t loc = kNone16;
    // A device without a record, or whose location is 65535, keeps "unknown".
    if (DBScanResult(f.text, "N", &loc) != 0 || loc == kNone16) continue;
    char loc_name[131];
    if (LocationName(loc, loc_name)) CopyCut(e.location, loc_name, sizeof e.location - 1);
  }

  // The leading flag is 1 when the list reached `max`: max 3 with 3 matches gives "1 ..." even if
  // no more match. With max 0 the flag is 1 and nothing follows.
  Set(result, "%d", found == max ? 1 : 0);
  for (int k = 0; k < found; ++k) {
    char part[2 * kProcResultSize];
    if (kind == SearchKind::kPatient) {
      snprintf(part, sizeof part, " \"%s\" \"%s\" \"%c\"", entries[k].name, entries[k].location, entries[k].side);
    } else {
      snprintf(part, sizeof part, " \"%s\" \"%s\"", entries[k].name, entries[k].location);
    }
    // Stops before an entry that would pass kMaxSearchResult characters, and turns the flag into
    // '1' to show that the list is incomplete.
    if (strlen(result) + strlen(part) > static_cast<size_t>(kMaxSearchResult)) {
      result[0] = '1';
      break;
    }
    Append(result, "%s", part);
  }
}

// --- Meta table ----------------------------------------------------------------------------------

MetaInfoSources g_meta_sources;

struct MetaField {
  const char* name;
  int listing;  // listing mode, 0 for none
};

constexpr MetaField kMetaListings[] = {
    {"tables", kListingTables},
    {"globaltables", kListingGlobalTables},
    {"centraltables", kListingCentralTables},
    {"localtables", kListingLocalTables},
    {"volatiletables", kListingVolatileTables},
};

constexpr const char* kDebugFields[] = {
    "debugstabus0step",    "debugstabus1step",    "debugstabus0send",    "debugstabus1send",
    "debugstabus0time",    "debugstabus1time",    "debugstabus0semopen", "debugstabus1semopen",
    "debugstabus0sempost", "debugstabus1sempost", "debugstabus0semwait", "debugstabus1semwait",
};

// A mode outside the five listings selects no table.
bool TableInListing(const DBTable* t, int mode) {
  switch (mode) {
    case kListingTables:
      return true;
    case kListingGlobalTables:
      return t->global != 0;
    case kListingCentralTables:
      return t->central != 0;
    case kListingLocalTables:
      return t->global == 0;
    case kListingVolatileTables:
      return t->is_volatile != 0;
    default:
      return false;
  }
}

// Position of the first table of the listing at or after pos (kTableCount
// when none is left).
int NextListed(int pos, int mode) {
  while (pos < kTableCount && TableList[pos].name != nullptr && !TableInListing(&TableList[pos], mode)) ++pos;
  // Stops at the first unnamed entry or at kTableCount, and both give kTableCount.
  return pos < kTableCount && TableList[pos].name != nullptr ? pos : kTableCount;
}

// Builds a time-set event carrying `seconds` and routes it from the datman queue to the modbus
// queue of this same module; Route's result comes back unchanged, and the caller treats nonzero as
// not sent.
int SendTimeUpdate(uint32_t seconds) {
  EVTMSG ev;
  // memset clears every field, padding included, before the few that are set.
  memset(&ev, 0, sizeof ev);
  ev.type = kTimeSet;
  ev.time = static_cast<int32_t>(seconds);
  ev.dst_module = 255;
  ev.dst_type = 100;  // 'd'
  ev.dst_line = 255;
  ev.dst_address = 0;
  DBService& service = CurrentDBService();
  MSGHDR h{};
  h.msgtype = MSG_EVENT;
  h.src_queue = kQueueDatman;
  h.src_module = static_cast<uint8_t>(service.module());
  h.dst_queue = kQueueModbus;
  h.dst_module = static_cast<uint8_t>(service.module());
  return service.Route(h, &ev, static_cast<int>(sizeof ev));
}

// Empty when the source function is not set.
std::string SourceText(const std::function<std::string()>& source) { return source ? source() : std::string(); }

// --- Keyword wiring --------------------------------------------------------------------------------

using KeywordFn = std::function<void(DBCursor*, int, char*, char*, size_t)>;

struct ProcedureKeywordHandler {
  KeywordFn previous;
  void operator()(DBCursor* cursor, int keyword, char* rest, char* out, size_t out_size) const {
    // "call" never reaches the earlier handler: the stored procedures take it first.
    if (keyword == kKeywordCall) {
      DoStoredProcedure(cursor, rest, out, out_size);
      return;
    }
    // Every other keyword goes to the earlier handler when there is one.
    if (previous) {
      previous(cursor, keyword, rest, out, out_size);
      return;
    }
    // With no earlier handler, "unlockall" and "logcommit" answer OK without doing anything, and
    // any other keyword is refused as "lock" when it is kKeywordLock and as "unlock" otherwise.
    switch (keyword) {
      case kKeywordUnlockAll:
        snprintf(out, out_size, "OK: all locks released");
        return;
      case kKeywordLogCommit:
        snprintf(out, out_size, "OK: commit logged");
        return;
      default:
        snprintf(out, out_size, "ERROR: '%s' is not available", keyword == kKeywordLock ? "lock" : "unlock");
        return;
    }
  }
};

// The first two patients whose default location is `location`: how many were
// read (0-2); indexes and names of those not found are left as they were.
int PatientsAtLocation(uint32_t location, uint32_t* first, char (&first_name)[51], uint32_t* second,
                       char (&second_name)[51]) {
  // One quickselect answers every match in a single text; only the first two are read.
  SMQueryAnswer p = AskSMQuery("quickselect index name from patient where defaultlocation = %d", AsInt(location));
  char* rest = nullptr;
  char* name = nullptr;
  uint32_t index = 0;
  if (DBScanResult(p.text, "NSR", &index, &name, &rest) != 0) return 0;
  *first = index;
  CopyCut(first_name, name, 50);
  if (rest == nullptr || DBScanResult(rest, "NSR", &index, &name, &rest) != 0) return 1;
  *second = index;
  CopyCut(second_name, name, 50);
  return 2;
}

}  // namespace

// --- Procedure table ---------------------------------------------------------------------------------

const StoredProcedure StoredProcedures[] = {
    {"PatientsAtStation", procPatientsAtStation},
    {"AddPatientToStation", procAddPatientToStation},
    {"AddPatientIndexToLocation", procAddPatientIndexToLocation},
    {"DeletePatient", procDeletePatient},
    {"StaffLocationSearch", procStaffLocationSearch},
    {"EquipmentLocationSearch", procEquipmentLocationSearch},
    {"PatientSearch", procPatientSearch},
    {"TransmitterInfo", procTransmitterInfo},
    {"TransmitterDetectedLocations", procTransmitterDetectedLocations},
    {"ForeignDeviceInfo", procForeignDeviceInfo},
    {"PatientData", procPatientData},
    {"PatientInfo", procPatientInfo},
    {"ExportBlob", procExportBlob},
    {"ExportBlobs", procExportBlobs},
    {nullptr, nullptr},
};

void DoStoredProcedure(DBCursor* cursor, char* text, char* out, size_t out_size) {
  // Invalidated first, so even a failed call ends any earlier select on this cursor.
  cursor->valid = 0;
  cursor->eod_next = 0;
  char* word = nullptr;
  char* rest = nullptr;
  // The first word names the procedure, and whatever follows it becomes the argument text.
  if (text == nullptr || DBScanResult(text, "YR", &word, &rest) != 0 || word == nullptr) {
    snprintf(out, out_size, "ERROR: syntax error in procedure call");
    return;
  }
  const StoredProcedure* proc = nullptr;
  // Names match case-insensitively, so "patientinfo" finds PatientInfo.
  for (const StoredProcedure* p = StoredProcedures; p->name != nullptr; ++p) {
    if (strcasecmp(p->name, word) == 0) {
      proc = p;
      break;
    }
  }
  if (proc == nullptr) {
    snprintf(out, out_size, "ERROR: procedure %s not defined", word);
    return;
  }
  // The procedure's own statements overwrite the shared buffers (and may
  // reuse the statement's text): work on a copy of the arguments.
  char args[kResultBufferSize];
  snprintf(args, sizeof args, "%s", rest != nullptr ? rest : "");
  // A zeroed result lets a procedure build its answer with Append from the start, and one left
  // untouched is reported as "procedure had no result".
  char result[kProcResultSize] = {};
  proc->function(proc->name, args, result);
  if (result[0] == '\0') snprintf(result, sizeof result, "ERROR: procedure had no result");
  snprintf(out, out_size, "%s", result);
  // Its statements may have run on this very cursor (QuickCursor).
  cursor->valid = 0;
  cursor->eod_next = 0;
  // An answer that does not start with "EOF", "OK:" or "ERROR:" is data, so eod_next makes the
  // following "next" end it: a quoted name list sets the flag, while "EOF" leaves it clear.
  if (strncmp(result, "EOF", 3) != 0 && strncmp(result, "OK:", 3) != 0 && strncmp(result, "ERROR:", 6) != 0) {
    cursor->eod_next = 1;
  }
}

const char* DoStoredProcedure(DBCursor* cursor, char* text) {
  // Writes into the shared ResultStr, at most kMaxResultLength characters, and returns it, so the
  // next statement overwrites the text.
  DoStoredProcedure(cursor, text, ResultStr, static_cast<size_t>(kMaxResultLength) + 1);
  return ResultStr;
}

// --- Procedures ----------------------------------------------------------------------------------------

void procPatientsAtStation(const char* name, char* args, char* result) {
  uint32_t module = 0, port = 0, address = 0;
  if (DBScanResult(args, "NNN", &module, &port, &address) != 0) {
    InvalidArgs(name, result);
    return;
  }
  uint32_t location = 0;
  if (StationLocation(module, port, address, &location) != 0) {
    Set(result, "ERROR: station location not found for %d %d %d", AsInt(module), AsInt(port), AsInt(address));
    return;
  }
  bool have[2] = {false, false};
  uint32_t index[2] = {};
  char names[2][51] = {};
  // Only sides 0 and 1 are asked for; a later record for the same side replaces an earlier one.
  SMQueryAnswer r = AskSMQuery(
      "quickselect index name defaultside from patient where defaultlocation = %d and defaultside in [ 0 1 ]",
      AsInt(location));
  char* p = r.text;
  while (p != nullptr && *p != '\0') {
    uint32_t i = 0, side = 0;
    char* n = nullptr;
    char* rest = nullptr;
    if (DBScanResult(p, "NSNR", &i, &n, &side, &rest) != 0) break;
    if (side < 2) {
      have[side] = true;
      index[side] = i;
      CopyCut(names[side], n, 50);
    }
    p = rest;
  }
  char letter[2] = {' ', ' '};
  SMQueryAnswer s = AskSMQuery("select sides from location where index = %d", AsInt(location));
  char* sides = nullptr;
  // The letters come from the first two characters of the location's sides text; otherwise both
  // stay blank.
  if (DBScanResult(s.text, "S", &sides) == 0 && strlen(sides) >= 2) {
    letter[0] = sides[0];
    letter[1] = sides[1];
  }
  // "EOF" is answered only after the lookups, when no patient sits at side 0 or 1.
  if (!have[0] && !have[1]) {
    Set(result, "EOF");
    return;
  }
  // The result starts empty, so Append builds it from the start: sides "AB" with only patient 12
  // "Ann" at side 1 gives `1 "B" 12 "Ann"`.
  if (have[0]) Append(result, "0 \"%c\" %d \"%s\"", letter[0], AsInt(index[0]), names[0]);
  if (have[1]) Append(result, "%s1 \"%c\" %d \"%s\"", have[0] ? " " : "", letter[1], AsInt(index[1]), names[1]);
}

void procAddPatientToStation(const char* name, char* args, char* result) {
  char* patient = nullptr;
  uint32_t module = 0, port = 0, address = 0, side = 0;
  // The patient name must pass TextIsPlain before it goes into the insert.
  if (DBScanResult(args, "SNNNN", &patient, &module, &port, &address, &side) != 0 || !TextIsPlain(patient)) {
    InvalidArgs(name, result);
    return;
  }
  uint32_t location = 0;
  if (StationLocation(module, port, address, &location) != 0) {
    Set(result, "ERROR: station location not found for %d %d %d", AsInt(module), AsInt(port), AsInt(address));
    return;
  }
  // Image 65535 is kNone16, the value the other procedures treat as no picture.
  SMQueryAnswer r =
      AskSMQuery("insert into patient index name image defaultlocation defaultside values nextkey \"%s\" 65535 %d %d",
                 patient, AsInt(location), AsInt(side));
  static constexpr char kPrefix[] = "OK: 1 row inserted, used nextkey ";
  uint32_t key = 0;
  // Scanning works in place, so the key is read from a copy and r.text stays whole for the answer.
  SMQueryAnswer copy = r;
  // The key is read after the fixed prefix; any other answer, such as an error, stops before the
  // location link is made.
  if (strncmp(copy.text, kPrefix, sizeof kPrefix - 1) != 0 ||
      DBScanResult(copy.text + sizeof kPrefix - 1, "N", &key) != 0) {
    Set(result, "ERROR: error adding patient record");
    return;
  }
  // The insert's answer is set before the link insert runs, and the link's own answer is not
  // checked.
  Set(result, "%s", r.text);
  AskSMQuery("insert into patientlocation patient location values %d %d", AsInt(key), AsInt(location));
}

void procAddPatientIndexToLocation(const char* name, char* args, char* result) {
  uint32_t patient = 0, location = 0, unused = 0;
  // All three numbers must be present, but the third is not used.
  if (DBScanResult(args, "NNN", &patient, &location, &unused) != 0) {
    InvalidArgs(name, result);
    return;
  }
  // The one patient value refused is 4294967295, which AsInt would print as -1.
  if (patient == 4294967295u) {
    Set(result, "ERROR: error adding patient to location");
    return;
  }
  // OK is set before the insert runs and stays whatever the insert answers.
  Set(result, "OK: patient added to location");
  AskSMQuery("insert into patientlocation patient location values %d %d", AsInt(patient), AsInt(location));
}

void procDeletePatient(const char* name, char* args, char* result) {
  uint32_t patient = 0;
  if (!NumberArg(name, args, result, &patient)) return;
  // The picture's blocks are deleted first, while the patient record still gives its image number.
  SMQueryAnswer r = AskSMQuery("select image from patient where index = %d", AsInt(patient));
  uint32_t image = kNone16;
  if (DBScanResult(r.text, "N", &image) == 0 && image != kNone16) {
    AskSMQuery("delete from blobdata where blob = %d", AsInt(image));
  }
  SMQueryAnswer d = AskSMQuery("delete from patient where index = %d", AsInt(patient));
  // The answer is that of the patient delete; the location links and data rows are removed
  // afterwards without checking.
  Set(result, "%s", d.text);
  AskSMQuery("delete from patientlocation where patient = %d", AsInt(patient));
  AskSMQuery("delete from patientdata where patient = %d", AsInt(patient));
}

void procStaffLocationSearch(const char* name, char* args, char* result) {
  RunSearch(SearchKind::kStaff, name, args, result);
}

void procEquipmentLocationSearch(const char* name, char* args, char* result) {
  RunSearch(SearchKind::kEquipment, name, args, result);
}

void procPatientSearch(const char* name, char* args, char* result) {
  RunSearch(SearchKind::kPatient, name, args, result);
}

void procTransmitterInfo(const char* name, char* args, char* result) {
  uint32_t transmitter = 0;
  if (!NumberArg(name, args, result, &transmitter)) return;
  SMQueryAnswer t = AskSMQuery(
      "select name hwtype patient location location2 location3 locationactive from transmitter where index = %d",
      AsInt(transmitter));
  char* tx_name = nullptr;
  uint32_t hwtype = 0, tx_patient = 0, loc1 = 0, loc2 = 0, loc3 = 0, active = 0;
  if (DBScanResult(t.text, "SNNNNNN", &tx_name, &hwtype, &tx_patient, &loc1, &loc2, &loc3, &active) != 0) {
    Set(result, "ERROR: %s error loading transmitter index %d", name, AsInt(transmitter));
    return;
  }
  char tx[9];
  CopyCut(tx, tx_name, 8);
  // The hardware definition's mobile flag decides which of the two branches below fills the
  // answer.
  SMQueryAnswer h = AskSMQuery("select mobile from hardwaredefinition where hwid = %d", AsInt(hwtype));
  uint32_t mobile = 0;
  if (DBScanResult(h.text, "N", &mobile) != 0) {
    Set(result, "ERROR: %s error loading hardware info for hwid %d", name, AsInt(hwtype));
    return;
  }

  uint32_t patient1 = kNone16, patient2 = kNone16, location = kNone16;
  uint32_t detected[3] = {kNone16, kNone16, kNone16};
  char name1[51] = "", name2[51] = "";
  if (mobile != 0) {
    // Detected locations are reported only while locationactive is nonzero; otherwise all three
    // stay 65535.
    if (active != 0) {
      detected[0] = loc1;
      detected[1] = loc2;
      detected[2] = loc3;
    }
    patient1 = tx_patient;
    if (patient1 != kNone16) {
      SMQueryAnswer p = AskSMQuery("select name defaultlocation from patient where index = %d", AsInt(patient1));
      char* pn = nullptr;
      uint32_t def = kNone16;
      if (DBScanResult(p.text, "SN", &pn, &def) == 0) {
        CopyCut(name1, pn, 50);
        // For a mobile transmitter, the reported location is its patient's default location.
        location = def;
      }
    }
  } else {
    // A fixed transmitter reports its first location and up to two patients whose default location
    // is there; with no location, the transmitter's own patient is reported instead.
    location = loc1;
    if (location != kNone16) {
      PatientsAtLocation(location, &patient1, name1, &patient2, name2);
    } else {
      patient1 = tx_patient;
    }
  }
  char location_name[131];
  char detected_name[131];
  // LocationName leaves an empty name for 65535 or for a location without a record.
  LocationName(location, location_name);
  LocationName(detected[0], detected_name);
  // Eleven fields, each followed by a space except where the format quotes them; indexes print
  // through AsInt, so 65535 shows as 65535.
  Set(result, "\"%s\" %d \"%s\" %d \"%s\" %d \"%s\" %d \"%s\" %d %d ", tx, AsInt(patient1), name1, AsInt(patient2),
      name2, AsInt(location), location_name, AsInt(detected[0]), detected_name, AsInt(detected[1]), AsInt(detected[2]));
}

void procTransmitterDetectedLocations(const char* name, char* args, char* result) {
  uint32_t transmitter = 0;
  if (!NumberArg(name, args, result, &transmitter)) return;
  SMQueryAnswer t =
      AskSMQuery("select location location2 location3 from transmitter where index = %d", AsInt(transmitter));
  uint32_t loc[3] = {};
  if (DBScanResult(t.text, "NNN", &loc[0], &loc[1], &loc[2]) != 0) {
    Set(result, "ERROR: %s error loading transmitter index %d", name, AsInt(transmitter));
    return;
  }
  // Three number-and-name pairs separated by single spaces; a 65535 location gets "".
  for (int k = 0; k < 3; ++k) {
    char loc_name[131];
    LocationName(loc[k], loc_name);
    Append(result, k == 0 ? "%d \"%s\"" : " %d \"%s\"", AsInt(loc[k]), loc_name);
  }
}

void procForeignDeviceInfo(const char* name, char* args, char* result) {
  uint32_t device = 0;
  if (!NumberArg(name, args, result, &device)) return;
  SMQueryAnswer f = AskSMQuery("select name devicetype location from foreigndevice where index = %d", AsInt(device));
  char* dev_name = nullptr;
  uint32_t device_type = 0, dev_location = 0;
  if (DBScanResult(f.text, "SNN", &dev_name, &device_type, &dev_location) != 0) {
    Set(result, "ERROR: %s error loading foreigndevice record", name);
    return;
  }
  char dev[9];
  CopyCut(dev, dev_name, 8);
  // These defaults stay in the answer when no assignment or owner record is found.
  uint32_t owner_type = 255, staff_type = 255;
  uint32_t owner_index = kNone16, second_index = kNone16, location = kNone16, detected = kNone16;
  char owner_name[51] = "", second_name[51] = "";

  if (device_type != 0) {
    // A carried device: where it was seen, and who carries it.
    detected = dev_location;
    SMQueryAnswer a = AskSMQuery(
        "select ownertype ownerindex from deviceassignment where devicetype = 4 and deviceindex = %d", AsInt(device));
    uint32_t ot = 0, oi = 0;
    if (DBScanResult(a.text, "NN", &ot, &oi) == 0) {
      owner_type = ot;
      owner_index = oi;
      // owner_type and owner_index are taken from the assignment even when the pair of owner type
      // and device type matches no branch below; owner_name then stays empty.
      if (ot == 0 && (device_type == 1 || device_type == 2)) {
        SMQueryAnswer s = AskSMQuery("select name type from staff where index = %d", AsInt(oi));
        char* n = nullptr;
        uint32_t st = 0;
        if (DBScanResult(s.text, "SN", &n, &st) == 0) {
          CopyCut(owner_name, n, 24);
          staff_type = st;
        }
      } else if (ot == 2 && (device_type == 1 || device_type == 3)) {
        SMQueryAnswer p = AskSMQuery("select name defaultlocation from patient where index = %d", AsInt(oi));
        char* n = nullptr;
        uint32_t def = kNone16;
        if (DBScanResult(p.text, "SN", &n, &def) == 0) {
          CopyCut(owner_name, n, 50);
          location = def;
        }
      } else if (ot == 1 && (device_type == 1 || device_type == 4)) {
        SMQueryAnswer e = AskSMQuery("select description from equipment where index = %d", AsInt(oi));
        char* n = nullptr;
        if (DBScanResult(e.text, "S", &n) == 0) CopyCut(owner_name, n, 24);
      }
    }
  } else {
    // A fixed device: the patients at its location.
    location = dev_location;
    if (location != kNone16) {
      // Owner type 2 is reported only when at least one patient was found; otherwise both indexes
      // stay 65535.
      if (PatientsAtLocation(location, &owner_index, owner_name, &second_index, second_name) > 0) owner_type = 2;
    }
  }
  char location_name[131];
  char detected_name[131];
  LocationName(location, location_name);
  LocationName(detected, detected_name);
  Set(result, "\"%s\" %d %d %d \"%s\" %d \"%s\" %d \"%s\" %d \"%s\"", dev, AsInt(owner_type), AsInt(staff_type),
      AsInt(owner_index), owner_name, AsInt(second_index), second_name, AsInt(location), location_name, AsInt(detected),
      detected_name);
}

void procPatientData(const char* name, char* args, char* result) {
  uint32_t patient = 0;
  if (!NumberArg(name, args, result, &patient)) return;
  bool have[3] = {false, false, false};
  uint32_t field[3] = {};
  char field_name[3][25] = {};
  char text[3][84] = {};
  bool continued[3] = {false, false, false};
  // Only fields of order 0-2 are shown, one per order.
  SMQueryAnswer r = AskSMQuery("quickselect index name order from patientfield where order in [ 0 1 2 ]");
  char* p = r.text;
  while (p != nullptr && *p != '\0') {
    uint32_t i = 0, order = 0;
    char* n = nullptr;
    char* rest = nullptr;
    if (DBScanResult(p, "NSNR", &i, &n, &order, &rest) != 0) break;
    // The first field met for an order keeps the slot, and later ones with the same order are
    // ignored.
    if (order < 3 && !have[order]) {
      have[order] = true;
      field[order] = i;
      CopyCut(field_name[order], n, 24);
    }
    p = rest;
  }
  // Builds the field list for the "in [ ]" clauses below, such as "12 15 ".
  char list[64] = "";
  for (int k = 0; k < 3; ++k) {
    if (have[k]) snprintf(list + strlen(list), sizeof list - strlen(list), "%d ", AsInt(field[k]));
  }
  // Maps a field index back to its order slot, or -1 for a field that is not shown.
  auto slot_of = [&](uint32_t f) {
    for (int k = 0; k < 3; ++k) {
      if (have[k] && field[k] == f) return k;
    }
    return -1;
  };
  SMQueryAnswer b =
      AskSMQuery("quickselect field block from patientdata where patient = %d and blocknumber = 0 and field in [ %s ]",
                 AsInt(patient), list);
  p = b.text;
  while (p != nullptr && *p != '\0') {
    uint32_t f = 0;
    char* block = nullptr;
    char* rest = nullptr;
    if (DBScanResult(p, "NSR", &f, &block, &rest) != 0) break;
    int k = slot_of(f);
    // The first block's text is kept up to 80 characters.
    if (k >= 0) CopyCut(text[k], block, 80);
    p = rest;
  }
  // For block 1 only its existence is asked; finding it marks that field's text as continued.
  SMQueryAnswer more =
      AskSMQuery("quickselect field from patientdata where patient = %d and blocknumber = 1 and field in [ %s ]",
                 AsInt(patient), list);
  p = more.text;
  while (p != nullptr && *p != '\0') {
    uint32_t f = 0;
    char* rest = nullptr;
    if (DBScanResult(p, "NR", &f, &rest) != 0) break;
    int k = slot_of(f);
    if (k >= 0) continued[k] = true;
    p = rest;
  }
  for (int k = 0; k < 3; ++k) {
    // Each text holds 84 bytes: 80 characters, "..." and the NUL.
    if (continued[k]) snprintf(text[k] + strlen(text[k]), sizeof text[k] - strlen(text[k]), "...");
  }
  // Six quoted strings, each name followed by its text; an order without a field gives two empty
  // strings.
  Set(result, "\"%s\" \"%s\" \"%s\" \"%s\" \"%s\" \"%s\"", field_name[0], text[0], field_name[1], text[1],
      field_name[2], text[2]);
}

void procPatientInfo(const char* name, char* args, char* result) {
  uint32_t patient = 0;
  if (!NumberArg(name, args, result, &patient)) return;
  SMQueryAnswer r = AskSMQuery("select name defaultlocation from patient where index = %d", AsInt(patient));
  char* patient_name = nullptr;
  uint32_t location = kNone16;
  if (DBScanResult(r.text, "SN", &patient_name, &location) != 0) {
    Set(result, "ERROR: %s unabled to locate patient name", name);
    return;
  }
  // The name is answered even when the location lookup fails; the location then appears as "",
  // with a log line when the location was not 65535.
  Set(result, "\"%s\"", patient_name);
  char location_name[131];
  if (location != kNone16 && LocationName(location, location_name)) {
    Append(result, " \"%s\"", location_name);
    return;
  }
  if (location != kNone16) DebugOut("%s: unabled to locate patient's default location name\n", name);
  Append(result, " \"\"");
}

void procExportBlob(const char* name, char* args, char* result) {
  uint32_t blob = 0;
  if (!NumberArg(name, args, result, &blob)) return;
  // A number above 2147483647 turns negative through AsInt and is refused by ExportOneBlob's range
  // check.
  ExportOneBlob(name, AsInt(blob), result);
}

void procExportBlobs(const char* name, char* /*args*/, char* result) {
  PictureExport job;
  try {
    // Only the copy is made under the database lock; the statement returns before any file work.
    CopyPictureRecords(&job);
  } catch (const std::bad_alloc&) {
    Set(result, "ERROR: %s unable to allocate temp memory", name);
    return;
  }
  // The count is read before the job is moved into the writer.
  const int count = job.pictures;
  if (!Writer().Submit(std::move(job))) {
    Set(result, "ERROR: %s unable to start the picture writer", name);
    return;
  }
  // OK means the export was handed over, not written; its outcome is only logged by the writer
  // thread.
  Set(result, "OK: %s writing %d pictures", name, count);
}

// --- Pictures ----------------------------------------------------------------------------------------

std::string BlobDirectory() { return GetSettings().reporting_root + "/blob/"; }

// Refuses a null or empty name, a leading '.', any '/' and any ".." with a log line and an empty
// string: "7.png" gives BlobDirectory() + "7.png", while "../x" is refused.
std::string BlobFilePath(const char* file_name) {
  if (file_name == nullptr || file_name[0] == '\0' || file_name[0] == '.' || strchr(file_name, '/') != nullptr ||
      strstr(file_name, "..") != nullptr) {
    DebugOut("ExportBlob: refused picture file name \"%s\"\n", file_name != nullptr ? file_name : "");
    return std::string();
  }
  return BlobDirectory() + file_name;
}

// The same copy-and-write as "call ExportBlobs", but on the calling thread, which waits for the
// files; it returns 0 only when every picture was written.
int ExportBlobs() {
  try {
    PictureExport job;
    CopyPictureRecords(&job);
    return WritePictures("ExportBlobs", job) ? 0 : -1;
  } catch (const std::bad_alloc&) {
    DebugOut("ExportBlobs: ERROR: ExportBlobs unable to allocate temp memory\n");
    return -1;
  }
}

void WaitForPictureExports() { Writer().WaitIdle(); }

void HoldPictureExports(bool hold) { Writer().Hold(hold); }

// --- Meta table ----------------------------------------------------------------------------------------

void SetMetaInfoSources(const MetaInfoSources* sources) {
  // A null pointer resets every source to unset, so configure answers 0 and the address fields
  // answer "".
  g_meta_sources = sources != nullptr ? *sources : MetaInfoSources();
}

int PrepareOrRunSpecialQuery(DBCursor* cursor, int kind, const char* field, const char* value, char* out,
                             size_t out_size) {
  // out starts empty, so the listing path below returns 1 with no text.
  out[0] = '\0';
  if (field == nullptr) field = "";
  bool select = kind == kQuerySelect;

  for (const MetaField& m : kMetaListings) {
    if (strcmp(field, m.name) != 0) continue;
    // A listing can only be selected; any other kind of query on it is an error.
    if (!select) {
      snprintf(out, out_size, "ERROR: invalid special query");
      return 0;
    }
    // Only this path returns 1, and ContinueTablesQuery fills the answer on each "next"; every
    // other field answers at once in out and returns 0.
    cursor->listing_mode = static_cast<uint8_t>(m.listing);
    cursor->listing_position = 0;
    // "next" continues only on a cursor that names a table.
    cursor->table = &TableList[0];
    return 1;
  }
  for (const char* d : kDebugFields) {
    if (strcmp(field, d) != 0) continue;
    // A debug field answers "0" to a select and an error otherwise, in both cases without setting
    // eod_next.
    snprintf(out, out_size, select ? "0" : "ERROR: wrong query mode");
    return 0;
  }

  if (strcmp(field, "source") == 0) {
    snprintf(out, out_size, "%s", DBInitializeSource());
  } else if (strcmp(field, "module") == 0) {
    snprintf(out, out_size, "%d", CurrentDBService().module());
  } else if (strcmp(field, "cursor") == 0) {
    int queue = 0, module = 0, tag5 = 0, tag6 = 0;
    if (LocateCursorInfo(cursor, &queue, &module, &tag5, &tag6) != 0) {
      snprintf(out, out_size, "ERROR: could not locate cursor info");
      return 0;
    }
    snprintf(out, out_size, "%d %d %d %d", queue, module, tag5, tag6);
  } else if (strcmp(field, "software") == 0) {
    snprintf(out, out_size, "\"%s\"", kSoftwareVersion);
  } else if (strcmp(field, "revision") == 0) {
    snprintf(out, out_size, "\"%d\"", kSoftwareRevision);
  } else if (strcmp(field, "revint") == 0) {
    snprintf(out, out_size, "%d", kSoftwareRevision);
  } else if (strcmp(field, "revstr") == 0) {
    snprintf(out, out_size, "\"%s\"", kSoftwareRevisionText);
  } else if (strcmp(field, "metaversion") == 0) {
    snprintf(out, out_size, "%d", static_cast<int>(kDBImageMetaVersion));
  } else if (strcmp(field, "globalchecksum") == 0) {
    snprintf(out, out_size, "%d", static_cast<int32_t>(DBGlobalChecksum.load()));
  } else if (strcmp(field, "time") == 0) {
    // An update carries new seconds: value is copied first because the scan works in place on a
    // writable buffer, and a nonzero result from SendTimeUpdate is answered as an error.
    if (kind == kQueryUpdate) {
      char number[kResultBufferSize];
      snprintf(number, sizeof number, "%s", value != nullptr ? value : "");
      uint32_t seconds = 0;
      if (DBScanResult(number, "N", &seconds) != 0) {
        snprintf(out, out_size, "ERROR: could not parse time update query");
        return 0;
      }
      if (SendTimeUpdate(seconds) != 0) {
        DebugOut("PrepareOrRunSpecialQuery: time update for the module bus not queued\n");
        snprintf(out, out_size, "ERROR: time update not sent");
        return 0;
      }
      snprintf(out, out_size, "OK: time update sent");
      return 0;
    }
    if (!select) {
      snprintf(out, out_size, "ERROR: wrong query mode for time");
      return 0;
    }
    // A select answers the current sm_time in seconds.
    snprintf(out, out_size, "%d", static_cast<int>(sm_time()));
  } else if (strcmp(field, "configure") == 0) {
    if (!select) {
      snprintf(out, out_size, "ERROR: wrong query mode for configure");
      return 0;
    }
    // 0 when no configure source is set.
    snprintf(out, out_size, "%d", g_meta_sources.configure_mode ? g_meta_sources.configure_mode() : 0);
  } else if (strcmp(field, "systemmac") == 0) {
    snprintf(out, out_size, "\"%s\"", SourceText(g_meta_sources.system_mac).c_str());
  } else if (strcmp(field, "facilitymac") == 0) {
    snprintf(out, out_size, "\"%s\"", SourceText(g_meta_sources.facility_mac).c_str());
  } else if (strcmp(field, "facilityip") == 0) {
    snprintf(out, out_size, "\"%s\"", SourceText(g_meta_sources.facility_ip).c_str());
  } else if (strcmp(field, "redefault") == 0) {
    snprintf(out, out_size, "ERROR: feature not supported");
    return 0;
  } else if (strcmp(field, "subnet") == 0) {
    // A select or an update is answered "not supported", and any other kind of query "wrong query
    // mode".
    snprintf(out, out_size,
             select || kind == kQueryUpdate ? "ERROR: feature not supported" : "ERROR: wrong query mode for subnet");
    return 0;
  } else {
    snprintf(out, out_size, "ERROR: invalid database metafield");
    return 0;
  }
  // A single answer: the next "next" ends it.
  cursor->eod_next = 1;
  return 0;
}

void ContinueTablesQuery(DBCursor* cursor, char* out, size_t out_size) {
  int mode = cursor->listing_mode;
  // The mode must be one of the five listings set by PrepareOrRunSpecialQuery; anything else ends
  // the cursor.
  if (mode < kListingTables || mode > kListingVolatileTables) {
    snprintf(out, out_size, "ERROR: invalid tables continuation mode!");
    cursor->valid = 0;
    return;
  }
  int pos = NextListed(cursor->listing_position, mode);
  // When no listed table is left, "EOF" ends the listing and invalidates the cursor.
  if (pos >= kTableCount) {
    snprintf(out, out_size, "EOF");
    cursor->valid = 0;
    cursor->eod_next = 0;
    return;
  }
  // The space available is the smaller of out_size - 1 and kMaxResultLength.
  size_t limit = out_size > 0 ? out_size - 1 : 0;
  if (limit > static_cast<size_t>(kMaxResultLength)) limit = kMaxResultLength;
  size_t len = 0;
  out[0] = '\0';
  while (pos < kTableCount) {
    size_t n = strlen(TableList[pos].name);
    // Each name goes in whole with its trailing space; a name that does not fit waits for the next
    // "next", starting from the saved position.
    if (len + n + 1 > limit) break;
    memcpy(out + len, TableList[pos].name, n);
    out[len + n] = ' ';
    len += n + 1;
    out[len] = '\0';
    pos = NextListed(pos + 1, mode);
  }
  // The position of the first name not yet sent is saved for the next "next".
  cursor->listing_position = pos;
  // Once the last name is sent, the following "next" ends the listing.
  if (pos >= kTableCount) cursor->eod_next = 1;
}

// --- Wiring -------------------------------------------------------------------------------------------------

void InstallProcedureServices(QueryServices* services) {
  // Wrapped only once, so repeated installs keep a single procedure handler in front of the
  // earlier one.
  if (services->keyword.target<ProcedureKeywordHandler>() == nullptr) {
    services->keyword = ProcedureKeywordHandler{services->keyword};
  }
  // meta and meta_listing are replaced on every call, whatever they held before.
  services->meta = [](DBCursor* cursor, int kind, const char* field, const char* value, char* out, size_t out_size) {
    return PrepareOrRunSpecialQuery(cursor, kind, field, value, out, out_size);
  };
  services->meta_listing = [](DBCursor* cursor, char* out, size_t out_size) {
    ContinueTablesQuery(cursor, out, out_size);
  };
}
