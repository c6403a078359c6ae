// Packed record layouts of the tables, one struct per table, byte for byte
// as the catalogue describes them (catalogue.cc checks every offset and size
// against the descriptors at compile time). Numbers are host order; bitmaps
// are byte arrays; text fields are NUL padded and may fill their size.
#pragma once

#include <cstdint>

namespace dbrec {

#pragma pack(push, 1)

// A single 4-byte record. Its descriptor allows one record, marks it global and gives it no key
// field.
struct ConfigurationKey {  // table 0, 4 bytes
  uint32_t RandomKey;
};
// SystemName takes bytes 0-63 and SystemID takes 64-95. The 32 unused bytes are not a described
// field and bring the record to 128.
struct SystemInfo {  // table 1, 128 bytes
  char SystemName[64];
  char SystemID[32];
  uint8_t unused_[32];
};
// Name at offset 0 is the key and Value starts at 16. The descriptor allows at most 10 records.
struct Setting {  // table 2, 32 bytes
  char Name[16];
  char Value[16];
};
// Offsets are running sums: PBXIPAddress is at 1+12+4+1+1+1 = 20, and EventWriterEnabled is at
// 20+15+1+1+1+1+1 = 40. Three padding bytes take the record from 41 to 44.
struct Settings {  // table 3, 44 bytes
  uint8_t PhoneOutMode;
  char DialPrefix[12];
  char PhoneAccessCode[4];
  uint8_t DialFormat;
  uint8_t EnableNameDialing;
  uint8_t EnablePhoneAcknowledge;
  char PBXIPAddress[15];
  uint8_t SendTextAsCalls;
  uint8_t RingCount;
  uint8_t BedExitDelayed;
  uint8_t BedExitLatched;
  uint8_t MaintenanceFaultEnabled;
  uint8_t EventWriterEnabled;
  uint8_t unused_[3];
};
// AutoPruneReporting is the only two-byte field and lands at offset 6, after six one-byte fields.
// With pack(1) no alignment padding is inserted; the only padding is the explicit unused_ tail.
struct CentralSettings {  // table 4, 12 bytes
  uint8_t AutoBackupConfig;
  uint8_t AutoBackupReporting;
  uint8_t WeekdayBackups;
  uint8_t MonthlyBackups;
  uint8_t AutoSynchReporting;
  uint8_t AutoExportBackups;
  uint16_t AutoPruneReporting;
  uint8_t ExternalAPI;
  uint8_t MobileAppTimeout;
  uint8_t unused_[2];
};
// Because the struct is packed, the 16-bit fields sit wherever the running sum puts them:
// Regenerate at 10, GlobalCAP at 28, PatientCallBackField at 42. The descriptor lists 29 fields,
// which is every member except unused_.
struct PagerSettings {  // table 5, 48 bytes
  uint32_t Enabled;
  uint32_t CAPBase;
  uint8_t COMP2Esc;
  uint8_t AutoPage;
  uint16_t Regenerate;
  uint16_t Secondary;
  uint16_t Tertiary;
  uint16_t Esc4;
  uint16_t Esc5;
  uint16_t Esc6;
  uint16_t Esc7;
  uint16_t Esc8;
  // These one-character text fields have no room for a terminating NUL.
  char BaseType[1];
  char ScopeBaud[1];
  uint16_t GlobalCAP;
  uint8_t GlobalOn;
  uint8_t PagerType;
  uint8_t Port;
  uint8_t EchoToPhoneOut;
  uint8_t BaseSupervision;
  uint8_t SendNotificationType;
  uint8_t SendEventType;
  uint8_t SendDevice;
  uint8_t SendPatients;
  uint8_t SendLocation;
  uint8_t SendDetectedLocation;
  uint8_t SendStartTime;
  uint16_t PatientCallBackField;
  uint8_t SendPatientCallBack;
  uint8_t unused_[3];
};
// Character is at 0 and Label spans 1-50. One padding byte brings the record to 52.
struct PagingPriority {  // table 6, 52 bytes
  char Character[1];
  char Label[50];
  uint8_t unused_[1];
};
struct PhoneSettings {  // table 7, 16 bytes
  char PatientPrefix[12];
  uint8_t Port;
  uint8_t unused_[3];
};
struct Inovonics {  // table 8, 8 bytes
  uint8_t Enabled;
  uint8_t Port;
  uint8_t ESEnabled;
  uint8_t ESPort;
  uint8_t ESDirected;
  uint8_t AdvLocHWType;
  uint8_t unused_[2];
};
// Four one-byte fields already fill the 4 bytes, so there is no unused_ tail.
struct Rondish {  // table 9, 4 bytes
  uint8_t Enabled;
  uint8_t Port;
  uint8_t NetworkID;
  uint8_t Channel;
};
// Host spans 1-15, which puts Port at offset 16. Two padding bytes end the record at 20.
struct VersusSettings {  // table 10, 20 bytes
  uint8_t Enabled;
  char Host[15];
  uint16_t Port;
  uint8_t unused_[2];
};
struct HL7Settings {  // table 11, 8 bytes
  uint16_t Enabled;
  uint16_t Port;
  char BedOverride[1];
  uint8_t unused_[3];
};
// SMTPPort sits at 50, between the two 48-byte text fields. FromAddr follows at 52, and the two
// flags are at 100 and 101.
struct SMTPSettings {  // table 12, 104 bytes
  uint8_t Mode;
  uint8_t Enabled;
  char SMTPHost[48];
  uint16_t SMTPPort;
  char FromAddr[48];
  uint8_t ReportsEnabled;
  uint8_t SendMissedReports;
  uint8_t unused_[2];
};
// Schedule is at 1+1+2+4+1+1+5+1+5 = 21. It is a ShiftMap, a 32-bit bitmap of four bytes.
struct CMSettings {  // table 13, 28 bytes
  uint8_t Enabled;
  uint8_t Port;
  uint16_t Baud;
  char Account[4];
  uint8_t DialOneForTen;
  uint8_t DisableCallWaiting;
  char CallWaitingCode[5];
  uint8_t DialOutsideLine;
  char OutsideLineCode[5];
  uint8_t Schedule[4];
  uint8_t SendMobile;
  uint8_t SendSystem;
  uint8_t unused_[1];
};
struct CMPhoneNumber {  // table 14, 24 bytes
  uint16_t Index;
  char Number[18];
  uint8_t Order;
  uint8_t unused_[3];
};
// IP spans 2-17, so TCPPort lands at 18 and the record ends exactly at 20 with no padding.
struct SerialPort {  // table 15, 20 bytes
  uint8_t Number;
  uint8_t Type;
  char IP[16];
  uint16_t TCPPort;
};
struct Access {  // table 16, 28 bytes
  char Password[16];
  uint8_t Master;
  uint8_t Station;
  uint8_t Transmitter;
  uint8_t Zone;
  uint8_t Patient;
  uint8_t Staff;
  uint8_t Clock;
  uint8_t Redetect;
  uint8_t Reporting;
  uint8_t unused_[3];
};
// The descriptor marks this table volatile, allows four records and keys it by Port.
struct AudioChannel {  // table 17, 4 bytes
  uint8_t Port;
  uint8_t InGain;
  uint8_t OutGain;
  uint8_t unused_[1];
};
struct AECFull {  // table 18, 12 bytes
  uint8_t Index;
  uint8_t NLPAtten;
  uint8_t AECLen;
  uint8_t EchRetThresh;
  uint8_t MinRefNrg;
  uint8_t ERLEMarg1;
  uint8_t ERLEMarg2;
  uint8_t ERLEBase;
  uint8_t FESClip;
  uint8_t ERLEen;
  uint8_t FESAGCen;
  uint8_t CNGen;
};
// NoiseBase is the only 32-bit field, at offset 4. The ten one-byte fields after it run from 8 to
// 17.
struct AECHalf {  // table 19, 20 bytes
  uint8_t Index;
  uint8_t AttLvl;
  uint8_t HiMicOn;
  uint8_t EchoEnh;
  uint32_t NoiseBase;
  uint8_t SwEnh;
  uint8_t EEHShft;
  uint8_t FESBShft;
  uint8_t FESMShft;
  uint8_t NESBShft;
  uint8_t NESM1Shft;
  uint8_t NESM2Shft;
  uint8_t NESM2Thrs;
  uint8_t CNGMaxLvOff;
  uint8_t CNGen;
  uint8_t unused_[2];
};
// CallFilter is at 25: seven bytes, the 2-byte PeriphMap PExists, five more bytes, ArchName 8 and
// Sides 3. It is a 32-byte, 256-bit bitmap. RoomReset is at 88, the 34 described fields end at 89,
// and unused_ pads to 92. FaultFilter here is one byte wide.
struct Station {  // table 20, 92 bytes
  uint8_t Index;
  uint8_t Module;
  uint8_t Port;
  uint8_t Address;
  uint8_t SecondaryDome;
  uint8_t Exists;
  uint8_t Ready;
  uint8_t PExists[2];
  uint8_t HWType;
  uint8_t CallMapIndex;
  uint8_t CallMapGroup;
  uint8_t Privacy;
  uint8_t Paging;
  char ArchName[8];
  char Sides[3];
  uint8_t CallFilter[32];
  uint8_t FaultFilter;
  uint8_t ToneSilence;
  uint8_t Duplex;
  uint8_t HDXParms;
  uint8_t FDXHFParms;
  uint8_t FDXHSParms;
  uint8_t SpkrVol;
  uint8_t PlwVolA;
  uint8_t PlwVolB;
  uint8_t SpkrMicGain;
  uint8_t PlwAMicGain;
  uint8_t PlwBMicGain;
  uint8_t DisturbanceThreshold;
  char Relay1[8];
  char Relay2[8];
  uint8_t Relay3;
  uint8_t Relay4;
  uint8_t RoomReset;
  uint8_t unused_[3];
};
// This table is volatile, has a max_records of -1 and is keyed by Index. It holds seven one-byte
// fields and one padding byte.
struct StaffLocation {  // table 21, 8 bytes
  uint8_t Index;
  uint8_t L1;
  uint8_t L2;
  uint8_t L3;
  uint8_t Attd;
  uint8_t CallCount;
  uint8_t TotalCallCount;
  uint8_t unused_[1];
};
struct StationRelays {  // table 22, 8 bytes
  uint8_t Index;
  uint8_t Relay1;
  uint8_t Relay2;
  uint8_t Relay3;
  uint8_t Relay4;
  uint8_t unused_[3];
};
struct RemoteStations {  // table 23, 12 bytes
  uint8_t StationModule;
  uint8_t StationIndex;
  char Name[8];
  uint8_t unused_[2];
};
// LocalAnnun at 21 is a 16-byte, 128-bit bitmap, and LocalStation at 37 is an 8-byte, 64-bit
// bitmap. The data ends at 45, and three bytes pad it to 48.
struct Zone {  // table 24, 48 bytes
  uint8_t ZoneID;
  char ZoneName[20];
  uint8_t LocalAnnun[16];
  uint8_t LocalStation[8];
  uint8_t unused_[3];
};
// HWID is a HardwareId enumeration byte and serves as the key, with 255 reserved. The descriptor
// allows at most 82 records; the layout is 14 one-byte fields plus two padding bytes.
struct HardwareDefinition {  // table 25, 16 bytes
  uint8_t HWID;
  uint8_t StateMachine;
  uint8_t CallMapGroup;
  uint8_t CallMapDefault;
  uint8_t NumberOfBeds;
  uint8_t CanCall;
  uint8_t CanAnnunciate;
  uint8_t HasAudio;
  uint8_t HasCheckIn;
  uint8_t DeviceType;
  uint8_t FullDuplex;
  uint8_t Mobile;
  uint8_t HasRelays;
  uint8_t HasRounding;
  uint8_t unused_[2];
};
// CallTypes and EscTypes are 64-entry arrays of one-byte CallType values at 36 and 100. EscTimes
// holds 64 two-byte CallEsc values, 128 bytes from 164, so the record ends at 292 with no padding.
struct CallMapping {  // table 26, 292 bytes
  uint8_t MapIndex;
  uint8_t CallMapGroup;
  uint16_t RuleSet;
  char Name[32];
  uint8_t CallTypes[64];
  uint8_t EscTypes[64];
  uint16_t EscTimes[64];
};
// Bytes 0-34 are single-byte fields, which puts DomeColorPri1 at 19 and DutyClass at 31. The text
// fields follow: LongName 35-58, ShortName 59-66, PageEsc 67 and CMCode 68-70, then one padding
// byte. The key value 0 is reserved.
struct CallType {  // table 27, 72 bytes
  uint8_t CallType;
  uint8_t Priority;
  uint8_t CallClass;
  uint8_t CanMute;
  uint8_t Attended;
  uint8_t CallLed;
  uint8_t Dome1;
  uint8_t Dome2;
  uint8_t Dome3;
  uint8_t Dome4;
  uint8_t Dome5;
  uint8_t Dome6;
  uint8_t Dome2ColorB;
  uint8_t Dome2ColorW;
  uint8_t Dome2ColorR;
  uint8_t DomeRate1;
  uint8_t DomeRate2;
  uint8_t DomeRate3;
  uint8_t DomeRate4;
  uint8_t DomeColorPri1;
  uint8_t DomeColorPri2;
  uint8_t DomeColorPri3;
  uint8_t DomeColorPri4;
  uint8_t DomeColorAlt1;
  uint8_t DomeColorAlt2;
  uint8_t DomeColorAlt3;
  uint8_t DomeColorAlt4;
  uint8_t ScreenColor;
  uint8_t K0Color;
  uint8_t PeriphLed;
  uint8_t DutyAnnun;
  uint8_t DutyClass;
  uint8_t StickyDome;
  uint8_t MasDVRTrk;
  uint8_t MasDVRInt;
  char LongName[24];
  char ShortName[8];
  char PageEsc[1];
  char CMCode[3];
  uint8_t unused_[1];
};
// Index is followed by a 24-byte Name and a 32-byte CallFilter bitmap at 25. Key value 255 is
// reserved.
struct CallFilter {  // table 28, 60 bytes
  uint8_t Index;
  char Name[24];
  uint8_t CallFilter[32];
  uint8_t unused_[3];
};
// The dome fields match CallType without Attended, CallLed, the Dome2Color bytes, ScreenColor,
// K0Color, PeriphLed and DutyClass. As a result LongName starts at 26 and CMCode ends at 61. The
// table is volatile and allows at most 106 records.
struct FaultType {  // table 29, 64 bytes
  uint8_t FaultType;
  uint8_t Priority;
  uint8_t FaultClass;
  uint8_t CanMute;
  uint8_t Dome1;
  uint8_t Dome2;
  uint8_t Dome3;
  uint8_t Dome4;
  uint8_t Dome5;
  uint8_t Dome6;
  uint8_t DomeRate1;
  uint8_t DomeRate2;
  uint8_t DomeRate3;
  uint8_t DomeRate4;
  uint8_t DomeColorPri1;
  uint8_t DomeColorPri2;
  uint8_t DomeColorPri3;
  uint8_t DomeColorPri4;
  uint8_t DomeColorAlt1;
  uint8_t DomeColorAlt2;
  uint8_t DomeColorAlt3;
  uint8_t DomeColorAlt4;
  uint8_t DutyAnnun;
  uint8_t StickyDome;
  uint8_t MasDVRTrk;
  uint8_t MasDVRInt;
  char LongName[24];
  char ShortName[8];
  char PageEsc[1];
  char CMCode[3];
  uint8_t unused_[2];
};
struct FaultFilter {  // table 30, 60 bytes
  uint8_t Index;
  char Name[24];
  uint8_t FaultFilter[32];
  uint8_t unused_[3];
};
// Type is 16-bit at offset 2, followed by Ready at 4, IP at 5-20 and Name at 21-40. There are six
// described fields, at most 76 records, and Modnum is the key.
struct Module {  // table 31, 44 bytes
  uint8_t Modnum;
  uint8_t Exists;
  uint16_t Type;
  uint8_t Ready;
  char IP[16];
  char Name[20];
  uint8_t unused_[3];
};
struct MasterButtons {  // table 32, 8 bytes
  uint16_t ButtonIndex;
  uint8_t ButtonType;
  uint8_t MasterID;
  uint16_t XPos;
  uint16_t YPos;
};
// Eight one-byte fields with no padding. The descriptor's max_records is 0.
struct MasterSettings {  // table 33, 8 bytes
  uint8_t Index;
  uint8_t FieldVol;
  uint8_t DVRVol;
  uint8_t TextView;
  uint8_t KeyBeep;
  uint8_t PreAnnounce;
  uint8_t CallWaiting;
  uint8_t WhiteBackground;
};
// The key is the 16-byte MasterType text rather than a number. The table is volatile, with a
// max_records of -1.
struct MasterRevision {  // table 34, 52 bytes
  char MasterType[16];
  char Revision[32];
  uint8_t AutoUpdate;
  uint8_t unused_[3];
};
struct KV782Settings {  // table 35, 8 bytes
  uint8_t Index;
  uint8_t ToneVolume;
  uint8_t VoiceVolume;
  uint8_t Backlight;
  uint8_t PreAnnounce;
  uint8_t HandsetThreshold;
  uint8_t unused_[2];
};
// WeekDays is a one-byte Week bitmap of 8 bits. StartTime at 2 and EndTime at 4 are 16-bit.
struct CheckInTimes {  // table 36, 8 bytes
  uint8_t Index;
  uint8_t WeekDays[1];
  uint16_t StartTime;
  uint16_t EndTime;
  uint8_t unused_[2];
};
struct CheckInAssignments {  // table 37, 8 bytes
  uint8_t Index;
  uint8_t Vacation;
  uint8_t Assignments[4];
  uint8_t unused_[2];
};
struct RoundingSettings {  // table 38, 8 bytes
  uint8_t Enabled;
  uint8_t LongPressToDisable;
  uint8_t ResetButton;
  uint8_t L1;
  uint8_t L2;
  uint8_t L3;
  uint8_t unused_[2];
};
// The layout matches CheckInTimes plus a 16-bit Period at 6 and Reminder at 8. Three padding bytes
// follow.
struct RoundingSchedules {  // table 39, 12 bytes
  uint8_t Index;
  uint8_t WeekDays[1];
  uint16_t StartTime;
  uint16_t EndTime;
  uint16_t Period;
  uint8_t Reminder;
  uint8_t unused_[3];
};
struct RoundingAssignments {  // table 40, 8 bytes
  uint8_t Index;
  uint8_t Enabled;
  uint8_t Assignments[4];
  uint8_t unused_[2];
};
// ID is at 4 and HWType, a HardwareId, is at 16. Zones, a 256-bit ZoneMap, spans 44-75, and
// Rounding, a 32-bit map, is at 84. CallFilter at 88 is one byte and RSSI is at 90.
struct Transmitter {  // table 41, 92 bytes
  uint16_t Index;
  uint16_t HWFamily;
  uint32_t ID;
  char Name[8];
  uint8_t HWType;
  uint8_t CallMapIndex;
  uint16_t Interval;
  uint16_t Timeout;
  uint8_t InUse;
  uint8_t WideContacts;
  uint32_t BatteryChanged;
  uint16_t Patient;
  uint16_t Location;
  uint16_t Location2;
  uint16_t Location3;
  uint32_t LocationTime;
  uint8_t LocationActive;
  uint8_t BatteryLow;
  uint8_t IgnoreTamper;
  uint8_t ReverseSwitch;
  uint8_t Zones[32];
  uint8_t Schedule[4];
  uint8_t CheckIn[4];
  uint8_t Rounding[4];
  uint8_t CallFilter;
  uint8_t Leaving;
  uint8_t RSSI;
  uint8_t unused_[1];
};
// Name is 130 bytes from offset 2, so Sides starts at 132, X and Y sit at 136 and 138, and
// CentralMonitored is at 141. Key value 65535 is reserved, and the descriptor allows at most 65535
// records.
struct Location {  // table 42, 144 bytes
  uint16_t Index;
  char Name[130];
  char Sides[4];
  uint16_t X;
  uint16_t Y;
  uint8_t ProximityMap;
  uint8_t CentralMonitored;
  uint8_t unused_[2];
};
// Name spans 1-71, which leaves Image at offset 72.
struct ProximityMap {  // table 43, 76 bytes
  uint8_t Index;
  char Name[71];
  uint16_t Image;
  uint8_t unused_[2];
};
struct StationLocation {  // table 44, 4 bytes
  uint8_t StationModule;
  uint8_t StationIndex;
  uint16_t Location;
};
// This table has no key field, and the descriptor allows up to 655350 records.
struct LocationSignature {  // table 45, 8 bytes
  uint32_t Repeater;
  uint16_t Location;
  uint8_t SubLocation;
  uint8_t AvgSignal;
};
struct BlobData {  // table 46, 232 bytes
  uint16_t Blob;
  uint16_t BlockNumber;
  char Block[228];
};
struct Patient {  // table 47, 60 bytes
  uint16_t Index;
  char Name[50];
  uint16_t Image;
  uint16_t DefaultLocation;
  uint8_t DefaultSide;
  uint8_t unused_[3];
};
struct PatientField {  // table 48, 28 bytes
  uint16_t Index;
  char Name[24];
  uint16_t Order;
};
// Block is 80 bytes from offset 5, after the one-byte BlockNumber. Three padding bytes bring the
// record to 88.
struct PatientData {  // table 49, 88 bytes
  uint16_t Patient;
  uint16_t Field;
  uint8_t BlockNumber;
  char Block[80];
  uint8_t unused_[3];
};
struct PatientLocation {  // table 50, 4 bytes
  uint16_t Patient;
  uint16_t Location;
};
struct Staff {  // table 51, 60 bytes
  uint8_t Index;
  char Name[24];
  uint8_t Type;
  uint8_t Active;
  uint8_t HomeZones[32];
  uint8_t unused_[1];
};
struct StaffType {  // table 52, 20 bytes
  uint8_t Type;
  char Name[16];
  uint8_t unused_[3];
};
// Staff at 33 is a 256-bit StaffMap bitmap.
struct StaffGroup {  // table 53, 68 bytes
  uint8_t Index;
  char Name[32];
  uint8_t Staff[32];
  uint8_t unused_[3];
};
// The one-byte WeekDays at 25 pushes StartTime and EndTime to 26 and 28.
struct Shift {  // table 54, 32 bytes
  uint8_t Index;
  char Name[24];
  uint8_t WeekDays[1];
  uint16_t StartTime;
  uint16_t EndTime;
  uint8_t unused_[2];
};
struct Equipment {  // table 55, 28 bytes
  uint16_t Index;
  char Description[24];
  uint8_t unused_[2];
};
struct DeviceAssignment {  // table 56, 8 bytes
  uint32_t DeviceIndex;
  uint16_t OwnerIndex;
  uint8_t DeviceType;
  uint8_t OwnerType;
};
// Twelve bytes with no padding; AssignIndex is 16-bit at offset 4.
struct Assignment {  // table 57, 12 bytes
  uint16_t Index;
  uint8_t AssignType;
  uint8_t StaffType;
  uint16_t AssignIndex;
  uint8_t StaffIndex;
  uint8_t Level;
  uint8_t ShiftIndex;
  uint8_t FilterIndex;
  uint8_t FaultFilterIndex;
  uint8_t PageResets;
};
struct TextMessage {  // table 58, 40 bytes
  uint8_t Index;
  uint8_t HasSubject;
  uint8_t StaffType;
  char Message[37];
};
// Message at 6-42 and PageEsc at 43 fill the record exactly.
struct ScheduledMessage {  // table 59, 44 bytes
  uint8_t Index;
  uint8_t WeekDays[1];
  uint16_t Time;
  uint8_t StaffType;
  uint8_t StaffIndex;
  char Message[37];
  char PageEsc[1];
};
// CAPCode is the two-byte key, followed by two padding bytes. The descriptor allows at most 256
// records.
struct Pager {  // table 60, 4 bytes
  uint16_t CAPCode;
  uint8_t unused_[2];
};
struct Phone {  // table 61, 4 bytes
  uint16_t Extension;
  uint8_t unused_[2];
};
struct MobileApp {  // table 62, 80 bytes
  uint16_t Index;
  uint8_t Supervised;
  char Name[8];
  char PushToken[64];
  uint8_t Online;
  uint8_t AllowOffline;
  uint8_t unused_[3];
};
struct Badge {  // table 63, 8 bytes
  uint16_t Index;
  uint16_t Sensor;
  uint32_t Number;
};
struct Email {  // table 64, 52 bytes
  uint16_t Index;
  char EmailAddr[48];
  uint8_t NoSubject;
  uint8_t unused_[1];
};
struct BadgeSensor {  // table 65, 12 bytes
  uint16_t Index;
  uint16_t Number;
  uint32_t Collector;
  uint16_t Location;
  uint8_t Type;
  uint8_t unused_[1];
};
// Zones and CallFilter are 32 bytes each, at 24 and 56. FaultFilter at 88 is one byte.
struct Monitor {  // table 66, 92 bytes
  uint8_t Index;
  uint8_t Exists;
  uint8_t Supervised;
  uint8_t Type;
  char Name[8];
  uint8_t PlaySounds;
  uint8_t Volume;
  uint8_t Primary;
  char Pin[4];
  uint8_t Views;
  uint8_t ActiveView;
  uint8_t Map;
  uint8_t PairedModule;
  uint8_t PairedIndex;
  uint8_t Zones[32];
  uint8_t CallFilter[32];
  uint8_t FaultFilter;
  uint8_t unused_[3];
};
// Zones at 11 and CallFilter at 43 are 32 bytes each. ShowPatients at 75 ends the record at 76,
// with no padding.
struct TV {  // table 67, 76 bytes
  uint8_t Index;
  uint8_t Exists;
  uint8_t Supervised;
  char Name[8];
  uint8_t Zones[32];
  uint8_t CallFilter[32];
  uint8_t ShowPatients;
};
struct Interfaces {  // table 68, 264 bytes
  uint8_t Index;
  uint8_t Protocol;
  uint16_t Port;
  char Options[256];
  uint8_t RuleSet;
  uint8_t unused_[3];
};
// ID spans 3-66, Info 67-130, Name 131-138, Sides 139-141 and Zones 144-175. Timeout is at 176,
// CheckIn at 184 and BatteryLow at 192, then three padding bytes follow. Key value 65535 is
// reserved, and the descriptor allows at most 10200 records.
struct ForeignDevice {  // table 69, 196 bytes
  uint16_t Index;
  uint8_t Enabled;
  char ID[64];
  char Info[64];
  char Name[8];
  char Sides[3];
  uint8_t Interface;
  uint8_t CallMapIndex;
  uint8_t Zones[32];
  uint32_t Timeout;
  uint16_t Location;
  uint8_t LocationSide;
  uint8_t DeviceType;
  uint8_t CheckIn[4];
  uint8_t Rounding[4];
  uint8_t BatteryLow;
  uint8_t unused_[3];
};
struct ForeignRuleSets {  // table 70, 36 bytes
  uint8_t Index;
  char Name[32];
  uint8_t unused_[3];
};
// Five 64-byte text fields start at offset 6, so Arg4 spans 262-325. Two padding bytes give 328.
struct ForeignRules {  // table 71, 328 bytes
  uint16_t Index;
  uint8_t RuleSet;
  uint8_t Disabled;
  uint16_t Action;
  char Description[64];
  char Arg1[64];
  char Arg2[64];
  char Arg3[64];
  char Arg4[64];
  uint8_t unused_[2];
};
struct ForeignParseField {  // table 72, 148 bytes
  uint16_t Rule;
  char SourceExpr[24];
  char FieldName[24];
  uint8_t Method;
  char Options[96];
  uint8_t unused_[1];
};
// Expr1 spans 3-66, Comparison is at 67, Expr2 spans 68-131 and Composition is at 132.
struct ForeignFilterTerm {  // table 73, 136 bytes
  uint16_t Rule;
  uint8_t Order;
  char Expr1[64];
  uint8_t Comparison;
  char Expr2[64];
  uint8_t Composition;
  uint8_t unused_[3];
};
// At 436 bytes this is the largest record: Device, then 432-byte Options from offset 2, then 2
// padding bytes.
struct ForeignDeviceOptions {  // table 74, 436 bytes
  uint16_t Device;
  char Options[432];
  uint8_t unused_[2];
};
// Subject spans 2-65 and Recipients, a 256-bit EmailMap, spans 66-97. Zones spans 99-130,
// ResponseTime is at 134 and Permalink at 152, followed by three padding bytes.
struct Reports {  // table 75, 156 bytes
  uint8_t Index;
  uint8_t Type;
  char Subject[64];
  uint8_t Recipients[32];
  uint8_t FilterZones;
  uint8_t Zones[32];
  uint8_t Shift;
  uint8_t CallFilter;
  uint8_t FaultFilter;
  uint16_t ResponseTime;
  uint16_t Overlap;
  uint8_t OverallSummary;
  uint8_t ZoneSummary;
  uint8_t DeviceSummary;
  uint8_t LocationSummary;
  uint8_t PatientSummary;
  uint8_t HourSummary;
  uint8_t FullSummaries;
  uint8_t ShowDetails;
  uint8_t IncludeZones;
  uint8_t IncludePatients;
  uint8_t IncludeTransients;
  uint8_t HTMLBody;
  uint8_t HTMLAttachment;
  uint8_t CSVAttachment;
  uint8_t Permalink;
  uint8_t unused_[3];
};
// Table 77 follows table 75 directly; no table has id 76. Type at 5 is a HardwareId byte, and
// max_records is 0.
struct Point {  // table 77, 8 bytes
  uint16_t Index;
  uint8_t Controller;
  uint8_t Point;
  uint8_t Exists;
  uint8_t Type;
  uint8_t VirtualStation;
  uint8_t Offset;
};

#pragma pack(pop)

}  // namespace dbrec
