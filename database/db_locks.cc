/*
 * Keeps three kinds of per-process service state. The first is the named locks that a cursor takes
 * and frees by statement. The second is a ring of deferred statements that hooks queue and a later
 * drain runs. The third is the "logcommit" notice, started as a child process whose pid is reaped
 * later. The lock table and the ring hang off the current DBContext through Attached, so each
 * context builds its own on first use. The pid list is process-wide and sits behind a mutex.
 * StatementShowsSecret scans a statement word by word to decide whether it and its answer are
 * replaced in the log, and InstallLockServices wraps the keyword handler once, sending "call" on
 * to the handler that was there before.
 */
#include "database/db_locks.h"

#include <strings.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "database/db_context.h"
#include "platform/circular_buffer.h"
#include "platform/debug_out.h"
#include "platform/process_launcher.h"
#include "platform/settings.h"
#include "wire/db_scan.h"

namespace {

// --- Per-context state ---------------------------------------------------------------

struct LockTable {
  // The nameless last entry ends every walk over the list; a new lock goes before it, and the
  // array bound of 3 grows with it.
  DatabaseLock locks[3] = {{"Patient", nullptr}, {"Transmitter", nullptr}, {nullptr, nullptr}};
};

// Owns the ring; its destructor hands the ring to CBFree when the context holding this state is
// destroyed.
struct TriggeredRing {
  CircularBuffer* ring = nullptr;
  ~TriggeredRing() { CBFree(ring); }
};

// Looked up anew on each call, so it always names the ring of whichever context is current at that
// moment.
TriggeredRing& Ring() { return CurrentDB().Attached<TriggeredRing>(); }

using KeywordFn = std::function<void(DBCursor*, int, char*, char*, size_t)>;

// The installed keyword handler: the lock keywords here, "call" to the
// handler that was installed before.
struct LockKeywordHandler {
  // The handler installed before this wrapper; empty when there was none, and then "call" is
  // refused here.
  KeywordFn call;
  void operator()(DBCursor* cursor, int keyword, char* rest, char* out, size_t out_size) const {
    // Only "call" leaves this file; every other keyword, including ones RunLockKeyword does not
    // know, goes to RunLockKeyword.
    if (keyword == kKeywordCall) {
      if (call) {
        call(cursor, keyword, rest, out, out_size);
      } else {
        snprintf(out, out_size, "ERROR: 'call' is not available");
      }
      return;
    }
    RunLockKeyword(cursor, keyword, rest, out, out_size);
  }
};

// Commit notices started and not reaped yet.
std::mutex g_notice_mutex;
// Pids of commit notices not reaped yet, guarded by g_notice_mutex; unlike the lock table it is
// one list for every context in the process.
std::vector<pid_t> g_notices;

// Bytes of a statement as its words are cut: one lookup per byte, since
// every statement that is logged is scanned whole.
enum ByteKind : uint8_t { kWordByte = 0, kSeparatorByte = 1, kEndByte = 2 };

// The array starts value-initialised to kWordByte (0), and only the five separators and NUL are
// marked, so quotes, brackets, "=" and "*" all count as word bytes.
constexpr std::array<uint8_t, 256> MakeByteKinds() {
  std::array<uint8_t, 256> kinds{};
  for (const char c : {' ', '\t', '\n', '\r', ','}) kinds[static_cast<unsigned char>(c)] = kSeparatorByte;
  kinds[0] = kEndByte;
  return kinds;
}

constexpr std::array<uint8_t, 256> kByteKinds = MakeByteKinds();

// The cast to unsigned char keeps bytes of 0x80 and above at indexes 128-255 instead of a negative
// index.
uint8_t KindOf(char c) { return kByteKinds[static_cast<unsigned char>(c)]; }

// Tables that hold a secret, and the field that holds it.
struct SecretField {
  const char* table;
  const char* field;
};
// Each row pairs a table with its own secret field; StatementShowsSecret matches both
// case-insensitively and lets a lone "*" stand for the field.
constexpr SecretField kSecretFields[] = {
    {"access", "password"},
    {"monitor", "pin"},
    {"mobileapp", "pushtoken"},
};

}  // namespace

