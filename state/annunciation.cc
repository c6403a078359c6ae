#include "state/annunciation.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "database/catalogue.h"
#include "database/db_hooks.h"
#include "database/db_locks.h"
#include "database/db_server.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "state/actions.h"
#include "state/calldb_types.h"
#include "state/signals.h"
#include "state/sm_engine.h"
#include "state/sm_tables.h"
#include "wire/am_msg.h"
#include "wire/codes.h"
#include "wire/devices.h"
#include "wire/message_types.h"

LCell* NurseFollowList = nullptr;

namespace {

using wire::kCallEnd;
using wire::kCallStart;
using wire::kCallUpdate;
using wire::kFaultEnd;
using wire::kFaultStart;
constexpr int kOrphanStatusChange = 1890;
using wire::kModuleFaultOrphanChange;
constexpr int kFollowAdd = 1543;
constexpr int kFollowRemove = 1544;
using wire::kFollowUpdate;
constexpr int kOrphanLimit = 6;
using wire::kModuleOrphanFound;
using wire::kModuleOrphanNone;
using wire::kOrphanFound;
using wire::kOrphanNone;
constexpr int kFollowBlock = 32;
constexpr int kAllZonesFlagBit = 0x40;
using wire::kModuleCount;
using wire::kTypeAmbassador;
using wire::kTypeGatewayAmbassador;
using wire::kTypeUnsupportedAmbassador;
constexpr int kFaultFlagBit = 0x80;

ANNUNEVT* Record(const LCell* cell) { return static_cast<ANNUNEVT*>(cell->item); }

int RecordType(const ANNUNEVT* r) { return r->net.event.data1; }
bool AllZones(const ANNUNEVT* r) { return r->net.zone_flag != kZonesValid; }

bool SameSource(const EVTMSG& a, const EVTMSG& b) {
  return a.src_module == b.src_module && a.src_line == b.src_line && a.src_address == b.src_address;
}

LCell* FindSame(LCell* list, const ANNUNEVT* key) {
  for (LCell* c = list; c != nullptr; c = c->next)
    if (SameAnnunEvent(Record(c), key)) return c;
  return nullptr;
}

// Unlinks a record that goes quietly: its owner ended it, or it went with
// its module. The interface programs and the paging engine hear of it.
LCell* DropRecord(LCell** list, LCell* cell) {
  LCell* next = cell->next;
  ++AnnunListsVersion;
  CheckAnnunsForDyingEvent(Record(cell));
  std::free(LRemove(list, cell));
  return next;
}

void StartRecord(LCell** list, const NETEVTMSG& event, bool locate, const char* duplicate) {
  auto* record = static_cast<ANNUNEVT*>(std::calloc(1, sizeof(ANNUNEVT)));
  if (record == nullptr) return;
  std::memcpy(&record->net, &event, sizeof event);
  if (FindSame(*list, record) != nullptr) {
    DebugOut("%s", duplicate);
    std::free(record);
    return;
  }
  if (locate) FillCallLocation(record);
  if (InsertAnnunEvent(list, record) != 0) std::free(record);
}

void EndRecord(LCell** list, const NETEVTMSG& event, const char* missing) {
  ANNUNEVT key;
  std::memset(&key, 0, sizeof key);
  key.net = event;
  LCell* cell = FindSame(*list, &key);
  if (cell == nullptr) {
    DebugOut("%s", missing);
    return;
  }
  DropRecord(list, cell);
}

template <typename Fn>
void ForEach(LCell* list, Fn fn) {
  for (LCell* c = list; c != nullptr; c = c->next) fn(Record(c));
}

bool ModuleFaultMatch(const ANNUNEVT* r, int module) {
  if (r->net.event.src_module != module || IsNonFilterableFault(RecordType(r))) return false;
  const int cls = FaultClass(RecordType(r));
  return cls == dbsym::FC_SYS || cls == dbsym::FC_MOD;
}

// The owner of a record is the module it names as its source; a module
// changes only what it owns, and never this module's own records.
bool OwnedBySender(int source_module, int sender, int code, const char* what) {
  if (source_module == sender && sender != MyModule.load()) return true;
  DebugOut("%s: %d for module %d from module %d refused\n", what, code, source_module, sender);
  return false;
}

struct FollowHead {
  int32_t code;
  uint8_t module, line, address;
};

FollowHead ReadFollow(const uint8_t* f) {
  FollowHead h;
  std::memcpy(&h.code, f, 4);
  h.module = f[4];
  h.line = f[5];
  h.address = f[6];
  return h;
}

LCell* FindFollow(const FollowHead& key) {
  for (LCell* c = NurseFollowList; c != nullptr; c = c->next) {
    const FollowHead h = ReadFollow(static_cast<const uint8_t*>(c->item));
    if (h.module == key.module && h.line == key.line && h.address == key.address) return c;
  }
  return nullptr;
}

// One annunciation list under construction for a module.
struct AnnunListBuilder {
  uint8_t bytes[kAnnunListSize];
  int module;
  void Add(uint8_t line, uint8_t address, uint8_t flags, uint8_t type) {
    if (bytes[0] >= kAnnunListEntries) Flush();
    uint8_t* entry = bytes + 1 + 4 * bytes[0];
    entry[0] = line;
    entry[1] = address;
    entry[2] = flags;
    entry[3] = type;
    ++bytes[0];
  }
  void Flush() {
    if (bytes[0] == 0) return;
    SendFromEngine(MSG_ANNUN_LIST, kQueueSme, module, 255, 255, kAnnunListSize, bytes);
    std::memset(bytes, 0, sizeof bytes);
  }
};

bool EntryMatches(const uint8_t* entry, const ANNUNEVT* r) {
  const EVTMSG& e = r->net.event;
  if ((RecordType(r) & 0xff) != entry[3]) return false;
  if (entry[2] & kAllZonesFlagBit) return AllZones(r);
  return !AllZones(r) && e.src_line == entry[0] && e.src_address == entry[1] && (e.side & 3) == (entry[2] & 3);
}

// One more check without a confirmation. True when the record was already
// at the limit before it: orphaned never before 30 seconds unconfirmed.
bool AgeRecord(ANNUNEVT* r) {
  if (r->orphan_count >= kOrphanLimit) return true;
  ++r->orphan_count;
  return false;
}

// The records each source holds, for the orphan checks of every transmitter
// and foreign device: one look-up per device instead of a scan of both
// lists. Rebuilt when the lists changed since.
class SourceIndex {
 public:
  const std::vector<ANNUNEVT*>* Find(int module, int line, int address) {
    if (!built_ || version_ != AnnunListsVersion) Build();
    auto it = by_source_.find(Key(module, line, address));
    return it == by_source_.end() ? nullptr : &it->second;
  }

