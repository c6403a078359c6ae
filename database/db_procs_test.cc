/*
 * Checks the stored procedures, the picture exports and the meta table "database" through the
 * statement runner, against a small care-home database that each test gets fresh. ProcTest
 * installs the procedure and lock services, points the reporting root at a temporary folder that
 * already holds "blob", and fills the tables. Each test then sends statements through Q as a
 * client would and compares the answers, the following "next", the picture files on disk and the
 * lines logged. Picture tests build Base64 blocks from known byte patterns and compare whole files
 * byte by byte. TearDown waits for background picture writing before it restores settings and
 * services.
 */
#include "database/db_procs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <dirent.h>

#include <algorithm>
#include <functional>
#include <map>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/cursor.h"
#include "database/db_context.h"
#include "database/db_import.h"
#include "database/db_init.h"
#include "database/db_locks.h"
#include "database/db_server.h"
#include "database/query.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "platform/settings.h"
#include "tests/harness/test_support.h"
#include "wire/evtmsg.h"
#include "wire/message_types.h"

namespace {

using testing_support::TempDir;

// Standard Base64 with '=' padding, three bytes to four characters. For example 171 bytes make 57
// groups and so 228 characters, a full block; 50 bytes make 16 groups plus two bytes left over, so
// 64 + 4 = 68 characters.
std::string Base64(const std::vector<unsigned char>& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The condition i + 2 < size leaves the loop while fewer than three bytes remain; the one or two
  // bytes left are coded below.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left: two characters from its 8 bits, then "==".
  if (bytes.size() - i == 1) {
    unsigned v = bytes[i] << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    unsigned v = bytes[i] << 16 | bytes[i + 1] << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// Bytes of a picture: every value 0-255 occurs, so decoding errors show.
std::vector<unsigned char> PictureBytes(size_t size, unsigned seed) {
  std::vector<unsigned char> b(size);
  // Byte i is (i * 7 + seed * 31) mod 256, so seed 1 starts 31, 38, 45. Different seeds shift the
  // pattern, so two pictures, or two versions of one block, never compare equal by chance.
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>((i * 7 + seed * 31) & 0xFF);
  return b;
}

// Any stat failure, not only a missing file, reads as absent.
bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Entries come in readdir order, without "." and ".."; a folder that cannot be opened gives an
// empty list.
std::vector<std::string> DirEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

// Fixture: a fresh database made current, a temporary reporting root, and services able to handle
// both "call" and "lock".
class ProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The services are saved before any change, so TearDown can put back exactly what other tests
    // see.
    saved_services_ = GetQueryServices();
    QueryServices s = GetQueryServices();
    InstallProcedureServices(&s);
    InstallLockServices(&s);
    // Procedure services go in first and lock services second. The test
    // CallReachesTheProceduresWhicheverHandlerCameFirst checks the other order too.
    SetQueryServices(&s);
    saved_settings_ = GetSettings();
    Settings settings = saved_settings_;
    settings.reporting_root = reporting_.path();
    SetSettings(settings);
    // The temporary root is new, so "blob" must not exist yet; a failure here stops the test
    // before Fill.
    ASSERT_EQ(mkdir((reporting_.path() + "/blob").c_str(), 0755), 0);
    Fill();
  }
  void TearDown() override {
    // Background picture writing must end first. Otherwise it could still write under the
    // temporary root after the settings change back or after reporting_ removes the folder.
    WaitForPictureExports();
    SetSettings(saved_settings_);
    SetQueryServices(&saved_services_);
    SetMetaInfoSources(nullptr);
  }

  // One statement on the test's own cursor, as a client would send it.
  std::string Q(const std::string& text, DBCursor* cursor = nullptr) {
    // The statement is copied into a writable buffer with a terminating NUL, because the statement
    // text is changed in place while it runs.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    return DoQuery(cursor != nullptr ? cursor : &cursor_, buf.data(), 1);
  }
  // "call ExportBlobs" and the writing of its pictures, which goes on
  // after the statement has answered.
  std::string ExportAll() {
    // The statement answers once the pictures are copied. The wait makes the files readable when
    // this returns.
    std::string answer = Q("call ExportBlobs");
    WaitForPictureExports();
    return answer;
  }
  void MustRun(const std::string& statement) {
    // The statement goes through "%s" so a '%' in its text is never read as a format. The rfind at
    // 0 is a prefix test for "OK:".
    std::string r = RunSMQuery("%s", statement.c_str());
    ASSERT_EQ(r.rfind("OK:", 0), 0u) << statement << " -> " << r;
  }
  // Returns the raw answer, such as "5" for a count, for an exact comparison.
  std::string Count(const std::string& statement) { return RunSMQuery("%s", statement.c_str()); }

  // A small care home: three rooms, five patients, staff with badges,
  // equipment with a tag, transmitters of a mobile and a fixed kind.
  void Fill() {
    // The trailing comments on the stationlocation rows give the three arguments by which
    // PatientsAtStation finds each row. 65535 stands for "none" in these rows: no image, no
    // location. Patient 4 owns image 7, the one-block picture in blobdata, and it has a
    // patientlocation row. Patient 77 has a location row but no patient. The field "Notes" has
    // order 5.
    const char* rows[] = {
        "insert into location index name sides values 1 \"Room 101\" \"AB\"",
        "insert into location index name sides values 2 \"Room 102\" \"\"",
        "insert into location index name sides values 3 \"Lounge\" \"X\"",
        "insert into stationlocation stationmodule stationindex location values 5 67 1",  // 5 2 3
        "insert into stationlocation stationmodule stationindex location values 5 32 2",  // 5 1 0
        "insert into stationlocation stationmodule stationindex location values 6 1 3",   // 6 0 1
        "insert into patient index name image defaultlocation defaultside values 0 \"Ann Smith\" 65535 1 0",
        "insert into patient index name image defaultlocation defaultside values 1 \"Bob Jones\" 65535 1 1",
        "insert into patient index name image defaultlocation defaultside values 2 \"Cid Brown\" 65535 1 1",
        "insert into patient index name image defaultlocation defaultside values 3 \"Dee Gray\" 65535 65535 0",
        "insert into patient index name image defaultlocation defaultside values 4 \"Eve Stone\" 7 2 0",
        "insert into patientlocation patient location values 4 2",
        "insert into patientlocation patient location values 77 3",
        "insert into patientdata patient field blocknumber block values 4 1 0 \"Cold\"",
        "insert into blobdata blob blocknumber block values 7 0 \"AAAA\"",
        "insert into staff index name type values 1 \"Nurse Amy\" 2",
        "insert into staff index name type values 2 \"Nurse Ben\" 3",
        "insert into staff index name type values 3 \"Dr Cole\" 1",
        "insert into equipment index description values 1 \"Wheelchair 7\"",
        "insert into foreigndevice index name devicetype location values 10 \"BADGE1\" 1 3",
        "insert into foreigndevice index name devicetype location values 11 \"TAG11\" 4 1",
        "insert into foreigndevice index name devicetype location values 12 \"PTAG\" 3 2",
        "insert into foreigndevice index name devicetype location values 13 \"LOST\" 2 65535",
        "insert into foreigndevice index name devicetype location values 14 \"BEDX\" 0 1",
        "insert into deviceassignment deviceindex ownerindex devicetype ownertype values 10 1 4 0",
        "insert into deviceassignment deviceindex ownerindex devicetype ownertype values 11 1 4 1",
        "insert into deviceassignment deviceindex ownerindex devicetype ownertype values 12 0 4 2",
        "insert into hardwaredefinition hwid mobile values 1 1",
        "insert into hardwaredefinition hwid mobile values 2 0",
        "insert into transmitter index name hwtype patient location location2 location3 locationactive values "
        "100 \"PEND1\" 1 0 3 2 1 1",
        "insert into transmitter index name hwtype patient location location2 location3 locationactive values "
        "101 \"BED1\" 2 3 1 0 0 0",
        "insert into transmitter index name hwtype patient location location2 location3 locationactive values "
        "102 \"PULL\" 2 4 65535 65535 65535 0",
        "insert into transmitter index name hwtype patient location location2 location3 locationactive values "
        "103 \"ODD\" 9 0 1 1 1 0",
        "insert into transmitter index name hwtype patient location location2 location3 locationactive values "
        "104 \"PEND2\" 1 65535 3 2 1 0",
        "insert into patientfield index name order values 1 \"Diagnosis\" 0",
        "insert into patientfield index name order values 2 \"Allergies\" 1",
        "insert into patientfield index name order values 3 \"Diet\" 2",
        "insert into patientfield index name order values 4 \"Notes\" 5",
        "insert into patientdata patient field blocknumber block values 0 1 0 \"Flu\"",
        "insert into patientdata patient field blocknumber block values 0 2 0 \"Peanuts\"",
        "insert into patientdata patient field blocknumber block values 0 2 1 \"and shellfish\"",
        "insert into patientdata patient field blocknumber block values 0 4 0 \"Hidden\"",
    };
    // Every row must answer "OK:", so a broken fixture fails in SetUp rather than as a wrong
    // answer later.
    for (const char* r : rows) MustRun(r);
  }

  // Services and settings as they were before SetUp; TearDown puts them back.
  QueryServices saved_services_;
  Settings saved_settings_;
  TempDir reporting_;
  // scope_ is declared after db_, so db_ is current from before Fill until after every other
  // member that uses it is gone.
  DBContext db_;
  ScopedCurrentDB scope_{&db_};
  // The cursor Q uses when it is given none. A test's statements share it, so each answer decides
  // what the next "next" says.
  DBCursor cursor_;
};

// --- Procedures ------------------------------------------------------------------------------

TEST_F(ProcTest, ProceduresAnswerFromTheFixture) {
  struct Case {
    const char* call;
    const char* answer;
  };
  // Examples: "5 2 3" finds location 1 (Room 101, sides "AB"); each held side is listed as its
  // index, its letter and its patient. "5 1 0" finds Room 102, which has no sides, so the letter
  // is " " and Eve comes from patientlocation. PatientData lists only Diagnosis, Allergies and
  // Diet; Allergies has a second block and shows "Peanuts...".
  const Case cases[] = {
      // Side 1 is held by the later patient (Cid replaces Bob).
      {"call PatientsAtStation 5 2 3", "0 \"A\" 0 \"Ann Smith\" 1 \"B\" 2 \"Cid Brown\""},
      {"call PatientsAtStation 5 1 0", "0 \" \" 4 \"Eve Stone\""},
      {"call PatientsAtStation 6 0 1", "EOF"},
      {"call PatientsAtStation 9 9 9", "ERROR: station location not found for 9 9 9"},
      {"call PatientInfo 0", "\"Ann Smith\" \"Room 101\""},
      {"call PatientInfo 3", "\"Dee Gray\" \"\""},
      {"call PatientInfo 99", "ERROR: PatientInfo unabled to locate patient name"},
      {"call StaffLocationSearch \"Nurse\" 5", "0 \"Nurse Amy\" \"Lounge\" \"Nurse Ben\" \"unknown\""},
      {"call StaffLocationSearch \"Nurse\" 2", "1 \"Nurse Amy\" \"Lounge\" \"Nurse Ben\" \"unknown\""},
      {"call StaffLocationSearch \"Nurse\" 1", "1 \"Nurse Amy\" \"Lounge\""},
      {"call StaffLocationSearch \"Nurse\" 0", "1"},
      {"call StaffLocationSearch \"Nobody\" 3", "0"},
      {"call EquipmentLocationSearch \"chair\" 5", "0 \"Wheelchair 7\" \"Room 101\""},
      {"call PatientSearch \"Smith\" 5", "0 \"Ann Smith\" \"Room 101\" \"A\""},
      {"call PatientSearch \"Cid\" 5", "0 \"Cid Brown\" \"Room 101\" \"B\""},
      {"call PatientSearch \"Eve\" 5", "0 \"Eve Stone\" \"Room 102\" \" \""},
      {"call PatientSearch \"Dee\" 5", "0 \"Dee Gray\" \"unknown\" \" \""},
      // Mobile, seen in three places, carried by a patient.
      {"call TransmitterInfo 100", "\"PEND1\" 0 \"Ann Smith\" 65535 \"\" 1 \"Room 101\" 3 \"Lounge\" 2 1 "},
      // Mobile, location not active.
      {"call TransmitterInfo 104", "\"PEND2\" 65535 \"\" 65535 \"\" 65535 \"\" 65535 \"\" 65535 65535 "},
      // Fixed, in a room: its first two patients.
      {"call TransmitterInfo 101", "\"BED1\" 0 \"Ann Smith\" 1 \"Bob Jones\" 1 \"Room 101\" 65535 \"\" 65535 65535 "},
      // Fixed, nowhere: its own patient without name.
      {"call TransmitterInfo 102", "\"PULL\" 4 \"\" 65535 \"\" 65535 \"\" 65535 \"\" 65535 65535 "},
      {"call TransmitterInfo 103", "ERROR: TransmitterInfo error loading hardware info for hwid 9"},
      {"call TransmitterInfo 999", "ERROR: TransmitterInfo error loading transmitter index 999"},
      {"call TransmitterDetectedLocations 100", "3 \"Lounge\" 2 \"Room 102\" 1 \"Room 101\""},
      {"call TransmitterDetectedLocations 102", "65535 \"\" 65535 \"\" 65535 \"\""},
      {"call TransmitterDetectedLocations 999",
       "ERROR: TransmitterDetectedLocations error loading transmitter index 999"},
      {"call ForeignDeviceInfo 10", "\"BADGE1\" 0 2 1 \"Nurse Amy\" 65535 \"\" 65535 \"\" 3 \"Lounge\""},
      {"call ForeignDeviceInfo 11", "\"TAG11\" 1 255 1 \"Wheelchair 7\" 65535 \"\" 65535 \"\" 1 \"Room 101\""},
      {"call ForeignDeviceInfo 12", "\"PTAG\" 2 255 0 \"Ann Smith\" 65535 \"\" 1 \"Room 101\" 2 \"Room 102\""},
      {"call ForeignDeviceInfo 13", "\"LOST\" 255 255 65535 \"\" 65535 \"\" 65535 \"\" 65535 \"\""},
      {"call ForeignDeviceInfo 14", "\"BEDX\" 2 255 0 \"Ann Smith\" 1 \"Bob Jones\" 1 \"Room 101\" 65535 \"\""},
      {"call ForeignDeviceInfo 999", "ERROR: ForeignDeviceInfo error loading foreigndevice record"},
      {"call PatientData 0", "\"Diagnosis\" \"Flu\" \"Allergies\" \"Peanuts...\" \"Diet\" \"\""},
      {"call PatientData 99", "\"Diagnosis\" \"\" \"Allergies\" \"\" \"Diet\" \"\""},
  };
  for (const Case& c : cases) {
    // The call text is printed with a failing case, so one loop covers every procedure.
    EXPECT_EQ(Q(c.call), c.answer) << c.call;
  }
}

TEST_F(ProcTest, ProcedureNamesArgumentsAndEndOfData) {
  struct Case {
    const char* call;
    const char* answer;
    const char* next;  // answer of the following "next"
  };
  // A data answer sets end-of-data, so "next" says "EOF". An "EOF", "OK:" or "ERROR:" answer
  // leaves the cursor invalid, so "next" says "ERROR: invalid cursor". Unquoted text, a trailing
  // quoted fragment, or a byte 0x01 or 0x7f inside quotes makes the arguments unreadable.
  const Case cases[] = {
      // Names are found in any case; errors name the procedure as listed.
      {"call patientinfo 0", "\"Ann Smith\" \"Room 101\"", "EOF"},
      {"CALL PATIENTINFO 99", "ERROR: PatientInfo unabled to locate patient name", "ERROR: invalid cursor"},
      {"call NoSuchThing 1", "ERROR: procedure NoSuchThing not defined", "ERROR: invalid cursor"},
      {"call", "ERROR: syntax error in procedure call", "ERROR: invalid cursor"},
      {"call 12", "ERROR: syntax error in procedure call", "ERROR: invalid cursor"},
      {"call PatientsAtStation 6 0 1", "EOF", "ERROR: invalid cursor"},
      {"call PatientInfo x", "ERROR: PatientInfo invalid arg string", "ERROR: invalid cursor"},
      {"call PatientsAtStation 5 2", "ERROR: PatientsAtStation invalid arg string", "ERROR: invalid cursor"},
      {"call StaffLocationSearch Nurse 5", "ERROR: StaffLocationSearch invalid arg string", "ERROR: invalid cursor"},
      // A double quote ends the text: what follows does not read as a number.
      {"call StaffLocationSearch \"Nurse\" or 1\" 5", "ERROR: StaffLocationSearch invalid arg string",
       "ERROR: invalid cursor"},
      {"call PatientSearch \"A\x01\" 5", "ERROR: PatientSearch invalid arg string", "ERROR: invalid cursor"},
      {"call AddPatientToStation \"Eve\x7f\" 5 2 3 0", "ERROR: AddPatientToStation invalid arg string",
       "ERROR: invalid cursor"},
      {"call ExportBlob", "ERROR: ExportBlob invalid arg string", "ERROR: invalid cursor"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Q(c.call), c.answer) << c.call;
    // The "next" runs on the same cursor right after its call, so each case sees only the cursor
    // state its own call left.
    EXPECT_EQ(Q("next"), c.next) << c.call;
  }
  // Nothing was added by the refused calls.
  EXPECT_EQ(Count("select count from patient"), "5");
}

TEST_F(ProcTest, SearchesKeepToTenEntriesAndTheAnswerLength) {
  // Indexes 20 to 31 clear the fixture's staff 1 to 3. These staff have no badge, so their
  // location reads "unknown".
  for (int i = 0; i < 12; ++i) {
    MustRun("insert into staff index name values " + std::to_string(20 + i) + " \"Aide " + std::to_string(i) + "\"");
  }
  // Twelve match and 20 are asked for, yet only ten are listed. The leading "1" says more exist;
  // the fixture cases show "0" when all fit. A count of -3 lists none.
  std::string all = Q("call StaffLocationSearch \"Aide\" 20");
  std::string expected = "1";
  for (int i = 0; i < 10; ++i) expected += " \"Aide " + std::to_string(i) + "\" \"unknown\"";
  EXPECT_EQ(all, expected);
  EXPECT_EQ(Q("call StaffLocationSearch \"Aide\" -3"), "1");

  // Long names: entries that would pass 487 characters are left out and
  // the answer says there is more.
  std::string long_room(130, 'R');
  MustRun("insert into location index name sides values 9 \"" + long_room + "\" \"LM\"");
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    // Names of 50 characters: "Long" followed by 46 copies of 'a', 'b', 'c' or 'd'.
    std::string name = "Long" + std::string(46, static_cast<char>('a' + i));
    names.push_back(name);
    // Side 1 of location 9, whose sides are "LM", so each entry's letter is "M".
    MustRun("insert into patient index name image defaultlocation defaultside values " + std::to_string(40 + i) +
            " \"" + name + "\" 65535 9 1");
  }
  std::string answer = Q("call PatientSearch \"Long\" 6");
  std::string entry0 = " \"" + names[0] + "\" \"" + long_room + "\" \"M\"";
  std::string entry1 = " \"" + names[1] + "\" \"" + long_room + "\" \"M\"";
  EXPECT_EQ(answer, "1" + entry0 + entry1);
  EXPECT_LE(answer.size(), 487u);
}

