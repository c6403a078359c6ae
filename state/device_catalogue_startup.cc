/*
 * Builds the server's start-up devices through InstantiateDeviceNamed, in a fixed order that the
 * start-up test checks by index. The order is central, ambassadors for the other modules,
 * telephone ports, monitors with a typed co-device, apps, TVs, incident reports and the LCD panel;
 * a second entry point then adds foreign devices. Database reads go through the function pointers
 * of one shared StartupRecords, which tests replace, and a null pointer counts as a missing
 * record. An index whose port and address cannot be worked out is logged and skipped, and the run
 * goes on.
 */
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "state/device_catalogue.h"
#include "state/sm_engine.h"
#include "wire/addressing.h"
#include "wire/devices.h"

// A function-local static, so every caller sees the same StartupRecords, including tests that save
// and restore it whole.
StartupRecords& GetStartupRecords() {
  static StartupRecords records;
  return records;
}

namespace {

using wire::kMatchAny;

// Makes one device named name for each index 0-254 whose port and address the window function
// resolves (returns 0). A nonzero return logs what and the index, and that index gets no device.
void MakeWindow(const char* name, const char* what, int (*window)(int, int*, int*)) {
  const int me = MyModule.load();
  for (int index = 0; index <= 254; ++index) {
    int line = 0, address = 0;
    if (window(index, &line, &address) != 0) {
      DebugOut("InstantiateStartupDevices: cannot find port and address for %s %d\n", what, index);
      continue;
    }
    InstantiateDeviceNamed(name, me, kMatchAny, line, address, line, address, 0);
  }
}

}  // namespace

void InstantiateStartupDevices() {
  const int me = MyModule.load();
  const StartupRecords& db = GetStartupRecords();
  // Central matches any module, line and address.
  InstantiateDeviceNamed("Central", me, kMatchAny, kMatchAny, kMatchAny, kMatchAny, kMatchAny, 0);
  // One Ambassador per module 1-75, matched on that module number, skipping this server's own
  // module. With MyModule 79, all 75 are made.
  for (int m = 1; m <= 75; ++m)
    if (m != me) InstantiateDeviceNamed("Ambassador", m, m, kMatchAny, kMatchAny, kMatchAny, kMatchAny, 0);
  for (int m = 76; m <= 77; ++m)
    if (m != me) InstantiateDeviceNamed("UnsupportedAmbassador", m, m, kMatchAny, kMatchAny, kMatchAny, kMatchAny, 0);
  // The gateway ambassador sits at module 79 and is left out when this server is module 79.
  if (me != 79) InstantiateDeviceNamed("GatewayAmbassador", 79, 79, kMatchAny, kMatchAny, kMatchAny, kMatchAny, 0);
  for (int line = 145; line <= 180; ++line)
    InstantiateDeviceNamed("TelephonePort", me, kMatchAny, line, kMatchAny, line, kMatchAny, 0);

  static const char* const kMonitorKinds[] = {"StandardMonitor", "NonInteractiveMonitor", "PairedMonitor",
                                              "APIPairedMonitor"};
  for (int index = 0; index <= 254; ++index) {
    int line = 0, address = 0;
    if (MonitorPortAddress(index, &line, &address) != 0) {
      DebugOut("InstantiateStartupDevices: cannot find port and address for monitor index %d\n", index);
      continue;
    }
    // The container is made first; without it no co-device is attempted for that index.
    Device* container = InstantiateDeviceNamed("Monitor", me, kMatchAny, line, address, line, address, 0);
    if (container == nullptr) {
      DebugOut("Skipping instantiation of monitor subtype since monitor container did not get initialized correctly\n");
      continue;
    }
    // Index 0 is always the main monitor, whatever its record says. Other indexes map record types
    // 0-3 onto kMonitorKinds, and a missing record (-1) or any other type leaves the container
    // without a co-device.
    const char* kind = nullptr;
    if (index == 0) {
      kind = "MainMonitor";
    } else {
      int type = db.monitor_type ? db.monitor_type(index) : -1;
      if (type < 0 || type > 3) {
        DebugOut("Unknown monitor type %d for monitor %d, unable to instantiate device\n", type, index);
        continue;
      }
      kind = kMonitorKinds[type];
    }
    // The co-device is made with a final argument of 1 at the container's line and address, then
    // attached with SetCoDevice.
    SetCoDevice(container, InstantiateDeviceNamed(kind, me, kMatchAny, line, address, line, address, 1));
  }
  MakeWindow("App", "app index", AppPortAddress);
  MakeWindow("TV", "tv index", TVPortAddress);
  // A null reader means no Reports table, so no incident report devices are made.
  if (db.incident_report_indexes) {
    for (int index : db.incident_report_indexes()) {
      int line = 0, address = 0;
      if (IncidentReportPortAddress(index, &line, &address) != 0) {
        DebugOut("Error determining port and address for incident report %d\n", index);
        continue;
      }
      InstantiateDeviceNamed("IncidentReport", me, kMatchAny, line, address, line, address, 0);
    }
  }
  InstantiateDeviceNamed("KV742LCD", me, kMatchAny, 144, 0, 144, 0, 0);
}

void InstantiateForeignDevices() {
  const int me = MyModule.load();
  std::vector<StartupRecords::Foreign> records;
  const StartupRecords& db = GetStartupRecords();
  // A null reader and a false return are treated alike: the log line is written and no foreign
  // device is made.
  if (db.foreign_devices == nullptr || !db.foreign_devices(&records)) {
    DebugOut("InstantiateForeignDevices: table not found!\n");
    return;
  }
  // Each record passes these filters in order, and failing any one ends that record: disabled,
  // index outside 0-10199, unresolved port, failed instantiation, unreadable protocol, and
  // protocol other than 11. Only protocol 11 gets a Vayyar co-device.
  for (const StartupRecords::Foreign& r : records) {
    if (!r.enabled) continue;
    if (r.index < 0 || r.index > 10199) {
      DebugOut("InstantiateForeignDevices: record index %d invalid\n", r.index);
      continue;
    }
    int line = 0, address = 0;
    if (ForeignPortAddress(r.index, &line, &address) != 0) {
      DebugOut("InstantiateForeignDevices: record index %d did not result in valid port and address\n", r.index);
      continue;
    }
    Device* d = InstantiateDeviceNamed("ForeignDevice", me, kMatchAny, line, address, line, address, 0);
    if (d == nullptr) {
      DebugOut("InstantiateForeignDevices: main device did not get initialized correctly\n");
      continue;
    }
    // The main device already exists here; only its co-device is skipped.
    if (r.protocol < 0) {
      DebugOut("InstantiateForeignDevices: could not load protocol\n");
      continue;
    }
    if (r.protocol != 11) {
      DebugOut("InstantiateForeignDevices: no codevice for protocol %d\n", r.protocol);
      continue;
    }
    SetCoDevice(d, InstantiateDeviceNamed("Vayyar", me, kMatchAny, line, address, line, address, 1));
  }
}
