// Making the server's start-up devices from the catalogue, in the order that
// is also the order of delivery.
#pragma once

#include <vector>

struct Device;

// What the start-up needs from the database, behind one seam so the engine
// can be tested alone. Each function may be NULL: the record is then missing.
struct StartupRecords {
  // Type of the Monitor record of a monitor index (0-3), -1 when missing.
  int (*monitor_type)(int index) = nullptr;
  // The Index of every Reports record whose Type is 4, in table order.
  std::vector<int> (*incident_report_indexes)() = nullptr;
  struct Foreign {
    int index;
    int enabled;
    int protocol;  // the protocol of its interface, -1 when it cannot be read
  };
  // Every ForeignDevice record in table order; false when the table is missing.
  bool (*foreign_devices)(std::vector<Foreign>* out) = nullptr;
};
StartupRecords& GetStartupRecords();

// Central, ambassadors, telephone ports, monitors (with their co-devices),
// apps, TVs, incident reports and the LCD panel.
void InstantiateStartupDevices();
// One device per enabled foreign-device record, with a Vayyar co-device for
// protocol 11.
void InstantiateForeignDevices();
