/*
 * Tests the locks, the deferred statements, the log text that hides secrets and the commit notice,
 * driving them through DoQuery. Each test has a fresh DBContext made current and two cursors that
 * stand for two requesters. The fixture installs the hook and lock keyword services into an empty
 * QueryServices before each test. After each test it drains the deferred ring and restores the
 * earlier services. Log lines are checked through DebugCapture, and the notice is checked through
 * launchers that record each argument list.
 */
#include "database/db_locks.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "database/db_context.h"
#include "database/db_hooks.h"
#include "database/query.h"
#include "platform/debug_out.h"
#include "platform/process_launcher.h"
#include "platform/settings.h"

// Passed to posix_spawn so that /bin/true starts with this process's environment.
extern char** environ;

namespace {

class LockTest : public ::testing::Test {
 protected:
  // InstallLockServices comes after InstallHookServices, so it wraps whatever keyword handler the
  // hooks installation left in s.
  void SetUp() override {
    saved_ = GetQueryServices();
    QueryServices s;
    InstallHookServices(&s);
    InstallLockServices(&s);
    SetQueryServices(&s);
  }
  void TearDown() override {
    // Statements a test left queued run while db_ is still current; TearDown runs before the
    // members scope_ and db_ are destroyed.
    RunTriggeredQueries();
    SetQueryServices(&saved_);
  }

  // DoQuery takes a writable buffer that it may scan in place, so the statement is copied with a
  // NUL instead of passing c_str().
  std::string Q(DBCursor* c, const std::string& statement) {
    std::vector<char> buf(statement.begin(), statement.end());
    buf.push_back('\0');
    return DoQuery(c, buf.data(), 1);
  }

