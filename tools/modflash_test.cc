// The firmware upgrader against fake modules on 127.0.0.x:80, on a fake
// clock: the 5 s waits pass at once, the module sees real bytes.
#include "tools/modflash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "tests/harness/fake_module.h"
#include "tests/harness/test_support.h"

namespace modflash {
namespace {

using testing_support::FakeModule;
using testing_support::TempDir;

// The real sockets and files, with a clock that moves only when the program
// sleeps, the console captured and every write to a module recorded.
class FakeClockIo : public Io {
 public:
  // Piece gaps of this length or less really pass (a module that drops the
  // connection needs time to say so); longer waits only move the clock.
  std::chrono::nanoseconds real_sleeps_up_to{0};

  // Every sleep moves the fake clock forward, but only sleeps up to real_sleeps_up_to really pass.
  // The default of zero makes even the 40 ms piece gaps instant.
  void Sleep(std::chrono::nanoseconds d) override {
    if (d <= real_sleeps_up_to) Io::Sleep(d);
    now_ += d.count();
  }
  // Upgrade threads sleep at the same time and each one adds its own sleeps, so with several
  // modules the clock moves by the sum of their sleeps. Durations are only exact when one upgrade
  // runs.
  std::chrono::nanoseconds Now() override { return std::chrono::nanoseconds(now_.load()); }
  // The text is kept in out_ and never reaches stdout. The base class's print lock is not used;
  // this class's own mutex keeps concurrent lines whole.
  void Print(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    out_ += text;
  }
  // The call is counted instead of reading stdin, so tests can tell whether the final prompt was
  // reached.
  void WaitForEnter() override { ++enter_waits; }
  // Each call is recorded before the real write, even when that write then fails. So writes()
  // shows the header and then each piece as its own entry.
  bool Write(int fd, std::string_view data, std::string* error) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writes_.emplace_back(data);
    }
    return Io::Write(fd, data, error);
  }
  std::string out() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  int Count(const std::string& needle) {
    const std::string text = out();
    int n = 0;
    // The search restarts one char after each match, so overlapping matches are counted too.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  std::atomic<int> enter_waits{0};

 private:
  std::atomic<long long> now_{1'000'000'000'000LL};
  std::mutex mutex_;
  std::string out_;
  std::vector<std::string> writes_;
};

class ModflashTest : public ::testing::Test {
 protected:
  // Only the type-455 file exists, with 300 bytes. The files for 453 and 456 are missing unless a
  // test writes them.
  void SetUp() override { dir_.Write("dq722.r0", std::string(300, 'F')); }
  // The temporary folder is passed with -p before the targets.
  int Run(std::vector<std::string> targets) {
    std::vector<std::string> args = {"-p", dir_.path()};
    args.insert(args.end(), targets.begin(), targets.end());
    return Main(io_, args);
  }
  TempDir dir_;
  FakeClockIo io_;
};

TEST(ModflashRequest, ResetFormsAreBuiltByteForByte) {
  // The downloader body "RESET=STAGE1USENETCFG" has 21 chars, which gives the Content-Length here.
  EXPECT_EQ(ResetRequest("127.0.0.2", true),
            "POST /download.htm HTTP/1.1\r\nHost: 127.0.0.2\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 21\r\n"
            "Connection: close\r\n\r\nRESET=STAGE1USENETCFG");
  const std::string app = ResetRequest("127.0.0.2", false);
  // "POST /dnldstat.htm HTTP/1.1" is 27 chars, so the 28th is the '\r' that starts the line break.
  EXPECT_EQ(app.substr(0, 28), "POST /dnldstat.htm HTTP/1.1\r");
  EXPECT_NE(app.find("Content-Length: 12\r\n"), std::string::npos);
  // The last 16 chars are the blank line (4) and "RESET=NORMAL" (12).
  EXPECT_EQ(app.substr(app.size() - 16), "\r\n\r\nRESET=NORMAL");
}

TEST(ModflashRequest, UploadHeaderAndMultipartBodyByteForByte) {
  // The CRLF inside the firmware must pass into the body unchanged, even though it looks like
  // framing.
  const std::string body = UploadBody("fw/dq720.r0", "AB\r\nC");
  const std::string expected =
      "-----------------------------7d56c123022e\r\n"
      "Content-Disposition: form-data; name=\"REDIRECT\"\r\n\r\n"
      "dnldstat.htm\r\n"
      "-----------------------------7d56c123022e\r\n"
      "Content-Disposition: form-data; name=\"HTTPFILE\"; filename=\"fw/dq720.r0\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "AB\r\nC\r\n"
      "-----------------------------7d56c123022e--\r\n";
  EXPECT_EQ(body, expected);
  // The header's boundary parameter is the delimiter without its first two dashes, and its
  // Content-Length is the size of the expected body.
  EXPECT_EQ(UploadHeader("127.0.0.2", body.size()),
            "POST /download.htm?D HTTP/1.1\r\nAccept: */*\r\nReferer: http://127.0.0.2/download.htm?D\r\n"
            "Content-Type: multipart/form-data; boundary=---------------------------7d56c123022e\r\n"
            "Host: 127.0.0.2\r\nContent-Length: " +
                std::to_string(expected.size()) + "\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\n\r\n");
}

TEST(ModflashText, DurationsReadAsTheTechnicianExpects) {
  using namespace std::chrono;
  // In order: 23.456789 s keeps all six decimals; 200000 µs is cut to ".2"; 0 s prints "0s" with
  // no fraction; one hour shows a zero minute; the 999 extra ns are dropped.
  const std::pair<nanoseconds, const char*> cases[] = {
      {minutes(1) + seconds(23) + microseconds(456789), "1m23.456789s"},
      {milliseconds(45200), "45.2s"},
      {milliseconds(90), "0.09s"},
      {seconds(0), "0s"},
      {hours(1) + seconds(5), "1h0m5s"},
      {nanoseconds(1'000'000'999), "1s"},
      {minutes(2), "2m0s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text) << text;
}

TEST(ModflashText, AnswersThatRefuseTheUpload) {
  // 403 with nothing after it is still a refusal, since position 12 is the end of text. ESC is
  // replaced by '?'. 302, "HTTP/2", a four-digit status, an HTML body and an empty answer are all
  // taken.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", "HTTP/1.1 500 Internal Server Error"},
      {"HTTP/1.0 404 Not Found\n", "HTTP/1.0 404 Not Found"},
      {"HTTP/1.1 403", "HTTP/1.1 403"},
      {"HTTP/1.1 400 Bad\x1b[2Jrequest\r\n", "HTTP/1.1 400 Bad?[2Jrequest"},
      {"HTTP/1.1 200 OK\r\n\r\n", nullptr},
      {"HTTP/1.1 302 Found\r\n", nullptr},
      {"HTTP/2 500\r\n", nullptr},
      {"HTTP/1.1 5000\r\n", nullptr},
      {"<html>error 500</html>", nullptr},
      {"", nullptr},
  };
  for (const auto& [answer, line] : cases) {
    const auto got = RefusalLine(answer);
    if (line == nullptr) {
      EXPECT_FALSE(got) << answer;
    } else {
      ASSERT_TRUE(got) << answer;
      EXPECT_EQ(*got, line);
    }
  }
}

TEST(ModflashArguments, EveryRejectedArgumentHasItsLine) {
  // Each case fails one check: unknown type, too few or too many fields, a non-digit type or
  // number, an empty type, a host name, or a short address.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.5:457:3", "Unknown module type: 457\n  (module types: 453, 455, 456)\n"},
      {"127.0.0.5:455", "Invalid arg: 127.0.0.5:455 (expected ip:type:number)\n"},
      {"127.0.0.5:455:1:2", "Invalid arg: 127.0.0.5:455:1:2 (expected ip:type:number)\n"},
      {"127.0.0.5:abc:1", "Invalid type: abc\n"},
      {"127.0.0.5:455:y", "Invalid module number: y\n"},
      {"127.0.0.5:455:-1", "Invalid module number: -1\n"},
      {"127.0.0.5::1", "Invalid type: \n"},
      {"mod5:455:1", "Invalid address: mod5\n"},
      {"127.1:455:1", "Invalid address: 127.1\n"},
  };
  for (const auto& [arg, line] : cases) {
    const ParsedArgument p = ParseTarget(arg);
    EXPECT_FALSE(p.target) << arg;
    EXPECT_EQ(p.error, line);
  }
  const ParsedArgument ok = ParseTarget("10.0.0.5:453:12");
  ASSERT_TRUE(ok.target);
  EXPECT_EQ(ok.target->address, "10.0.0.5");
  EXPECT_EQ(ok.target->type, 453);
  EXPECT_EQ(ok.target->number, 12);
  // This checks the third table row directly.
  EXPECT_STREQ(FirmwareFile(456), "dq729.r0");
}

TEST(ModflashArguments, FolderOptionAndTargets) {
  struct Case {
    std::vector<std::string> args;
    std::string path, error;
    std::size_t targets;
  };
  // In the third case "a" ends the flags, so "-p" and "x" become targets and the folder stays ".".
  const Case cases[] = {
      {{"-p", "/fw", "a", "b"}, "/fw", "", 2},
      {{"-p=/fw", "a"}, "/fw", "", 1},
      {{"a", "-p", "x"}, ".", "", 3},
      {{}, ".", "", 0},
      {{"-p"}, ".", "flag needs an argument: -p", 0},
      {{"-x", "a"}, ".", "flag provided but not defined: -x", 0},
  };
  for (const auto& c : cases) {
    const CommandLine cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.rom_path, c.path);
    EXPECT_EQ(cl.error, c.error);
    EXPECT_EQ(cl.targets.size(), c.targets);
  }
  // JoinPath drops the "." folder and does not double the separator after "/fw/".
  EXPECT_EQ(JoinPath(".", "dq722.r0"), "dq722.r0");
  EXPECT_EQ(JoinPath("/fw/", "dq722.r0"), "/fw/dq722.r0");
}

TEST_F(ModflashTest, NoArgumentPrintsTheUsage) {
  // With no arguments the usage is the whole output, the status is 1, and there is no prompt.
  EXPECT_EQ(Main(io_, {}), 1);
  EXPECT_EQ(io_.out(), kUsage);
  EXPECT_EQ(io_.enter_waits, 0);
}

// Asked for, the usage is the answer (status 0), not an unknown flag; it
// names each module type with the firmware file it needs.
TEST(ModflashHelp, HelpFlagsPrintTheUsageWithEveryTypeAndItsFile) {
  // "--h" also counts, since one dash and two are treated alike. The target that follows is never
  // checked, so there is no upgrade and no Enter wait.
  for (const char* flag : {"-h", "-help", "--help", "--h"}) {
    FakeClockIo io;
    EXPECT_EQ(Main(io, {flag, "10.0.0.5:455:1"}), 0) << flag;
    EXPECT_EQ(io.out(), kUsage) << flag;
    EXPECT_EQ(io.enter_waits, 0) << flag;
  }
  const std::string usage = kUsage;
  EXPECT_EQ(usage.rfind("Usage: modflash -p <rompath> <ip:type:number> [ip:type:number ...]\n", 0), 0u);
  for (int type : {453, 455, 456})
    EXPECT_NE(usage.find("  " + std::to_string(type) + " " + FirmwareFile(type) + "\n"), std::string::npos) << type;
  // A value on it is no help request.
  EXPECT_EQ(ParseCommandLine({"-h=1"}).error, "flag provided but not defined: -h=1");
}

TEST_F(ModflashTest, NoValidArgumentEndsWithTheErrorList) {
  // Neither argument is valid, so no thread starts. The output is both parse errors followed by
  // the report, and Enter is still waited for once.
  EXPECT_EQ(Run({"127.0.0.5:457:3", "mod5:455:1"}), 1);
  EXPECT_EQ(io_.out(),
            "Unknown module type: 457\n  (module types: 453, 455, 456)\nInvalid address: mod5\n\n"
            "ERROR: invalid argument 127.0.0.5:457:3\nERROR: invalid argument mod5:455:1\n"
            "\nPress Enter or close window...");
  EXPECT_EQ(io_.enter_waits, 1);
}

// Holds the first module's upgrade back until the second's has failed, so
// the upgrades end in the reverse of the argument order.
class LateIo : public FakeClockIo {
 public:
  // The type-453 upgrade (module 1) waits, for at most 10 s, until module 2's missing-file line
  // has been printed. A further real 200 ms lets module 2's thread finish first. Both upgrades
  // fail, since only the 455 file exists.
  bool ReadFile(const std::string& path, std::string* content, std::string* error) override {
    if (path.ends_with("dq720.r0")) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        printed_.wait_for(lock, std::chrono::seconds(10),
                          [&] { return out().find("[2] Cannot read firmware") != std::string::npos; });
      }
      // The second upgrade goes on to end after its line.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return FakeClockIo::ReadFile(path, content, error);
  }
  // Every printed line wakes the waiter above, so it re-checks for module 2's line.
  void Print(const std::string& text) override {
    FakeClockIo::Print(text);
    std::lock_guard<std::mutex> lock(mutex_);
    printed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable printed_;
};

TEST_F(ModflashTest, SameCommandLineGivesTheSameReportWhicheverUpgradeEndsFirst) {
  LateIo io;
  EXPECT_EQ(Main(io, {"-p", dir_.path(), "127.0.0.3:453:1", "127.0.0.3:455", "127.0.0.3:456:2", "mod:455:3"}), 1);
  const std::string out = io.out();
  // Every argument is checked before an upgrade prints a line.
  EXPECT_EQ(out.rfind("Invalid arg: 127.0.0.3:455 (expected ip:type:number)\nInvalid address: mod\n", 0), 0u) << out;
  // The report lists module 1 before module 2 even though module 2 failed first: the failures
  // follow argument order.
  EXPECT_EQ(out.substr(out.find("\n\n")),
            "\n\nERROR: invalid argument 127.0.0.3:455\nERROR: invalid argument mod:455:3\n"
            "ERROR: failure to download to module 1\nERROR: failure to download to module 2\n"
            "\nPress Enter or close window...")
      << out;
}

TEST_F(ModflashTest, TenThousandByteBodyGoesIn256BytePiecesAfterTheHeader) {
  FakeModule module("127.0.0.2");
  ASSERT_TRUE(module.Start());
  const std::string path = dir_.File("dq722.r0");
  // The framing size for this path is subtracted, so that header plus body come to exactly 10,000
  // body bytes.
  const std::size_t frame = UploadBody(path, "").size();
  std::string firmware(10000 - frame, '\0');
  // Multiplying the index by 7 makes neighbouring bytes differ, so a piece sent out of order or
  // shifted would not match.
  for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<char>(i * 7);
  Upgrader up(io_, dir_.path());
  // DownloadRom is called on its own, so the module sees only the upload, with no reset before it.
  ASSERT_TRUE(up.DownloadRom("127.0.0.2", 4, path, firmware));

  const auto writes = io_.writes();
  // There are 41 writes: the header, then 40 pieces (39 × 256 + 16 = 10,000).
  ASSERT_EQ(writes.size(), 41u);
  const std::string header = UploadHeader("127.0.0.2", 10000);
  EXPECT_EQ(writes[0], header);
  for (std::size_t i = 1; i < 40; ++i) EXPECT_EQ(writes[i].size(), 256u) << i;
  EXPECT_EQ(writes[40].size(), 16u);
  // With one upgrade the fake clock is exact. The 40th piece goes out 25 × 40 ms = 1.0 s after the
  // start, and the 40 gaps give 1.6 s.
  EXPECT_EQ(io_.out(),
            "[4] 256/10000 bytes (2%) in 0 seconds\n"
            "[4] 6656/10000 bytes (66%) in 1 seconds\n"
            "[4] 10000/10000 bytes (100%) in 1 seconds\n"
            "[4] Downloaded in 1.6s\n");
  // The module must get the header and the whole body as a single request.
  ASSERT_TRUE(
      module.WaitFor([&](const auto& r) { return r.size() == 1 && r[0].bytes().size() == 10000 + header.size(); },
                     std::chrono::seconds(10)));
  EXPECT_EQ(module.requests()[0].bytes(), header + UploadBody(path, firmware));
}

TEST_F(ModflashTest, AnswerDecidesAnAttempt) {
  struct Case {
    const char* answer;
    int status;
    int refused, retries;
    const char* end;
  };
  // A 200 answer and no answer both count as taken. A 500 answer fails each of the three attempts,
  // which prints a refusal and a Retry line each time, and gives status 1.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 0, 0, 0, "\nAll modules updated.\n\nPress Enter or close window..."},
      {"", 0, 0, 0, "\nAll modules updated.\n\nPress Enter or close window..."},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", 1, 3, 3,
       "\nERROR: failure to download to module 7\n\nPress Enter or close window..."},
  };
  for (const auto& c : cases) {
    FakeClockIo io;
    FakeModule module("127.0.0.3");
    module.upload_answer = c.answer;
    ASSERT_TRUE(module.Start());
    EXPECT_EQ(Main(io, {"-p", dir_.path(), "127.0.0.3:455:7"}), c.status) << c.answer;
    const std::string out = io.out();
    EXPECT_EQ(io.Count("[7] Upload refused: HTTP/1.1 500 Internal Server Error\n"), c.refused) << out;
    EXPECT_EQ(io.Count("[7] Retry "), c.retries) << out;
    EXPECT_EQ(io.Count("[7] Done\n"), c.status == 0 ? 1 : 0) << out;
    EXPECT_EQ(out.substr(out.size() - std::string(c.end).size()), c.end) << out;
    module.Stop();
    // Each attempt: downloader reset then upload; a success ends with the application reset.
    std::vector<std::string> kinds;
    // The first 20 bytes tell the requests apart: "/download.htm H" is the downloader reset,
    // "/download.htm?D" the upload and "/dnldstat.htm" the normal reset.
    for (const auto& r : module.requests()) kinds.push_back(r.bytes().substr(0, 20));
    std::vector<std::string> expected;
    for (int i = 0; i < (c.status == 0 ? 1 : 3); ++i) {
      expected.push_back("POST /download.htm H");
      expected.push_back("POST /download.htm?D");
    }
    if (c.status == 0) expected.push_back("POST /dnldstat.htm H");
    EXPECT_EQ(kinds, expected) << c.answer;
  }
}

