/*
 * Runs the audio manager task, which sets up and tears down talk paths by trading AM_MSG messages
 * with the audio managers of other modules and sending events to the requesting device's module. A
 * request from this module takes a source record and goes either to one destination module (point
 * to point) or to every module the database lists as ready (a multipoint page). Each module that
 * receives AUDIO_DEST_REQUEST keeps a destination record, answers with success, failure or ignore,
 * and later gets AUDIO_DEST_CONNECT or AUDIO_DEST_DESTROY. AudioManagerOpen must run before
 * messages are handled, because it resets all three tables and opens the queue that
 * AudioManagerPass reads.
 */
#include "interfaces/audman.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/comm_connection.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_sock.h"
#include "wire/db_scan.h"
#include "wire/devices.h"
#include "wire/evtmsg.h"
#include "wire/message_types.h"
#include "wire/message_types.h"

// Records for paths that start at a device of this module, matched by the request's source module,
// port and address.
AudioConnection SourceConnections[kAudioSourceConnections];
// Records for this module's side of a path asked for by some source module, matched by the same
// source key.
AudioConnection DestConnections[kAudioDestConnections];
// Per port, the index of the destination record that holds it, or -1 when the port is free.
int16_t AudioPortBusy[kAudioPorts];

namespace {

const char* const kGot = "AudioManagerTask got";

// Shared by every handler: the queue endpoint for sends and receives, and the database client used
// by lookups, which may be null.
struct Manager {
  CommConnection* comm = nullptr;
  DBClient* db = nullptr;
};
Manager g_am;

// Reply buffer handed to the database client created in AudioManagerTask.
char g_reply[kDBReplyBufferSize];

// ---------------------------------------------------------------- maps and records

void MapSet(uint8_t map[10], int module) {
  // One bit per module, 8 to a byte: module 13 sets bit 5 of byte 1. Modules outside 0 to
  // kModuleCount-1 are ignored.
  if (module >= 0 && module < kModuleCount) map[module / 8] |= static_cast<uint8_t>(1u << (module % 8));
}
void MapClear(uint8_t map[10], int module) {
  if (module >= 0 && module < kModuleCount) map[module / 8] &= static_cast<uint8_t>(~(1u << (module % 8)));
}
// Counts set bits by asking AudioMapHas for each module, so bits beyond kModuleCount are never
// counted.
int MapCount(const uint8_t map[10]) {
  int n = 0;
  for (int m = 0; m < kModuleCount; ++m) n += AudioMapHas(map, m) ? 1 : 0;
  return n;
}

bool IsMultipoint(const AudioConnection& c) { return c.request.kind == kAudioMultipoint; }

// Zeroing also clears the source key, so every free record carries key 0:0:0 until FindConnection
// fills it.
void FreeRecord(AudioConnection& c) {
  std::memset(&c, 0, sizeof c);
  c.state = kAudioFree;
}

// Ports are owned only by destination records (this module's own page).
void ReleasePorts(const AudioConnection& c) {
  // Source records hold no ports, so they are skipped; for a destination record the owner value is
  // its table index.
  if (&c < DestConnections || &c >= DestConnections + kAudioDestConnections) return;
  const int16_t index = static_cast<int16_t>(&c - DestConnections);
  for (int16_t& owner : AudioPortBusy)
    if (owner == index) owner = -1;
}

// Ports go first, since ReleasePorts finds the record's index from its address and not from any
// field that FreeRecord clears.
void EndRecord(AudioConnection& c) {
  ReleasePorts(c);
  FreeRecord(c);
}

bool SameKey(const AudioConnection& c, const AM_MSG& m) {
  return c.request.src_module == m.src_module && c.request.src_port == m.src_port &&
         c.request.src_address == m.src_address;
}

// The first record with the message's source key, whatever its state; else
// the first free record, given that key (it stays free until a handler sets
// its state); nullptr when the table is full.
AudioConnection* FindConnection(AudioConnection* table, int size, const AM_MSG& m) {
  // A matching record is returned even if it is free, so a key seen before reuses its old slot
  // instead of taking a second one.
  AudioConnection* free_record = nullptr;
  for (int i = 0; i < size; ++i) {
    if (SameKey(table[i], m)) return &table[i];
    if (free_record == nullptr && table[i].state == kAudioFree) free_record = &table[i];
  }
  if (free_record == nullptr) {
    DebugOut("AudioManagerTask: no connection record left for %d:%d:%d\n", m.src_module, m.src_port, m.src_address);
    return nullptr;
  }
  // The record is cleared and keyed but left free, so handlers tell a new record from a live one
  // by its state.
  FreeRecord(*free_record);
  free_record->request.src_module = m.src_module;
  free_record->request.src_port = m.src_port;
  free_record->request.src_address = m.src_address;
  return free_record;
}
AudioConnection* GetSourceConnection(const AM_MSG& m) {
  return FindConnection(SourceConnections, kAudioSourceConnections, m);
}
AudioConnection* GetDestConnection(const AM_MSG& m) {
  return FindConnection(DestConnections, kAudioDestConnections, m);
}

// The port a value from an answer stands for: its low 8 bits, -1 for none.
int PortOf(int32_t value) { return value == -1 ? -1 : (value & 0xff); }

// ---------------------------------------------------------------- look-ups

bool Lookup(const char* statement, char* out) {
  // Without a client there is no answer to read; callers treat false as "not found".
  if (g_am.db == nullptr) return false;
  // The query's own result is not checked here; the caller's scan of out decides whether the
  // answer was usable.
  RunDBQuery(g_am.db, statement, out);
  return true;
}

// Ready flag and type of module n; false when it is not ready or unknown.
bool ModuleReady(int module, int* type) {
  char statement[80], out[kDBRequestBufferSize];
  snprintf(statement, sizeof statement, "select ready type from module where modnum = %d", module);
  if (!Lookup(statement, out)) return false;
  uint32_t ready = 0, t = 0;
  // Two numbers are expected in order, ready then type; a reply that does not scan counts as not
  // ready.
  if (DBScanResult(out, "NN", &ready, &t) != 0 || ready == 0) return false;
  *type = static_cast<int>(t);
  return true;
}

// This module and every module the database lists as ready (1-79: module 80
// has no bit in the maps).
void FindModules(uint8_t map[10]) {
  std::memset(map, 0, 10);
  // This module's bit is set before the query, so it is asked even when the database is
  // unreachable or has no ready modules.
  MapSet(map, MyModule.load());
  char out[kDBRequestBufferSize];
  int remote = 0;
  // Replies starting with EOF or ERROR carry no module numbers and leave only this module in the
  // map.
  if (Lookup("quickselect modnum from module where ready = 1", out) && strncmp(out, "EOF", 3) != 0 &&
      strncmp(out, "ERROR", 5) != 0) {
    for (char* token = strtok(out, " "); token != nullptr; token = strtok(nullptr, " ")) {
      char* end = nullptr;
      long m = strtol(token, &end, 10);
      // A token that is not a number, or is out of range, is skipped; only kModuleCount gets a log
      // line.
      if (end == token || m < 1 || m >= kModuleCount) {
        if (m == kModuleCount) DebugOut("AudioManagerTask: module 80 takes no part in a page\n");
        continue;
      }
      // Duplicates and this module are skipped so that remote counts only new modules.
      if (m == MyModule.load() || AudioMapHas(map, static_cast<int>(m))) continue;
      MapSet(map, static_cast<int>(m));
      ++remote;
    }
  }
  DebugOut("%d remote module(s) to be asked\n", remote);
}

// ---------------------------------------------------------------- sending

void SendAm(const AM_MSG& m, int type, int module) {
  // The body is a copy with only the type changed, so every other field of m goes out as given.
  AM_MSG out = m;
  out.type = type;
  CommSend(g_am.comm, MSG_AUDIO, kQueueAudman, module, 0, 0, kAmMsgSize, &out);
}

// Sends once to each module whose bit is set in asked, in ascending module order.
void SendToAsked(const AudioConnection& c, const AM_MSG& m, int type) {
  for (int module = 0; module < kModuleCount; ++module)
    if (AudioMapHas(c.asked, module)) SendAm(m, type, module);
}

// An event to the source device, addressed to it on its module's queue 9.
void SendEvent(const AudioConnection& c, int code, int32_t d1 = 0, int32_t d2 = 0, int32_t d3 = 0) {
  const AM_MSG& r = c.request;
  EVTMSG e;
  std::memset(&e, 0, sizeof e);
  e.type = code;
  e.data1 = d1;
  e.data2 = d2;
  e.data3 = d3;
  // Source and destination fields both name the requesting device, narrowed to 8 bits each.
  e.src_module = e.dst_module = static_cast<uint8_t>(r.src_module);
  e.src_type = e.dst_type = static_cast<uint8_t>(r.src_type);
  e.src_line = e.dst_line = static_cast<uint8_t>(r.src_port);
  e.src_address = e.dst_address = static_cast<uint8_t>(r.src_address);
  e.side = static_cast<uint8_t>(r.src_side);
  CommSend(g_am.comm, MSG_EVENT, kQueueSme, r.src_module, e.src_line, e.src_address, sizeof e, &e);
}

// ---------------------------------------------------------------- handlers

void HandleRequest(const AM_MSG& m) {
  // The port indexes AudioPortBusy later, so one outside the table is refused before any record is
  // taken.
  if (m.src_port < 0 || m.src_port >= kAudioPorts) {
    // No port owner for it: refused before a record is taken.
    DebugOut("AUDIO_REQUEST for port %d outside 0-%d refused\n", m.src_port, kAudioPorts - 1);
    // A zeroed record holding only the request is enough for SendEvent, which reads nothing but
    // c.request.
    AudioConnection refused{};
    refused.request = m;
    SendEvent(refused, kAudioNotMade);
    return;
  }
  AudioConnection* c = GetSourceConnection(m);
  if (c == nullptr) return;
  // A live record for the same source key means a path is already being made or held.
  if (c->state != kAudioFree) {
    DebugOut("AUDIO_REQUEST for %d:%d:%d already in progress, ignored\n", m.src_module, m.src_port, m.src_address);
    return;
  }
  c->request = m;
  // -1 in every slot marks modules that have not answered; BroadcastConnectionFinalizations reads
  // these slots.
  std::memset(c->left, -1, sizeof c->left);
  std::memset(c->right, -1, sizeof c->right);
  DebugOut("AUDIO_REQUEST pre_ann %d\n", m.pre_announce);
  if (m.kind != kAudioMultipoint) {
    int type = 0;
    // The destination must be in 1 to wire::kLastModule and listed as ready; otherwise the source
    // is told at once and the record is freed.
    if (m.dst_module < 1 || m.dst_module > wire::kLastModule || !ModuleReady(m.dst_module, &type)) {
      DebugOut("AUDIO_REQUEST: module %d is not ready\n", m.dst_module);
      SendEvent(*c, kAudioNotMade);
      FreeRecord(*c);
      return;
    }
    // Destination ports 0 and 1 of a telephone port module get side 2 before the request goes out.
    if (type == wire::kTypeTelephonePort && (m.dst_port == 0 || m.dst_port == 1)) c->request.dst_side = 2;
    SendAm(c->request, AUDIO_DEST_REQUEST, m.dst_module);
    c->state = kAudioSettingUp;
    return;
  }
  FindModules(c->asked);
  // pending starts as a copy of asked; each answer clears its module's bit, and the page completes
  // when pending is empty.
  std::memcpy(c->pending, c->asked, sizeof c->pending);
  c->state = kAudioSettingUp;
  SendToAsked(*c, c->request, AUDIO_DEST_REQUEST);
}

void HandleDestRequest(const AM_MSG& m) {
  AudioConnection* c = GetDestConnection(m);
  // A live record for the same key means this module already holds that side, so the repeat is
  // dropped without an answer.
  if (c == nullptr || c->state != kAudioFree) return;
  c->request = m;
  DebugOut("AUDIO_DEST_REQUEST pre_ann %d\n", m.pre_announce);
  AM_MSG answer = m;
  answer.dst_module = MyModule.load();
  // Modules other than the source answer a page with ignore, which removes them from the chain.
  int type = AUDIO_DEST_IGNORE;
  if (m.kind != kAudioMultipoint) {
    type = AUDIO_DEST_FAILURE;  // this server has no stations
  } else if (m.src_module == MyModule.load() && m.media_port == 1) {
    // This module's own page: the telephone line joins with its port.
    answer.left_port = -1;
    answer.right_port = AudioPortWord(m.src_port);
    const bool in_table = m.src_port >= 0 && m.src_port < kAudioPorts;
    if (in_table && AudioPortBusy[m.src_port] == -1) {
      // The port is claimed by storing this record's table index, which EndRecord later uses to
      // free it.
      AudioPortBusy[m.src_port] = static_cast<int16_t>(c - DestConnections);
      type = AUDIO_DEST_SUCCESS;
    } else {
      type = AUDIO_DEST_FAILURE;
    }
  }
  // The answer goes to the source module with dst_module set to this module, which SenderAllowed
  // checks there.
  SendAm(answer, type, m.src_module);
  // Any answer but success frees the record at once, so a failed or ignored side keeps nothing.
  if (type == AUDIO_DEST_SUCCESS) c->state = kAudioSettingUp;
  else EndRecord(*c);
}

// The source side ends: the destination(s) are told, the source gets
// `event`, the record is freed.
void EndAtSource(AudioConnection& c, const AM_MSG& m, int event) {
  if (IsMultipoint(c)) SendToAsked(c, m, AUDIO_DEST_DESTROY);
  else SendAm(m, AUDIO_DEST_DESTROY, c.request.dst_module);
  SendEvent(c, event);
  EndRecord(c);
}

void SetupPointToPoint(AudioConnection& c, const AM_MSG& answer) {
  const AM_MSG& r = c.request;
  // src_port was range-checked in HandleRequest, so it indexes AudioPortBusy safely.
  bool ok = AudioPortBusy[r.src_port] == -1;
  if (!ok) DebugOut("Port %d:%d is busy\n", r.src_module, r.src_port);
  int32_t address = -1, remote = -1;
  if (ok && is_telephone_port(r.src_port)) {
    address = ModuleIP(r.dst_module);
    const int dst_port = PortOf(r.dst_port);
    // A media_port of 2 or more is used as given; else the stream port comes from the destination
    // port, or -1 if it has none.
    remote = r.media_port >= 2 ? r.media_port : (dst_port >= 0 ? MediaStreamPort(dst_port) : -1);
    // A line handed address -1 would send to 255.255.255.255.
    if (address == -1 || remote == -1) {
      DebugOut("No media address or port for module %d port %d\n", r.dst_module, r.dst_port);
      ok = false;
    }
  }
  if (!ok) {
    // A destination that answered success is told to destroy its side, with hold set to 1.
    AM_MSG destroy = answer;
    destroy.hold = 1;
    SendAm(destroy, AUDIO_DEST_DESTROY, r.dst_module);
    DebugOut("Failed to finalize setup of source side of connection!\n");
    SendEvent(c, kAudioNotMade);
    EndRecord(c);
    return;
  }
  DebugOut("Setting up port %d:%d to connect to %d:%d\n", r.src_module, r.src_port, r.dst_module, r.dst_port);
  // Only a telephone port is sent the stream event, carrying the remote address, the remote port
  // and its own stream port.
  if (is_telephone_port(r.src_port)) SendEvent(c, kAudioStream, address, remote, MediaStreamPort(r.src_port));
  SendAm(answer, AUDIO_DEST_CONNECT, r.dst_module);
  SendEvent(c, kAudioConnectedPointToPoint);
  SendEvent(c, kAudioConnect);
  c.state = kAudioConnected;
}

// The chain: the source module, then every other module still asked in
// ascending order; each is told its neighbours and their ports.
void BroadcastConnectionFinalizations(const AudioConnection& c, const AM_MSG& last) {
  // The source plus at most kModuleCount-1 other modules fill the chain, so kModuleCount+1 slots
  // always suffice.
  int chain[kModuleCount + 1];
  int n = 0;
  const int source = c.request.src_module;
  chain[n++] = source;
  for (int m = 0; m < kModuleCount; ++m)
    if (m != source && AudioMapHas(c.asked, m)) chain[n++] = m;
  // Modules outside the answer slots read slot 0.
  auto slot = [](int module) { return module >= 0 && module < kAudioModuleSlots ? module : 0; };
  for (int i = 0; i < n; ++i) {
    // Each copy starts from the last answer, so the end of the chain keeps that answer's port
    // value for a side with no neighbour.
    AM_MSG out = last;
    out.left_module = i > 0 ? chain[i - 1] : -1;
    if (i > 0) out.left_port = c.right[slot(chain[i - 1])];
    out.right_module = i + 1 < n ? chain[i + 1] : -1;
    // Example: source 5 with asked {3,5,9} gives chain 5,3,9; module 3 gets left 5 with right[5]
    // and right 9 with left[9].
    if (i + 1 < n) out.right_port = c.left[slot(chain[i + 1])];
    DebugOut("BroadcastConnectionFinalizations %d connect to %d:%d and %d:%d\n", chain[i], out.left_module,
             out.left_port, out.right_module, out.right_port);
    SendAm(out, AUDIO_DEST_CONNECT, chain[i]);
  }
}

void HandleAnswer(const AM_MSG& m) {
  AudioConnection* c = GetSourceConnection(m);
  if (c == nullptr || c->state == kAudioFree) return;
  // The answering module is named in dst_module, which SenderAllowed already matched to the
  // sending module.
  const int from = m.dst_module;
  if (!IsMultipoint(*c)) {
    if (from != c->request.dst_module) {
      DebugOut("Answer from module %d for a talk path to module %d ignored\n", from, c->request.dst_module);
      return;
    }
    // A late answer to an earlier request from the same source must not
    // open audio to a station that is no longer the one dialled.
    if (m.dst_port != c->request.dst_port || m.dst_address != c->request.dst_address) {
      DebugOut("Answer for station %d:%d:%d while %d:%d:%d is dialled, ignored\n", from, m.dst_port, m.dst_address,
               c->request.dst_module, c->request.dst_port, c->request.dst_address);
      return;
    }
    // A failure after connection ends the path; before connection it falls through to the refusal
    // below.
    if (m.type == AUDIO_DEST_FAILURE && c->state == kAudioConnected) {
      EndAtSource(*c, m, kAudioDisconnect);
      return;
    }
    // A success arriving when the record is no longer setting up is dropped.
    if (c->state != kAudioSettingUp) return;
    if (m.type == AUDIO_DEST_SUCCESS) {
      SetupPointToPoint(*c, m);
      return;
    }
    // A refusal (failure, or ignore: the destination has freed its side).
    SendEvent(*c, kAudioNotMade);
    EndRecord(*c);
    return;
  }
  // Only modules that were asked and not removed by an ignore may answer a page.
  if (!AudioMapHas(c->asked, from)) {
    DebugOut("Answer from module %d, which was not asked, ignored\n", from);
    return;
  }
  // A failure from any asked module ends the whole page for every module still asked.
  if (m.type == AUDIO_DEST_FAILURE) {
    AM_MSG destroy = m;
    destroy.hold = 0;
    EndAtSource(*c, destroy, c->state == kAudioConnected ? kAudioDisconnect : kAudioNotMade);
    return;
  }
  // A second answer from the same module, or one after the page is connected, changes nothing.
  if (c->state != kAudioSettingUp || !AudioMapHas(c->pending, from)) return;
  MapClear(c->pending, from);
  c->left[from] = static_cast<int8_t>(m.left_port);
  c->right[from] = static_cast<int8_t>(m.right_port);
  // An ignoring module leaves the chain but still counts as answered, since its pending bit was
  // cleared above.
  if (m.type == AUDIO_DEST_IGNORE) MapClear(c->asked, from);
  const int left = MapCount(c->pending);
  DebugOut("Module %d said l %d r %d\n", from, m.left_port, m.right_port);
  DebugOut("Module %d is setup %d more to go.\n", from, left);
  if (left > 0) return;
  BroadcastConnectionFinalizations(*c, m);
  SendEvent(*c, kAudioConnectedMultipoint);
  SendEvent(*c, kAudioConnect);
  c->state = kAudioConnected;
}

void HandleConnect(const AM_MSG& m) {
  AudioConnection* c = GetDestConnection(m);
  if (c == nullptr) return;
  DebugOut("AUDIO_DEST_CONNECT pre_ann = %d\n", c->request.pre_announce);
  if (c->state != kAudioSettingUp) return;
  // Only this module's own leg of a page with a right neighbour may need a stream; other connects
  // just mark the record connected.
  if (IsMultipoint(*c) && c->request.src_module == MyModule.load() && m.right_module != -1) {
    if (is_telephone_port(c->request.src_port)) {
      DebugOut("Endpoint is telephone port\n");
      const int port = PortOf(m.right_port);
      const int32_t address = ModuleIP(m.right_module);
      if (port == -1 || address == -1)
        DebugOut("No media address or port for module %d (port %d): no AudioStream\n", m.right_module, m.right_port);
      else
        SendEvent(*c, kAudioStream, address, MediaLeftExternalPort(port), MediaRightExternalPort(c->request.src_port));
    } else {
      DebugOut("Endpoint is mobile app\n");
    }
  }
  // The state is set even when no stream event could be sent.
  c->state = kAudioConnected;
}

void HandleDestroy(const AM_MSG& m) {
  AudioConnection* c = GetSourceConnection(m);
  // Only a live source record is ended; a destroy for an unknown key just leaves a keyed free
  // record.
  if (c == nullptr || c->state == kAudioFree) return;
  EndAtSource(*c, m, kAudioDisconnect);
}

void HandleDestDestroy(const AM_MSG& m) {
  AudioConnection* c = GetDestConnection(m);
  if (c == nullptr || c->state == kAudioFree) return;
  EndRecord(*c);
}

void HandleNetFault(const AM_MSG& m) {
  const int down = m.src_module;
  DebugOut("%s AUDIO_NETFAULT_NOTIFY (%d) mod %d down\n", kGot, m.type, down);
  // Pages are ended whichever module went down; a point-to-point path only when its destination is
  // that module.
  for (AudioConnection& c : SourceConnections) {
    if (c.state == kAudioFree || !(IsMultipoint(c) || c.request.dst_module == down)) continue;
    // The modules still up keep their leg of a page until told; this
    // module's own leg goes with its destination record below.
    if (IsMultipoint(c)) {
      AM_MSG destroy = c.request;
      destroy.hold = 0;
      // The down module cannot be reached, and this module's leg is freed by the destination loop.
      for (int module = 0; module < kModuleCount; ++module)
        if (module != down && module != MyModule.load() && AudioMapHas(c.asked, module))
          SendAm(destroy, AUDIO_DEST_DESTROY, module);
    }
    SendEvent(c, kAudioDisconnect);
    EndRecord(c);
  }
  for (AudioConnection& c : DestConnections) {
    // Every destination record of a page is freed, and point-to-point ones only when their source
    // went down.
    if (c.state == kAudioFree || !(IsMultipoint(c) || c.request.src_module == down)) continue;
    EndRecord(c);
  }
}

// Returns nullptr for any type it does not name, including AUDIO_NETFAULT_NOTIFY, which the caller
// lets through on its own.
const char* TypeName(int type) {
  switch (type) {
    case AUDIO_REQUEST:
      return "AUDIO_REQUEST";
    case AUDIO_DESTROY:
      return "AUDIO_DESTROY";
    case AUDIO_DEST_REQUEST:
      return "AUDIO_DEST_REQUEST";
    case AUDIO_DEST_SUCCESS:
      return "AUDIO_DEST_SUCCESS";
    case AUDIO_DEST_FAILURE:
      return "AUDIO_DEST_FAILURE";
    case AUDIO_DEST_CONNECT:
      return "AUDIO_DEST_CONNECT";
    case AUDIO_DEST_DESTROY:
      return "AUDIO_DEST_DESTROY";
    case AUDIO_DEST_IGNORE:
      return "AUDIO_DEST_IGNORE";
    default:
      return nullptr;
  }
}

// Who may send what: the state processor's types only from this module; a
// request, connect or destroy only from its source module; an answer only
// from the module it names as answering.
bool SenderAllowed(const MSGHDR& h, const AM_MSG& m) {
  switch (m.type) {
    case AUDIO_REQUEST:
    case AUDIO_DESTROY:
    case AUDIO_NETFAULT_NOTIFY:
      return h.src_module == MyModule.load();
    case AUDIO_DEST_REQUEST:
    case AUDIO_DEST_CONNECT:
    case AUDIO_DEST_DESTROY:
      return m.src_module == h.src_module;
    case AUDIO_DEST_SUCCESS:
    case AUDIO_DEST_FAILURE:
    case AUDIO_DEST_IGNORE:
      return m.dst_module == h.src_module;
    default:
      // Unknown types are refused outright.
      return false;
  }
}

}  // namespace