TEST_F(ProcTest, PatientChangesReachEveryTable) {
  // A new patient at a station's location.
  EXPECT_EQ(Q("call AddPatientToStation \"Fay Hill\" 5 2 3 1"), "OK: 1 row inserted, used nextkey 5");
  EXPECT_EQ(Count("select name defaultlocation defaultside image from patient where index = 5"),
            "\"Fay Hill\" 1 1 65535 ");
  EXPECT_EQ(Count("select count from patientlocation where patient = 5 and location = 1"), "1");
  EXPECT_EQ(Q("call AddPatientToStation \"Gus\" 9 9 9 0"), "ERROR: station location not found for 9 9 9");

  // Patient 3, location 2. Location 2 then holds patients 4 and 3, which is why the count after
  // the refused index -1 is 2.
  EXPECT_EQ(Q("call AddPatientIndexToLocation 3 2 0"), "OK: patient added to location");
  EXPECT_EQ(Count("select count from patientlocation where patient = 3 and location = 2"), "1");
  EXPECT_EQ(Q("call AddPatientIndexToLocation -1 2 0"), "ERROR: error adding patient to location");
  EXPECT_EQ(Count("select count from patientlocation where location = 2"), "2");

  // Deleting a patient takes its picture, locations and data with it.
  EXPECT_EQ(Q("call DeletePatient 4"), "OK: 1 row(s) deleted");
  EXPECT_EQ(Count("select count from patient where index = 4"), "0");
  EXPECT_EQ(Count("select count from blobdata where blob = 7"), "0");
  EXPECT_EQ(Count("select count from patientlocation where patient = 4"), "0");
  EXPECT_EQ(Count("select count from patientdata where patient = 4"), "0");
  // No patient: its location rows still go.
  EXPECT_EQ(Q("call DeletePatient 77"), "OK: 0 row(s) deleted");
  EXPECT_EQ(Count("select count from patientlocation where patient = 77"), "0");
  // Five again: Fay Hill was added, patient 4 deleted.
  EXPECT_EQ(Count("select count from patient"), "5");
}