TEST_F(ModflashTest, RefusingModuleFailsAfterThreeAttempts) {
  // Every attempt fails to connect for both the reset and the upload, so each error appears three
  // times. The 5 s waits pass at once on the fake clock.
  EXPECT_EQ(Run({"127.0.0.6:455:3"}), 1);  // nothing listens there
  const std::string out = io_.out();
  EXPECT_EQ(io_.Count("[3] TCP Error: connect 127.0.0.6:80: Connection refused\n"), 3) << out;
  EXPECT_EQ(io_.Count("[3] Reset error: connect 127.0.0.6:80: Connection refused\n"), 3) << out;
  const auto retry1 = out.find("[3] Retry 1\n"), retry2 = out.find("[3] Retry 2\n"), retry3 = out.find("[3] Retry 3\n");
  EXPECT_TRUE(retry1 < retry2 && retry2 < retry3 && retry3 != std::string::npos) << out;
  EXPECT_NE(out.find("\n\nERROR: failure to download to module 3\n\nPress Enter"), std::string::npos) << out;
}

TEST_F(ModflashTest, UnreadableFirmwareNeverTouchesTheModule) {
  // An empty 453 file and a missing 456 file must each fail before any reset is sent.
  dir_.Write("dq720.r0", "");
  struct Case {
    const char* target;
    const char* line;
  };
  const Case cases[] = {
      {"127.0.0.4:456:1", "[1] Cannot read firmware %s/dq729.r0: No such file or directory\n"},
      {"127.0.0.4:453:2", "[2] Cannot read firmware %s/dq720.r0: file is empty\n"},
  };
  FakeModule module("127.0.0.4");
  ASSERT_TRUE(module.Start());
  for (const auto& c : cases) {
    FakeClockIo io;
    EXPECT_EQ(Main(io, {"-p", dir_.path(), c.target}), 1);
    char line[512];
    snprintf(line, sizeof line, c.line, dir_.path().c_str());
    EXPECT_NE(io.out().find(line), std::string::npos) << io.out();
    // A failed file read ends the upgrade with no attempt, so there is no Retry line, but the
    // module is still listed once in the report.
    EXPECT_EQ(io.Count("Retry"), 0);
    EXPECT_EQ(io.Count("ERROR: failure to download to module "), 1);
  }
  module.Stop();
  // No request at all shows that neither case reached the module.
  EXPECT_TRUE(module.requests().empty());
}

