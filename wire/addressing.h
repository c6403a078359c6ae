// Device addressing on the server's own module: the port of a virtual device
// selects its kind and the address is its position within the port; each
// kind is kept in a dense table by index. Also the station reference, a
// station's address packed into one integer.
#pragma once

// Ports (lines) of the virtual device kinds.
constexpr int kMonitorPort = 0;
constexpr int kTransmitterFirstPort = 1;  // 1-59
constexpr int kTransmitterLastPort = 59;
constexpr int kForeignFirstPort = 100;  // 100-139
constexpr int kForeignLastPort = 139;
constexpr int kAppPort = 142;
constexpr int kTVPort = 143;
constexpr int kLcdPanelPort = 144;        // one device, address 0
constexpr int kTelephoneFirstPort = 145;  // line = port - 145
constexpr int kTelephoneLastPort = 180;
constexpr int kIncidentReportPort = 181;

// A module's audio stream: its host number in the subnet is module + 100,
// or module + 10 for the module types that stream from a secondary address;
// a line's media stream goes to port 9004 + 8 x line.
constexpr bool LocalModuleHasSecondaryStreamIP(int module_type) {
  return module_type == 120 || module_type == 155 || module_type == 356;
}
constexpr int ModuleStreamHost(int module, int module_type) {
  return module + (LocalModuleHasSecondaryStreamIP(module_type) ? 10 : 100);
}
constexpr int MediaStreamPort(int p) { return 9004 + 8 * p; }

constexpr int kAddressesPerPort = 255;    // addresses 0-254; 255 names no device
constexpr int kMonitorCount = 255;        // index 0-254
constexpr int kTransmitterCount = 15045;  // index 0-15044
constexpr int kForeignCount = 10200;      // index 0-10199
constexpr int kTelephoneLineCount = 36;

// Index from (port, address): the index, or -1 when they name no device of
// the kind. Transmitters and foreign devices also take an address passed as
// a sign-extended byte (-2 is 254); -1 names no device.
int MonitorIndex(int port, int address);
int TransmitterIndex(int port, int address);
int ForeignIndex(int port, int address);
int AppIndex(int port, int address);
int TVIndex(int port, int address);
int IncidentReportIndex(int port, int address);

// (port, address) from an index: 0, or -1 with the outputs untouched when
// the index is outside the kind's range.
int MonitorPortAddress(int index, int* port, int* address);
int TransmitterPortAddress(int index, int* port, int* address);
int ForeignPortAddress(int index, int* port, int* address);
int AppPortAddress(int index, int* port, int* address);
int TVPortAddress(int index, int* port, int* address);
int IncidentReportPortAddress(int index, int* port, int* address);

// module << 9 | port << 7 | station << 2 | sub, each field masked to its
// width (module 7 bits, port 2, station 5, sub 2), so that a value out of
// range never spills into its neighbour.
int StationReference(int module, int port, int station, int sub);
// Unpacks a station reference; any output may be NULL.
void StationReferenceMPAS(int reference, int* module, int* port, int* station, int* sub);