// Same bit layout as MapSet; out-of-range modules read as absent.
bool AudioMapHas(const uint8_t map[10], int module) {
  return module >= 0 && module < kModuleCount && (map[module / 8] & (1u << (module % 8))) != 0;
}

int32_t ModuleIP(int module) {
  // Modules 1 to kModuleCount are accepted; -1 means no address.
  if (module < 1 || module > kModuleCount) return -1;
  char prefix[16];
  if (getMyIpNet(prefix) == nullptr) return -1;
  unsigned a = 0, b = 0, c = 0;
  // Only the first three octets of the subnet are taken, so a prefix of 10.1.2 with host 7 gives
  // 0x0A010207.
  if (sscanf(prefix, "%u.%u.%u", &a, &b, &c) != 3) return -1;
  char statement[64], out[kDBRequestBufferSize];
  snprintf(statement, sizeof statement, "select type from module where modnum = %d", module);
  uint32_t type = 0;
  // The module's type is needed because ModuleStreamHost picks the last octet from module and
  // type.
  if (!Lookup(statement, out) || DBScanResult(out, "N", &type) != 0) return -1;
  const unsigned host = static_cast<unsigned>(ModuleStreamHost(module, static_cast<int>(type)));
  return static_cast<int32_t>((a << 24) | (b << 16) | (c << 8) | host);
}