TEST_F(ProcTest, CallReachesTheProceduresWhicheverHandlerCameFirst) {
  struct Order {
    bool procs_first;
  };
  for (Order o : {Order{true}, Order{false}}) {
    // A default QueryServices, not the fixture's. Each installer passes keywords it does not take
    // to the one before, so "call" and "lock" must both get through in either order.
    QueryServices s;
    if (o.procs_first) {
      InstallProcedureServices(&s);
      InstallLockServices(&s);
    } else {
      InstallLockServices(&s);
      InstallProcedureServices(&s);
    }
    SetQueryServices(&s);
    // A fresh cursor per order, so no state carries over from the first round. TearDown restores
    // the fixture's services afterwards.
    DBCursor c;
    EXPECT_EQ(Q("call PatientInfo 0", &c), "\"Ann Smith\" \"Room 101\"") << o.procs_first;
    EXPECT_EQ(Q("lock Patient", &c), "OK: Patient lock acquired") << o.procs_first;
    EXPECT_EQ(Q("unlockall", &c), "OK: all locks released") << o.procs_first;
  }
}

// --- Pictures ------------------------------------------------------------------------------------

TEST_F(ProcTest, ExportBlobWritesEachBlockAtItsOffset) {
  // Two full blocks and a 50-byte last block: the file must be 2 * 171 + 50 = 392 bytes, block n
  // starting at n * 171.
  std::vector<unsigned char> b0 = PictureBytes(171, 1), b1 = PictureBytes(171, 2), b2 = PictureBytes(50, 3);
  // Stored out of order: the offsets come from the block numbers.
  MustRun("insert into blobdata blob blocknumber block values 3 2 \"" + Base64(b2) + "\"");
  MustRun("insert into blobdata blob blocknumber block values 3 0 \"" + Base64(b0) + "\"");
  MustRun("insert into blobdata blob blocknumber block values 3 1 \"" + Base64(b1) + "\"");
  std::string path = reporting_.path() + "/blob/3.png";
  // An older, longer picture is replaced whole.
  reporting_.Write("blob/3.png", std::string(1000, 'x'));

  // "3 blocks" counts the records found for picture 3.
  EXPECT_EQ(Q("call ExportBlob 3"), "OK: ExportBlob blob 3 exported, 3 blocks");
  std::string want(b0.begin(), b0.end());
  want.append(b1.begin(), b1.end());
  want.append(b2.begin(), b2.end());
  std::string got = reporting_.Read("blob/3.png");
  EXPECT_EQ(got.size(), 2u * 171u + 50u);
  EXPECT_EQ(got, want);
  // The only entry left is 3.png: no temporary file stays behind, and the old 1000-byte file did
  // not survive past byte 392.
  EXPECT_EQ(DirEntries(reporting_.path() + "/blob"), std::vector<std::string>{"3.png"});

  struct Case {
    const char* call;
    const char* answer;
  };
  const Case errors[] = {
      {"call ExportBlob 4", "ERROR: ExportBlob error no blocks found for blob 4"},
      {"call ExportBlob 65535", "ERROR: ExportBlob invalid blob 65535"},
      {"call ExportBlob -1", "ERROR: ExportBlob invalid blob -1"},
  };
  // 65535 lies above kMaxBlobNumber and -1 below zero, so both are refused before the table is
  // read. Picture 4 has no records.
  for (const Case& c : errors) EXPECT_EQ(Q(c.call), c.answer) << c.call;
  EXPECT_FALSE(FileExists(reporting_.path() + "/blob/4.png"));
}

