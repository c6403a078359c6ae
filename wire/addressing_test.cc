/*
 * Table-driven tests of the addressing helpers. Each row names a kind, the function under test,
 * its inputs and the expected result, and a loop checks every row with the kind and inputs
 * attached to any failure. Separate tests cover the two directions of each window, a full round
 * trip over every index of every window, and the packing, unpacking and masking of station
 * references.
 */
#include "wire/addressing.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using IndexFn = std::function<int(int, int)>;
using PortAddressFn = std::function<int(int, int*, int*)>;

// One row of the index table: expected is the index, or -1 when the pair names no device of the
// kind.
struct IndexCase {
  const char* kind;
  IndexFn index;
  int port;
  int address;
  int expected;
};

TEST(Addressing, IndexFromPortAndAddress) {
  // The rows probe each window at its first and last address, one step past either end, and on a
  // neighbouring port. Transmitter and foreign rows also pass sign-extended bytes: -2 maps to 254,
  // -128 on port 3 maps to 2 × 255 + 128 = 638, and -1 is refused.
  const IndexCase cases[] = {
      {"monitor", MonitorIndex, 0, 0, 0},
      {"monitor", MonitorIndex, 0, 254, 254},
      {"monitor", MonitorIndex, 0, 255, -1},
      {"monitor", MonitorIndex, 0, -1, -1},
      {"monitor", MonitorIndex, 1, 3, -1},
      {"transmitter", TransmitterIndex, 1, 0, 0},
      {"transmitter", TransmitterIndex, 2, 0, 255},
      {"transmitter", TransmitterIndex, 59, 254, 15044},
      {"transmitter", TransmitterIndex, 60, 0, -1},
      {"transmitter", TransmitterIndex, 1, 255, -1},
      {"transmitter", TransmitterIndex, 1, -2, 254},
      {"transmitter", TransmitterIndex, 1, -1, -1},
      {"transmitter", TransmitterIndex, 3, -128, 2 * 255 + 128},
      {"transmitter", TransmitterIndex, 0, 254, -1},
      {"transmitter", TransmitterIndex, 0, 0, -1},
      {"foreign", ForeignIndex, 100, 0, 0},
      {"foreign", ForeignIndex, 101, 1, 256},
      {"foreign", ForeignIndex, 139, 254, 10199},
      {"foreign", ForeignIndex, 99, 254, -1},
      {"foreign", ForeignIndex, 140, 0, -1},
      {"foreign", ForeignIndex, 100, 255, -1},
      {"foreign", ForeignIndex, 100, -2, 254},
      {"foreign", ForeignIndex, 100, -1, -1},
      {"app", AppIndex, 142, 0, 0},
      {"app", AppIndex, 142, 254, 254},
      {"app", AppIndex, 142, 255, -1},
      {"app", AppIndex, 143, 1, -1},
      {"tv", TVIndex, 143, 7, 7},
      {"tv", TVIndex, 142, 7, -1},
      {"tv", TVIndex, 143, -2, -1},
      {"incident report", IncidentReportIndex, 181, 12, 12},
      {"incident report", IncidentReportIndex, 181, 255, -1},
      {"incident report", IncidentReportIndex, 180, 12, -1},
  };
  for (const IndexCase& c : cases) {
    // The streamed text only adds context to a failure, naming the kind and pair of the row that
    // broke.
    EXPECT_EQ(c.index(c.port, c.address), c.expected) << c.kind << " (" << c.port << ", " << c.address << ")";
  }
}

// One row of the reverse table: result is the expected return value, and port and address are the
// outputs expected after the call.
struct PortAddressCase {
  const char* kind;
  PortAddressFn port_address;
  int index;
  int result;
  int port;  // expected outputs (untouched 777 when refused)
  int address;
};

TEST(Addressing, PortAndAddressFromIndex) {
  // Index 256 on the foreign window gives port 100 + 256 / 255 = 101 and address 256 % 255 = 1.
  // Refused rows expect both outputs still at 777.
  const PortAddressCase cases[] = {
      {"monitor", MonitorPortAddress, 0, 0, 0, 0},
      {"monitor", MonitorPortAddress, 254, 0, 0, 254},
      {"monitor", MonitorPortAddress, 255, -1, 777, 777},
      {"monitor", MonitorPortAddress, -1, -1, 777, 777},
      {"transmitter", TransmitterPortAddress, 0, 0, 1, 0},
      {"transmitter", TransmitterPortAddress, 254, 0, 1, 254},
      {"transmitter", TransmitterPortAddress, 255, 0, 2, 0},
      {"transmitter", TransmitterPortAddress, 15044, 0, 59, 254},
      {"transmitter", TransmitterPortAddress, 15045, -1, 777, 777},
      {"transmitter", TransmitterPortAddress, -1, -1, 777, 777},
      {"foreign", ForeignPortAddress, 0, 0, 100, 0},
      {"foreign", ForeignPortAddress, 256, 0, 101, 1},
      {"foreign", ForeignPortAddress, 10199, 0, 139, 254},
      {"foreign", ForeignPortAddress, 10200, -1, 777, 777},
      {"app", AppPortAddress, 9, 0, 142, 9},
      {"app", AppPortAddress, 255, -1, 777, 777},
      {"tv", TVPortAddress, 254, 0, 143, 254},
      {"tv", TVPortAddress, -3, -1, 777, 777},
      {"incident report", IncidentReportPortAddress, 0, 0, 181, 0},
      {"incident report", IncidentReportPortAddress, 300, -1, 777, 777},
  };
  for (const PortAddressCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.index);
    // Both outputs start at 777, a value no accepted index produces here, so the checks below
    // catch any write on a refused index.
    int port = 777, address = 777;
    EXPECT_EQ(c.port_address(c.index, &port, &address), c.result);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(address, c.address);
  }
}

