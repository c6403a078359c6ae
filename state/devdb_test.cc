// Device and settings records: every accessor against a small database and
// its fixed value when the record is missing, the setters (which arm the
// autosave and which do not), the check-in and shift searches and the owner
// of a foreign device.
#include "state/test_records.h"
#include "state/devdb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_save.h"
#include "database/query.h"
#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "state/calldb_types.h"
#include "state/stadb.h"

namespace {

// Zeroes the autosave countdown and its limit. The setter cases run it before each case and then
// take a nonzero RefreshDelay as proof that the setter just called armed the autosave, so a value
// left by an earlier case would make a non-arming setter look armed.
void Disarm() {
  RefreshDelay = 0;
  RefreshLimit = 0;
}

// Copies only up to the first NUL, so a name the accessor failed to terminate would run on into
// the '#' fill the callers put after the field and fail the comparison.
std::string Text(const char* buffer) { return std::string(buffer); }

// Each test owns a fresh DBContext, which scope_ makes the current database for the test's whole
// life. Tests that need the sample records call Populate; the others add only the rows they check.
class DevDbTest : public ::testing::Test {
 protected:
  // Station record caches are dropped and the autosave is disarmed before each test, so nothing
  // read or armed in an earlier test's database carries into this one.
  void SetUp() override {
    DropStationRecordCaches();
    Disarm();
  }
  // An autosave left armed by a setter case is cleared here so it does not outlive the test.
  void TearDown() override { Disarm(); }

  // Puts one record in each table, at the top of its index range where the header gives one
  // (transmitter 15044, foreign device 10199, monitor 254), so an accessor that narrowed or
  // wrapped the index would miss it. Values differ across fields so each accessor is seen reading
  // its own field.
  void Populate() {
    // Call mapping 6 is reached from both the transmitter and the foreign device through
    // CallMapIndex. Input 2 gives call type 21, escalated type 22 and escalation time 300 seconds;
    // input 63, the last input, gives 99.
    auto* map = Add<dbrec::CallMapping>(db_, dbtable::CallMapping);
    map->MapIndex = 6;
    map->CallTypes[2] = 21;
    map->EscTypes[2] = 22;
    map->EscTimes[2] = 300;
    map->CallTypes[63] = 99;

    // Transmitter 15044 points at patient 8 and location 300, which get their own records below.
    auto* t = Add<dbrec::Transmitter>(db_, dbtable::Transmitter);
    t->Index = 15044;
    t->ID = 0xF0000001u;  // above 2^31: still a positive radio ID
    t->HWType = 12;
    t->HWFamily = 40000;
    t->CallMapIndex = 6;
    // 65535 is the header's marker for 90 s supervision; TransTimeout hands it back as stored,
    // without converting it.
    t->Timeout = 65535;
    t->IgnoreTamper = 1;
    t->InUse = 1;
    t->Patient = 8;
    t->Location = 300;
    // Inactive, so GetTransLocationIfActive gives 65535 instead of Location 300 until the setter
    // cases turn the flag on.
    t->LocationActive = 0;
    t->Zones[0] = 0x05;
    t->Zones[31] = 0x80;
    // Filter 255 means none, so TransCallFilter gives an all-ones map without any CallFilter
    // record, which is why byte 17 reads 0xFF.
    t->CallFilter = 255;
    memcpy(t->Rounding, "\x01\x02\x03\x04", 4);

    auto* f = Add<dbrec::ForeignDevice>(db_, dbtable::ForeignDevice);
    f->Index = 10199;
    f->DeviceType = 9;
    f->CallMapIndex = 6;
    f->Timeout = 3600;
    // Eight letters fill the name field with no NUL in the record, so the accessor itself must
    // write the terminator into byte 8 of the 9-byte buffer.
    memcpy(f->Name, "BEDSIDE1", 8);
    // Side letters are taken by position: side 2 reads 'C', and side 3, past the letters, gives 0.
    memcpy(f->Sides, "ABC", 3);
    f->Location = 12;
    f->LocationSide = 1;
    f->Zones[1] = 0x10;
    memcpy(f->Rounding, "\x0A\x0B\x0C\x0D", 4);
    // Two Interfaces records make ForeignInterfaceCount give 2; only index 2 carries a protocol,
    // 14, for ForeignDeviceProtocol.
    auto* itf = Add<dbrec::Interfaces>(db_, dbtable::Interfaces);
    itf->Index = 2;
    itf->Protocol = 14;
    Add<dbrec::Interfaces>(db_, dbtable::Interfaces)->Index = 3;

    // Index 254 is also the low byte of 510, which the accessor table uses to show that an index
    // outside the key's range is not wrapped onto this record.
    auto* m = Add<dbrec::Monitor>(db_, dbtable::Monitor);
    m->Index = 254;
    m->Exists = 1;
    m->Supervised = 1;
    m->Type = 2;
    memcpy(m->Name, "NURSESTN", 8);
    m->PlaySounds = 1;
    m->Volume = 7;
    m->Views = 3;
    m->ActiveView = 2;
    m->Primary = 1;
    memcpy(m->Pin, "4321", 4);
    m->PairedModule = 12;
    m->PairedIndex = 4;
    m->Zones[0] = 0x11;
    m->CallFilter[0] = 0x22;
    // Names FaultFilter record 9, whose map MonitorFaultFilter returns. Its first byte, 0x33,
    // differs from the monitor's own maps, so reading the wrong map would show.
    m->FaultFilter = 9;
    auto* ff = Add<dbrec::FaultFilter>(db_, dbtable::FaultFilter);
    ff->Index = 9;
    ff->FaultFilter[0] = 0x33;

    // Supervised is 0 here, which is distinct from the -1 that CheckTVSupervised gives without a
    // record.
    auto* tv = Add<dbrec::TV>(db_, dbtable::TV);
    tv->Index = 1;
    tv->Exists = 1;
    tv->Supervised = 0;
    tv->ShowPatients = 1;
    tv->Zones[0] = 0x44;
    tv->CallFilter[0] = 0x55;

    auto* app = Add<dbrec::MobileApp>(db_, dbtable::MobileApp);
    app->Index = 500;
    memcpy(app->Name, "PHONE-01", 8);
    // The whole token field is filled with 'a' and has no NUL. MobileAppPushToken must therefore
    // return all 64 characters and terminate them itself, and the setter case can see whether a
    // shorter token clears the tail.
    memset(app->PushToken, 'a', sizeof app->PushToken);
    app->Online = 1;
    app->AllowOffline = 1;

    // Hardware id 12 matches the transmitter's HWType and the AdvLocHWType setting below.
    auto* hw = Add<dbrec::HardwareDefinition>(db_, dbtable::HardwareDefinition);
    hw->HWID = 12;
    hw->Mobile = 1;
    auto* loc = Add<dbrec::Location>(db_, dbtable::Location);
    loc->Index = 300;
    // 130 'L's fill the location name field, matching long_location in the accessor table and the
    // 131-byte buffer of GetLocationName.
    memset(loc->Name, 'L', sizeof loc->Name);
    memcpy(loc->Sides, "ABC", 3);
    loc->X = 120;
    loc->Y = 240;
    // Map 2 exists with Image 77, which GetLocationImage returns; a map of 255, or one without a
    // record, gives 65535 instead.
    loc->ProximityMap = 2;
    loc->CentralMonitored = 1;
    auto* pm = Add<dbrec::ProximityMap>(db_, dbtable::ProximityMap);
    pm->Index = 2;
    pm->Image = 77;
    auto* sl = Add<dbrec::StationLocation>(db_, dbtable::StationLocation);
    sl->StationModule = 3;
    sl->StationIndex = 37;  // port 1, address 5
    sl->Location = 300;
    auto* p = Add<dbrec::Patient>(db_, dbtable::Patient);
    p->Index = 8;
    memcpy(p->Name, "Jane Doe", 8);
    p->Image = 5;
    p->DefaultLocation = 300;
    // Call filter 4 is reached only through GetCallFilter directly, since the transmitter's filter
    // is 255.
    auto* cf = Add<dbrec::CallFilter>(db_, dbtable::CallFilter);
    cf->Index = 4;
    cf->CallFilter[0] = 0x66;
    auto* staff = Add<dbrec::Staff>(db_, dbtable::Staff);
    staff->Index = 2;
    memcpy(staff->Name, "Ann", 3);
    staff->Type = 6;
    auto* group = Add<dbrec::StaffGroup>(db_, dbtable::StaffGroup);
    group->Index = 1;
    group->Staff[0] = 0x04;
    // DeviceType 4 marks a foreign device and OwnerType 0 a staff owner, so GetFDStaffType(10199)
    // follows OwnerIndex 2 to staff 2 and gives its type, 6.
    auto* da = Add<dbrec::DeviceAssignment>(db_, dbtable::DeviceAssignment);
    da->DeviceIndex = 10199;
    da->DeviceType = 4;
    da->OwnerType = 0;
    da->OwnerIndex = 2;
    auto* eq = Add<dbrec::Equipment>(db_, dbtable::Equipment);
    eq->Index = 1000;
    memcpy(eq->Description, "Infusion pump", 13);

    // Several settings exceed a byte (AutoPruneReporting 400, PageEsc8 65535, RF paging 0x10000,
    // HL7 513). The expectations show each is read whole: 513 would read 1 if cut to its low byte.
    auto* cs = Add<dbrec::CentralSettings>(db_, dbtable::CentralSettings);
    cs->AutoBackupConfig = 1;
    cs->AutoBackupReporting = 2;
    cs->AutoSynchReporting = 3;
    cs->AutoExportBackups = 4;
    cs->AutoPruneReporting = 400;
    cs->ExternalAPI = 1;
    auto* ps = Add<dbrec::PagerSettings>(db_, dbtable::PagerSettings);
    ps->Enabled = 0x10000;
    ps->AutoPage = 1;
    ps->BaseSupervision = 1;
    ps->Regenerate = 60;
    ps->Secondary = 120;
    ps->Tertiary = 180;
    ps->Esc4 = 240;
    ps->Esc5 = 300;
    ps->Esc6 = 360;
    ps->Esc7 = 420;
    ps->Esc8 = 65535;
    auto* st = Add<dbrec::Settings>(db_, dbtable::Settings);
    st->PhoneOutMode = 2;
    st->EnableNameDialing = 1;
    st->EventWriterEnabled = 1;
    auto* cms = Add<dbrec::CMSettings>(db_, dbtable::CMSettings);
    cms->Enabled = 1;
    cms->SendMobile = 1;
    cms->SendSystem = 1;
    auto* ino = Add<dbrec::Inovonics>(db_, dbtable::Inovonics);
    ino->Enabled = 1;
    ino->ESEnabled = 1;
    ino->ESDirected = 1;
    ino->AdvLocHWType = 12;
    auto* smtp = Add<dbrec::SMTPSettings>(db_, dbtable::SMTPSettings);
    smtp->Mode = 2;
    smtp->Enabled = 1;
    smtp->ReportsEnabled = 1;
    Add<dbrec::Rondish>(db_, dbtable::Rondish)->Enabled = 1;
    Add<dbrec::VersusSettings>(db_, dbtable::VersusSettings)->Enabled = 1;
    Add<dbrec::HL7Settings>(db_, dbtable::HL7Settings)->Enabled = 513;
  }

