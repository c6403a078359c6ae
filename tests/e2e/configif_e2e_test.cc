// The real server with the demo care home, reached through its
// configuration console on this machine's loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "database/schema.h"
#include "tests/harness/test_support.h"

namespace {

using testing_support::ChildProcess;
using Console = testing_support::ConsoleClient;
using testing_support::InsideTestNamespace;
using testing_support::ProgramPath;
using testing_support::ReadFile;
using testing_support::SourcePath;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

// Port of the server's configuration console on loopback. Every restart in these tests reuses it,
// so each stopped server has to let it go before the next one can take it.
constexpr uint16_t kConfigPort = 50060;
// The first text every console gets on connecting. Attach checks that it and the first prompt
// arrive with nothing between them.
const std::string kGreeting = "Module 79 Revision 0z6i589\n";
// Every reply ends with this prompt, and that is how the reads below know a reply is complete.
const std::string kPrompt = "config> ";

class ConfigConsoleE2E : public ::testing::Test {
 protected:
  // Each test gets a fresh working directory holding only the two demo import files. The server
  // starts in that directory, so the image it saves (database.img) and any restart from it stay
  // inside the test.
  void SetUp() override {
    // The server uses fixed system paths (the reboot flag, the blob export) and a fixed port, so
    // it may only run in the harness's namespace.
    ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
    work_.Write("default.tbl", ReadFile(SourcePath("data/demo/default.tbl")));
    work_.Write("volatile.tbl", ReadFile(SourcePath("data/demo/volatile.tbl")));
    // Start only launches the process. Whether the server is ready shows later, when Attach's
    // connect succeeds within its 20 s.
    ASSERT_TRUE(server_.Start({ProgramPath("wardserver")}, work_.path()));
  }

  // A console that has read the greeting and the prompt.
  void Attach(Console* console) {
    // The 20 s covers the server's start-up. If the connect fails, the server's output so far is
    // printed.
    ASSERT_TRUE(console->Connect(kConfigPort, std::chrono::seconds(20))) << server_.output();
    // The text read up to the first prompt must be exactly the greeting and the prompt. Any extra
    // line on the console fails here.
    EXPECT_EQ(console->ReadUntilEnd(kPrompt), kGreeting + kPrompt);
  }

  // Sends one line and returns its reply, trailing prompt included. An empty line is sent as a
  // bare newline, which the first test shows fetches the next row, as "next" does.
  std::string Ask(Console* console, const std::string& line) {
    EXPECT_TRUE(console->Send(line + "\n"));
    // Waiting for a newline followed by the prompt means a reply is taken as complete only where a
    // line has ended.
    return console->ReadUntilEnd("\n" + kPrompt);
  }

  // Every answer a statement and the "next"s after it give, up to "EOF".
  std::string Collect(Console* console, const std::string& statement) {
    std::string all = Ask(console, statement);
    // Stops at EOF or at ERROR. The 2000-round cap keeps a reply stream that never ends from
    // hanging the test. Each prompt stays in the result, so comparing two servers' results
    // compares their prompts as well.
    for (int i = 0; i < 2000 && all.find("EOF") == std::string::npos && all.find("ERROR") == std::string::npos; ++i) {
      all += Ask(console, "");
    }
    return all;
  }

