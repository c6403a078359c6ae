/*
 * Maps radio IDs to transmitter indexes over the TransmitterInfo entries. SetupTransmitterInfo
 * fills the entries from the Transmitter records and rebuilds a hash index from ID to an ascending
 * list of entry indexes. TransmitterIdToIndex answers from a one-entry cache first and from that
 * index otherwise. A wrapper around the query notify service re-indexes an entry after each
 * Transmitter record change and drops station and call-type record caches on updates and deletes.
 * g_indexed and g_indexed_id remember what each entry was indexed under, so a changed entry can be
 * taken out before it is added again.
 */
#include "state/trans_db.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_hooks.h"
#include "database/query.h"
#include "platform/debug_out.h"
#include "state/calldb_types.h"
#include "state/stadb.h"

// A value other than -1 is used only after checking that its entry is still valid and still holds
// the requested ID.
int CachedTransmitterId = -1;

namespace {

constexpr int kAddressesPerLine = 255;
constexpr int kFirstTransmitterLine = 1;

// Radio ID -> indexes of the valid entries carrying it, ascending, so the
// lowest index wins when two records share an ID.
std::unordered_map<uint32_t, std::vector<uint16_t>> g_by_id;
// What the index holds for each entry, to take it out again when it changes.
bool g_indexed[kTransmitterCount];
// The ID an entry was indexed under, meaningful only while g_indexed is set. It is needed because
// by the time Unindex runs, the entry may already hold its new ID.
uint32_t g_indexed_id[kTransmitterCount];
// Counts only searches of g_by_id, that is, lookups the cache could not answer.
uint64_t g_index_lookups = 0;

// Erases the key once its list is empty, so an ID that no entry holds any longer is no longer in
// the map.
void Unindex(int index) {
  if (!g_indexed[index]) return;
  auto it = g_by_id.find(g_indexed_id[index]);
  if (it != g_by_id.end()) {
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), static_cast<uint16_t>(index)), list.end());
    if (list.empty()) g_by_id.erase(it);
  }
  g_indexed[index] = false;
}

// Expects the entry to be unindexed, which TransmitterInfoChanged ensures by calling Unindex
// first. Invalid entries stay out; a valid one goes in at its sorted position, so the first match
// in a list is the lowest index.
void Index(int index) {
  const TransmitterInfoEntry& e = TransmitterInfo[index];
  if (e.valid == 0) return;
  auto& list = g_by_id[e.id];
  list.insert(std::lower_bound(list.begin(), list.end(), static_cast<uint16_t>(index)), static_cast<uint16_t>(index));
  g_indexed[index] = true;
  g_indexed_id[index] = e.id;
}

// The map and the per-entry records are cleared before every entry is indexed, so nothing from an
// earlier build survives.
void RebuildIndex() {
  g_by_id.clear();
  memset(g_indexed, 0, sizeof g_indexed);
  memset(g_indexed_id, 0, sizeof g_indexed_id);
  for (int i = 0; i < kTransmitterCount; ++i) Index(i);
}

// Updates and deletes in these tables drop the station record caches.
bool IsCachedTable(uint32_t id) {
  return id == dbtable::Station || id == dbtable::CallMapping || id == dbtable::StaffLocation;
}

// The notify service with the transmitter index and the record caches kept
// current after the hooks it wraps have run.
struct TransmitterIndexNotify {
  // The services installed before the wrap. They run first, so the hooks they hold have updated
  // TransmitterInfo before the entry is re-indexed.
  std::function<void(bool pre, int mode, const DBTable* table, void* record)> inner;

  void operator()(bool pre, int mode, const DBTable* table, void* record) const {
    if (inner) inner(pre, mode, table, record);
    if (table == nullptr) return;
    // Only after the statement (pre false) does the entry hold its new contents. The Index field
    // is copied out with memcpy because the record is a packed struct.
    if (table->id == dbtable::Transmitter && !pre && record != nullptr) {
      uint16_t index;
      memcpy(&index, static_cast<const uint8_t*>(record) + offsetof(dbrec::Transmitter, Index), sizeof index);
      TransmitterInfoChanged(index);
    }
    // Inserts are not listed, so they leave the caches as they are.
    if (mode == kQueryUpdate || mode == kQueryDelete) {
      if (IsCachedTable(table->id)) DropStationRecordCaches();
      if (table->id == dbtable::CallType) DropCallTypeCache();
    }
  }
};

}  // namespace