// A fresh controller has no picture folder yet: it is made, with every
// folder above it.
TEST_F(ProcTest, ExportsMakeTheWholePicturePath) {
  struct Case {
    const char* call;
    const char* answer;
  };
  const Case cases[] = {
      {"call ExportBlob 7", "OK: ExportBlob blob 7 exported, 1 blocks"},
      {"call ExportBlobs", "OK: ExportBlobs writing 1 pictures"},
  };
  for (const Case& c : cases) {
    // A new root on each pass, two folders below a temporary one that does not have them, so every
    // folder must be made.
    TempDir top;
    Settings s = GetSettings();
    s.reporting_root = top.path() + "/missing/deeper";
    SetSettings(s);
    EXPECT_EQ(Q(c.call), c.answer);
    // Needed for "call ExportBlobs", whose writing goes on after the answer. After "call
    // ExportBlob" the file is already written.
    WaitForPictureExports();
    // The fixture's only picture, 7, is one block of three zero bytes.
    EXPECT_EQ(top.Read("missing/deeper/blob/7.png"), std::string(3, '\0')) << c.call;
  }
  // Start-up does the same.
  TempDir top;
  Settings s = GetSettings();
  s.reporting_root = top.path() + "/reporting";
  SetSettings(s);
  // The start-up export writes in this thread, so the file is there when it returns 0.
  EXPECT_EQ(ExportBlobs(), 0);
  EXPECT_EQ(top.Read("reporting/blob/7.png"), std::string(3, '\0'));
}

TEST_F(ProcTest, ExportBlobsWritesEveryPictureWithAFirstBlock) {
  // Picture 8: a full block and a 10-byte tail, 181 bytes. Picture 20: one 99-byte block.
  std::vector<unsigned char> a = PictureBytes(171, 4), tail = PictureBytes(10, 5), c = PictureBytes(99, 6);
  MustRun("insert into blobdata blob blocknumber block values 8 0 \"" + Base64(a) + "\"");
  MustRun("insert into blobdata blob blocknumber block values 8 1 \"" + Base64(tail) + "\"");
  MustRun("insert into blobdata blob blocknumber block values 20 0 \"" + Base64(c) + "\"");
  // Without a block 0 a picture is not written.
  MustRun("insert into blobdata blob blocknumber block values 9 1 \"" + Base64(c) + "\"");
  // Enough pictures that the listing of first blocks takes several replies.
  for (int blob = 100; blob < 200; ++blob) {
    MustRun("insert into blobdata blob blocknumber block values " + std::to_string(blob) + " 0 \"AAEC\"");
  }

  EXPECT_EQ(ExportAll(), "OK: ExportBlobs writing 103 pictures");
  std::string want8(a.begin(), a.end());
  want8.append(tail.begin(), tail.end());
  EXPECT_EQ(reporting_.Read("blob/8.png"), want8);
  EXPECT_EQ(reporting_.Read("blob/20.png"), std::string(c.begin(), c.end()));
  EXPECT_EQ(reporting_.Read("blob/7.png"), std::string(3, '\0'));
  // "AAEC" is three bytes, 0 1 2, as each of pictures 100 to 199 holds.
  EXPECT_EQ(reporting_.Read("blob/199.png"), std::string("\x00\x01\x02", 3));
  EXPECT_FALSE(FileExists(reporting_.path() + "/blob/9.png"));
  // 103 files, no picture 9 and no temporary left.
  EXPECT_EQ(DirEntries(reporting_.path() + "/blob").size(), 3u + 100u);

  // The start-up entry point does the same.
  ASSERT_EQ(unlink((reporting_.path() + "/blob/20.png").c_str()), 0);
  EXPECT_EQ(ExportBlobs(), 0);
  EXPECT_TRUE(FileExists(reporting_.path() + "/blob/20.png"));
}