// --- Named locks ---------------------------------------------------------------------

DatabaseLock* DatabaseLocks() { return CurrentDB().Attached<LockTable>().locks; }

// Ownership is the cursor pointer itself, so only the cursor that took a lock can release it or be
// told "already acquired"; any other cursor gets "in use elsewhere" for both verbs. Example: A
// locks "patient", then B's "lock Patient" and "unlock patient" are both refused.
void DoLockUnlock(DBCursor* cursor, int lock, char* rest, char* out, size_t out_size) {
  const char* verb = lock ? "lock" : "unlock";
  char* word = nullptr;
  // A null rest, a failed scan or an empty word all give the syntax error, which names the verb
  // because there is no usable word to name.
  if (rest == nullptr || DBScanResult(rest, "Y", &word) != 0 || word == nullptr || word[0] == '\0') {
    snprintf(out, out_size, "ERROR: syntax error in %s", verb);
    return;
  }
  DatabaseLock* found = nullptr;
  // Linear walk up to the nameless entry; the first name that matches case-insensitively is used,
  // and the answer echoes the word as written.
  for (DatabaseLock* l = DatabaseLocks(); l->name != nullptr; ++l) {
    if (strcasecmp(l->name, word) == 0) {
      found = l;
      break;
    }
  }
  if (found == nullptr) {
    snprintf(out, out_size, "ERROR: %s lock not defined", word);
    return;
  }
  if (lock) {
    if (found->owner == nullptr) {
      found->owner = cursor;
      snprintf(out, out_size, "OK: %s lock acquired", word);
    } else if (found->owner == cursor) {
      snprintf(out, out_size, "ERROR: %s lock already acquired", word);
    } else {
      snprintf(out, out_size, "ERROR: %s lock in use elsewhere", word);
    }
    return;
  }
  if (found->owner == nullptr) {
    snprintf(out, out_size, "ERROR: %s lock already released", word);
  } else if (found->owner == cursor) {
    found->owner = nullptr;
    snprintf(out, out_size, "OK: %s lock released", word);
  } else {
    snprintf(out, out_size, "ERROR: %s lock in use elsewhere", word);
  }
}

// Used for "unlockall": only locks owned by this cursor are freed, so locks held by other cursors
// stay held.
void ReleaseCursorLocks(DBCursor* cursor) {
  for (DatabaseLock* l = DatabaseLocks(); l->name != nullptr; ++l) {
    if (l->owner == cursor) l->owner = nullptr;
  }
}

// A free lock, or one whose owner cannot be placed through LocateCursorInfo, is left alone; only
// an owner whose module equals `module` loses its lock, and each one freed is counted.
int ReleaseModuleLocks(int module) {
  int freed = 0;
  for (DatabaseLock* l = DatabaseLocks(); l->name != nullptr; ++l) {
    int queue = 0, owner_module = -1, tag5 = 0, tag6 = 0;
    if (l->owner == nullptr || LocateCursorInfo(l->owner, &queue, &owner_module, &tag5, &tag6) != 0) continue;
    if (owner_module != module) continue;
    DebugOut("ReleaseModuleLocks: module %d left, %s lock of %d:%d:%d:%d released\n", module, l->name, queue,
             owner_module, tag5, tag6);
    l->owner = nullptr;
    ++freed;
  }
  return freed;
}

// --- Deferred statements --------------------------------------------------------------

