/*
 * Tests the thread table's start-up contents, how CreateThread and PI_StartTask file threads into
 * reserved or free slots and refuse a full table, the cutting of long titles and codes, the mutex
 * wrappers, and how ABORT_APP exits. The ThreadTable fixture resets the global table before and
 * after each test and joins every thread it started. The ABORT_APP tests fork a child, give it a
 * chosen standard input, read its output through a pipe and check its exit status.
 */
#include "platform/port_ipc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_out.h"

namespace {

// Counts how many thread bodies actually ran; SetUp sets it back to zero.
std::atomic<int> g_runs{0};

// Returns its argument, so a join can show which pointer reached the thread.
void* CountRun(void* arg) {
  g_runs.fetch_add(1);
  return arg;
}

class ThreadTable : public ::testing::Test {
 protected:
  void SetUp() override {
    PI_ResetThreadTable();
    g_runs.store(0);
  }
  void TearDown() override {
    for (pthread_t t : started_) pthread_join(t, nullptr);
    PI_ResetThreadTable();
  }
  // Starts a thread under `code` and remembers it for joining.
  int Start(const char* title, const char* code, int* slot) {
    int rc = CreateThread(title, code, slot, nullptr, CountRun, nullptr);
    // The id is read only on success, because a refused start leaves *slot untouched. The slot
    // number is the index + 1.
    if (rc == 0) started_.push_back(KV733Threads[*slot - 1].id);
    return rc;
  }
  std::vector<pthread_t> started_;
};

TEST_F(ThreadTable, StartsWithTheReservedCodes) {
  // Only eleven codes are given, so the last six entries are null by aggregate initialisation,
  // matching the five free slots and the end slot.
  const char* codes[kThreadTableSlots] = {"main  ", "dbgout", "cesmdb", "modbus", "modnum", "lodmon",
                                          "savedb", "cfgif ", "audmgr", "dismod", "modtst"};
  for (int i = 0; i < kThreadTableSlots; ++i) {
    SCOPED_TRACE(i);
    if (codes[i]) {
      EXPECT_STREQ(KV733Threads[i].code, codes[i]);
    } else {
      EXPECT_EQ(KV733Threads[i].code, nullptr);
    }
    // Slot 0 (Main) holds id 1, the last slot holds kThreadTableEnd, and every other slot holds 0.
    pthread_t id = i == 0 ? 1 : i == kThreadTableSlots - 1 ? kThreadTableEnd : 0;
    EXPECT_EQ(KV733Threads[i].id, id);
  }
  EXPECT_STREQ(KV733Threads[0].name, "Main");
  EXPECT_STREQ(KV733Threads[6].name, "");
}

TEST_F(ThreadTable, SaveDatabaseTaskTakesItsReservedSlot) {
  TaskRecord task{"Save Database", "savedb"};
  int marker = 0;
  pthread_t id = PI_StartTask(CountRun, &task, &marker);
  void* returned = nullptr;
  ASSERT_EQ(pthread_join(id, &returned), 0);
  EXPECT_EQ(returned, &marker);  // the argument reached the thread
  EXPECT_EQ(g_runs.load(), 1);
  EXPECT_STREQ(KV733Threads[6].name, "Save Database");
  EXPECT_STREQ(KV733Threads[6].code, "savedb");
  EXPECT_TRUE(pthread_equal(KV733Threads[6].id, id));

  // The reset keeps the reserved "savedb" code, so CreateThread matches it again at index 6 and
  // reports slot 7.
  PI_ResetThreadTable();
  int slot = 0;
  ASSERT_EQ(Start("Save Database", "savedb", &slot), 0);
  EXPECT_EQ(slot, 7);
  EXPECT_EQ(KV733Threads[11].code, nullptr);  // no free slot was used
}

TEST_F(ThreadTable, UnknownCodesFillFreeSlotsUntilTheTableIsFull) {
  const char* codes[] = {"aaa", "bbb", "ccc", "ddd", "eee"};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(codes[i]);
    int slot = 0;
    ASSERT_EQ(Start("Worker", codes[i], &slot), 0);
    // The free slots are indices 11 to 15, so the five starts report slots 12 to 16. Index 16 is
    // the end marker and is never filled.
    EXPECT_EQ(slot, 12 + i);
    EXPECT_STREQ(KV733Threads[11 + i].code, codes[i]);
    EXPECT_STREQ(KV733Threads[11 + i].name, "Worker");
  }
  for (pthread_t t : started_) pthread_join(t, nullptr);
  started_.clear();
  ASSERT_EQ(g_runs.load(), 5);

  DebugCapture cap;
  int slot = -5;
  // 12 is ENOMEM. The full-table branch returns before *slot_number is written, so the slot stays
  // -5.
  EXPECT_EQ(CreateThread("Extra", "fff", &slot, nullptr, CountRun, nullptr), 12);
  EXPECT_TRUE(cap.Contains("Create Thread Failure: Thread Table Full")) << cap.Text();
  EXPECT_EQ(slot, -5);
  EXPECT_EQ(KV733Threads[16].id, kThreadTableEnd);
  EXPECT_EQ(KV733Threads[16].code, nullptr);

  // A code that already owns a slot still starts in it.
  EXPECT_EQ(Start("Worker again", "ccc", &slot), 0);
  // "ccc" sits at index 13. The search stops at a matching code before it reaches the end slot, so
  // a full table still takes it: slot 14.
  EXPECT_EQ(slot, 14);
  for (pthread_t t : started_) pthread_join(t, nullptr);
  started_.clear();
  // The five earlier runs plus this one make 6; the refused "fff" added none.
  EXPECT_EQ(g_runs.load(), 6);  // the refused start ran nothing
}

