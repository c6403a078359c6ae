// Named locks that cooperating database clients hold across statements,
// the deferred statements that table hooks queue, and the commit notice.
//
// Locks and the deferred ring belong to a database context (one per
// DBContext, made on first use), so two databases in one process keep
// their own. Everything here runs under DBImageMutex, in the thread that
// runs the statement.
//
// Deferred statements: a hook that must change other tables (a deleted
// staff member leaves its groups) queues a statement instead of running it
// inside the statement that is still walking its records. The queue is
// drained after the statement has finished, within the same hold of the
// lock: after each message of the request service, after RunSMQuery and
// after each statement of a configuration client.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "database/cursor.h"
#include "database/query.h"

// --- Named locks ---------------------------------------------------------------------

struct DatabaseLock {
  const char* name;  // nullptr ends the list
  DBCursor* owner;   // nullptr: free
};

// The lock list of the current context: "Patient", "Transmitter", then an
// entry without name.
DatabaseLock* DatabaseLocks();

// "lock" (lock != 0) or "unlock" on the rest of the statement (one word,
// compared case-insensitively with the lock names). Writes the answer into
// out (at most out_size - 1 characters); the name in the answer is the word
// as written.
void DoLockUnlock(DBCursor* cursor, int lock, char* rest, char* out, size_t out_size);
// "unlockall": frees every lock the cursor holds.
void ReleaseCursorLocks(DBCursor* cursor);
// Frees every lock held by a requester of `module` (a cursor of its slots in
// the slot table): a module that leaves keeps no lock here. Returns how many
// were freed, each logged.
int ReleaseModuleLocks(int module);

// --- Deferred statements --------------------------------------------------------------

inline constexpr int kTriggeredQuerySize = 512;  // one entry, NUL included
inline constexpr int kTriggeredQueryInitialSlots = 10;

// Formats a statement (at most 511 characters) into a zeroed entry and
// queues it on the current context's ring.
void QueueTriggeredQuery(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Runs the queued statements, oldest first, on QuickCursor with hooks off,
// until the ring is empty. Results are only logged.
void RunTriggeredQueries();
// Statements waiting in the current context's ring.
int PendingTriggeredQueries();

// --- Commit notice ------------------------------------------------------------------

// The program and script that announce a committed configuration.
inline constexpr const char kCommitNoticeInterpreter[] = "/usr/bin/python";
inline constexpr const char kCommitNoticeScript[] = "/py/EventInsert.pyc";  // under the install root
inline constexpr const char kCommitNoticeText[] = "EVENT: Configuration Committed";

// "logcommit": starts the notice through the process launcher (by absolute
// path, no shell) and returns at once; the answer is always
// "OK: commit logged". Earlier notices that have finished are reaped.
void DoLogCommit(char* out, size_t out_size);
// Reaps the notices that have finished; returns how many are still running.
int ReapCommitNotices();

// --- Log lines ----------------------------------------------------------------------

// True when a statement may carry or fetch a secret (an Access password, a
// monitor PIN, a push token): it names one of the tables that hold them
// together with the secret field or "*". Such statements
// and their answers are never written to the log.
bool StatementShowsSecret(const char* statement);
// What a log line shows for a statement or answer: the text itself, or a
// placeholder when `secret`.
const char* LogText(const char* text, bool secret);
inline constexpr const char kWithheldText[] = "(withheld)";

// --- Wiring into the statement runner -----------------------------------------------

// Keyword handler for "lock", "unlock", "unlockall" and "logcommit"; any
// other keyword is refused.
void RunLockKeyword(DBCursor* cursor, int keyword, char* rest, char* out, size_t out_size);

// Points services->keyword at the lock keywords; "call" goes on to the
// keyword handler installed before (the stored procedures), or is refused
// when there was none.
void InstallLockServices(QueryServices* services);