void QueueTriggeredQuery(const char* format, ...) {
  // The entry is zeroed first, so the fixed-size slot pushed onto the ring carries no stale bytes
  // after the text; vsnprintf cuts a longer statement to kTriggeredQuerySize - 1 characters.
  char entry[kTriggeredQuerySize] = {};
  va_list args;
  va_start(args, format);
  vsnprintf(entry, kTriggeredQuerySize, format, args);
  va_end(args);
  TriggeredRing& r = Ring();
  // The ring is made lazily by the first statement queued in a context; later calls in that
  // context reuse it.
  if (r.ring == nullptr) {
    DebugOut("QueueTriggeredQuery allocating circular buffer for triggered querries\n");
    r.ring = CBCreate(kTriggeredQuerySize, kTriggeredQueryInitialSlots);
  }
  // A failed push drops the statement with a log line, and that line shows the placeholder when
  // the statement carries a secret.
  if (CBPush(r.ring, entry) != 0) {
    DebugOut("QueueTriggeredQuery ERROR Push \"%s\" Failed!\n", LogText(entry, StatementShowsSecret(entry)));
  }
}

void RunTriggeredQueries() {
  char entry[kTriggeredQuerySize];
  // A deferred statement runs with hooks off, so it queues nothing; the
  // ring is re-read each time all the same.
  while (Ring().ring != nullptr && CBPop(Ring().ring, entry) == 0) {
    // A slot whose last byte is not NUL is skipped, so a statement without a terminator never
    // reaches DoQuery.
    if (entry[kTriggeredQuerySize - 1] != '\0') {
      DebugOut("Triggered Query ERROR query no null terminated!\n");
      continue;
    }
    // The check is made once on the statement and reused for the result line, so the answer to a
    // withheld statement is withheld too.
    bool secret = StatementShowsSecret(entry);
    DebugOut("Triggered Query \"%s\"\n", LogText(entry, secret));
    const char* result = DoQuery(&QuickCursor, entry, 0);
    DebugOut("Triggered Result \"%s\"\n", LogText(result, secret));
  }
}

int PendingTriggeredQueries() {
  TriggeredRing& r = Ring();
  // Reads the count straight from the ring; it is 0 until the first statement of this context has
  // been queued.
  return r.ring != nullptr ? r.ring->count : 0;
}

// --- Commit notice ------------------------------------------------------------------

int ReapCommitNotices() {
  // Held over the whole pass, so DoLogCommit cannot append a pid while the vector is being
  // replaced.
  std::lock_guard<std::mutex> guard(g_notice_mutex);
  std::vector<pid_t> running;
  for (pid_t pid : g_notices) {
    int status = 0;
    // WNOHANG keeps the caller from blocking; a finished child is reaped by this very call, so it
    // is dropped along with pids that are not our children.
    pid_t r = waitpid(pid, &status, WNOHANG);
    // 0: still running. -1: not (or no longer) our child, nothing to wait for.
    if (r == 0) running.push_back(pid);
  }
  // Only pids still running survive the swap: three notices of which one exited leave two, and 2
  // is returned.
  g_notices.swap(running);
  return static_cast<int>(g_notices.size());
}

void DoLogCommit(char* out, size_t out_size) {
  // Reaping first keeps the pid list from growing with every commit.
  ReapCommitNotices();
  // The script path is install_root joined straight onto kCommitNoticeScript with no separator
  // added, e.g. "/opt/ward" gives "/opt/ward/py/EventInsert.pyc".
  std::vector<std::string> argv = {kCommitNoticeInterpreter, GetSettings().install_root + kCommitNoticeScript,
                                   kCommitNoticeText};
  pid_t pid = GetProcessLauncher().Spawn(argv);
  // A failed start is only logged: no pid is recorded and the answer below is still OK.
  if (pid < 0) {
    DebugOut("DoLogCommit: could not start %s\n", kCommitNoticeInterpreter);
  } else {
    // The lock covers only the append, not the Spawn call.
    std::lock_guard<std::mutex> guard(g_notice_mutex);
    g_notices.push_back(pid);
  }
  snprintf(out, out_size, "OK: commit logged");
}