// The export of every picture reads the table once; each file must hold
// what the export of that one picture writes.
TEST_F(ProcTest, ExportBlobsWritesWhatExportBlobWritesForEachPicture) {
  std::vector<std::string> rows;
  // Collects the rows first and inserts them in listed order, so the later record for block 2 of
  // picture 40 lands after the earlier one.
  auto block = [&](int blob, int number, const std::string& text) {
    rows.push_back("insert into blobdata blob blocknumber block values " + std::to_string(blob) + " " +
                   std::to_string(number) + " \"" + text + "\"");
  };
  // Interleaved across pictures and out of order; full 228-character blocks,
  // a short last block, a gap (block 3 of picture 40 missing), a block that
  // decodes to nothing, and a block number given twice (the later one wins
  // where it overlaps).
  block(40, 2, Base64(PictureBytes(171, 11)));
  block(30, 1, Base64(PictureBytes(40, 12)));
  block(40, 0, Base64(PictureBytes(171, 13)));
  block(50, 1, Base64(PictureBytes(171, 14)));  // picture 50 has no block 0: not written
  block(30, 0, Base64(PictureBytes(171, 15)));
  block(40, 4, Base64(PictureBytes(7, 16)));
  block(40, 1, Base64(PictureBytes(171, 17)));
  // Picture 60 has only an empty block and gives an empty file.
  block(60, 0, "");
  block(40, 2, Base64(PictureBytes(100, 18)));
  block(65535, 0, Base64(PictureBytes(3, 19)));  // beyond the last picture number
  for (const std::string& r : rows) MustRun(r);
  // Confirms a 171-byte block codes to a full 228-character block, as the blocks above assume.
  ASSERT_EQ(Base64(PictureBytes(171, 11)).size(), 228u);
  // Text that only an image can bring: a double quote ends the block's text
  // as the statement answer's scan reads it.
  auto* raw = static_cast<dbrec::BlobData*>(db_.CreateThing(GetTableById(dbtable::BlobData)));
  ASSERT_NE(raw, nullptr);
  raw->Blob = 30;
  raw->BlockNumber = 2;
  std::string quoted = Base64(PictureBytes(30, 20)) + "\"AAAA";
  memcpy(raw->Block, quoted.data(), quoted.size());

  const std::string dir = reporting_.path() + "/blob/";
  // Reads every file, then deletes it, so the second round starts from an empty folder and both
  // rounds compare as whole sets.
  auto take_all = [&] {
    std::map<std::string, std::string> files;
    for (const std::string& f : DirEntries(dir)) {
      files[f] = reporting_.Read("blob/" + f);
      unlink((dir + f).c_str());
    }
    return files;
  };
  // Four pictures: 7, 30, 40 and 60. Picture 50 lacks block 0, and 65535 lies past kMaxBlobNumber.
  ASSERT_EQ(ExportAll(), "OK: ExportBlobs writing 4 pictures");
  std::map<std::string, std::string> all = take_all();
  for (int blob : {7, 30, 40, 60}) {
    std::string answer = Q("call ExportBlob " + std::to_string(blob));
    EXPECT_EQ(answer.rfind("OK: ExportBlob blob " + std::to_string(blob) + " exported", 0), 0u) << answer;
  }
  std::map<std::string, std::string> one_by_one = take_all();
  EXPECT_EQ(all, one_by_one);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : all) names.push_back(name);
  // The names come from a std::map and so are in string order, which puts "7.png" last.
  EXPECT_EQ(names, (std::vector<std::string>{"30.png", "40.png", "60.png", "7.png"}));
  // Picture 40: blocks 0-2 whole (block 2 partly overwritten), zeros for
  // the missing block 3, then block 4.
  std::vector<unsigned char> b2 = PictureBytes(171, 11), b2_later = PictureBytes(100, 18);
  // Block 2 is recorded twice: the later 100 bytes overwrite the first 100, and bytes 100 to 170
  // of the earlier block stay.
  std::copy(b2_later.begin(), b2_later.end(), b2.begin());
  std::string want40;
  for (const auto& part : {PictureBytes(171, 13), PictureBytes(171, 17), b2}) want40.append(part.begin(), part.end());
  // Block 3 is missing: 171 zero bytes, so block 4 starts at 4 * 171 = 684 and the file is 691
  // bytes.
  want40.append(171, '\0');
  std::vector<unsigned char> b4 = PictureBytes(7, 16);
  want40.append(b4.begin(), b4.end());
  EXPECT_EQ(all["40.png"], want40);
  EXPECT_EQ(all["60.png"], "");
  EXPECT_EQ(all["30.png"].size(), 2u * 171u + 30u);
}

// A picture changed and exported on its own while the export of every
// picture is still being written keeps its new bytes: the later export of a
// picture wins, whichever finishes first.
TEST_F(ProcTest, TheLaterExportOfAPictureWinsWhateverFinishesFirst) {
  const std::vector<unsigned char> before = PictureBytes(171, 21), after = PictureBytes(171, 22),
                                   last = PictureBytes(60, 23);
  MustRun("update blobdata set block = \"" + Base64(before) + "\" where blob = 7 and blocknumber = 0");
  // Holds the background writing, so the whole-table export's copy, still holding "before", is
  // written only after the single export.
  HoldPictureExports(true);
  EXPECT_EQ(Q("call ExportBlobs"), "OK: ExportBlobs writing 1 pictures");
  MustRun("update blobdata set block = \"" + Base64(after) + "\" where blob = 7 and blocknumber = 0");
  // Made after the whole-table export answered. The background thread logs only once released, so
  // its lines land here.
  DebugCapture log;
  // Writes "after" at once, while the held export still carries the older copy.
  EXPECT_EQ(Q("call ExportBlob 7"), "OK: ExportBlob blob 7 exported, 1 blocks");
  HoldPictureExports(false);
  WaitForPictureExports();
  // The held export, released last, leaves the file as the later single export wrote it and logs
  // that it did so.
  EXPECT_EQ(reporting_.Read("blob/7.png"), std::string(after.begin(), after.end()));
  EXPECT_TRUE(log.Contains("ExportBlob: " + reporting_.path() + "/blob/7.png left as a later export wrote it\n"))
      << log.Text();
  EXPECT_TRUE(log.Contains("ExportBlobs: OK: ExportBlobs complete\n")) << log.Text();
  // An export of every picture that reads the table later wins in turn.
  MustRun("update blobdata set block = \"" + Base64(last) + "\" where blob = 7 and blocknumber = 0");
  // This whole-table export read the table after the single export, so its copy, "last", is the
  // later one and replaces the file.
  EXPECT_EQ(ExportAll(), "OK: ExportBlobs writing 1 pictures");
  EXPECT_EQ(reporting_.Read("blob/7.png"), std::string(last.begin(), last.end()));
  EXPECT_EQ(DirEntries(reporting_.path() + "/blob"), std::vector<std::string>{"7.png"});  // no temporary left
}