TEST_F(ModflashTest, ModuleClosingMidUploadIsAnErrorAndTheOthersGoOn) {
  dir_.Write("dq722.r0", std::string(10000, 'x'));
  // The 40 ms piece gaps really pass here, which gives the dropped connection time to show up in a
  // later send.
  io_.real_sleeps_up_to = std::chrono::milliseconds(50);
  FakeModule dropping("127.0.0.8"), good("127.0.0.9");
  // The first module closes after three pieces of its upload. Every attempt fails with a write
  // error while the other module finishes.
  dropping.close_upload_after = 3 * kPieceSize;
  ASSERT_TRUE(dropping.Start());
  ASSERT_TRUE(good.Start());
  EXPECT_EQ(Run({"127.0.0.8:455:8", "127.0.0.9:455:9"}), 1);
  const std::string out = io_.out();
  EXPECT_EQ(io_.Count("[8] Upload error: write: "), 3) << out;
  EXPECT_EQ(io_.Count("[8] Retry "), 3) << out;
  EXPECT_EQ(io_.Count("[9] Done\n"), 1) << out;
  EXPECT_NE(out.find("\nERROR: failure to download to module 8\n"), std::string::npos) << out;
  // The module that succeeded must not appear anywhere in the report.
  EXPECT_EQ(io_.Count("module 9"), 0) << out;
}

