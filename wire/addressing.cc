/*
 * Maps each virtual device kind's (port, address) pair to a dense zero-based index and back, and
 * packs a station's four fields into one integer. Each kind is described by a Window. The public
 * per-kind functions only pick a window and hand it to one of three shared helpers, so all kinds
 * of the same shape follow the same range rules.
 */
#include "wire/addressing.h"

namespace {

// One index window: a base port and the number of ports it spans.
struct Window {
  int first_port;
  int ports;
};

// A single-port kind gets a one-port window, so its index equals the address.
constexpr Window kMonitorWindow{kMonitorPort, 1};
constexpr Window kTransmitterWindow{kTransmitterFirstPort, kTransmitterLastPort - kTransmitterFirstPort + 1};
constexpr Window kForeignWindow{kForeignFirstPort, kForeignLastPort - kForeignFirstPort + 1};
constexpr Window kAppWindow{kAppPort, 1};
constexpr Window kTVWindow{kTVPort, 1};
constexpr Window kIncidentReportWindow{kIncidentReportPort, 1};

// Checked at compile time against the header counts: 59 transmitter ports × 255 = 15045 and 40
// foreign ports × 255 = 10200.
static_assert(kTransmitterWindow.ports * kAddressesPerPort == kTransmitterCount);
static_assert(kForeignWindow.ports * kAddressesPerPort == kForeignCount);

// Single-port windows: the address itself, 0-254, on the one port.
int SinglePortIndex(const Window& w, int port, int address) {
  // Address -1 and address 255 both fail here, so these kinds take no sign-extended byte.
  if (port != w.first_port || address < 0 || address >= kAddressesPerPort) return -1;
  return address;
}

// Multi-port windows take an address that arrived as a sign-extended byte.
int MultiPortIndex(const Window& w, int port, int address) {
  // -1 is refused before masking, because masking would turn it into 255. Other negatives become
  // their byte value, e.g. -2 becomes 254 and -128 becomes 128.
  if (address == -1 || address >= kAddressesPerPort) return -1;
  if (address < 0) address &= 0xFF;
  if (address >= kAddressesPerPort) return -1;
  // Computed in long long so a large port cannot overflow int. A port below first_port gives a
  // negative index: port 0, address 254 on the transmitter window gives (0 - 1) × 255 + 254 = -1,
  // refused below.
  long long index = (static_cast<long long>(port) - w.first_port) * kAddressesPerPort + address;
  if (index < 0 || index >= static_cast<long long>(w.ports) * kAddressesPerPort) return -1;
  return static_cast<int>(index);
}

// Inverse of both index helpers: index 255 on the transmitter window gives port 255 / 255 + 1 = 2
// and address 0. On refusal neither output is written.
int WindowPortAddress(const Window& w, int index, int* port, int* address) {
  if (index < 0 || index >= w.ports * kAddressesPerPort) return -1;
  *port = index / kAddressesPerPort + w.first_port;
  *address = index % kAddressesPerPort;
  return 0;
}

}  // namespace

int MonitorIndex(int port, int address) { return SinglePortIndex(kMonitorWindow, port, address); }
int TransmitterIndex(int port, int address) { return MultiPortIndex(kTransmitterWindow, port, address); }
int ForeignIndex(int port, int address) { return MultiPortIndex(kForeignWindow, port, address); }
int AppIndex(int port, int address) { return SinglePortIndex(kAppWindow, port, address); }
int TVIndex(int port, int address) { return SinglePortIndex(kTVWindow, port, address); }
int IncidentReportIndex(int port, int address) { return SinglePortIndex(kIncidentReportWindow, port, address); }

int MonitorPortAddress(int index, int* port, int* address) {
  return WindowPortAddress(kMonitorWindow, index, port, address);
}
int TransmitterPortAddress(int index, int* port, int* address) {
  return WindowPortAddress(kTransmitterWindow, index, port, address);
}
int ForeignPortAddress(int index, int* port, int* address) {
  return WindowPortAddress(kForeignWindow, index, port, address);
}
int AppPortAddress(int index, int* port, int* address) { return WindowPortAddress(kAppWindow, index, port, address); }
int TVPortAddress(int index, int* port, int* address) { return WindowPortAddress(kTVWindow, index, port, address); }
int IncidentReportPortAddress(int index, int* port, int* address) {
  return WindowPortAddress(kIncidentReportWindow, index, port, address);
}

int StationReference(int module, int port, int station, int sub) {
  // Example: module 79, port 1, station 31, sub 3 gives 40448 + 128 + 124 + 3 = 40703. Because
  // each field is masked first, -1 in every field gives 0xFFFF.
  return (module & 0x7F) << 9 | (port & 0x3) << 7 | (station & 0x1F) << 2 | (sub & 0x3);
}

void StationReferenceMPAS(int reference, int* module, int* port, int* station, int* sub) {
  // The module mask drops every bit above bit 15, so 0x7FFFFFFF yields module 127.
  if (module != nullptr) *module = (reference >> 9) & 0x7F;
  if (port != nullptr) *port = (reference >> 7) & 0x3;
  if (station != nullptr) *station = (reference >> 2) & 0x1F;
  if (sub != nullptr) *sub = reference & 0x3;
}