TEST_F(ThreadTable, StartTaskReportsAFullTable) {
  const char* codes[] = {"aaa", "bbb", "ccc", "ddd", "eee"};
  int slot = 0;
  for (const char* code : codes) ASSERT_EQ(Start("Worker", code, &slot), 0);
  DebugCapture cap;
  TaskRecord task{"Late", "late"};
  // PI_StartTask returns the error number cast to pthread_t.
  EXPECT_EQ(PI_StartTask(CountRun, &task, nullptr), static_cast<pthread_t>(12));
  EXPECT_TRUE(cap.Contains("PortIpc: Error starting thread.")) << cap.Text();
}

TEST_F(ThreadTable, LongTitleAndCodeAreCut) {
  int slot = 0;
  std::string title(40, 'T');
  // The code is cut to 8 characters and the title to 31 characters plus the terminator.
  ASSERT_EQ(Start(title.c_str(), "abcdefghijk", &slot), 0);
  EXPECT_EQ(slot, 12);
  EXPECT_STREQ(KV733Threads[11].code, "abcdefgh");
  EXPECT_EQ(std::string(KV733Threads[11].name), std::string(31, 'T'));
}

TEST(PortMutex, GuardsASharedCounterBetweenThreads) {
  pthread_mutex_t* m = PI_GetMutex();
  ASSERT_NE(m, nullptr);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // 4 threads × 20000 increments = 80000. The separate read and write of the counter would
      // lose increments without the lock.
      for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(PI_LockMutex(m), 0);
        long v = counter;
        counter = v + 1;
        ASSERT_EQ(PI_UnlockMutex(m), 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  // Default (non-recursive, non-robust) mutex: a second thread cannot take it.
  ASSERT_EQ(PI_LockMutex(m), 0);
  // While the mutex is held, trylock returns EBUSY.
  EXPECT_EQ(pthread_mutex_trylock(m), EBUSY);
  EXPECT_EQ(PI_UnlockMutex(m), 0);
  EXPECT_EQ(PI_LockMutex(nullptr), EINVAL);
  EXPECT_EQ(PI_UnlockMutex(nullptr), EINVAL);
  // The server keeps its mutexes for its whole life; the test hands this one back.
  pthread_mutex_destroy(m);
  delete m;
}

// Runs ABORT_APP in a child whose standard input is `stdin_fd` (-1: closed)
// and whose output goes to a pipe. Returns the child's pid; *out_fd is the
// pipe's read end.
pid_t ForkAbort(int stdin_fd, int* out_fd) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // ABORT_APP never returns, so the child never goes back into the test code.
    dup2(pipefd[1], STDOUT_FILENO);
    if (stdin_fd >= 0) {
      dup2(stdin_fd, STDIN_FILENO);
    } else {
      close(STDIN_FILENO);
    }
    ABORT_APP("Module Bus Initialization Error\n");
  }
  // The parent closes the write end, so a read sees end of file once the child exits.
  close(pipefd[1]);
  *out_fd = pipefd[0];
  return pid;
}

std::string ReadUntilClosed(int fd, int timeout_ms) {
  std::string text;
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  // Stops on a poll timeout, on end of file, or on a read error.
  while (poll(&p, 1, timeout_ms) > 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// Waits for the child up to `timeout_ms`; -1 if it is still running.
int WaitExit(pid_t pid, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    // A child killed by a signal is reported as 128 + signal, which is never 1.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// The text passed in already ends in a newline, and the format adds another, which gives the blank
// line.
constexpr const char* kAbortText =
    "CRITICAL ERROR: Module Bus Initialization Error\n\n"
    "Type a number and press Enter to exit.\n";

TEST(AbortApp, WithoutATerminalExitsWithStatusOneAtOnce) {
  int devnull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devnull, 0);
  int pipefd[2];
  // The parent keeps the write end open, so a read from this pipe would block. ABORT_APP must not
  // read, because this is not a terminal.
  ASSERT_EQ(pipe(pipefd), 0);  // a pipe nobody writes to: it would block a read
  struct Input {
    const char* label;
    int fd;
  } inputs[] = {{"/dev/null", devnull}, {"silent pipe", pipefd[0]}, {"closed", -1}};
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.label);
    int out = -1;
    pid_t pid = ForkAbort(in.fd, &out);
    ASSERT_GT(pid, 0);
    int status = WaitExit(pid, 5000);
    // A child still running after 5 s is killed and reaped, so it does not outlive the test.
    if (status == -1) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(ReadUntilClosed(out, 1000), kAbortText);
  }
  close(devnull);
  close(pipefd[0]);
  close(pipefd[1]);
}

TEST(AbortApp, AtATerminalWaitsForANumber) {
  // A pseudo-terminal whose secondary side, given to the child as standard input, makes isatty
  // true.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int out = -1;
  pid_t pid = ForkAbort(terminal, &out);
  ASSERT_GT(pid, 0);
  // The child keeps its own copy of the terminal; the parent's copy is no longer needed.
  close(terminal);
  // The prompt comes out, then the child waits for the typed number.
  std::string text;
  char buf[256];
  pollfd p{out, POLLIN, 0};
  // Reads until the prompt's last line arrives, or until 5 s pass without output.
  while (text.find("exit.\n") == std::string::npos && poll(&p, 1, 5000) > 0) {
    ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(text, kAbortText);
  // Still running after 200 ms shows the child is blocked in scanf.
  EXPECT_EQ(WaitExit(pid, 200), -1) << "exited before a number was typed";
  // Writing on the primary side types "5" and Enter into the child's terminal.
  ASSERT_EQ(write(master, "5\n", 2), 2);
  int status = WaitExit(pid, 5000);
  if (status == -1) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  EXPECT_EQ(status, 1);
  close(out);
  close(master);
}

}  // namespace