 private:
  static uint32_t Key(int module, int line, int address) {
    return (static_cast<uint32_t>(module) << 16) | (static_cast<uint32_t>(line) << 8) | static_cast<uint32_t>(address);
  }
  void Build() {
    for (auto& [key, records] : by_source_) records.clear();
    // Calls first, then faults that count: the order of the literal scan.
    ForEach(CallList, [&](ANNUNEVT* r) { Add(r); });
    ForEach(FaultList, [&](ANNUNEVT* r) {
      if (!IsNonFilterableFault(RecordType(r))) Add(r);
    });
    std::erase_if(by_source_, [](const auto& entry) { return entry.second.empty(); });
    version_ = AnnunListsVersion;
    built_ = true;
  }
  void Add(ANNUNEVT* r) {
    const EVTMSG& e = r->net.event;
    by_source_[Key(e.src_module, e.src_line, e.src_address)].push_back(r);
  }
  std::unordered_map<uint32_t, std::vector<ANNUNEVT*>> by_source_;
  uint32_t version_ = 0;
  bool built_ = false;
};

SourceIndex g_sources;

void BroadcastOrphanFlag(Device* device, Machine* machine, int code, int flag) {
  NETEVTMSG event;
  std::memset(&event, 0, sizeof event);
  BuildStationEvent(device, machine, code, 0, &event.event);
  event.zone_flag = static_cast<int8_t>(flag);
  NetBroadcastNetEvent(&event);
  UpdateAnnun = 1;
}

}  // namespace