// --- Log lines ----------------------------------------------------------------------

bool StatementShowsSecret(const char* statement) {
  if (statement == nullptr) return false;
  // One flag per row of kSecretFields, set wherever a word appears, so word order does not matter:
  // a field named before its table still counts.
  bool table_named[sizeof kSecretFields / sizeof kSecretFields[0]] = {};
  bool field_named[sizeof kSecretFields / sizeof kSecretFields[0]] = {};
  bool star = false;
  const char* p = statement;
  // Each pass skips separators, takes one run of word bytes, strips surrounding quotes and
  // brackets, and compares what is left with every table and field name at exact length.
  while (*p != '\0') {
    while (KindOf(*p) == kSeparatorByte) ++p;
    const char* start = p;
    while (KindOf(*p) == kWordByte) ++p;
    size_t n = static_cast<size_t>(p - start);
    // After the separators, a word of length zero can only mean NUL was reached, so the scan ends
    // there.
    if (n == 0) break;
    // Quotes and brackets around a name do not hide it.
    while (n > 0 && (*start == '"' || *start == '(' || *start == '[' || *start == '{')) {
      ++start;
      --n;
    }
    while (n > 0 && (start[n - 1] == '"' || start[n - 1] == ')' || start[n - 1] == ']' || start[n - 1] == '}')) --n;
    // A "*" counts only when it stands alone after stripping; "count(*)" loses only its trailing
    // ')' and stays "count(*", which is not a star.
    if (n == 1 && *start == '*') star = true;
    for (size_t i = 0; i < sizeof kSecretFields / sizeof kSecretFields[0]; ++i) {
      // The length test makes each match exact, so "pins" or "pin2" does not name "pin".
      if (strlen(kSecretFields[i].table) == n && strncasecmp(start, kSecretFields[i].table, n) == 0)
        table_named[i] = true;
      if (strlen(kSecretFields[i].field) == n && strncasecmp(start, kSecretFields[i].field, n) == 0)
        field_named[i] = true;
    }
  }
  for (size_t i = 0; i < sizeof kSecretFields / sizeof kSecretFields[0]; ++i) {
    // A table must be named together with its own field or "*": "select pin from staff" is false,
    // because pin belongs to monitor, while "select * from monitor" is true.
    if (table_named[i] && (field_named[i] || star)) return true;
  }
  return false;
}

const char* LogText(const char* text, bool secret) {
  // The placeholder replaces the whole text; a null text without a secret gives "", so a %s in a
  // log line never receives a null pointer.
  if (secret) return kWithheldText;
  return text != nullptr ? text : "";
}

// --- Wiring into the statement runner -----------------------------------------------

void RunLockKeyword(DBCursor* cursor, int keyword, char* rest, char* out, size_t out_size) {
  // Lock and unlock share DoLockUnlock with a 1 or 0 flag; "unlockall" answers OK even when the
  // cursor held nothing.
  switch (keyword) {
    case kKeywordLock:
      DoLockUnlock(cursor, 1, rest, out, out_size);
      return;
    case kKeywordUnlock:
      DoLockUnlock(cursor, 0, rest, out, out_size);
      return;
    case kKeywordUnlockAll:
      ReleaseCursorLocks(cursor);
      snprintf(out, out_size, "OK: all locks released");
      return;
    case kKeywordLogCommit:
      DoLogCommit(out, out_size);
      return;
    default:
      snprintf(out, out_size, "ERROR: 'call' is not available");
      return;
  }
}

void InstallLockServices(QueryServices* services) {
  // The stored target's type is checked so a second install keeps a single wrapper around the
  // earlier handler.
  if (services->keyword.target<LockKeywordHandler>() != nullptr) return;  // installed already
  // The earlier handler becomes the wrapper's `call`; anything assigned to services->keyword later
  // replaces this wrapper.
  services->keyword = LockKeywordHandler{services->keyword};
}
