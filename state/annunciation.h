// Annunciation between modules: the receiving side of the other modules'
// call and fault broadcasts, their follow records, the one-second lists by
// which each module confirms which records of another it shows, and orphan
// detection. State processor thread only, under DBImageMutex.
//
// Every handler takes the module the message came from (the header's
// src_module): a module changes only records it owns.
#pragma once

#include <cstdint>

#include "platform/lists.h"
#include "state/calls.h"

constexpr int kFollowEventSize = 71;
constexpr int kAnnunListSize = 497;
constexpr int kAnnunListEntries = 124;

// Follow records received from other modules (71-byte heap copies), newest
// first.
extern LCell* NurseFollowList;

// Message type 1 (73-byte NETEVTMSG) from module `sender`.
void DistributeNetEvent(void* net_event, int sender);
// Message type 10 (71-byte FollowEvent) from module `sender`.
void HandleRemoteFollowEvent(void* follow, int sender);
// Message type 29 (497-byte AnnunList) from module `sender`.
void ProcessIncomingAnnunList(void* annun_list, int sender);

// Bit 0 of the record's annunciated byte.
int LocallyAnnunciated(const ANNUNEVT* record);

// Frees every follow record (tests and tools).
void ClearNurseFollowList();

// A module event of this server's module bus (1561 up, 1562 down), seen
// before it is dispatched: releases the database locks of a module that
// went, keeps the records of a module that no ambassador follows, and marks
// a module that came up as able to depart again.
void NoteModuleBusEvent(const EVTMSG& event);
// Raises the network fault of each module no ambassador follows that went
// 10 s ago and is not back (every pass; the fault ends when it comes back).
void ServiceModuleDepartures();
// Forgets every departure and audio notice (tests).
void ResetModuleDepartures();