int LocallyAnnunciated(const ANNUNEVT* record) { return record->annunciated & 1; }

void DistributeNetEvent(void* net_event, int sender) {
  NETEVTMSG event;
  std::memcpy(&event, net_event, sizeof event);
  const EVTMSG& e = event.event;
  switch (e.type) {
    case kCallStart:
    case kCallEnd:
    case kFaultStart:
    case kFaultEnd:
    case kCallUpdate:
    case kSourceZoneChange:
    case kOrphanStatusChange:
    case kModuleFaultOrphanChange:
      if (!OwnedBySender(e.src_module, sender, e.type, "DistributeNetEvent")) return;
      break;
    default:
      break;
  }
  switch (e.type) {
    case kCallStart:
      StartRecord(&CallList, event, true, "DistributeNetEvent: Ignoring duplicate CallStart\n");
      break;
    case kCallEnd:
      EndRecord(&CallList, event, "CallEnd: no match found!\n");
      break;
    case kFaultStart:
      StartRecord(&FaultList, event, false, "DistributeNetEvent: Ignoring duplicate FaultStart\n");
      break;
    case kFaultEnd:
      EndRecord(&FaultList, event, "EndFault: no match found!\n");
      break;
    case kCallUpdate: {
      ANNUNEVT key;
      std::memset(&key, 0, sizeof key);
      key.net = event;
      LCell* cell = FindSame(CallList, &key);
      if (cell == nullptr) {
        DebugOut("CallUpdate: no match found!\n");
        break;
      }
      DebugOut("CallUpdate: updating call flags\n");
      Record(cell)->net.event.data3 = e.data3;
      break;
    }
    case kSourceZoneChange: {
      auto take = [&](ANNUNEVT* r) {
        if (!SameSource(r->net.event, e)) return;
        std::memcpy(r->net.zones, event.zones, sizeof event.zones);
        r->net.event.dst_module = e.dst_module;
        r->net.event.dst_type = e.dst_type;
        r->net.event.dst_line = e.dst_line;
        r->net.event.dst_address = e.dst_address;
      };
      ForEach(CallList, take);
      ForEach(FaultList, take);
      break;
    }
    case kOrphanStatusChange: {
      auto mark = [&](ANNUNEVT* r) {
        if (SameSource(r->net.event, e)) r->orphaned = static_cast<uint8_t>(event.zone_flag);
      };
      ForEach(CallList, mark);
      ForEach(FaultList, mark);
      break;
    }
    case kModuleFaultOrphanChange:
      ForEach(FaultList, [&](ANNUNEVT* r) {
        if (ModuleFaultMatch(r, e.src_module)) r->orphaned = static_cast<uint8_t>(event.zone_flag);
      });
      break;
    default:
      break;
  }
  UpdateAnnun = 1;
}

void HandleRemoteFollowEvent(void* follow, int sender) {
  const uint8_t* bytes = static_cast<const uint8_t*>(follow);
  const FollowHead head = ReadFollow(bytes);
  UpdateAnnun = 1;
  if (head.code != kFollowAdd && head.code != kFollowRemove && head.code != kFollowUpdate) {
    DebugOut("HandleRemoteFollowEvent: ERROR unhandled evttype %d\n", head.code);
    return;
  }
  if (!OwnedBySender(head.module, sender, head.code, "HandleRemoteFollowEvent")) return;
  LCell* listed = FindFollow(head);
  switch (head.code) {
    case kFollowAdd: {
      // A second add for the same source replaces the first, so the
      // re-forward after a module comes back leaves no stale copy.
      if (listed != nullptr) std::free(LRemove(&NurseFollowList, listed));
      void* copy = std::malloc(kFollowEventSize);
      if (copy == nullptr) {
        DebugOut("HandleRemoteFollowEvent: malloc failed!\n");
        return;
      }
      std::memcpy(copy, bytes, kFollowEventSize);
      if (LInsert(&NurseFollowList, copy, {}) == nullptr) {
        DebugOut("HandleRemoteFollowEvent: malloc failed!\n");
        std::free(copy);
      }
      break;
    }
    case kFollowRemove:
      if (listed == nullptr) {
        DebugOut("EndFollow: no match found!\n");
        return;
      }
      std::free(LRemove(&NurseFollowList, listed));
      break;
    case kFollowUpdate:
      if (listed == nullptr) {
        DebugOut("UpdateFollow: no match found!\n");
        return;
      }
      std::memcpy(static_cast<uint8_t*>(listed->item) + 7, bytes + 7, 2 * kFollowBlock);
      break;
  }
}

