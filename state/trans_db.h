// The transmitter table: one entry per transmitter index (0-15044) with what
// event intake needs without a database lookup, and the request flags the
// Transmitter table hooks raise for the main loop. The entries and the flags
// are declared with the hooks (database/db_hooks.h: TransmitterInfo,
// UpdateTransmitterDevices, UpdateTransmitterZones, UpdateTransmitterLeaving).
//
// Radio IDs are found through an index by ID, not by walking the table; the
// one-entry cache answers a repeated ID without even that. The index follows
// the entries: it is rebuilt by SetupTransmitterInfo and kept current after
// every change of a Transmitter record made through a statement (the notify
// service is wrapped for that; see InstallTransmitterTableHooks). Code that
// writes an entry by other means calls TransmitterInfoChanged.
//
// State processor thread only (statements run there under DBImageMutex).
#pragma once

#include <cstdint>

struct QueryServices;

// Builds every entry from table Transmitter (zeroing the table first) and
// rebuilds the ID index; a record whose Index is above 15044 is logged and
// left out. Makes sure the statement hooks keep the index current.
void SetupTransmitterInfo();

// The transmitter index of a radio ID (lowest index when two share it), or -1.
int TransmitterIdToIndex(uint32_t id);
// 0 with the entry's hardware id and the line (index / 255 + 1) and address
// (index % 255) of the transmitter's device, or -1 when no entry has the ID.
int TransmitterIdToDevPortAddr(uint32_t id, int* hardware_id, int* line, int* address);

// The index found by the last successful lookup; -1 at start and after the
// cached entry stopped matching.
extern int CachedTransmitterId;

// Re-reads entry `index` into the ID index (after writing it directly).
void TransmitterInfoChanged(int index);

// Wraps the notify service so that every change of a Transmitter record
// refreshes its entry in the ID index, and every update or delete of a
// station, call-mapping, staff-location or call-type record drops the
// record caches. Idempotent: wrapping twice wraps once. With NULL, wraps the
// services installed now (GetQueryServices) and installs the result.
void InstallTransmitterTableHooks(QueryServices* services);

// Scans the ID index has answered since start (for tests and figures):
// lookups that missed the one-entry cache.
uint64_t TransmitterIndexLookups();