int AudioManagerOpen(DBClient* client) {
  // Every record is freed and every port released, so a reopen starts with empty tables.
  for (AudioConnection& c : SourceConnections) FreeRecord(c);
  for (AudioConnection& c : DestConnections) FreeRecord(c);
  for (int16_t& owner : AudioPortBusy) owner = -1;
  g_am.db = client;
  // The queue is opened only once; later calls keep the open endpoint and only replace the client.
  if (g_am.comm == nullptr) g_am.comm = OpenComm(kQueueAudman);
  return g_am.comm != nullptr ? 0 : -1;
}

void AudioManagerClose() {
  if (g_am.comm != nullptr) CloseComm(g_am.comm);
  g_am.comm = nullptr;
  g_am.db = nullptr;
}

void AudioManagerHandle(const MSGHDR& header, const uint8_t* body, int length) {
  // Any other message type, or a body of any other length, is dropped before it is copied into an
  // AM_MSG.
  if (header.msgtype != MSG_AUDIO || length != kAmMsgSize) {
    DebugOut("AudioManagerTask: message type %d of %d bytes ignored\n", header.msgtype, length);
    return;
  }
  AM_MSG m;
  std::memcpy(&m, body, sizeof m);
  const char* name = TypeName(m.type);
  if (name == nullptr && m.type != AUDIO_NETFAULT_NOTIFY) {
    DebugOut("%s (unexpected!)\n", kGot);
    return;
  }
  // AUDIO_NETFAULT_NOTIFY has no name and is logged by its handler instead.
  if (name != nullptr) DebugOut("%s %s (%d)\n", kGot, name, m.type);
  // The sender check runs before dispatch, so no handler sees a message from a module that may not
  // send it.
  if (!SenderAllowed(header, m)) {
    DebugOut("AudioManagerTask: type %d from module %d not taken (source %d, answering %d)\n", m.type,
             header.src_module, m.src_module, m.dst_module);
    return;
  }
  switch (m.type) {
    case AUDIO_REQUEST:
      HandleRequest(m);
      break;
    case AUDIO_DESTROY:
      HandleDestroy(m);
      break;
    case AUDIO_NETFAULT_NOTIFY:
      HandleNetFault(m);
      break;
    case AUDIO_DEST_REQUEST:
      HandleDestRequest(m);
      break;
    case AUDIO_DEST_SUCCESS:
    case AUDIO_DEST_FAILURE:
    case AUDIO_DEST_IGNORE:
      HandleAnswer(m);
      break;
    case AUDIO_DEST_CONNECT:
      HandleConnect(m);
      break;
    case AUDIO_DEST_DESTROY:
      HandleDestDestroy(m);
      break;
    default:
      break;
  }
}