  // Members are built in declaration order, so scope_ makes db_ current only after db_ exists and
  // undoes that before db_ is destroyed.
  QueryServices saved_;
  DBContext db_;
  ScopedCurrentDB scope_{&db_};
  // Two cursors act as two requesters; lock ownership is decided by cursor address.
  DBCursor a_, b_;
};

// Trace: a takes Patient; b is refused, a's second lock and b's unlock are refused, and a
// releases. b then takes Patient and a takes Transmitter. b's unlockall frees only Patient, so b
// still cannot take Transmitter; after a's unlockall frees both of a's locks, b ends up holding
// both.
TEST_F(LockTest, LocksAreHeldAndReleasedPerRequester) {
  // Each expected answer echoes the lock name exactly as the requester wrote it, which is why the
  // case differs from row to row.
  struct Step {
    char who;
    const char* statement;
    const char* answer;
  } steps[] = {
      {'a', "lock patient", "OK: patient lock acquired"},
      {'b', "lock Patient", "ERROR: Patient lock in use elsewhere"},
      {'a', "lock PATIENT", "ERROR: PATIENT lock already acquired"},
      {'b', "unlock patient", "ERROR: patient lock in use elsewhere"},
      {'a', "unlock patient", "OK: patient lock released"},
      {'a', "unlock patient", "ERROR: patient lock already released"},
      {'b', "lock patient", "OK: patient lock acquired"},
      {'a', "lock Transmitter", "OK: Transmitter lock acquired"},
      {'a', "lock door", "ERROR: door lock not defined"},
      {'a', "unlock door", "ERROR: door lock not defined"},
      {'a', "lock", "ERROR: syntax error in lock"},
      {'a', "unlock", "ERROR: syntax error in unlock"},
      // "unlockall" frees only the requester's own locks.
      {'b', "unlockall", "OK: all locks released"},
      {'b', "lock transmitter", "ERROR: transmitter lock in use elsewhere"},
      {'a', "lock patient", "OK: patient lock acquired"},
      {'a', "unlockall", "OK: all locks released"},
      {'b', "lock transmitter", "OK: transmitter lock acquired"},
      {'b', "lock patient", "OK: patient lock acquired"},
  };
  // The requester and the statement are streamed into the failure message, so a failing row names
  // itself.
  for (const Step& s : steps) {
    EXPECT_EQ(Q(s.who == 'a' ? &a_ : &b_, s.statement), s.answer) << s.who << ": " << s.statement;
  }
  // Index 0 is Patient and 1 is Transmitter, the order of the lock table; index 2 is the nameless
  // end entry.
  EXPECT_EQ(DatabaseLocks()[0].owner, &b_);
  EXPECT_EQ(DatabaseLocks()[1].owner, &b_);
  EXPECT_EQ(DatabaseLocks()[2].name, nullptr);
}

// "lock" leaves the cursor invalid, so "next" cannot continue the earlier select. A second context
// has its own lock table: b takes Patient there although a holds Patient in db_, and back in db_ b
// is refused.
TEST_F(LockTest, LockLeavesTheCursorInvalidAndLocksBelongToTheirDatabase) {
  ASSERT_EQ(Q(&a_, "insert into patient index name values 1 \"P\""), "OK: 1 row inserted");
  ASSERT_EQ(Q(&a_, "insert into patient index name values 2 \"Q\""), "OK: 1 row inserted");
  EXPECT_EQ(Q(&a_, "select name from patient"), "\"P\" ");
  EXPECT_EQ(Q(&a_, "lock patient"), "OK: patient lock acquired");
  EXPECT_EQ(Q(&a_, "next"), "ERROR: invalid cursor");
  {
    DBContext other;
    ScopedCurrentDB scope(&other);
    // The inner ScopedCurrentDB makes `other` current until the block ends, and other's lock table
    // is made on this first use.
    EXPECT_EQ(Q(&b_, "lock patient"), "OK: patient lock acquired");
  }
  EXPECT_EQ(Q(&b_, "lock patient"), "ERROR: patient lock in use elsewhere");
}

// The first "call" uses the fixture's services and is refused. After installing twice over a
// handler that prints its arguments, "call" reaches that handler with keyword 1 and the rest of
// the statement, while "lock" is still answered by the wrapper.
TEST_F(LockTest, CallGoesToTheHandlerInstalledBefore) {
  QueryServices s;
  EXPECT_EQ(Q(&a_, "call stationinfo 3"), "ERROR: 'call' is not available");
  s.keyword = [](DBCursor*, int keyword, char* rest, char* out, size_t size) {
    snprintf(out, size, "OK: called %d %s", keyword, rest);
  };
  InstallLockServices(&s);
  InstallLockServices(&s);  // twice: still the same handler for "call"
  // This replaces the fixture's services for the rest of the test; TearDown restores saved_ all
  // the same.
  SetQueryServices(&s);
  EXPECT_EQ(Q(&a_, "call stationinfo 3"), "OK: called 1 stationinfo 3");
  EXPECT_EQ(Q(&a_, "lock patient"), "OK: patient lock acquired");
}

// 25 statements are queued, more than the 10 initial slots, and all 25 are pending and then run.
// The record order 0 1 2 ... shows oldest-first, and a later queue logs no second allocation.
TEST_F(LockTest, DeferredStatementsRunOldestFirstAndGrowBeyondTheirFirstRoom) {
  DebugCapture log;
  for (int i = 0; i < 25; ++i) QueueTriggeredQuery("insert into patient index name values %d \"P%d\"", i, i);
  // The allocation line appears once, for the first statement queued in this context.
  EXPECT_TRUE(log.Contains("QueueTriggeredQuery allocating circular buffer for triggered querries\n"));
  EXPECT_EQ(PendingTriggeredQueries(), 25);
  RunTriggeredQueries();
  EXPECT_EQ(PendingTriggeredQueries(), 0);
  // Without a secret the log shows the statement as queued, its own quotes included, and shows the
  // result the same way.
  EXPECT_TRUE(log.Contains("Triggered Query \"insert into patient index name values 24 \"P24\"\"\n"));
  EXPECT_TRUE(log.Contains("Triggered Result \"OK: 1 row inserted\"\n"));
  EXPECT_EQ(Q(&a_, "select count from patient"), "25");
  // Records were made in the order the statements were queued.
  std::string all = Q(&a_, "quickselect index from patient");
  // Only the first 12 characters are compared: the first six indexes, each followed by a space.
  EXPECT_EQ(all.substr(0, 12), "0 1 2 3 4 5 ");
  // The ring is made once.
  log.Clear();
  QueueTriggeredQuery("delete from patient where index = 0");
  EXPECT_FALSE(log.Contains("allocating"));
  RunTriggeredQueries();
  EXPECT_EQ(Q(&a_, "select count from patient"), "24");
}

// Deleting staff 7 through the ring queues nothing and leaves the group's bit set, so the staff
// hook did not run. A 600-character name then overflows the 512-byte slot and is cut when queued,
// not refused.
TEST_F(LockTest, DeferredStatementsRunWithHooksOffAndLongOnesAreCut) {
  ASSERT_EQ(Q(&a_, "insert into staff index name values 7 \"Ann\""), "OK: 1 row inserted");
  ASSERT_EQ(Q(&a_, "insert into staffgroup index name staff values 1 \"G\" [7]"), "OK: 1 row inserted");
  QueueTriggeredQuery("delete from staff where index = 7");
  RunTriggeredQueries();
  // The staff hook did not run: nothing more was queued and the group keeps its bit.
  EXPECT_EQ(PendingTriggeredQueries(), 0);
  EXPECT_EQ(Q(&a_, "select bitstate( staff , 7 ) from staffgroup"), "1 ");

  DebugCapture log;
  std::string long_name(600, 'x');
  QueueTriggeredQuery("select %s", long_name.c_str());
  RunTriggeredQueries();
  // 511 characters are kept: "select " and 504 of the name.
  EXPECT_TRUE(log.Contains("Triggered Query \"select " + std::string(504, 'x') + "\"\n")) << log.Text().substr(0, 80);
}

// The cases cover each secret table with its field, with "*", and with the field inside a function
// call or a comparison. They also cover mixed case and quoted table names, plus near misses: a
// secret table without its field or "*", or a secret field in another table. Example: "select
// count from access" names access but neither password nor "*", so it is false.
TEST(SecretLogText, StatementsThatFetchOrCarrySecretsAreWithheld) {
  struct Case {
    const char* statement;
    bool secret;
  } cases[] = {
      {"select password from access", true},
      {"insert into access password master values \"1234\" 1", true},
      {"insert into Access * values \"1234\" 1 1 1", true},
      {"delete from access where password = \"1234\"", true},
      {"update monitor set pin = \"0042\" where index = 1", true},
      {"select * from monitor", true},
      {"select bitstate( pin , 3 ) from monitor", true},
      {"quickselect index pushtoken from MobileApp", true},
      {"select * from \"mobileapp\"", true},
      {"select name from monitor", false},
      {"select * from staff", false},
      {"select pin from staff", false},
      {"select count from access", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(StatementShowsSecret(c.statement), c.secret) << c.statement;
  EXPECT_STREQ(LogText("abc", false), "abc");
  EXPECT_STREQ(LogText("abc", true), kWithheldText);
  EXPECT_FALSE(StatementShowsSecret(nullptr));
}

// The secret value enters only through QueueTriggeredQuery's arguments. It appears in no log line,
// because the statement line shows the placeholder and the result line is withheld too, yet the
// insert still runs.
TEST_F(LockTest, ADeferredStatementWithASecretIsNotLogged) {
  DebugCapture log;
  QueueTriggeredQuery("insert into access password master values \"%s\" 1", "7319");
  RunTriggeredQueries();
  EXPECT_EQ(Q(&a_, "select count from access"), "1");
  EXPECT_TRUE(log.Contains("Triggered Query \"(withheld)\"\n"));
  EXPECT_FALSE(log.Contains("7319"));
}

// Starts real programs, so that reaping can be seen.
class SpawningLauncher : public RecordingProcessLauncher {
 public:
  // Records the requested argv before the fail check, so a refused start still appears in
  // `spawned`; /bin/true is then started in its place, so a real child exists to be reaped.
  pid_t Spawn(const std::vector<std::string>& argv) override {
    spawned.push_back(argv);
    if (fail) return -1;
    char* args[] = {const_cast<char*>("/bin/true"), nullptr};
    pid_t pid = -1;
    // posix_spawn reports failure by returning an error number, not -1, so any nonzero result is
    // turned into -1 here.
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, args, environ) != 0) return -1;
    last_pid = pid;
    return pid;
  }
  bool fail = false;
  pid_t last_pid = -1;
};

// The install root is set to "/opt/ward", so the expected second argument is that root joined to
// the script path.
TEST_F(LockTest, CommitNoticeStartsTheScriptWithoutWaitingAndIsReaped) {
  SpawningLauncher launcher;
  SetProcessLauncher(&launcher);
  Settings settings = GetSettings();
  Settings test_settings = settings;
  test_settings.install_root = "/opt/ward";
  SetSettings(test_settings);

  EXPECT_EQ(Q(&a_, "logcommit"), "OK: commit logged");
  ASSERT_EQ(launcher.spawned.size(), 1u);
  EXPECT_EQ(launcher.spawned[0], (std::vector<std::string>{"/usr/bin/python", "/opt/ward/py/EventInsert.pyc",
                                                           "EVENT: Configuration Committed"}));
  // The child ends by itself and is reaped: nothing is left to wait for.
  int running = 1;
  // Polls up to 500 times with 2 ms sleeps, about a second, until the child has exited and been
  // reaped.
  for (int i = 0; i < 500 && running > 0; ++i) {
    running = ReapCommitNotices();
    if (running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(running, 0);
  ASSERT_GT(launcher.last_pid, 0);
  // ReapCommitNotices has already reaped the child, so waiting on it again fails with ECHILD;
  // errno is read right after that failing call.
  EXPECT_EQ(waitpid(launcher.last_pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // A notice that cannot start still answers OK, with a log line.
  launcher.fail = true;
  DebugCapture log;
  // A failed start records no pid, so nothing is left to reap afterwards.
  EXPECT_EQ(Q(&b_, "logcommit"), "OK: commit logged");
  EXPECT_TRUE(log.Contains("DoLogCommit: could not start /usr/bin/python\n"));
  EXPECT_EQ(ReapCommitNotices(), 0);

  SetSettings(settings);
  SetProcessLauncher(nullptr);
}

// With default settings the second argument is the default install root joined to the script.
// RecordingProcessLauncher's pid is not a child of this process, so the first reap drops it when
// waitpid fails, and the second reap finds nothing.
TEST_F(LockTest, CommitNoticeDefaultsToTheInstalledScript) {
  RecordingProcessLauncher launcher;
  SetProcessLauncher(&launcher);
  char out[64];
  DoLogCommit(out, sizeof out);
  EXPECT_STREQ(out, "OK: commit logged");
  ASSERT_EQ(launcher.spawned.size(), 1u);
  EXPECT_EQ(launcher.spawned[0][1], GetSettings().install_root + "/py/EventInsert.pyc");
  // Pins the default install root in Settings{} together with kCommitNoticeScript, so a change to
  // either shows up here.
  EXPECT_EQ(Settings{}.install_root + kCommitNoticeScript, "/usr/local/kv742/py/EventInsert.pyc");
  ReapCommitNotices();  // the recorded pid is no child of ours: dropped
  EXPECT_EQ(ReapCommitNotices(), 0);
  SetProcessLauncher(nullptr);
}

}  // namespace