void ProcessIncomingAnnunList(void* annun_list, int sender) {
  const uint8_t* bytes = static_cast<const uint8_t*>(annun_list);
  // A list confirms what its sender shows of this module's records.
  if (sender == MyModule.load()) {
    DebugOut("ProcessIncomingAnnunList: list from this module dropped\n");
    return;
  }
  const int me = MyModule.load();
  const int count = bytes[0] > kAnnunListEntries ? kAnnunListEntries : bytes[0];
  for (int i = 0; i < count; ++i) {
    const uint8_t* entry = bytes + 1 + 4 * i;
    LCell* list = (entry[2] & kFaultFlagBit) ? FaultList : CallList;
    ForEach(list, [&](ANNUNEVT* r) {
      if (r->net.event.src_module == me && EntryMatches(entry, r)) r->orphan_count = 0;
    });
  }
}

void ClearNurseFollowList() {
  while (NurseFollowList != nullptr) std::free(LRemove(&NurseFollowList, NurseFollowList));
}

// ---------------------------------------------------------------- actions

void rtSendLocalAnnunciationNotifications(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  const int me = MyModule.load();
  ForEach(CallList, [&](ANNUNEVT* r) {
    if (r->net.event.src_module == me && LocallyAnnunciated(r)) r->orphan_count = 0;
  });
  ForEach(FaultList, [&](ANNUNEVT* r) {
    if (r->net.event.src_module == me && !IsNonFilterableFault(RecordType(r)) && LocallyAnnunciated(r))
      r->orphan_count = 0;
  });
}

void rtSendRemoteAnnunciationNotifications(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  // One pass per list: each module's list fills in list order as if the
  // modules were taken one after the other.
  static AnnunListBuilder lists[81];
  static uint8_t fault_map[81][32];
  const int me = MyModule.load();
  for (int m = 0; m < 81; ++m) {
    std::memset(lists[m].bytes, 0, sizeof lists[m].bytes);
    lists[m].module = m;
  }
  std::memset(fault_map, 0, sizeof fault_map);
  auto wanted = [&](const ANNUNEVT* r) {
    const int m = r->net.event.src_module;
    return m >= 1 && m <= 80 && m != me && LocallyAnnunciated(r);
  };
  ForEach(CallList, [&](ANNUNEVT* r) {
    if (!wanted(r)) return;
    const EVTMSG& e = r->net.event;
    lists[e.src_module].Add(e.src_line, e.src_address, e.side & 3, static_cast<uint8_t>(RecordType(r)));
  });
  ForEach(FaultList, [&](ANNUNEVT* r) {
    if (!wanted(r) || IsNonFilterableFault(RecordType(r))) return;
    const EVTMSG& e = r->net.event;
    const uint8_t type = static_cast<uint8_t>(RecordType(r));
    if (AllZones(r)) {
      uint8_t& bits = fault_map[e.src_module][type / 8];
      if (bits & (1u << (type % 8))) return;
      bits = static_cast<uint8_t>(bits | (1u << (type % 8)));
      lists[e.src_module].Add(0, 0, static_cast<uint8_t>((e.side & 3) | kFaultFlagBit | kAllZonesFlagBit), type);
    } else {
      lists[e.src_module].Add(e.src_line, e.src_address, static_cast<uint8_t>((e.side & 3) | kFaultFlagBit), type);
    }
  });
  for (int m = 1; m <= 80; ++m) lists[m].Flush();
}