int AudioManagerPass(int wait_ms) {
  if (g_am.comm == nullptr) return 0;
  uint8_t body[kMsgMaxBody];
  int length = sizeof body;
  // A receive error or a timeout after wait_ms counts as no message.
  if (CommReceive(g_am.comm, &length, body, wait_ms) < 0) return 0;
  // The header is copied after the receive, so it belongs to the message just read.
  const MSGHDR header = *g_am.comm->header();
  AudioManagerHandle(header, body, length);
  // Returns 1 for each message read, whether or not a handler acted on it.
  return 1;
}

// Database requests go out on kQueueAudmdb, kept apart from the audio message queue.
int AudmClientSend(DBClient* handle, const char* statement) { return ClientSendFrom(handle, statement, kQueueAudmdb); }

int AudmClientPoll(DBClient* handle, int wait_ms) { return ClientPollOn(handle, kQueueAudmdb, wait_ms); }

void AudioManagerTask() {
  DebugOut("Starting AudioManagerTask()\n");
  // The database queue must open before the audio endpoint; if either fails the task returns
  // without a loop.
  if (hvOpenQueue(kQueueAudmdb) < 0 || AudioManagerOpen(nullptr) != 0) {
    DebugOut("AudioManagerTask: no endpoint for its queues\n");
    return;
  }
  DBClient* client = DBClientInit(AudmClientSend, AudmClientPoll, g_reply, kAudioLookupPolls);
  if (client == nullptr) {
    DebugOut("AudioManagerTask: error initializing local DB client interface\n");
  } else if (DBConnect(client, MyModule.load()) != 0) {
    DebugOut("AudioManagerTask: error connecting to local database\n");
  }
  // The client is stored even if it is null or its connect failed; Lookup then yields no modules
  // and no addresses.
  g_am.db = client;
  // The stop wakes every reader: the long wait costs an idle server nothing.
  while (ShuttingDown.load() == 0) AudioManagerPass(1000);
  // The endpoint is closed before the client is freed, so no pass can run a lookup on a freed
  // client.
  AudioManagerClose();
  DBClientFree(client);
}

// Thread entry point: the argument is unused and the result is always nullptr.
void* audiomanager_main(void*) {
  AudioManagerTask();
  return nullptr;
}