  // scope_ is declared after db_, so it is built after the database exists and destroyed before
  // it.
  DBContext db_;
  ScopedCurrentDB scope_{&db_};
};

// One accessor read: after Populate it must give with_record, and against an empty database it
// must give without_record, the fixed value from the header.
struct AccessorCase {
  const char* name;
  std::function<int64_t()> read;
  int64_t with_record;
  int64_t without_record;
};

// Reads a name through an accessor and returns its text, or "-1" when the
// accessor failed with the buffer untouched.
template <size_t N>
std::function<int64_t()> NameIs(int (*fn)(int, char*), int index, const char* expected) {
  // Folds the outcome into one number for the table: -1 for a failure that left the buffer
  // untouched, -99 for a failure that wrote to it, 1 for matching text that stopped in time, and 0
  // otherwise. For MonitorName, N is 9: "NURSESTN" ends with its NUL in byte 8, and byte 9 must
  // still be '#'.
  return [fn, index, expected]() -> int64_t {
    char buffer[N + 8];
    memset(buffer, '#', sizeof buffer);
    int rc = fn(index, buffer);
    if (rc != 0) return buffer[0] == '#' ? -1 : -99;
    // The copy ends within the field's width plus its NUL.
    return Text(buffer) == expected && buffer[N] == '#' ? 1 : 0;
  };
}

// Returns the chosen byte on success. On failure it returns rc times 1000, plus 1 if the map was
// written, so -1000 means the accessor failed with -1 and left the 0xEE fill alone.
std::function<int64_t()> MapByte(int (*fn)(int, uint8_t*), int index, int byte) {
  return [fn, index, byte]() -> int64_t {
    uint8_t map[32];
    memset(map, 0xEE, sizeof map);
    int rc = fn(index, map);
    return rc == 0 ? map[byte] : rc * 1000 + (map[0] == 0xEE ? 0 : 1);
  };
}

// Gives the first byte of the map the accessor points into, or -1 when the accessor gives NULL.
std::function<int64_t()> PointerByte(uint8_t* (*fn)(int), int index) {
  return [fn, index]() -> int64_t {
    const uint8_t* p = fn(index);
    return p != nullptr ? p[0] : -1;
  };
}

// The same table runs twice, first on the populated db_ and then with an empty database made
// current, so one list checks every accessor both ways.
TEST_F(DevDbTest, AccessorsReadTheRecordOrGiveTheirFixedValue) {
  // The cases keep c_str pointers into these two strings, which live until the test ends.
  const std::string long_location(130, 'L');
  const std::string token(64, 'a');
  // Some cases expect the fixed value even with the record present: input 64 past the last mapped
  // input 63, ForeignEscTime input -1, side 3, StationLocation on module 4, and transmitter 15044
  // + 65536 and monitor 510. The last two have low 16 bits and a low byte that land on the
  // populated records, so their -1 shows the index is not wrapped. GetCallFilter 255 gives 0xFF in
  // both passes because it needs no record.
  const std::vector<AccessorCase> cases = {
      // transmitters
      {"FindTransmitterRec", [] { return FindTransmitterRec(15044) != nullptr ? 1 : 0; }, 1, 0},
      {"TransId", [] { return TransId(15044); }, 0xF0000001LL, -1},
      {"TransZones", MapByte(TransZones, 15044, 31), 0x80, -1000},
      {"TransCallFilter (none = all ones)", MapByte(TransCallFilter, 15044, 17), 0xFF, -1000},
      {"TransCallType", [] { return TransCallType(15044, 2); }, 21, -1},
      {"TransCallType last input", [] { return TransCallType(15044, 63); }, 99, -1},
      {"TransCallType input 64", [] { return TransCallType(15044, 64); }, -1, -1},
      {"TransEscCallType", [] { return TransEscCallType(15044, 2); }, 22, -1},
      {"TransTimeout", [] { return TransTimeout(15044); }, 65535, -1},
      {"TransTamperIgnored", [] { return TransTamperIgnored(15044); }, 1, 0},
      {"TransHWType", [] { return TransHWType(15044); }, 12, -1},
      {"TransHWFamily", [] { return TransHWFamily(15044); }, 40000, -1},
      {"GetTransInUse", [] { return GetTransInUse(15044); }, 1, 0},
      {"GetTransLocation", [] { return GetTransLocation(15044); }, 300, -1},
      {"GetTransLocationIfActive (inactive)", [] { return GetTransLocationIfActive(15044); }, 65535, -1},
      {"GetTransPatient", [] { return GetTransPatient(15044); }, 8, -1},
      {"TransRoundingAssignments",
       [] {
         uint8_t out[4] = {};
         // out[3] is read, so the expected 4 shows all four rounding bytes were copied, not just
         // the first.
         return TransRoundingAssignments(15044, out) == 0 ? out[3] : -1;
       },
       4, -1},
      {"transmitter index out of key range", [] { return TransId(15044 + 65536); }, -1, -1},
      // foreign devices
      {"FindForeignDeviceRec", [] { return FindForeignDeviceRec(10199) != nullptr ? 1 : 0; }, 1, 0},
      {"ForeignDeviceType", [] { return ForeignDeviceType(10199); }, 9, -1},
      {"ForeignZones", MapByte(ForeignZones, 10199, 1), 0x10, -1000},
      {"ForeignRoundingAssignments",
       [] {
         uint8_t out[4] = {};
         // 0x0A is the first of the foreign device's four rounding bytes, distinct from the
         // transmitter's.
         return ForeignRoundingAssignments(10199, out) == 0 ? out[0] : -1;
       },
       0x0A, -1},
      {"ForeignTimeout", [] { return ForeignTimeout(10199); }, 3600, -1},
      {"ForeignCallType", [] { return ForeignCallType(10199, 2); }, 21, -1},
      {"ForeignEscCallType", [] { return ForeignEscCallType(10199, 2); }, 22, -1},
      {"ForeignEscTime", [] { return ForeignEscTime(10199, 2); }, 300, -1},
      {"ForeignEscTime negative input", [] { return ForeignEscTime(10199, -1); }, -1, -1},
      {"ForeignDeviceName", NameIs<9>(ForeignDeviceName, 10199, "BEDSIDE1"), 1, -1},
      {"ForeignDeviceSide 2", [] { return ForeignDeviceSide(10199, 2); }, 'C', 0},
      {"ForeignDeviceSide 3", [] { return ForeignDeviceSide(10199, 3); }, 0, 0},
      {"ForeignDeviceLocation", [] { return ForeignDeviceLocation(10199); }, 12, 65535},
      {"ForeignDeviceLocationSide", [] { return ForeignDeviceLocationSide(10199); }, 1, 2},
      {"ForeignDeviceProtocol", [] { return ForeignDeviceProtocol(2); }, 14, -1},
      {"ForeignInterfaceCount", [] { return ForeignInterfaceCount(); }, 2, 0},
      // monitors, TVs, apps
      {"FindMonitorRecord", [] { return FindMonitorRecord(254) != nullptr ? 1 : 0; }, 1, 0},
      {"CheckMonitorExists", [] { return CheckMonitorExists(254); }, 1, -1},
      {"CheckMonitorSupervised", [] { return CheckMonitorSupervised(254); }, 1, -1},
      {"MonitorType", [] { return MonitorType(254); }, 2, -1},
      {"MonitorName", NameIs<9>(MonitorName, 254, "NURSESTN"), 1, -1},
      {"MonitorZones", PointerByte(MonitorZones, 254), 0x11, -1},
      {"MonitorCallFilter", PointerByte(MonitorCallFilter, 254), 0x22, -1},
      {"MonitorFaultFilter", PointerByte(MonitorFaultFilter, 254), 0x33, -1},
      {"MonitorPlaySounds", [] { return MonitorPlaySounds(254); }, 1, -1},
      {"MonitorVolume", [] { return MonitorVolume(254); }, 7, -1},
      {"MonitorViews", [] { return MonitorViews(254); }, 3, -1},
      {"MonitorActiveView", [] { return MonitorActiveView(254); }, 2, -1},
      {"MonitorPrimary", [] { return MonitorPrimary(254); }, 1, 0},
      {"MonitorPin", NameIs<5>(MonitorPin, 254, "4321"), 1, -1},
      {"MonitorPairedMasterModule", [] { return MonitorPairedMasterModule(254); }, 12, -1},
      {"MonitorPairedMasterIndex", [] { return MonitorPairedMasterIndex(254); }, 4, -1},
      {"monitor index 510 (not 254's low byte)", [] { return CheckMonitorExists(510); }, -1, -1},
      {"FindTVRecord", [] { return FindTVRecord(1) != nullptr ? 1 : 0; }, 1, 0},
      {"CheckTVExists", [] { return CheckTVExists(1); }, 1, -1},
      {"CheckTVSupervised", [] { return CheckTVSupervised(1); }, 0, -1},
      {"TVShowPatients", [] { return TVShowPatients(1); }, 1, -1},
      {"TVZones", PointerByte(TVZones, 1), 0x44, -1},
      {"TVCallFilter", PointerByte(TVCallFilter, 1), 0x55, -1},
      {"FindMobileAppRecord", [] { return FindMobileAppRecord(500) != nullptr ? 1 : 0; }, 1, 0},
      {"MobileAppName", NameIs<9>(MobileAppName, 500, "PHONE-01"), 1, -1},
      {"MobileAppPushToken", NameIs<65>(MobileAppPushToken, 500, token.c_str()), 1, -1},
      {"MobileAppOnline", [] { return MobileAppOnline(500); }, 1, -1},
      {"MobileAppAllowOffline", [] { return MobileAppAllowOffline(500); }, 1, -1},
      // hardware, locations, patients, staff
      {"HWTypeMobile", [] { return HWTypeMobile(12); }, 1, -1},
      {"LocationCentralMonitored", [] { return LocationCentralMonitored(300); }, 1, -1},
      {"GetLocationName", NameIs<131>(GetLocationName, 300, long_location.c_str()), 1, -1},
      {"GetLocationSideName", [] { return GetLocationSideName(300, 1); }, 'B', 0},
      {"GetLocationSideName side 3", [] { return GetLocationSideName(300, 3); }, 0, 0},
      {"GetLocationImage", [] { return GetLocationImage(300); }, 77, 65535},
      {"GetLocationX", [] { return GetLocationX(300); }, 120, -1},
      {"GetLocationY", [] { return GetLocationY(300); }, 240, -1},
      {"StationLocation", [] { return StationLocation(3, 37); }, 300, -1},
      {"StationLocation other module", [] { return StationLocation(4, 37); }, -1, -1},
      {"LocationStation",
       [] {
         int module = -1, port = -1, address = -1;
         if (LocationStation(300, &module, &port, &address) != 0) return int64_t{-1};
         // Packs the three outputs as module*10000 + port*100 + address: module 3, port 1 and
         // address 5 give 30105.
         return int64_t{module * 10000 + port * 100 + address};
       },
       30105, -1},
      {"GetPatientName", NameIs<51>(GetPatientName, 8, "Jane Doe"), 1, -1},
      {"GetPatientImage", [] { return GetPatientImage(8); }, 5, 65535},
      {"GetPatientDefaultLocation", [] { return GetPatientDefaultLocation(8); }, 300, 65535},
      {"GetCallFilter", MapByte(GetCallFilter, 4, 0), 0x66, -1000},
      {"GetCallFilter 255 needs no record", MapByte(GetCallFilter, 255, 31), 0xFF, 0xFF},
      {"FindStaff", [] { return FindStaff(2) != nullptr ? 1 : 0; }, 1, 0},
      {"GetStaffName", NameIs<25>(GetStaffName, 2, "Ann"), 1, -1},
      {"GetFDStaffType", [] { return GetFDStaffType(10199); }, 6, -1},
      {"FindStaffGroupRecord", [] { return FindStaffGroupRecord(1) != nullptr ? 1 : 0; }, 1, 0},
      {"StaffFromGroup", PointerByte(StaffFromGroup, 1), 0x04, -1},
      {"GetEquipmentDescription", NameIs<25>(GetEquipmentDescription, 1000, "Infusion pump"), 1, -1},
      // settings
      {"AutoBackupConfigIsEnabled", [] { return AutoBackupConfigIsEnabled(); }, 1, 0},
      {"AutoBackupReportingIsEnabled", [] { return AutoBackupReportingIsEnabled(); }, 2, 0},
      {"AutoSynchReportingIsEnabled", [] { return AutoSynchReportingIsEnabled(); }, 3, 0},
      {"AutoExportBackupsIsEnabled", [] { return AutoExportBackupsIsEnabled(); }, 4, 0},
      {"AutoPruneReportingIsEnabled", [] { return AutoPruneReportingIsEnabled(); }, 400, 0},
      {"ExtAPIIsEnabled", [] { return ExtAPIIsEnabled(); }, 1, 0},
      {"RFPagingIsEnabled", [] { return RFPagingIsEnabled(); }, 0x10000, 0},
      {"AutoPagingIsEnabled", [] { return AutoPagingIsEnabled(); }, 1, 0},
      {"BaseSupervisionIsEnabled", [] { return BaseSupervisionIsEnabled(); }, 1, 0},
      {"PageRegenerate", [] { return PageRegenerate(); }, 60, 0},
      {"PageSecondary", [] { return PageSecondary(); }, 120, 0},
      {"PageTertiary", [] { return PageTertiary(); }, 180, 0},
      {"PageEsc4", [] { return PageEsc4(); }, 240, 0},
      {"PageEsc5", [] { return PageEsc5(); }, 300, 0},
      {"PageEsc6", [] { return PageEsc6(); }, 360, 0},
      {"PageEsc7", [] { return PageEsc7(); }, 420, 0},
      {"PageEsc8", [] { return PageEsc8(); }, 65535, 0},
      {"PhoneOutIsEnabled", [] { return PhoneOutIsEnabled(); }, 2, 0},
      {"NameDialingIsEnabled", [] { return NameDialingIsEnabled(); }, 1, 0},
      {"EventWriterIsEnabled", [] { return EventWriterIsEnabled(); }, 1, 0},
      {"CentralMonitoringEnabled", [] { return CentralMonitoringEnabled(); }, 1, 0},
      {"CentralMonitoringSendMobileEnabled", [] { return CentralMonitoringSendMobileEnabled(); }, 1, 0},
      {"CentralMonitoringSendSystemEnabled", [] { return CentralMonitoringSendSystemEnabled(); }, 1, 0},
      {"InovonicsIsEnabled", [] { return InovonicsIsEnabled(); }, 1, 0},
      {"EchoStreamIsEnabled", [] { return EchoStreamIsEnabled(); }, 1, 0},
      {"EchoStreamIsDirected", [] { return EchoStreamIsDirected(); }, 1, 0},
      {"AdvancedLocationHWType", [] { return AdvancedLocationHWType(); }, 12, 255},
      {"EmailMode", [] { return EmailMode(); }, 2, 0},
      {"EmailerIsEnabled", [] { return EmailerIsEnabled(); }, 1, 0},
      {"ReportEmailerIsEnabled", [] { return ReportEmailerIsEnabled(); }, 1, 0},
      {"RondishIsEnabled", [] { return RondishIsEnabled(); }, 1, 0},
      {"VersusIsEnabled", [] { return VersusIsEnabled(); }, 1, 0},
      {"HL7IsEnabled", [] { return HL7IsEnabled(); }, 513, 0},
  };
  // Populate runs after the table is built, but the lambdas read only when the loop calls them, so
  // they see the records.
  Populate();
  for (const AccessorCase& c : cases) EXPECT_EQ(c.read(), c.with_record) << c.name;
  // Making an empty database current gives every accessor a missing record or table for the second
  // pass, without clearing db_.
  DBContext empty;
  ScopedCurrentDB scope(&empty);
  for (const AccessorCase& c : cases) EXPECT_EQ(c.read(), c.without_record) << c.name << " (missing)";
}

// The names whose text does not fill the field: NUL-terminated at the
// field's width, shorter text read back whole.
TEST_F(DevDbTest, ShortNamesAreCopiedWithTheirPadding) {
  Populate();
  // Four '#' bytes after the 25 the accessor may write show where the copy stops.
  char staff[25 + 4];
  memset(staff, '#', sizeof staff);
  ASSERT_EQ(GetStaffName(2, staff), 0);
  EXPECT_STREQ(staff, "Ann");
  // Byte 24, after the 24-byte field, holds the terminator and byte 25 stays '#', so width plus
  // one bytes are written even for three letters.
  EXPECT_EQ(staff[24], '\0');
  EXPECT_EQ(staff[25], '#');
  char equipment[25 + 4];
  memset(equipment, '#', sizeof equipment);
  ASSERT_EQ(GetEquipmentDescription(1000, equipment), 0);
  EXPECT_STREQ(equipment, "Infusion pump");
  // "Infusion pump" fills 13 of the field's 24 bytes, and byte 25 is still '#', so the copy again
  // stops at the field's width plus its NUL.
  EXPECT_EQ(equipment[25], '#');
}

TEST_F(DevDbTest, SettersChangeTheRecordAndOnlyTwoArmTheAutosave) {
  Populate();
  // arms says whether the setter must leave RefreshDelay nonzero; read checks the change through
  // an accessor or straight in the record.
  struct SetterCase {
    const char* name;
    std::function<int64_t()> run;  // result of the setter (0 when it has none)
    std::function<int64_t()> read;
    int64_t expected;
    bool arms;
  };
  // Only the two monitor setters expect the autosave armed. Every other setter, SetMonitorExists
  // and SetMobileAppPushToken included, changes its record with RefreshDelay left at 0.
  const std::vector<SetterCase> cases = {
      {"SetMonitorVolume", [] { return SetMonitorVolume(254, 9); }, [] { return MonitorVolume(254); }, 9, true},
      {"SetMonitorActiveView", [] { return SetMonitorActiveView(254, 1); }, [] { return MonitorActiveView(254); }, 1,
       true},
      {"SetMonitorExists",
       [] {
         SetMonitorExists(254, 0);
         return int64_t{0};
       },
       [] { return CheckMonitorExists(254); }, 0, false},
      {"SetMobileAppOnline", [] { return SetMobileAppOnline(500, 0); }, [] { return MobileAppOnline(500); }, 0, false},
      {"SetMobileAppPushToken", [] { return SetMobileAppPushToken(500, "tok"); },
       [] {
         // The token field held 64 'a's. Reading "tok" back and finding every record byte from 3
         // on NUL shows the setter clears the old tail rather than only terminating the new text.
         char t[65];
         MobileAppPushToken(500, t);
         const dbrec::MobileApp* a = FindMobileAppRecord(500);
         bool padded = true;
         for (size_t i = 3; i < sizeof a->PushToken; ++i) padded = padded && a->PushToken[i] == '\0';
         return int64_t{Text(t) == "tok" && padded ? 1 : 0};
       },
       1, false},
      {"SetTransInUse",
       [] {
         SetTransInUse(15044, 0);
         return int64_t{0};
       },
       [] { return GetTransInUse(15044); }, 0, false},
      {"SetTransLocations",
       [] {
         SetTransLocations(15044, 1, 2, 3);
         return int64_t{0};
       },
       [] {
         // The three locations are packed as decimal digits, so 1, 2 and 3 give 123.
         const dbrec::Transmitter* t = FindTransmitterRec(15044);
         return int64_t{t->Location * 100 + t->Location2 * 10 + t->Location3};
       },
       123, false},
      {"SetTransLocationActive",
       [] {
         // SetTransLocations has just made Location 1, so turning the flag on makes
         // GetTransLocationIfActive give 1 instead of 65535. The cases share one record set and
         // depend on running in this order.
         SetTransLocationActive(15044, 1);
         return int64_t{0};
       },
       [] { return GetTransLocationIfActive(15044); }, 1, false},
      {"SetTransLocationTime",
       [] {
         SetTransLocationTime(15044, 1700000000u);
         return int64_t{0};
       },
       [] { return int64_t{FindTransmitterRec(15044)->LocationTime}; }, 1700000000, false},
      {"SetTransBatteryChanged",
       [] {
         SetTransBatteryChanged(15044, 42u);
         return int64_t{0};
       },
       [] { return int64_t{FindTransmitterRec(15044)->BatteryChanged}; }, 42, false},
      {"SetTransBatteryLow",
       [] {
         SetTransBatteryLow(15044, 1);
         return int64_t{0};
       },
       [] { return int64_t{FindTransmitterRec(15044)->BatteryLow}; }, 1, false},
      {"SetForeignDeviceLocation",
       [] { return int64_t{SetForeignDeviceLocation(10199, 77, 0) == FindForeignDeviceRec(10199) ? 0 : 1}; },
       [] { return int64_t{ForeignDeviceLocation(10199) * 10 + ForeignDeviceLocationSide(10199)}; }, 770, false},
      {"SetForeignBatteryLow",
       [] {
         SetForeignBatteryLow(10199, 1);
         return int64_t{0};
       },
       [] { return int64_t{FindForeignDeviceRec(10199)->BatteryLow}; }, 1, false},
  };
  // Disarming before each case makes arms measure only the setter run in that case.
  for (const SetterCase& c : cases) {
    Disarm();
    EXPECT_EQ(c.run(), 0) << c.name;
    EXPECT_EQ(RefreshDelay.load() != 0, c.arms) << c.name;
    EXPECT_EQ(c.read(), c.expected) << c.name;
  }
}

// Runs on the empty fixture database, so every record is missing. Each case checks the result, the
// exact log text, that the autosave stayed unarmed and that no Transmitter record was created
// along the way.
TEST_F(DevDbTest, SettersWithoutTheirRecordChangeNothingAndSayWhich) {
  struct Case {
    const char* name;
    std::function<int64_t()> run;
    int64_t result;
    const char* log;
  };
  // SetMonitorVolume and SetForeignDeviceLocation fail with an empty log, while the other setters
  // and the name readers log their name and the index they could not find.
  const std::vector<Case> cases = {
      {"SetTransInUse",
       [] {
         SetTransInUse(7, 1);
         return int64_t{0};
       },
       0, "SetTransInUse: did not find record for transmitter 7\n"},
      {"SetTransLocations",
       [] {
         // SetTransLocations logs its arguments before looking the record up, so its log has two
         // lines where the other transmitter setters have one.
         SetTransLocations(7, 1, 2, 3);
         return int64_t{0};
       },
       0, "SetTransLocations( 7 , 1 , 2 , 3 )\nSetTransLocations: did not find record for transmitter 7\n"},
      {"SetTransLocationTime",
       [] {
         SetTransLocationTime(7, 1);
         return int64_t{0};
       },
       0, "SetTransLocationTime: did not find record for transmitter 7\n"},
      {"SetTransLocationActive",
       [] {
         SetTransLocationActive(7, 1);
         return int64_t{0};
       },
       0, "SetTransLocationActive: did not find record for transmitter 7\n"},
      {"SetTransBatteryChanged",
       [] {
         SetTransBatteryChanged(7, 1);
         return int64_t{0};
       },
       0, "SetTransBatteryChanged: did not find record for transmitter 7\n"},
      {"SetTransBatteryLow",
       [] {
         SetTransBatteryLow(7, 1);
         return int64_t{0};
       },
       0, "SetTransBatteryLow: did not find record for transmitter 7\n"},
      {"SetForeignBatteryLow",
       [] {
         SetForeignBatteryLow(8, 1);
         return int64_t{0};
       },
       0, "SetForeignBatteryLow: did not find record for foreign device 8\n"},
      {"SetMonitorExists",
       [] {
         SetMonitorExists(9, 1);
         return int64_t{0};
       },
       0, "SetMonitorExists: did not find record for monitor 9\n"},
      {"SetMobileAppPushToken", [] { return int64_t{SetMobileAppPushToken(10, "x")}; }, -1,
       "SetMobileAppPushToken: did not find record for index 10\n"},
      {"SetMonitorVolume", [] { return int64_t{SetMonitorVolume(9, 1)}; }, -1, ""},
      {"SetForeignDeviceLocation", [] { return int64_t{SetForeignDeviceLocation(8, 1, 1) == nullptr ? -1 : 0}; }, -1,
       ""},
      {"MonitorName",
       [] {
         char b[9];
         return int64_t{MonitorName(9, b)};
       },
       -1, "MonitorName: did not find record for monitor 9\n"},
      {"MobileAppName",
       [] {
         char b[9];
         return int64_t{MobileAppName(10, b)};
       },
       -1, "MobileAppName: did not find record for index 10\n"},
      {"MobileAppPushToken",
       [] {
         char b[65];
         return int64_t{MobileAppPushToken(10, b)};
       },
       -1, "MobileAppPushToken: did not find record for index 10\n"},
      {"ForeignDeviceName",
       [] {
         char b[9];
         return int64_t{ForeignDeviceName(8, b)};
       },
       -1, "ForeignDeviceName: did not find record for foreign device 8\n"},
  };
  for (const Case& c : cases) {
    Disarm();
    // Captures debug output only while it lives, so each case compares just its own lines.
    DebugCapture log;
    EXPECT_EQ(c.run(), c.result) << c.name;
    EXPECT_EQ(log.Text(), c.log) << c.name;
    EXPECT_EQ(RefreshDelay.load(), 0) << c.name;
    // Checked after every case: a setter that failed to find its record must not have created one.
    EXPECT_EQ(db_.RecordCount(GetTableById(dbtable::Transmitter)), 0);
  }
}

TEST_F(DevDbTest, LocationActiveGatesTheLocation) {
  Populate();
  // The record is edited in place through this pointer; because the accessor looks the record up
  // again on each call, it sees both edits.
  dbrec::Transmitter* t = FindTransmitterRec(15044);
  t->Location = 812;
  EXPECT_EQ(GetTransLocationIfActive(15044), 65535);
  t->LocationActive = 1;
  EXPECT_EQ(GetTransLocationIfActive(15044), 812);
}

TEST_F(DevDbTest, LocationWithoutProximityMapNeedsNoMapLookup) {
  auto* loc = Add<dbrec::Location>(db_, dbtable::Location);
  loc->Index = 1;
  loc->ProximityMap = 255;
  loc->X = 5;
  // A map record numbered 255 must not be consulted.
  auto* pm = Add<dbrec::ProximityMap>(db_, dbtable::ProximityMap);
  pm->Index = 255;
  pm->Image = 9;
  auto* other = Add<dbrec::Location>(db_, dbtable::Location);
  other->Index = 2;
  other->ProximityMap = 3;  // no such map
  // Location 1 has map 255, so image, X and Y give their fixed values even though its X is 5 and a
  // map record numbered 255 exists.
  EXPECT_EQ(GetLocationImage(1), 65535);
  EXPECT_EQ(GetLocationX(1), -1);
  EXPECT_EQ(GetLocationY(1), -1);
  // Location 2 names map 3, which has no record. The image falls back to 65535, but X is still
  // read from the location and gives its unset 0 rather than -1.
  EXPECT_EQ(GetLocationImage(2), 65535);
  EXPECT_EQ(GetLocationX(2), 0);
}

TEST_F(DevDbTest, OwnerOfAForeignDevice) {
  struct Row {
    uint32_t device;
    uint8_t device_type;
    uint8_t owner_type;
    uint16_t owner;
  };
  // Only the first row with DeviceType 4 for a device decides. Device 5's first such row names a
  // staff group, so it gives -1 despite the later staff row, and its DeviceType 1 row is skipped.
  const Row rows[] = {
      {5, 1, 0, 2},  // a transmitter 5, not the foreign device 5
      {5, 4, 1, 2},  // first foreign row: a staff group
      {5, 4, 0, 2},  // later row is not read
      {6, 4, 0, 2},  // staff 2, type 6
      {7, 4, 0, 3},  // staff 3 missing
  };
  for (const Row& r : rows) {
    auto* da = Add<dbrec::DeviceAssignment>(db_, dbtable::DeviceAssignment);
    da->DeviceIndex = r.device;
    da->DeviceType = r.device_type;
    da->OwnerType = r.owner_type;
    da->OwnerIndex = r.owner;
  }
  auto* staff = Add<dbrec::Staff>(db_, dbtable::Staff);
  staff->Index = 2;
  staff->Type = 6;
  EXPECT_EQ(GetFDStaffType(5), -1);
  EXPECT_EQ(GetFDStaffType(6), 6);
  EXPECT_EQ(GetFDStaffType(7), -1);
  // Device 8 has no assignment row at all.
  EXPECT_EQ(GetFDStaffType(8), -1);
}

// The owner lookup is cached per database: every change to the assignments
// (through the query language, the way configuration tools make them, or by
// creating and destroying records) is seen by the next notice.
TEST_F(DevDbTest, OwnerOfAForeignDeviceFollowsEveryAssignmentChange) {
  auto* staff = Add<dbrec::Staff>(db_, dbtable::Staff);
  staff->Index = 2;
  staff->Type = 6;
  // A second staff member with a different type, 9, makes a change of owner visible in the result.
  auto* other = Add<dbrec::Staff>(db_, dbtable::Staff);
  other->Index = 3;
  other->Type = 9;
  DBCursor cursor;
  auto q = [&cursor](std::string statement) {
    // DoQuery is handed a mutable, NUL-terminated copy of the statement; its reply text is
    // returned for comparison.
    std::vector<char> buf(statement.begin(), statement.end());
    buf.push_back('\0');
    return std::string(DoQuery(&cursor, buf.data(), 0));
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    int device;
    int staff_type;
  };
  // Steps run in order and each builds on the last. Device 8 moves from no owner to staff 2 (6),
  // staff 3 (9), a group (-1) and a non-foreign device type (-1), so any stale cached answer would
  // show.
  const Step steps[] = {
      {"no assignment", [] {}, 8, -1},
      {"inserted",
       [&] {
         EXPECT_EQ(q("insert into DeviceAssignment DeviceIndex OwnerIndex DeviceType OwnerType values 8 2 4 0"),
                   "OK: 1 row inserted");
       },
       8, 6},
      {"owner updated",
       [&] {
         EXPECT_EQ(q("update DeviceAssignment set OwnerIndex = 3 where DeviceIndex = 8"), "OK: 1 row(s) updated");
       },
       8, 9},
      {"owner made a group",
       [&] { EXPECT_EQ(q("update DeviceAssignment set OwnerType = 1 where DeviceIndex = 8"), "OK: 1 row(s) updated"); },
       8, -1},
      {"device type changed",
       [&] {
         EXPECT_EQ(q("update DeviceAssignment set OwnerType = 0 DeviceType = 1 where DeviceIndex = 8"),
                   "OK: 1 row(s) updated");
       },
       8, -1},
      {"created in place",
       [&] {
         // Added straight to the table rather than through a query. OwnerType is left as Add gives
         // it, and the expected 6 shows it counts as a staff owner.
         auto* da = Add<dbrec::DeviceAssignment>(db_, dbtable::DeviceAssignment);
         da->DeviceIndex = 9;
         da->DeviceType = 4;
         da->OwnerIndex = 2;
       },
       9, 6},
      {"deleted", [&] { EXPECT_EQ(q("delete from DeviceAssignment where DeviceIndex = 9"), "OK: 1 row(s) deleted"); },
       9, -1},
      {"table cleared then refilled",
       [&] {
         // After the table is cleared, device 8 returns with owner 3. Its last answer was -1, so 9
         // shows the lookup was rebuilt.
         db_.ClearTable(GetTableById(dbtable::DeviceAssignment));
         auto* da = Add<dbrec::DeviceAssignment>(db_, dbtable::DeviceAssignment);
         da->DeviceIndex = 8;
         da->DeviceType = 4;
         da->OwnerIndex = 3;
       },
       8, 9},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(GetFDStaffType(step.device), step.staff_type) << step.what;
  }
}

// --- check-in windows and shifts ----------------------------------------------------------

constexpr int kMonday = 1;

TEST_F(DevDbTest, CheckInWindowOpensOnlyInItsFirstMinute) {
  // Row 40 lies past the 32 bits of the check-in map. Every search logs it out of range although
  // no map selects it, so the rows are walked and each index is checked before the map bit.
  auto* bad = Add<dbrec::CheckInTimes>(db_, dbtable::CheckInTimes);
  bad->Index = 40;
  bad->WeekDays[0] = 0x7F;
  bad->StartTime = 480;
  auto* row = Add<dbrec::CheckInTimes>(db_, dbtable::CheckInTimes);
  row->Index = 3;
  // One weekday bit per day, 1 << weekday, so this row runs on Monday only.
  row->WeekDays[0] = 1 << kMonday;
  row->StartTime = 480;  // 08:00
  row->EndTime = 510;    // 08:30
  auto* t = Add<dbrec::Transmitter>(db_, dbtable::Transmitter);
  t->Index = 7;
  // Only row 3 is selected in the transmitter's check-in map.
  SetBit(t->CheckIn, 3, 32);
  auto* f = Add<dbrec::ForeignDevice>(db_, dbtable::ForeignDevice);
  f->Index = 9;  // check-in map empty

  struct Case {
    const char* name;
    int weekday, minute;
    int result, start, end;
  };
  const Case cases[] = {
      {"Monday 08:00", kMonday, 480, 0, 480, 510},
      {"Monday 08:01", kMonday, 481, -1, -5, -5},
      {"Tuesday 08:00", kMonday + 1, 480, -1, -5, -5},
  };
  for (const Case& c : cases) {
    // Both outputs start at -5 and must stay so when nothing opens, which shows a failed search
    // leaves them unwritten.
    int start = -5, end = -5;
    DebugCapture log;
    EXPECT_EQ(FindActiveTransmitterCheckIn(7, c.weekday, c.minute, &start, &end), c.result) << c.name;
    EXPECT_EQ(start, c.start) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
    EXPECT_TRUE(log.Contains("FindActiveCheckIn: checkintime index 40 out of range!\n")) << c.name;
    EXPECT_EQ(log.Contains("FindActiveCheckIn: schedule found\n"), c.result == 0) << c.name;
  }
  int start = -5, end = -5;
  // Foreign device 9 exists, but its map is empty, so nothing opens.
  EXPECT_EQ(FindActiveForeignCheckIn(9, kMonday, 480, &start, &end), -1);
  DebugCapture log;
  // Transmitter 8 and foreign device 10 have no record; each search logs the missing index and
  // gives -1.
  EXPECT_EQ(FindActiveTransmitterCheckIn(8, kMonday, 480, &start, &end), -1);
  EXPECT_EQ(FindActiveForeignCheckIn(10, kMonday, 480, &start, &end), -1);
  EXPECT_TRUE(log.Contains("FindActiveTransmitterCheckIn: transmitter record for index 8 not found\n"));
  EXPECT_TRUE(log.Contains("FindActiveForeignCheckIn: foreign device record for index 10 not found\n"));
}

// Minutes of the server clock: Monday 14 December 2026 00:00 UTC is day
// 20801 since the epoch.
constexpr int64_t kMondayMinute = int64_t{20801} * 1440;

TEST_F(DevDbTest, TheLatestCheckInOpeningInARunOfMinutesKeepsDaysAndTableOrder) {
  struct Row {
    int index;
    uint8_t weekdays;
    int start, end;
  };
  // Sunday 23:55 (slot 0), Monday 00:05 twice (slots 1 and 2, the first row
  // counts), Tuesday 00:05 (slot 3), every day 12:00 (slot 4), and a start
  // past the day's end (slot 5) that no minute reaches.
  const Row rows[] = {{0, 1 << 0, 23 * 60 + 55, 60}, {1, 1 << kMonday, 5, 20},
                      {2, 1 << kMonday, 5, 30},      {3, 1 << 2, 5, 40},
                      {4, 0x7f, 12 * 60, 12 * 60},   {5, 0x7f, 1440, 1441}};
  for (const Row& r : rows) {
    auto* row = Add<dbrec::CheckInTimes>(db_, dbtable::CheckInTimes);
    row->Index = static_cast<uint8_t>(r.index);
    row->WeekDays[0] = r.weekdays;
    row->StartTime = static_cast<uint16_t>(r.start);
    row->EndTime = static_cast<uint16_t>(r.end);
  }
  // Only the first byte is given, so every selects rows 0-5 (0x3f) and without_1 (0x3d) the same
  // rows minus row 1; the other three bytes are zero.
  const uint8_t every[4] = {0x3f};
  const uint8_t without_1[4] = {0x3d};
  struct Case {
    const char* name;
    const uint8_t* map;
    int64_t first, last;  // from Monday 00:00
    int result;
    int64_t opened;  // from Monday 00:00
    int end;
  };
  // Two traces. The range -10 to 10 spans Sunday 23:50 to Monday 00:10 and holds openings at -5
  // (row 0) and 5 (rows 1 and 2); the latest, 5, takes row 1's end 20. The range 6 to 1445 holds
  // Monday noon (720) and Tuesday 00:05 (1445), and row 3 wins with end 40; ending at 1444 drops
  // Tuesday and leaves noon.
  const Case cases[] = {
      {"Monday 00:05 alone", every, 5, 5, 0, 5, 20},
      {"Monday 00:05, its second row", without_1, 5, 5, 0, 5, 30},
      {"Monday 00:06 alone", every, 6, 6, -1, 0, 0},
      {"over midnight: Monday's 00:05 is the latest", every, -10, 10, 0, 5, 20},
      {"over midnight before 00:05: Sunday's 23:55", every, -10, 4, 0, -5, 60},
      {"Sunday 23:56 to Monday 00:04: none", every, -4, 4, -1, 0, 0},
      {"Monday 00:06 to Tuesday 00:05: Tuesday's", every, 6, 1440 + 5, 0, 1440 + 5, 40},
      {"Monday 00:06 to Tuesday 00:04: Monday noon", every, 6, 1440 + 4, 0, 12 * 60, 12 * 60},
  };
  for (const Case& c : cases) {
    // found is filled with -1 and read only when a window was found.
    CheckInStart found{-1, -1, -1};
    DebugCapture log;
    EXPECT_EQ(FindLatestCheckIn(c.map, kMondayMinute + c.first, kMondayMinute + c.last, &found), c.result) << c.name;
    EXPECT_EQ(log.Contains("FindActiveCheckIn: schedule found\n"), c.result == 0) << c.name;
    if (c.result != 0) continue;
    EXPECT_EQ(found.minute, kMondayMinute + c.opened) << c.name;
    EXPECT_EQ(found.end, c.end) << c.name;
  }
}

TEST_F(DevDbTest, ShiftSchedulesOfTransmittersAndCentralMonitoring) {
  // Shift index 32 lies past the 32-bit schedule map and is logged out of range on a search, even
  // while the transmitter's own shift is found.
  auto* bad = Add<dbrec::Shift>(db_, dbtable::Shift);
  bad->Index = 32;
  bad->WeekDays[0] = 0x7F;
  bad->EndTime = 1440;
  auto* day = Add<dbrec::Shift>(db_, dbtable::Shift);
  day->Index = 1;
  day->WeekDays[0] = 1 << kMonday;
  day->StartTime = 420;  // 07:00-19:00
  day->EndTime = 1140;
  auto* t = Add<dbrec::Transmitter>(db_, dbtable::Transmitter);
  t->Index = 7;
  // Bit 1 selects the Monday day shift.
  SetBit(t->Schedule, 1, 32);
  auto* idle = Add<dbrec::Transmitter>(db_, dbtable::Transmitter);
  idle->Index = 8;  // no shift set

  {
    DebugCapture log;
    EXPECT_EQ(FindActiveTransmitterSchedule(7, kMonday, 600), 0);
    EXPECT_TRUE(log.Contains("FindActiveTransmitterSchedule: schedule for 7 found\n")) << log.Text();
    EXPECT_TRUE(log.Contains("FindActiveTransmitterSchedule: shift index 32 out of range!\n")) << log.Text();
  }
  // 1200 falls after the shift's end at 1140, and Tuesday is not among its weekday bits.
  EXPECT_EQ(FindActiveTransmitterSchedule(7, kMonday, 1200), -1);
  EXPECT_EQ(FindActiveTransmitterSchedule(7, kMonday + 1, 600), -1);
  EXPECT_EQ(FindActiveTransmitterSchedule(8, kMonday, 600), -1);
  {
    DebugCapture log;
    EXPECT_EQ(FindActiveTransmitterSchedule(9, kMonday, 600), -1);
    EXPECT_TRUE(log.Contains("FindActiveTransmitterSchedule: transmitter record for index 9 not found\n"));
  }
  {
    DebugCapture log;
    // Without a CMSettings record this search gives 0 and logs an error line. It answers 1 or 0,
    // where the transmitter search answers 0 or -1.
    EXPECT_EQ(ActiveCentralMonitoringSchedule(kMonday, 600), 0);
    EXPECT_TRUE(log.Contains("ActiveCentralMonitoringSchedule: error finding settings record\n"));
  }
  auto* cms = Add<dbrec::CMSettings>(db_, dbtable::CMSettings);
  SetBit(cms->Schedule, 1, 32);
  DebugCapture log;
  EXPECT_EQ(ActiveCentralMonitoringSchedule(kMonday, 600), 1);
  // 400 falls before the shift's start at 420, so no shift covers it.
  EXPECT_EQ(ActiveCentralMonitoringSchedule(kMonday, 400), 0);
  EXPECT_TRUE(log.Contains("ActiveCentralMonitoringSchedule: shift index 32 out of range!\n"));
}

}  // namespace