// Every index of a window maps to a (port, address) that maps back to it.
TEST(Addressing, WindowsRoundTrip) {
  // Each window's count matches the header constant: 255 for the single-port kinds, 15045
  // transmitters and 10200 foreign devices.
  const struct {
    const char* kind;
    IndexFn index;
    PortAddressFn port_address;
    int count;
  } windows[] = {
      {"monitor", MonitorIndex, MonitorPortAddress, 255},
      {"transmitter", TransmitterIndex, TransmitterPortAddress, 15045},
      {"foreign", ForeignIndex, ForeignPortAddress, 10200},
      {"app", AppIndex, AppPortAddress, 255},
      {"tv", TVIndex, TVPortAddress, 255},
      {"incident report", IncidentReportIndex, IncidentReportPortAddress, 255},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.kind);
    for (int i = 0; i < w.count; ++i) {
      // Starting at -9 makes a call that returns 0 without writing its outputs fail the address
      // range check.
      int port = -9, address = -9;
      // ASSERT stops the window at its first failing index, so one broken mapping reports once
      // rather than thousands of times.
      ASSERT_EQ(w.port_address(i, &port, &address), 0) << i;
      ASSERT_GE(address, 0);
      ASSERT_LE(address, 254);
      ASSERT_EQ(w.index(port, address), i);
    }
    int port, address;
    // The index equal to count is the first one past the window and must be refused.
    EXPECT_EQ(w.port_address(w.count, &port, &address), -1);
  }
}

TEST(Addressing, StationReferencePacksAndUnpacks) {
  // Each row gives the four fields and the packed value written out as module × 512 + port × 128 +
  // station × 4 + sub. The row 127, 3, 31, 3 fills all 16 bits, giving 0xFFFF.
  const struct {
    int module, port, station, sub;
    int reference;
  } cases[] = {
      {79, 1, 31, 3, 79 * 512 + 1 * 128 + 31 * 4 + 3},
      {0, 0, 0, 0, 0},
      {1, 0, 0, 0, 512},
      {80, 3, 0, 1, 80 * 512 + 3 * 128 + 1},
      {127, 3, 31, 3, 0xFFFF},
      {12, 2, 17, 0, 12 * 512 + 2 * 128 + 17 * 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(StationReference(c.module, c.port, c.station, c.sub), c.reference);
    // The outputs start at -1, so a field the unpacking leaves unwritten fails its check.
    int m = -1, p = -1, s = -1, u = -1;
    StationReferenceMPAS(c.reference, &m, &p, &s, &u);
    EXPECT_EQ(m, c.module);
    EXPECT_EQ(p, c.port);
    EXPECT_EQ(s, c.station);
    EXPECT_EQ(u, c.sub);
  }
}

// A field too large for its width is cut to it instead of spilling into
// the field above.
TEST(Addressing, StationReferenceMasksEachField) {
  // Each row compares an oversized input with the reference its masked fields give. For example,
  // port 5 keeps 5 & 3 = 1, station 33 keeps 1, sub 6 keeps 2 and module 133 keeps 5.
  const struct {
    int module, port, station, sub;
    int reference;
  } cases[] = {
      {79, 4, 0, 0, StationReference(79, 0, 0, 0)},     {79, 0, 32, 0, StationReference(79, 0, 0, 0)},
      {79, 0, 0, 4, StationReference(79, 0, 0, 0)},     {79, 5, 33, 6, StationReference(79, 1, 1, 2)},
      {128 + 5, 1, 2, 3, StationReference(5, 1, 2, 3)}, {-1, -1, -1, -1, 0xFFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StationReference(c.module, c.port, c.station, c.sub), c.reference)
        << c.module << " " << c.port << " " << c.station << " " << c.sub;
  }
  int m = -1;
  // Only the module output is given, so the other three are skipped as null. The bits above 15 are
  // ignored, leaving module 127.
  StationReferenceMPAS(0x7FFFFFFF, &m, nullptr, nullptr, nullptr);  // outputs may be NULL
  EXPECT_EQ(m, 127);
}

}  // namespace