  // Holds the import files and the saved image. Restarted servers are started in this same
  // directory so that they load that image.
  TempDir work_;
  // The server SetUp starts. Tests that restart use their own ChildProcess objects and leave this
  // one stopped.
  ChildProcess server_;
};

TEST_F(ConfigConsoleE2E, StatementsOnTheDemoDatabaseThenShutdownFromTheConsole) {
  // The flag is removed first, so finding it after shutdown shows this shutdown created it.
  unlink("/usr/local/kv742/flags/reboot");
  Console console;
  Attach(&console);
  // The select returns only the first row. The empty line that follows gets the second: "Rose
  // Ward", then "Oak Ward".
  EXPECT_EQ(Ask(&console, "select zonename from zone"), "\"Rose Ward\" \nconfig> ");
  EXPECT_EQ(Ask(&console, ""), "\"Oak Ward\" \nconfig> ");
  EXPECT_EQ(Ask(&console, "select name from module where modnum = 79"), "\"Central server\" \nconfig> ");
  EXPECT_EQ(Ask(&console, "lock transmitter"), "OK: transmitter lock acquired\nconfig> ");
  // A second console sees the first one's lock.
  Console other;
  Attach(&other);
  // The lock was taken as "transmitter" and asked for here as "Transmitter". It is still refused,
  // and the error repeats the name as typed.
  EXPECT_EQ(Ask(&other, "lock Transmitter"), "ERROR: Transmitter lock in use elsewhere\nconfig> ");

  // Sent without Ask, because after shutdown no prompt follows; the console is closed instead.
  ASSERT_TRUE(console.Send("shutdown\n"));
  EXPECT_TRUE(console.WaitClosed(std::chrono::seconds(5)));
  EXPECT_EQ(server_.Wait(std::chrono::seconds(20)), 0) << server_.output();
  EXPECT_EQ(access("/usr/local/kv742/flags/reboot", F_OK), 0);
  // Shutdown saves the image into the working directory.
  EXPECT_EQ(access(work_.File("database.img").c_str(), F_OK), 0) << server_.output();
  EXPECT_NE(server_.output().find("ConfigIf: client has initiated shutdown , closing connection\n"), std::string::npos)
      << server_.output();
}

// A technician's paste: every line runs in turn with its own reply, and a
// statement cut by the network waits for its end.
TEST_F(ConfigConsoleE2E, PastedLinesEachRunWithTheirOwnReply) {
  Console console;
  Attach(&console);
  const std::string updated = "OK: 1 row(s) updated\n" + kPrompt;
  // Three statements in one write. Each must run in turn and get its own reply and prompt, so the
  // two updates give two identical replies before the select shows "A2".
  ASSERT_TRUE(console.Send(
      "update module set name = \"A1\" where modnum = 79\nupdate module set name = \"A2\" where modnum = 79\n"
      "select name from module where modnum = 79\n"));
  EXPECT_EQ(console.ReadUntilEnd("\"A2\" \n" + kPrompt), updated + updated + "\"A2\" \n" + kPrompt);
  // The write ends partway through a statement. The select before it is answered alone, and the
  // cut update waits.
  ASSERT_TRUE(console.Send("select name from module where modnum = 79\nupdate module set na"));
  EXPECT_EQ(console.ReadUntilEnd("\n" + kPrompt), "\"A2\" \n" + kPrompt);
  // The rest of the line completes the update, so the joined statement runs and sets the name to
  // "C3".
  ASSERT_TRUE(console.Send("me = \"C3\" where modnum = 79\n"));
  EXPECT_EQ(console.ReadUntilEnd("\n" + kPrompt), updated);
  EXPECT_EQ(Ask(&console, "select name from module where modnum = 79"), "\"C3\" \n" + kPrompt);
}

TEST_F(ConfigConsoleE2E, TerminateSignalStopsTheServerCleanly) {
  Console console;
  Attach(&console);
  EXPECT_EQ(Ask(&console, "select zonename from zone where zoneid = 4"), "\"Whole building\" \nconfig> ");
  server_.Kill(SIGTERM);
  EXPECT_EQ(server_.Wait(std::chrono::seconds(20)), 0) << server_.output();
  EXPECT_TRUE(console.WaitClosed(std::chrono::seconds(5)));
}

// Each stop signal (a kill, Ctrl-C, a closed terminal or lost session)
// saves an edit made just before it: the next start, from the image, has it.
TEST_F(ConfigConsoleE2E, EachStopSignalSavesTheLastEditFirst) {
  const std::string kSelect = "select name from module where modnum = 79";
  const int signals[] = {SIGHUP, SIGTERM, SIGINT};
  // Points at the server that is up now: server_ in the first round, then each restarted one. Each
  // loop round adds an edit, stops the server with one signal, and starts the next server on the
  // saved image.
  ChildProcess* running = &server_;
  // Replaced in each round; the process it held before has already been waited for.
  std::unique_ptr<ChildProcess> restarted;
  std::string expected;
  for (const int sig : signals) {
    SCOPED_TRACE(strsignal(sig));
    Console console;
    ASSERT_TRUE(console.Connect(kConfigPort, std::chrono::seconds(20))) << running->output();
    EXPECT_EQ(console.ReadUntilEnd(kPrompt), kGreeting + kPrompt);
    // There is nothing to check in the first round. Later rounds must find the edit made just
    // before the previous signal.
    if (!expected.empty()) {
      EXPECT_EQ(Ask(&console, kSelect), "\"" + expected + "\" \n" + kPrompt);
    }
    // The new name is "SIG" plus the signal number. For SIGHUP, which is 1 on Linux, that gives
    // "SIG1".
    expected = "SIG" + std::to_string(sig);
    ASSERT_EQ(Ask(&console, "update module set name = \"" + expected + "\" where modnum = 79"),
              "OK: 1 row(s) updated\n" + kPrompt);
    running->Kill(sig);
    ASSERT_EQ(running->Wait(std::chrono::seconds(20)), 0) << running->output();
    // This log line shows the server went through its orderly stop and did not simply die.
    EXPECT_NE(running->output().find("wardserver: stopped\n"), std::string::npos) << running->output();
    restarted = std::make_unique<ChildProcess>();
    running = restarted.get();
    ASSERT_TRUE(running->Start({ProgramPath("wardserver")}, work_.path()));
  }
  Console last;
  ASSERT_TRUE(last.Connect(kConfigPort, std::chrono::seconds(20))) << running->output();
  EXPECT_EQ(last.ReadUntilEnd(kPrompt), kGreeting + kPrompt);
  EXPECT_EQ(Ask(&last, kSelect), "\"" + expected + "\" \n" + kPrompt);
  running->Kill(SIGTERM);
  EXPECT_EQ(running->Wait(std::chrono::seconds(20)), 0) << running->output();
}

TEST_F(ConfigConsoleE2E, RestartOnTheSavedImageRestoresTheSameRecords) {
  const std::vector<std::string> statements = {
      "select zoneid zonename from zone",        "select calltype priority from calltype",
      "select index id hwtype from transmitter", "select index name from staff",
      "select modnum name from module",
  };
  Console console;
  Attach(&console);
  std::vector<std::string> before;
  // Records each table's full answer from the running server, for comparison after the restart.
  for (const std::string& st : statements) before.push_back(Collect(&console, st));
  ASSERT_TRUE(console.Send("shutdown\n"));
  ASSERT_EQ(server_.Wait(std::chrono::seconds(20)), 0) << server_.output();
  ASSERT_EQ(access(work_.File("database.img").c_str(), F_OK), 0);

  // Without the import files only the image can give the records back.
  ASSERT_EQ(unlink(work_.File("default.tbl").c_str()), 0);
  ChildProcess again;
  ASSERT_TRUE(again.Start({ProgramPath("wardserver")}, work_.path()));
  Console second;
  ASSERT_TRUE(second.Connect(kConfigPort, std::chrono::seconds(20))) << again.output();
  EXPECT_EQ(second.ReadUntilEnd(kPrompt), kGreeting + kPrompt);
  for (size_t i = 0; i < statements.size(); ++i) {
    EXPECT_EQ(Collect(&second, statements[i]), before[i]) << statements[i];
    EXPECT_EQ(before[i].find("ERROR"), std::string::npos) << statements[i] << ": " << before[i];
    // "EOF\nconfig> " is 12 characters, so an answer must be longer than 24. An answer that was
    // only EOF, or ERROR and EOF, would mean the table gave no rows.
    EXPECT_GT(before[i].size(), std::string("EOF\nconfig> ").size() * 2) << statements[i] << " gave no values";
  }
  again.Kill(SIGTERM);
  EXPECT_EQ(again.Wait(std::chrono::seconds(20)), 0) << again.output();
}

// The text a start-up log line gives between the double quotes after `marker`.
std::string LoggedText(const std::string& log, const std::string& marker) {
  // Looks for the marker followed by a quote and returns the text up to the next quote. If no
  // closing quote follows, find gives npos and substr takes the rest of the log.
  size_t at = log.find(marker + "\"");
  if (at == std::string::npos) return "<not logged>";
  at += marker.size() + 1;
  return log.substr(at, log.find('"', at) - at);
}

TEST_F(ConfigConsoleE2E, ProceduresMetaFieldsAndThePictureOnTheDemo) {
  Console console;
  Attach(&console);
  struct Case {
    const char* statement;
    std::string answer;
  };
  const std::string room101 = "\"Rose Ward room 101\"";
  const Case cases[] = {
      {"call PatientInfo 0", "\"Margaret Ellison\" " + room101},
      {"call PatientInfo 5", "\"Samuel Okonkwo\" \"Oak Ward room 201\""},
      {"call PatientsAtStation 1 0 1", "0 \"A\" 0 \"Margaret Ellison\" 1 \"B\" 1 \"Harold Pemberton\""},
      {"call PatientsAtStation 2 0 2", "1 \"B\" 6 \"Rita Delgado\""},
      {"call PatientSearch \"ar\" 10", "0 \"Margaret Ellison\" " + room101 + " \"A\" \"Harold Pemberton\" " + room101 +
                                           " \"B\" \"Eileen Marsh\" \"Oak Ward room 201\" \"A\""},
      {"call PatientData 0",
       "\"Diagnosis\" \"Type 2 diabetes, mild memory loss\" \"Allergies\" \"Penicillin\" \"Mobility\" "
       "\"Walks with a frame, one carer to stand from the bed and for every transfer to...\""},
  };
  // Each procedure's answer fits in one reply, so the next "next" has to give EOF.
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(&console, c.statement), c.answer + "\n" + kPrompt) << c.statement;
    EXPECT_EQ(Ask(&console, "next"), "EOF\n" + kPrompt) << c.statement;
  }

  // Every table by name, in id order, over as many replies as it takes.
  std::string names;
  std::string reply = Ask(&console, "select tables from database");
  // The cap of 20 replies keeps a listing that never ends from hanging the test.
  for (int i = 0; i < 20 && reply != "EOF\n" + kPrompt; ++i) {
    ASSERT_EQ(reply.find("ERROR"), std::string::npos) << reply;
    // Strips the newline and prompt from each reply, so the names run on into one string. They are
    // compared with the schema's table names, each followed by a space.
    names += reply.substr(0, reply.size() - ("\n" + kPrompt).size());
    reply = Ask(&console, "next");
  }
  EXPECT_EQ(reply, "EOF\n" + kPrompt);
  std::string want;
  for (int i = 0; i < kTableCount; ++i) want += std::string(TableList[i].name) + " ";
  // Pins the table count, so a change in the schema shows up here as well as in the name
  // comparison.
  EXPECT_EQ(kTableCount, 77);
  EXPECT_EQ(names, want);

  // The address texts are the ones the server read, and logged, at start.
  ASSERT_TRUE(server_.WaitForOutput("InitInfoIPAddress FACILITY: buffer ", std::chrono::seconds(10)));
  const std::string& log = server_.output();
  const Case meta[] = {
      {"select systemmac from database", LoggedText(log, "InitInfoMACAddress PELLORA: buffer ")},
      {"select facilitymac from database", LoggedText(log, "InitInfoMACAddress FACILITY: buffer ")},
      {"select facilityip from database", LoggedText(log, "InitInfoIPAddress FACILITY: buffer ")},
  };
  for (const Case& c : meta) {
    EXPECT_NE(c.answer, "<not logged>") << log;
    EXPECT_EQ(Ask(&console, c.statement), "\"" + c.answer + "\"\n" + kPrompt) << c.statement;
  }

  // The resident's photo is written out at start, and again on request.
  const std::string picture = "/usr/local/kv742/reporting/blob/0.png";
  const std::string photo = ReadFile(SourcePath("data/demo/resident-photo.png"));
  ASSERT_GT(photo.size(), 2u * 171u);
  EXPECT_EQ(ReadFile(picture), photo);
  // The file written at start is removed, so the ExportBlob call must write it again.
  ASSERT_EQ(unlink(picture.c_str()), 0);
  EXPECT_EQ(Ask(&console, "call ExportBlob 0"), "OK: ExportBlob blob 0 exported, 3 blocks\n" + kPrompt);
  EXPECT_EQ(ReadFile(picture), photo);
}

TEST(ConfigConsoleStartE2E, NoDatabaseToLoadStopsTheServerWithStatusOne) {
  ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
  TempDir empty;
  std::string output;
  // A working directory with no import files and no image: the server stops with status 1 and
  // prints its initialisation error.
  EXPECT_EQ(testing_support::RunProgram({ProgramPath("wardserver")}, &output, std::chrono::seconds(30), empty.path()),
            1)
      << output;
  EXPECT_NE(output.find("Database Server Initialization Error\n"), std::string::npos) << output;
}

}  // namespace