TEST_F(ModflashTest, AtMostTwentyUpgradesRunAtOnce) {
  std::vector<std::unique_ptr<FakeModule>> modules;
  std::vector<std::string> targets;
  // 25 modules that stall their uploads, against a gate of 20.
  for (int i = 0; i < 25; ++i) {
    const std::string address = "127.0.0." + std::to_string(10 + i);
    modules.push_back(std::make_unique<FakeModule>(address));
    modules.back()->stall_uploads = true;
    ASSERT_TRUE(modules.back()->Start());
    targets.push_back(address + ":455:" + std::to_string(i));
  }
  std::atomic<int> status{-1};
  std::thread run([&] { status = Run(targets); });
  auto open_uploads = [&] {
    int n = 0;
    for (auto& m : modules) n += m->uploads_open();
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (open_uploads() < 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Twenty uploads open at once means that twenty threads got past the gate.
  ASSERT_EQ(open_uploads(), 20);
  // Every slot holds a stalled upload: the other five wait without a byte sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(open_uploads(), 20);
  // The five waiting threads have not printed "Starting Upgrade", because they block in Take
  // before UpgradeModule runs.
  EXPECT_EQ(io_.Count("Starting Upgrade"), 20);
  int untouched = 0;
  for (auto& m : modules) untouched += m->requests().empty() ? 1 : 0;
  EXPECT_EQ(untouched, 5);
  // Once released, the five waiting upgrades get their slots as the first twenty finish.
  for (auto& m : modules) m->Release();
  run.join();
  EXPECT_EQ(status, 0) << io_.out();
  EXPECT_EQ(io_.Count("Starting Upgrade"), 25);
  EXPECT_EQ(io_.Count("] Done\n"), 25);
  for (auto& m : modules) m->Stop();
  // Each module sees three requests: downloader reset, upload and normal reset.
  for (auto& m : modules) EXPECT_EQ(m->requests().size(), 3u);
}

}  // namespace
}  // namespace modflash