// A picture that could not be written is logged, and the export as a whole
// is then an error: never "OK" after one.
TEST_F(ProcTest, ExportBlobsLogsEachPictureThatCannotBeWrittenAndEndsInError) {
  MustRun("insert into blobdata blob blocknumber block values 8 0 \"AAEC\"");
  TempDir dir;
  // A file where the picture folder should be stops even root.
  dir.Write("blob", "");
  Settings s = GetSettings();
  s.reporting_root = dir.path();
  SetSettings(s);
  struct Case {
    const char* what;
    std::function<int()> run;
    int rc;
  };
  const Case cases[] = {
      {"statement", [&] { return ExportAll() == "OK: ExportBlobs writing 2 pictures" ? 0 : 1; }, 0},
      {"start-up", [] { return ExportBlobs(); }, -1},
  };
  for (const Case& c : cases) {
    DebugCapture log;
    EXPECT_EQ(c.run(), c.rc) << c.what;
    for (int blob : {7, 8}) {
      EXPECT_TRUE(log.Contains("ExportBlob: cannot open " + dir.path() + "/blob/" + std::to_string(blob) + ".png."))
          << c.what << ":\n"
          << log.Text();
    }
    // Each picture logs one open error and one ERROR line, and the summary counts both as not
    // written.
    EXPECT_EQ(log.Count("ExportBlobs: ERROR: ExportBlob error opening output file\n"), 2) << c.what;
    EXPECT_TRUE(log.Contains("ExportBlobs: ERROR: ExportBlobs 2 of 2 pictures not written\n")) << log.Text();
    // No "OK:" at all once any picture failed; the statement's own answer is not a log line.
    EXPECT_FALSE(log.Contains("OK:")) << c.what << ":\n" << log.Text();
  }
}