void rtCheckForOrphans(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  bool orphaned = false;
  if (const std::vector<ANNUNEVT*>* records = g_sources.Find(device->module, device->line, device->address)) {
    for (ANNUNEVT* r : *records) orphaned = AgeRecord(r) || orphaned;
  }
  rtQueueEventWithArgs(device, machine, orphaned ? kOrphanFound : kOrphanNone, 0, 0, 0);
}

void rtCheckForModuleFaultOrphan(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  bool orphaned = false;
  ForEach(FaultList, [&](ANNUNEVT* r) {
    if (ModuleFaultMatch(r, device->module)) orphaned = AgeRecord(r) || orphaned;
  });
  rtQueueEventWithArgs(device, machine, orphaned ? kModuleOrphanFound : kModuleOrphanNone, 0, 0, 0);
}

void rtUpdateOrphanedFlags(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  auto mark = [&](ANNUNEVT* r) {
    if (SourceMatch(r, device)) r->orphaned = static_cast<uint8_t>(a1);
  };
  ForEach(CallList, mark);
  ForEach(FaultList, mark);
  BroadcastOrphanFlag(device, machine, kOrphanStatusChange, static_cast<int>(a1));
}

void rtUpdateOrphanedModuleFaultFlags(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  ForEach(FaultList, [&](ANNUNEVT* r) {
    if (ModuleFaultMatch(r, device->module)) r->orphaned = static_cast<uint8_t>(a1);
  });
  BroadcastOrphanFlag(device, machine, kModuleFaultOrphanChange, static_cast<int>(a1));
}

namespace {

using wire::kMatchAny;
using wire::kModuleDown;
using wire::kModuleUp;
constexpr int kAskForRecords = 1775;

// Modules whose departure the audio manager was told of; a departure is
// acted on once, however many of the ambassador's states report it.
bool audio_told_down[kModuleCount + 1];

// A module that no ambassador follows raises the network fault as a
// standard ambassador does: this long after it went, unless it is back.
constexpr int64_t kNetworkFaultDelay = 10;
constexpr int kFaultNetwork = 0;
struct Departure {
  int64_t fault_due;  // raw monotonic second the fault is due at; 0 none
  bool fault;         // the fault stands
};
Departure departures[kModuleCount + 1];

void NotifyAudioManagerOfDeparture(int m) {
  // The drop and the fault 10 s later both report the same departure; a
  // second notice would cut audio set up since, without the module.
  if (m >= 1 && m <= kModuleCount) {
    if (audio_told_down[m]) return;
    audio_told_down[m] = true;
  }
  AM_MSG message;
  std::memset(&message, 0, sizeof message);
  message.type = AUDIO_NETFAULT_NOTIFY;
  message.src_module = static_cast<int32_t>(m);
  SendAudioManagerMsg(&message);
}

// Drops every record and follow record of module m, as when it goes.
void KillRecordsOf(int m) {
  for (LCell* c = CallList; c != nullptr;)
    c = Record(c)->net.event.src_module == m ? DropRecord(&CallList, c) : c->next;
  for (LCell* c = FaultList; c != nullptr;) {
    const ANNUNEVT* r = Record(c);
    c = r->net.event.src_module == m && !IsAmbassadorFault(RecordType(r)) ? DropRecord(&FaultList, c) : c->next;
  }
  for (LCell* c = NurseFollowList; c != nullptr;) {
    LCell* next = c->next;
    if (static_cast<const uint8_t*>(c->item)[4] == m) std::free(LRemove(&NurseFollowList, c));
    c = next;
  }
  UpdateAnnun = 1;
}

// Sends module m every record of this module.
void ForwardRecordsTo(int m) {
  const int me = MyModule.load();
  ForEach(CallList, [&](ANNUNEVT* r) {
    if (r->net.event.src_module == me) NetSendNetEvent(&r->net, m);
  });
  ForEach(FaultList, [&](ANNUNEVT* r) {
    if (r->net.event.src_module == me && !IsAmbassadorFault(RecordType(r))) NetSendNetEvent(&r->net, m);
  });
  for (LCell* c = NurseFollowList; c != nullptr; c = c->next)
    if (static_cast<const uint8_t*>(c->item)[4] == me) NetSendFollowEvent(c->item, m);
}

void SignalModule(int m, int code) {
  EVTMSG e;
  std::memset(&e, 0, sizeof e);
  e.type = code;
  e.src_module = e.dst_module = static_cast<uint8_t>(MyModule.load());
  e.src_type = e.src_line = e.src_address = 255;
  e.dst_type = e.dst_line = e.dst_address = 255;
  SendFromEngine(MSG_EVENT, kQueueSme, m, 255, 255, sizeof e, &e);
}

// Whether an ambassador here follows module m's comings and goings (the
// unsupported ones of 76 and 77 only watch its revision; 78 and 80 have
// none).
bool FollowedByAmbassador(int m) {
  for (const Device* d = devlist; d != nullptr; d = d->next) {
    const int type = d->definition != nullptr ? d->definition->type : -1;
    if ((type == kTypeAmbassador || type == kTypeGatewayAmbassador) && d->module == m) return true;
  }
  return false;
}

// Starts or ends module m's network fault as from its ambassador: the
// unsupported one of 76 and 77 where it exists, else as a standard one would.
void NetworkFaultOf(int m, bool start) {
  Device made{};
  made.definition = GetDeviceDefByType(kTypeAmbassador);
  made.module = made.match_module = static_cast<uint8_t>(m);
  made.line = made.address = made.match_line = made.match_address = kMatchAny;
  Device* source = &made;
  for (Device* d = devlist; d != nullptr; d = d->next)
    if (!d->dead && d->module == m && d->definition != nullptr && d->definition->type == kTypeUnsupportedAmbassador)
      source = d;
  if (start) {
    rtStartFault(source, nullptr, kFaultNetwork, 0, 0);
  } else {
    rtEndFault(source, nullptr, kFaultNetwork, 0, 0);
  }
}

}  // namespace