namespace modflash {
namespace {

// Twenty uploads of 64 KB at once on the real piece pacing: the gaps the
// modules see stay near 40 ms (the rate against the pacing's 6,400 bytes/s
// is the modflash_rate benchmark's).
TEST_F(ModflashTest, TwentyUploadsKeepTheirPace) {
  dir_.Write("dq722.r0", std::string(64 * 1024, 'w'));
  // The real 40 ms pacing is kept while the 5 s waits stay instant.
  io_.real_sleeps_up_to = std::chrono::milliseconds(50);
  std::vector<std::unique_ptr<FakeModule>> modules;
  std::vector<std::string> targets;
  for (int i = 0; i < 20; ++i) {
    const std::string address = "127.0.0." + std::to_string(40 + i);
    modules.push_back(std::make_unique<FakeModule>(address));
    ASSERT_TRUE(modules.back()->Start());
    targets.push_back(address + ":455:" + std::to_string(i));
  }
  ASSERT_EQ(Run(targets), 0) << io_.out();
  std::vector<double> gaps;
  double fastest = 0;  // bytes/s of the quickest upload
  int uploads = 0;
  for (auto& m : modules) {
    m->Stop();
    for (const auto& r : m->requests()) {
      if (!r.upload()) continue;
      ++uploads;
      const auto pace = testing_support::PaceOf(r, kPieceSize);
      gaps.insert(gaps.end(), pace.gaps_ms.begin(), pace.gaps_ms.end());
      fastest = std::max(fastest, pace.bytes_per_second);
    }
  }
  ASSERT_EQ(uploads, 20);
  std::sort(gaps.begin(), gaps.end());
  // The 99th percentile is taken at index size × 99 / 100 of the sorted gaps.
  const double p99 = gaps[gaps.size() * 99 / 100];
  std::printf("modflash load: 20 uploads of 64 KB, piece gap p50=%.1fms p99=%.1fms\n", gaps[gaps.size() / 2], p99);
  // The pacing holds 40 ms; a loaded test machine adds its own scheduling delay on top.
  EXPECT_LT(p99, 150.0);
  // Never faster than the pacing (one piece each 40 ms: 6,400 bytes/s),
  // judged on each whole upload: a module that reads late sees two pieces
  // in one read, half a gap each, though the sender kept its pace.
  EXPECT_LT(fastest, 6400.0 * 1.2);
}

}  // namespace
}  // namespace modflash
