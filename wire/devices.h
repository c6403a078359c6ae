// Device types, device classes, device-assignment kinds, the sentinels and the
// module numbers every service shares: each number named once. The three
// enumerations overlap in their numbers (type 4 is nothing, class 4 a station,
// assignment kind 4 a foreign device), so each has its own prefix and one name
// never stands for two numbers: kType... for the device type of an event's
// source and destination and of a device definition, kClass... for the device
// class a call record carries, kAssigned... for the DeviceType field of a
// DeviceAssignment row.
#pragma once

#include <cstdint>

namespace wire {

// Device types (the names of the device catalogue where it has one).
inline constexpr int kTypeMaster = 50;                  // a master station (no definition)
inline constexpr int kTypeMonitor = 51;                 // Monitor: the first of the monitor types
inline constexpr int kTypeMainMonitor = 52;             // MainMonitor
inline constexpr int kTypePairedMonitor = 55;           // PairedMonitor
inline constexpr int kTypeAPIPairedMonitor = 56;        // APIPairedMonitor: the last of the monitor types
inline constexpr int kTypeStation = 60;                 // a station (no definition)
inline constexpr int kTypeStation61 = 61;               // the other station type (no definition)
inline constexpr int kTypeForeignDevice = 75;           // ForeignDevice
inline constexpr int kTypeCentral = 100;                // Central: the server's own device
inline constexpr int kTypeAmbassador = 101;             // Ambassador: the first of the ambassador types
inline constexpr int kTypeUnsupportedAmbassador = 102;  // UnsupportedAmbassador
inline constexpr int kTypeGatewayAmbassador = 103;      // GatewayAmbassador: the last of the ambassador types
inline constexpr int kTypePairedMaster = 115;           // the paired master station (no definition)
inline constexpr int kTypeApp = 116;                    // App
inline constexpr int kTypeTV = 117;                     // TV
inline constexpr int kTypeTelephonePort = 120;          // TelephonePort
inline constexpr int kTypeIncidentReport = 123;         // IncidentReport
inline constexpr int kTypeKV742LCD = 175;               // KV742LCD
inline constexpr int kTypeModuleServer = 470;           // the module type this server announces on the module bus

// Device classes of a call or fault record (its second argument). Classes 2
// and 4 both mean a station; the paging engine handles class 4 only.
inline constexpr int kClassSystem = 0;
inline constexpr int kClassModule = 1;
inline constexpr int kClassStation = 2;
inline constexpr int kClassMonitor = 3;
inline constexpr int kClassStation4 = 4;
inline constexpr int kClassTransmitter = 5;
inline constexpr int kClassForeign = 6;

// The DeviceType field of a DeviceAssignment row: what kind of device is
// assigned to its owner.
inline constexpr int kAssignedPager = 0;
inline constexpr int kAssignedPhone = 1;
inline constexpr int kAssignedEmail = 3;
inline constexpr int kAssignedForeignDevice = 4;
inline constexpr int kAssignedMobileApp = 5;

// Sentinels.
inline constexpr uint16_t kNone16 = 0xFFFF;  // a 16-bit index (location, patient, picture) that names none
inline constexpr int kMatchAny = 255;        // a match byte (module, line, address, field) that matches every value

// Modules.
inline constexpr int kModuleCount = 80;           // modules 0-79: the width of every module map
inline constexpr int kCentralModule = 79;         // this server's module
inline constexpr int kLastModule = kModuleCount;  // the highest module number on the module bus

}  // namespace wire