// A few tiny records can stand for a huge file (one block with a high
// number): a picture reaching past the bound is refused with a log line,
// by both exports, and leaves no file; one ending exactly at it is written.
TEST_F(ProcTest, PicturesPastTheBoundAreRefused) {
  ASSERT_EQ(kMaxPictureBytes, 2000000u);
  const std::string full = Base64(PictureBytes(171, 1));  // 171 bytes
  // 11695 * 171 = 1,999,845, so a 155-byte block at 11695 ends exactly at 2,000,000.
  const std::string last = Base64(PictureBytes(155, 2));  // 11695 * 171 + 155 = 2,000,000
  // Picture 1000: block 65535 starts at 65535 * 171 = 11,206,485; with the block's 3 bytes the log
  // gives 11,206,488.
  MustRun("insert into blobdata blob blocknumber block values 1000 0 \"QUFB\"");
  MustRun("insert into blobdata blob blocknumber block values 1000 65535 \"QUFB\"");
  // Picture 1001: a full block at 11695 ends at 1,999,845 + 171 = 2,000,016, 16 bytes past the
  // bound.
  MustRun("insert into blobdata blob blocknumber block values 1001 0 \"" + full + "\"");
  MustRun("insert into blobdata blob blocknumber block values 1001 11695 \"" + full + "\"");
  MustRun("insert into blobdata blob blocknumber block values 1002 0 \"" + full + "\"");
  MustRun("insert into blobdata blob blocknumber block values 1002 11695 \"" + last + "\"");
  const std::string dir = reporting_.path() + "/blob/";

  struct Case {
    int blob;
    const char* answer;
    const char* log;
  };
  const Case cases[] = {
      {1000, "ERROR: ExportBlob blob 1000 larger than 2000000 bytes",
       "ExportBlob: picture 1000 refused: 11206488 bytes or more, the limit is 2000000\n"},
      {1001, "ERROR: ExportBlob blob 1001 larger than 2000000 bytes",
       "ExportBlob: picture 1001 refused: 2000016 bytes or more, the limit is 2000000\n"},
      {1002, "OK: ExportBlob blob 1002 exported, 2 blocks", nullptr},
  };
  for (const Case& c : cases) {
    DebugCapture log;
    EXPECT_EQ(Q("call ExportBlob " + std::to_string(c.blob)), c.answer);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
    // A file exists only for the case with no refusal, 1002; the refused pictures leave none.
    EXPECT_EQ(FileExists(dir + std::to_string(c.blob) + ".png"), c.log == nullptr) << c.blob;
  }
  struct stat st {};
  ASSERT_EQ(stat((dir + "1002.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2000000);
  // The gap between the blocks takes no disk.
  EXPECT_LT(st.st_blocks * 512, 100000);
  unlink((dir + "1002.png").c_str());

  DebugCapture log;
  // "writing 4 pictures" (7 and 1000 to 1002) is still OK; refusals show only in the log, with the
  // "ExportBlobs:" prefix.
  EXPECT_EQ(ExportAll(), "OK: ExportBlobs writing 4 pictures");
  EXPECT_TRUE(log.Contains("ExportBlobs: picture 1000 refused: 11206488 bytes or more, the limit is 2000000\n"))
      << log.Text();
  EXPECT_TRUE(log.Contains("ExportBlobs: picture 1001 refused: 2000016 bytes or more, the limit is 2000000\n"))
      << log.Text();
  EXPECT_TRUE(log.Contains("ExportBlobs: ERROR: ExportBlobs 2 of 4 pictures not written\n")) << log.Text();
  EXPECT_EQ(DirEntries(dir), (std::vector<std::string>{"1002.png", "7.png"}));
  ASSERT_EQ(stat((dir + "1002.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2000000);
  EXPECT_LT(st.st_blocks * 512, 100000);
  std::string bytes = reporting_.Read("blob/1002.png");
  std::vector<unsigned char> b0 = PictureBytes(171, 1), b1 = PictureBytes(155, 2);
  EXPECT_EQ(bytes.substr(0, 171), std::string(b0.begin(), b0.end()));
  // Everything from byte 171 up to block 11695 reads as zeros.
  EXPECT_EQ(bytes.substr(171, 11694 * 171), std::string(11694 * 171, '\0'));
  EXPECT_EQ(bytes.substr(11695 * 171), std::string(b1.begin(), b1.end()));
}

// "call ExportBlobs" runs under the database lock: it answers once the
// pictures are copied, and their files are written after it, so neither
// the state processor nor another console waits on the disk.
TEST_F(ProcTest, ExportBlobsAnswersBeforeItsPicturesAreWritten) {
  for (int blob = 100; blob < 110; ++blob) {
    MustRun("insert into blobdata blob blocknumber block values " + std::to_string(blob) + " 0 \"AAEC\"");
  }
  // Whatever writes the pictures away from the statement's thread is held
  // at its first log line until the test has looked.
  const std::thread::id statement_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::string text;
  SetDebugSink([&](std::string_view t) {
    std::unique_lock<std::mutex> lock(mutex);
    text.append(t);
    if (std::this_thread::get_id() != statement_thread) {
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    }
  });
  const std::string answer = Q("call ExportBlobs");
  // Taken right after the answer, while any writing thread is still held at its log line.
  const std::vector<std::string> written_at_answer = DirEntries(reporting_.path() + "/blob");
  {
    // release is set under the mutex before notify_all, so a waiting thread cannot miss it.
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  WaitForPictureExports();
  // The sink is removed only after the wait, since it refers to this test's locals.
  SetDebugSink(nullptr);
  // Ten pictures here plus the fixture's picture 7 make 11.
  EXPECT_EQ(answer, "OK: ExportBlobs writing 11 pictures");
  EXPECT_EQ(written_at_answer, std::vector<std::string>{});
  EXPECT_EQ(DirEntries(reporting_.path() + "/blob").size(), 11u);
  EXPECT_NE(text.find("ExportBlobs: OK: ExportBlobs complete\n"), std::string::npos) << text;
}

TEST_F(ProcTest, PictureFileNamesStayInThePictureDirectory) {
  struct Case {
    const char* name;
    bool accepted;
  };
  const Case cases[] = {
      {"3.png", true},    {"65534.png", true},    {"", false},        {"../3.png", false}, {"..", false},
      {"a/b.png", false}, {"/etc/passwd", false}, {".hidden", false}, {"x..png", false},
  };
  for (const Case& c : cases) {
    DebugCapture log;
    // Refused names give "" and log "refused picture file name"; accepted ones give a path in the
    // picture folder and log nothing.
    std::string path = BlobFilePath(c.name);
    if (c.accepted) {
      EXPECT_EQ(path, reporting_.path() + "/blob/" + c.name) << c.name;
      EXPECT_EQ(log.Text(), "") << c.name;
    } else {
      EXPECT_EQ(path, "") << c.name;
      EXPECT_TRUE(log.Contains("refused picture file name")) << c.name;
    }
  }
}

// --- Meta table ----------------------------------------------------------------------------------

TEST_F(ProcTest, MetaFieldsAnswerOnceThenEndOfData) {
  FakeClockSource clock;
  // A fixed clock, so time_text below is taken from the same clock the meta table reads.
  clock.Set(1700000000, 5);
  SetClockSource(&clock);
  uint32_t saved_checksum = DBGlobalChecksum.load();
  // Printed as a signed 32-bit number: 0xFFFFFFFE answers "-2".
  DBGlobalChecksum = 0xFFFFFFFEu;
  MetaInfoSources sources;
  // Every source is set, so each field shows a value that came from it; after
  // SetMetaInfoSources(nullptr) they read 0 and "".
  sources.configure_mode = [] { return 1; };
  sources.system_mac = [] { return std::string("00:11:22:33:44:55"); };
  sources.facility_mac = [] { return std::string("66:77:88:99:AA:BB"); };
  sources.facility_ip = [] { return std::string("10.1.2.3"); };
  SetMetaInfoSources(&sources);

  struct Case {
    const char* statement;
    std::string answer;
    const char* next;
  };
  const std::string time_text = std::to_string(static_cast<long>(sm_time()));
  // Values answer once and "next" says "EOF". Refusals and the debug fields leave the cursor
  // invalid. Update and insert of a plain field answer as a select, from the first field only.
  const Case cases[] = {
      {"select module from database", std::to_string(CurrentDBService().module()), "EOF"},
      {"select software from DataBase", "\"1.55.3\"", "EOF"},
      {"select revision from database", "\"10929545\"", "EOF"},
      {"select revint from database", "10929545", "EOF"},
      {"select revstr from database", "\"0z6i589\"", "EOF"},
      {"select metaversion from database", "103", "EOF"},
      {"select globalchecksum from database", "-2", "EOF"},
      {"select source from database", DBInitializeSource(), "EOF"},
      {"select time from database", time_text, "EOF"},
      {"select configure from database", "1", "EOF"},
      {"select systemmac from database", "\"00:11:22:33:44:55\"", "EOF"},
      {"select facilitymac from database", "\"66:77:88:99:AA:BB\"", "EOF"},
      {"select facilityip from database", "\"10.1.2.3\"", "EOF"},
      // Only the first field counts; other statement kinds answer as a select.
      {"select revint module from database", "10929545", "EOF"},
      {"update database set software = 2", "\"1.55.3\"", "EOF"},
      {"insert into database module values 3", std::to_string(CurrentDBService().module()), "EOF"},
      {"select count metaversion from database", "103", "EOF"},
      {"select debugstabus0step from database", "0", "ERROR: invalid cursor"},
      {"select debugstabus1semwait from database", "0", "ERROR: invalid cursor"},
      {"update database set debugstabus0send = 1", "ERROR: wrong query mode", "ERROR: invalid cursor"},
      {"update database set configure = 0", "ERROR: wrong query mode for configure", "ERROR: invalid cursor"},
      {"select redefault from database", "ERROR: feature not supported", "ERROR: invalid cursor"},
      {"select subnet from database", "ERROR: feature not supported", "ERROR: invalid cursor"},
      {"update database set subnet = 1", "ERROR: feature not supported", "ERROR: invalid cursor"},
      {"insert into database subnet values 1", "ERROR: wrong query mode for subnet", "ERROR: invalid cursor"},
      {"select bogus from database", "ERROR: invalid database metafield", "ERROR: invalid cursor"},
      {"delete from database", "ERROR: invalid database metafield", "ERROR: invalid cursor"},
      {"select cursor from database", "ERROR: could not locate cursor info", "ERROR: invalid cursor"},
      {"insert into database time values 5", "ERROR: wrong query mode for time", "ERROR: invalid cursor"},
      {"update database set time = soon", "ERROR: could not parse time update query", "ERROR: invalid cursor"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Q(c.statement), c.answer) << c.statement;
    EXPECT_EQ(Q("next"), c.next) << c.statement;
  }
  SetMetaInfoSources(nullptr);
  EXPECT_EQ(Q("select configure from database"), "0");
  EXPECT_EQ(Q("select systemmac from database"), "\"\"");
  // The checksum and clock are global and restored by hand; TearDown restores neither.
  DBGlobalChecksum = saved_checksum;
  SetClockSource(nullptr);
}

TEST_F(ProcTest, MetaCursorNamesTheRequesterOfItsSlot) {
  ASSERT_EQ(InitImplicitHandles(), 0);
  char text[] = "select cursor from database";
  char* statement = text;
  // Reserves a cursor slot for the requester values 14, 79, 0, 0 given here; the meta field
  // "cursor" answers with them.
  DBCursor** slot = LocateCursorSlot(&statement, 14, 79, 0, 0);
  ASSERT_NE(slot, nullptr);
  *slot = new DBCursor;
  EXPECT_EQ(Q(statement, *slot), "14 79 0 0");
  EXPECT_EQ(Q("next", *slot), "EOF");
  FreeImplicitHandles();
}

TEST_F(ProcTest, UpdateOfTimeSendsTheNetworkTimeToTheModuleBus) {
  int saved_module = MyModule.load();
  // The module number is global. Setting 79 makes the header's destination module checkable; it is
  // restored at the end.
  MyModule = 79;
  // Fresh queues, so the only module bus message is the one this statement sends.
  ASSERT_EQ(hvQueueInit(), 0);
  ASSERT_GE(hvOpenQueue(kQueueModbus), 0);
  EXPECT_EQ(Q("update database set time = 1700000123"), "OK: time update sent");

  unsigned char buf[kMsgBufferSize];
  int n = hvReadMessage(kQueueModbus, buf, sizeof buf);
  ASSERT_EQ(n, kMsgHeaderSize + kEvtMsgSize);
  MSGHDR h;
  memcpy(&h, buf, sizeof h);
  EXPECT_EQ(h.msgtype, MSG_EVENT);
  // Copied into a plain variable before the comparison.
  uint16_t length = h.datalen;  // packed field: copy before comparing
  EXPECT_EQ(length, kEvtMsgSize);
  EXPECT_EQ(h.dst_queue, kQueueModbus);
  EXPECT_EQ(h.dst_module, 79);
  EXPECT_EQ(h.dst_tag1, 0);
  EXPECT_EQ(h.dst_tag2, 0);
  EVTMSG ev;
  memcpy(&ev, buf + kMsgHeaderSize, sizeof ev);
  EVTMSG want;
  // Zeroed whole, so padding bytes match and memcmp compares the entire event.
  memset(&want, 0, sizeof want);
  want.type = 306;
  want.time = 1700000123;
  want.dst_module = 255;
  want.dst_type = 'd';
  want.dst_line = 255;
  want.dst_address = 0;
  EXPECT_EQ(memcmp(&ev, &want, sizeof ev), 0);
  EXPECT_EQ(hvReadMessage(kQueueModbus, buf, sizeof buf), -1);  // one message only

  // A module bus queue that takes nothing more: the order is not reported as sent.
  unsigned char filler[kMsgHeaderSize] = {};
  // Sends until a send fails, leaving the module bus queue unable to take the time order.
  while (hvSendMessage(kQueueModbus, filler, sizeof filler) == 0) {
  }
  DebugCapture log;
  EXPECT_EQ(Q("update database set time = 1700000124"), "ERROR: time update not sent");
  EXPECT_TRUE(log.Contains("time update for the module bus not queued"));
  // Empties the queues again for the tests that follow.
  hvQueueInit();
  MyModule = saved_module;
}

TEST_F(ProcTest, TableListingsNameTheirTablesInIdOrder) {
  struct Case {
    const char* field;
    bool (*member)(const DBTable&);
  };
  // Each listing field with the test that says which table belongs in it.
  const Case cases[] = {
      {"tables", [](const DBTable&) { return true; }},
      {"globaltables", [](const DBTable& t) { return t.global != 0; }},
      {"centraltables", [](const DBTable& t) { return t.central != 0; }},
      {"localtables", [](const DBTable& t) { return t.global == 0; }},
      {"volatiletables", [](const DBTable& t) { return t.is_volatile != 0; }},
  };
  for (const Case& c : cases) {
    std::string want;
    for (int i = 0; i < kTableCount; ++i) {
      // Expected text: the chosen names in TableList order, each followed by one space, as the
      // replies carry them.
      if (c.member(TableList[i])) want += std::string(TableList[i].name) + " ";
    }
    std::string got;
    std::string reply = Q(std::string("select ") + c.field + " from database");
    int replies = 0;
    // Replies are joined until "EOF". The cap of 20 ends the loop if EOF never comes.
    while (reply != "EOF" && replies < 20) {
      ASSERT_EQ(reply.rfind("ERROR", 0), std::string::npos) << c.field << ": " << reply;
      EXPECT_LE(reply.size(), 491u);
      got += reply;
      ++replies;
      reply = Q("next");
    }
    EXPECT_EQ(got, want) << c.field;
    EXPECT_EQ(Q("next"), "ERROR: invalid cursor") << c.field;
    // The listing fields answer select only.
    EXPECT_EQ(Q(std::string("update database set ") + c.field + " = 1"), "ERROR: invalid special query") << c.field;
  }
  // A reply holds as many names as fit in 491 characters.
  std::string first = Q("select tables from database");
  // One space per name gives the count of names in the first reply; the next name and its space
  // would pass 491.
  size_t names = static_cast<size_t>(std::count(first.begin(), first.end(), ' '));
  ASSERT_LT(names, static_cast<size_t>(kTableCount));
  EXPECT_GT(first.size() + strlen(TableList[names].name) + 1, 491u);
}

TEST_F(ProcTest, UnknownListingModeIsRefused) {
  DBCursor c;
  // A listing mode that ContinueTablesQuery does not handle.
  c.listing_mode = kListingFields;
  char out[kResultBufferSize];
  ContinueTablesQuery(&c, out, sizeof out);
  EXPECT_STREQ(out, "ERROR: invalid tables continuation mode!");
}

}  // namespace

namespace {

// Through the request service, as another thread of the server asks.
TEST_F(ProcTest, RequestServiceAnswersCallsAndTheMetaTable) {
  int saved_module = MyModule.load();
  MyModule = 79;
  ASSERT_EQ(hvQueueInit(), 0);
  // Starts the database service that ProcessDBRequests runs, on fresh queues with module 79.
  ASSERT_EQ(InitDatabaseService(), 0);
  QueryServices s = GetQueryServices();
  InstallProcedureServices(&s);
  SetQueryServices(&s);

  // Sends one request to the datman queue with source queue 14 and module 79, runs
  // ProcessDBRequests once, and reads the reply queued for queue 14.
  auto ask = [](const char* text) {
    unsigned char buf[kMsgBufferSize];
    MSGHDR h{};
    h.msgtype = MSG_DB_REQUEST;
    h.datalen = static_cast<uint16_t>(strlen(text) + 1);
    h.src_queue = 14;
    h.src_module = 79;
    h.dst_queue = kQueueDatman;
    h.dst_module = 79;
    memcpy(buf, &h, sizeof h);
    memcpy(buf + kMsgHeaderSize, text, strlen(text) + 1);
    EXPECT_EQ(hvSendMessage(kQueueDatman, buf, kMsgHeaderSize + static_cast<int>(strlen(text)) + 1), 0);
    EXPECT_EQ(ProcessDBRequests(), 1);
    int n = hvReadMessage(14, buf, sizeof buf);
    if (n <= kMsgHeaderSize) return std::string("(no answer)");
    return std::string(reinterpret_cast<char*>(buf + kMsgHeaderSize));
  };
  struct Case {
    const char* request;
    const char* answer;
  };
  // The number in front of each request comes back in front of its answer. The cursor answers "14
  // 79 0 0", the sender's queue and module.
  const Case cases[] = {
      {"1 call PatientInfo 0", "1 \"Ann Smith\" \"Room 101\""}, {"1 next", "1 EOF"},
      {"1 select cursor from database", "1 14 79 0 0"},         {"1 next", "1 EOF"},
      {"1 lock Patient", "1 OK: Patient lock acquired"},        {"1 unlockall", "1 OK: all locks released"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.request), c.answer) << c.request;

  // Releases the implicit cursors and queues the requests used, and restores the module number.
  FreeImplicitHandles();
  hvQueueInit();
  MyModule = saved_module;
}

}  // namespace