void NoteModuleBusEvent(const EVTMSG& event) {
  const int m = event.dst_module;
  if (m < 1 || m > kModuleCount || m == MyModule.load()) return;
  if (event.type == kModuleUp) audio_told_down[m] = false;
  // Its requesters are gone with it: their net statements end first, so none
  // goes on to take a lock for them after theirs were released here.
  if (event.type == kModuleDown) {
    EndModuleNetRequests(m);
    ReleaseModuleLocks(m);
  }
  if (FollowedByAmbassador(m)) return;
  // A module no ambassador follows is kept as one would: its records go
  // with it, the audio manager is told, and its network fault follows
  // unless it is back first; when it comes it is given ours and asked for
  // its own, and its fault ends.
  Departure& departure = departures[m];
  if (event.type == kModuleDown) {
    DebugOut("Module %d went: its calls and faults end here\n", m);
    KillRecordsOf(m);
    NotifyAudioManagerOfDeparture(m);
    if (!departure.fault && departure.fault_due == 0) departure.fault_due = sm_raw_time() + kNetworkFaultDelay;
  } else if (event.type == kModuleUp) {
    departure.fault_due = 0;
    if (departure.fault) {
      departure.fault = false;
      NetworkFaultOf(m, false);
    }
    ForwardRecordsTo(m);
    SignalModule(m, kAskForRecords);
  }
}

void ServiceModuleDepartures() {
  const int64_t now = sm_raw_time();
  for (int m = 1; m <= kModuleCount; ++m) {
    Departure& departure = departures[m];
    if (departure.fault_due == 0 || now < departure.fault_due) continue;
    departure.fault_due = 0;
    departure.fault = true;
    NetworkFaultOf(m, true);
  }
}

void ResetModuleDepartures() {
  for (int m = 0; m <= kModuleCount; ++m) {
    departures[m] = Departure{};
    audio_told_down[m] = false;
  }
}

void rtAmbassadorKillEvents(Device* device, Machine*, intptr_t, intptr_t, intptr_t) { KillRecordsOf(device->module); }

void rtAmbassadorForwardEvents(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ForwardRecordsTo(device->module);
}

void rtSignalRepresentedModule(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  SignalModule(device->module, static_cast<int>(a1));
}

void rtNotifyAudioManagerOfNetworkFault(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  NotifyAudioManagerOfDeparture(device->module);
}
