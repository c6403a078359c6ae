// Event intake: everything that reaches the state processor on queue 9
// ("/sme") is read here once per pass and turned into dispatches, list
// changes or stored records by its message type. State processor thread
// only, under DBImageMutex.
#pragma once

#include <cstdint>

#include "wire/evtmsg.h"
#include "wire/page_records.h"

struct CommConnection;

// The state processor's endpoint on queue 9 (set by InitStateProcessor).
extern CommConnection* SMEConnSR;

// One app page kept for the apps' inboxes; the list is newest first.
struct AppPageEntry {
  AppPageEntry* next;
  AppPage page;         // as received, with its own map of addressed apps
  uint8_t read[32];     // apps that have read it
  uint8_t deleted[32];  // apps that have deleted it
  int16_t message_id;
};
constexpr int kAppPageListLimit = 512;
extern AppPageEntry* AppPageList;
extern int16_t NEXT_MESSAGE_ID;
int AppPageCount();
// Frees every entry and sets the counter back to 0 (tests and tools).
void ClearAppPageList();

// Handlers of the message types whose work lives elsewhere (annunciation
// between modules), given the body and the module that sent it (the
// header's src_module). A missing handler logs and drops the message.
struct IntakeHooks {
  void (*distribute_net_event)(void* net_event, int sender) = nullptr;          // type 1, 73 bytes
  void (*handle_remote_follow_event)(void* follow, int sender) = nullptr;       // type 10, 71 bytes
  void (*process_incoming_annun_list)(void* annun_list, int sender) = nullptr;  // type 29, 497 bytes
};
IntakeHooks& GetIntakeHooks();

// The module whose event HandleSmeMessage is dispatching (its header's
// src_module, checked by the module bus against the connection it came on;
// this module's number for its own programs), while that dispatch runs. 0
// while anything else is dispatched: the events this module queues itself.
extern int CurrentEventSender;

// Reads and handles every message waiting on queue 9; 1 when one was read.
int PollEvents();
// Handles one message of that type and body as PollEvents does (without the
// drain after it); the result says whether the local queues are drained
// for it (0 for a dropped event, else 1). Tags are the header's dst_tag1/2;
// sender is its src_module (-1: this module).
int HandleSmeMessage(int msgtype, int tag1, int tag2, const void* body, int length, int sender = -1);

// Completes the destination of an event that names its device by a radio
// ID, a monitor number or a foreign-device index: 0 dispatch, -1 drop.
int FinalizeEventDestination(EVTMSG* event);
int MonitorIdToDevPortAddr(int monitor, int* type, int* line, int* address);

void RunDialSequence(int port, const char* text);
void RunPhonePortEvent(int port, int code);
// A database answer (496-byte SMDBMSG) back to the device that asked.
void DispatchSMDBResult(const void* result);
// Stores a 204-byte app page and tells the apps (event 1375).
void DispatchAppPage(const void* page);

// Installs DispatchSMDBResult into the engine's hooks and the annunciation
// handlers into the intake hooks.
void InstallIntakeHooks();