// Out-of-range indexes are ignored. Re-indexing reads the entry as it is now, so a changed ID
// moves the entry to the new ID's list. The cache is cleared if it pointed here, since the entry
// may no longer hold the cached ID.
void TransmitterInfoChanged(int index) {
  if (index < 0 || index >= kTransmitterCount) return;
  Unindex(index);
  Index(index);
  if (CachedTransmitterId == index) CachedTransmitterId = -1;
}

// With no services given, a copy of the installed services is wrapped and then installed back.
void InstallTransmitterTableHooks(QueryServices* services) {
  QueryServices installed;
  QueryServices* target = services;
  if (target == nullptr) {
    installed = GetQueryServices();
    target = &installed;
  }
  // target<TransmitterIndexNotify>() is non-null only when the stored callable is already this
  // wrapper, so a second call changes nothing.
  if (target->notify.target<TransmitterIndexNotify>() != nullptr) return;
  target->notify = TransmitterIndexNotify{target->notify};
  if (services == nullptr) SetQueryServices(&installed);
}

// Zeroes every entry and the cache, makes sure the hooks are installed, fills entries from the
// records and rebuilds the index. Without a Transmitter table, the index is rebuilt over the
// zeroed entries and so stays empty.
void SetupTransmitterInfo() {
  memset(TransmitterInfo, 0, sizeof TransmitterInfo);
  CachedTransmitterId = -1;
  InstallTransmitterTableHooks(nullptr);
  const DBTable* table = GetTableById(dbtable::Transmitter);
  if (table == nullptr) {
    DebugOut("SetupTransmitterInfo: table not found!\n");
    RebuildIndex();
    return;
  }
  for (void* r = CurrentDB().FirstRecord(table); r != nullptr; r = CurrentDB().NextRecord(r)) {
    const auto* rec = static_cast<const dbrec::Transmitter*>(r);
    if (rec->Index >= kTransmitterCount) {
      DebugOut("SetupTransmitterInfo: record index %d invalid\n", rec->Index);
      continue;
    }
    TransmitterInfoEntry& e = TransmitterInfo[rec->Index];
    e.valid = 1;
    e.id = rec->ID;
    e.hwtype = rec->HWType;
    // create is raised only for records that are in use.
    e.create = rec->InUse != 0 ? 1 : 0;
    memcpy(e.name, rec->Name, sizeof rec->Name);
    // name[8] is set to NUL, so an eight-character name such as "PENDANT7" still reads as a C
    // string.
    e.name[8] = '\0';
  }
  RebuildIndex();
}

// On a cache miss, the cache is cleared and the search counted. The first entry in the ID's
// ascending list that is still valid and holds the ID becomes both the answer and the new cache.
int TransmitterIdToIndex(uint32_t id) {
  int cached = CachedTransmitterId;
  if (cached >= 0 && cached < kTransmitterCount && TransmitterInfo[cached].valid != 0 &&
      TransmitterInfo[cached].id == id) {
    return cached;
  }
  CachedTransmitterId = -1;
  ++g_index_lookups;
  auto it = g_by_id.find(id);
  if (it == g_by_id.end()) return -1;
  for (uint16_t index : it->second) {
    // The index is checked against the entry itself, in case an entry was
    // written without telling the index.
    if (TransmitterInfo[index].valid != 0 && TransmitterInfo[index].id == id) {
      CachedTransmitterId = index;
      return index;
    }
  }
  return -1;
}

int TransmitterIdToDevPortAddr(uint32_t id, int* hardware_id, int* line, int* address) {
  int index = TransmitterIdToIndex(id);
  if (index < 0) return -1;
  if (hardware_id != nullptr) *hardware_id = TransmitterInfo[index].hwtype;
  if (line != nullptr) *line = index / kAddressesPerLine + kFirstTransmitterLine;
  if (address != nullptr) *address = index % kAddressesPerLine;
  return 0;
}

uint64_t TransmitterIndexLookups() { return g_index_lookups; }
