// The stored pictures on the real server: a fresh controller, whose
// /usr/local/kv742 holds nothing yet, gets the resident's photo at start;
// and an alarm raised while a console exports a large picture table still
// reaches the event writer at once.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/server_test.h"
#include "tests/harness/test_support.h"

namespace {

using testing_support::ConsoleClient;
using testing_support::InsideTestNamespace;
using testing_support::LineClient;
using testing_support::ReadFile;
using testing_support::ReceiverEvent;
using testing_support::SourcePath;
using Clock = std::chrono::steady_clock;

const std::string kRoot = "/usr/local/kv742";
const std::string kPrompt = "config> ";

// Removes everything below `dir` (the namespace's own tmpfs).
void EmptyFolder(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(dir + "/" + name);
  }
  closedir(d);
  for (const std::string& path : names) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      EmptyFolder(path);
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
}

class PicturesE2E : public testing_support::ServerTest {
 protected:
  // Starts the server on the demo files; `extra_blocks` are BlobData
  // records added to the demo's.
  void StartServer(const std::string& extra_blocks = "") {
    std::string tables = DemoFile("default.tbl");
    const std::string table = "TABLE BlobData";
    const size_t at = tables.find(table);
    ASSERT_NE(at, std::string::npos);
    const size_t after = tables.find("\n\n", at);
    ASSERT_NE(after, std::string::npos);
    tables.insert(after + 1, extra_blocks);
    work_.Write("default.tbl", tables);
    ServerTest::StartServer(std::chrono::seconds(120));
  }
};

// The test harness lays out /usr/local/kv742 before every test; a real
// fresh controller has none of it.
TEST_F(PicturesE2E, AFreshControllerGetsTheResidentPhotoAtStart) {
  ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
  EmptyFolder(kRoot);
  StartServer();
  EXPECT_EQ(ReadFile(kRoot + "/reporting/blob/0.png"), ReadFile(SourcePath("data/demo/resident-photo.png")));
  const std::string log = server_.output();
  EXPECT_NE(log.find("ExportBlobs: OK: ExportBlobs complete\n"), std::string::npos) << Tail();
  EXPECT_EQ(log.find("ExportBlobs: ERROR"), std::string::npos) << Tail();
  EXPECT_EQ(log.find("cannot create picture directory"), std::string::npos) << Tail();
}

// The export's pictures are written without the database lock: the
// state processor goes on with the alarm meanwhile.
TEST_F(PicturesE2E, AnAlarmDuringABigExportReachesTheEventWriterAtOnce) {
  constexpr int kPictures = 20000;
  std::string blocks;
  for (int blob = 1; blob <= kPictures; ++blob) blocks += "RECORD " + std::to_string(blob) + " 0 \"AAEC\"\n";
  StartServer(blocks);
  LineClient writer;
  ASSERT_NO_FATAL_FAILURE(Identify(&writer, "CLIENT EVENTWRITER\n"));
  LineClient receiver;
  ASSERT_NO_FATAL_FAILURE(Identify(&receiver, "CLIENT INOVONICS\n"));
  ConsoleClient console;
  ASSERT_TRUE(console.Connect(kConfigPort, std::chrono::seconds(20))) << Tail();
  console.ReadUntilEnd(kPrompt);

  const auto export_at = Clock::now();
  ASSERT_TRUE(console.Send("call exportblobs\n"));
  // The pull cord in Rose Ward bathroom 102, while the pictures are written.
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", 4200103)));
  const auto alarm_at = Clock::now();
  std::string line;
  ASSERT_TRUE(writer.WaitForLine("NETEVTMSG CallStart ", &line, std::chrono::seconds(60))) << Tail();
  const double seconds = std::chrono::duration<double>(Clock::now() - alarm_at).count();
  printf("alarm to the event writer during the export: %.3f s\n", seconds);
  // Without an export the record takes about 10 ms; the bound leaves room
  // for a busy two-core machine, and is far below the time the writing of
  // the pictures takes there.
  EXPECT_LT(seconds, 2.0) << Tail();

  EXPECT_EQ(console.ReadUntilEnd("\n" + kPrompt, std::chrono::seconds(30)),
            "OK: ExportBlobs writing " + std::to_string(kPictures + 1) + " pictures\n" + kPrompt);
  const std::string done = "ExportBlobs: OK: ExportBlobs complete\n";
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < until) {
    const std::string log = server_.output();
    const size_t first = log.find(done);
    if (first != std::string::npos && log.find(done, first + 1) != std::string::npos) break;  // start-up's, then ours
    usleep(50 * 1000);
  }
  printf("the export's pictures written after %.3f s\n",
         std::chrono::duration<double>(Clock::now() - export_at).count());
  const std::string log = server_.output();
  const size_t first = log.find(done);
  ASSERT_NE(first, std::string::npos) << Tail();
  EXPECT_NE(log.find(done, first + 1), std::string::npos) << Tail();
  EXPECT_EQ(ReadFile(kRoot + "/reporting/blob/20000.png"), std::string("\x00\x01\x02", 3));
}

}  // namespace
