// Paging jobs: who is paged (assignment, shift, filter, escalation level),
// what the page says, and how it leaves the engine.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "pager/pager.h"
#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "wire/addressing.h"
#include "wire/char_classes.h"
#include "wire/db_scan.h"
#include "wire/devices.h"
#include "wire/message_types.h"
#include "wire/message_types.h"

namespace {

using wire::kClassForeign;
using wire::kClassStation4;
using wire::kClassTransmitter;
using wire::kNone16;

using wire::kAssignedEmail;
using wire::kAssignedMobileApp;
using wire::kAssignedPager;
using wire::kAssignedPhone;

// Returns true when any of the 256 bits is set, so callers can skip building an "in" clause for an
// empty map.
bool MapHasBit(const uint8_t* map) { return CountBits(map, 256) > 0; }

// Renders the 256-bit map as the text the database takes after "in". The buffer is sized by
// DBBitMapTextSize for exactly that width.
std::string MapText(const uint8_t* map) {
  char text[DBBitMapTextSize(256)];
  DBWriteBitMap(text, map, 256);
  return text;
}

// Appends to a text of at most `max` characters, stopping there.
void Append(char* text, size_t max, const char* more) {
  // Starts at the current end, so `text` must already be NUL-terminated and its buffer must hold
  // max + 1 bytes. For example, "CALL:" with max 7 and " Room" appended becomes "CALL: R": the
  // rest of `more` is dropped without notice.
  size_t n = strlen(text);
  while (*more != '\0' && n < max) text[n++] = *more++;
  text[n] = '\0';
}

// Zeroing clears all four recipient maps, the text and the callback, so each job starts with no
// recipients. JobEmpty relies on this when it decides whether a job is worth queuing or is
// finished.
void InitJob(pager_message* job) {
  memset(job, 0, sizeof *job);
  // Every job starts with target_kind 4. Only process_quick replaces it, with the quick page's own
  // target.
  job->target_kind = 4;
  // The job is stamped with the server clock when it is created. A quick page overwrites this with
  // the time the page carries.
  job->time = static_cast<int32_t>(sm_time());
}

// Any side other than 0 gives 'B'. The station branch checks side != 2 before it asks for a
// letter.
char SideLetter(int side) { return side == 0 ? 'A' : 'B'; }

// An answer beginning with "EOF" means no record. That gives an empty text and success, not an
// error. A scan failure returns -2, which TextQueries::One turns into its failed flag.
int ScanOneText(char* result, std::string* out) {
  if (strncmp(result, "EOF", 3) == 0) {
    out->clear();
    return 0;
  }
  char* text = nullptr;
  // `text` points into `result`, so it is copied into the string before `result` goes out of
  // scope.
  if (DBScanResult(result, "S", &text) != 0) return -2;
  *out = text;
  return 0;
}

}  // namespace

// --- Texts -----------------------------------------------------------------------------------

namespace {

// Small helpers over the engine's handle; each query failure makes the text
// composition fail (the event's name is then the whole text).
struct TextQueries {
  // Engine whose handle every query here goes through.
  Pager* pager;
  // Sticky: once one query or scan fails, One, DefaultLocation and PatientsAt stop querying and
  // return empty texts. event_to_data also sets it directly for its own queries.
  bool failed = false;

  // A one-text answer ("" for no record).
  std::string One(const char* format, int value) {
    // `format` must take exactly one int, and the finished command must fit in 160 bytes.
    char command[160];
    snprintf(command, sizeof command, format, value);
    char result[kPagerReplySize];
    std::string out;
    // `failed` is tested first, so no query is sent after a failure. A query error or a scan error
    // both mark the composition as failed and leave `out` empty.
    if (failed || query_db(&pager->handle, command, result) != 0 || ScanOneText(result, &out) != 0) failed = true;
    return out;
  }
  std::string LocationName(int location) {
    // No location gives an empty name without a query.
    if (location == kNone16) return "";
    return One("select name from location where index = %d", location);
  }
  std::string DefaultLocation(int patient) {
    char result[kPagerReplySize];
    char command[96];
    snprintf(command, sizeof command, "select defaultlocation from patient where index = %d", patient);
    if (failed || query_db(&pager->handle, command, result) != 0) {
      failed = true;
      return "";
    }
    int32_t location = kNone16;
    // A patient with no record gives an empty text but is not a failure.
    if (strncmp(result, "EOF", 3) == 0) return "";
    if (DBScanResult(result, "N", &location) != 0) {
      failed = true;
      return "";
    }
    // A patient with no default location gives ""; otherwise a second query fetches that
    // location's name.
    return location == kNone16 ? "" : LocationName(location);
  }
  std::string PatientsAt(int location) {
    if (failed) return "";
    char command[96];
    snprintf(command, sizeof command, "quickselect patient from patientlocation where location = %d", location);
    char result[kPagerReplySize];
    if (query_db(&pager->handle, command, result) != 0) {
      failed = true;
      return "";
    }
    std::string names;
    // No patients at the location is an empty list, not a failure.
    if (strncmp(result, "EOF", 3) == 0) return names;
    // The first batch only.
    char* p = result;
    // Each row is a patient index followed by the rest of the batch. A row that will not scan ends
    // the list quietly. A failed name query sets `failed`, which also ends the loop.
    while (*p != '\0' && !failed) {
      int32_t patient = 0;
      char* rest = nullptr;
      if (DBScanResult(p, "NR", &patient, &rest) != 0) break;
      std::string name = One("select name from patient where index = %d", patient);
      // Names are joined with ", ", for example "Smith, Jones". An empty name still adds a
      // separator.
      if (!names.empty()) names += ", ";
      names += name;
      p = rest;
      while (*p == ' ') ++p;
    }
    return names;
  }
};

}  // namespace

// Turns one network event into a pager_event. Only the four call and fault start and end types are
// accepted; any other type returns -1, which update_data logs before dropping the message. The
// text is built from the event's name plus data looked up for its device class. If any lookup
// fails, the text falls back to the name alone, and the function still returns 0.
int Pager::event_to_data(const NETEVTMSG* message, pager_event* data) {
  const EVTMSG& e = message->event;
  *data = pager_event{};
  switch (e.type) {
    case kCallStart:
    case kCallEnd:
    case kFaultStart:
    case kFaultEnd:
      break;
    default:
      DebugOut("ERROR: unrecognized event type %d in event_to_data\n", e.type);
      return -1;
  }
  // kFaultEnd gives fault 1 and reset 1, while kCallStart gives 0 and 0. match_data compares
  // `fault`, so a call and a fault on the same device are separate records.
  data->fault = e.type == kFaultStart || e.type == kFaultEnd;
  data->reset = e.type == kCallEnd || e.type == kFaultEnd;
  data->type_index = e.data1;
  data->priority = e.priority;
  data->module = e.src_module;
  data->device_type = e.src_type;
  data->port = e.src_line;
  data->address = e.src_address;
  data->side = e.side;
  // Only the low byte of data2 carries the device class.
  data->device_class = static_cast<uint8_t>(e.data2 & 0xff);
  memcpy(data->zones, message->zones, sizeof data->zones);
  data->start_time = e.time;
  // The name fills its 8 bytes when it has no NUL.
  char name[9] = {};
  memcpy(name, e.name, sizeof e.name);

  const PagerSettingsValues& s = settings;
  const size_t max = kPagerEventTextMax;
  char* text = data->text;
  // `q` shares one failed flag for both the helper queries and the direct queries below.
  TextQueries q{this};
  char result[kPagerReplySize];
  char command[160];
  char piece[64];
  // Each class adds its own details after the name. A `break` on a failed query leaves the text as
  // it is so far, and the check after the switch then replaces it.
  switch (data->device_class) {
    case kClassTransmitter: {
      // Set before any query, so a transmitter event keeps it even when its lookups fail.
      data->patient_callback = 1;
      if (s.send_device) Append(text, max, name);
      const int index = TransmitterIndex(data->port, data->address);
      snprintf(command, sizeof command, "select hwtype patient location from transmitter where index = %d", index);
      if (query_db(&handle, command, result) != 0) {
        q.failed = true;
        break;
      }
      // A transmitter with no record is not a failure. The text keeps only what was already
      // appended: the name, if send_device is on.
      if (strncmp(result, "EOF", 3) == 0) {
        DebugOut("event_to_data: transmitter no longer exists!\n");
        break;
      }
      int32_t hwtype = 0, patient = 0, location = 0;
      if (DBScanResult(result, "NNN", &hwtype, &patient, &location) != 0) {
        q.failed = true;
        break;
      }
      // A hardware type found in mobile_hw_types marks a mobile transmitter. Its mobile_index
      // delays paging in needs_paging and makes create_pager_message add the location where it is
      // detected. Its text names the patient and the patient's default location instead of the
      // transmitter's own location.
      if (hwtype >= 0 && hwtype < 256 && TestBit(mobile_hw_types, hwtype, 256)) {
        data->mobile_index = index;
        // Neither query is sent unless one of the two settings asks for what it returns.
        if (patient != kNone16 && (s.send_location || s.send_patients)) {
          std::string patient_name = q.One("select name from patient where index = %d", patient);
          if (s.send_patients) {
            Append(text, max, " ");
            Append(text, max, patient_name.c_str());
          }
          if (s.send_location) {
            std::string where = q.DefaultLocation(patient);
            if (!where.empty()) {
              Append(text, max, ", ");
              Append(text, max, where.c_str());
            }
          }
        }
      } else {
        // A fixed transmitter is described by its own location and by the patients recorded at
        // that location.
        if (s.send_location && location != kNone16) {
          std::string where = q.LocationName(location);
          Append(text, max, " ");
          Append(text, max, where.c_str());
        }
        if (s.send_patients && location != kNone16) {
          std::string names = q.PatientsAt(location);
          if (!names.empty()) {
            Append(text, max, ", ");
            Append(text, max, names.c_str());
          }
        }
      }
      break;
    }
    case kClassForeign: {
      if (s.send_device) {
        Append(text, max, name);
        // The side letter comes from the event itself, and only for calls. Faults and side 2 get
        // no letter.
        if (!data->fault && data->side != 2) {
          snprintf(piece, sizeof piece, " %c", e.side_letter);
          Append(text, max, piece);
        }
      }
      const int index = ForeignIndex(data->port, data->address);
      snprintf(command, sizeof command, "select devicetype location from foreigndevice where index = %d", index);
      int32_t device_type = 0, location = 0;
      // Any failure in the query or the scan marks the composition failed, so the text falls back
      // to the name alone.
      if (query_db(&handle, command, result) != 0 || DBScanResult(result, "NN", &device_type, &location) != 0) {
        q.failed = true;
        break;
      }
      // Device type 0 is bound to a location. Without a location nothing more is added; with one,
      // the text gets the location name and the patients there, each according to its setting.
      if (device_type == 0) {
        if (location == kNone16) break;
        if (s.send_location) {
          std::string where = q.LocationName(location);
          DebugOut("assigned location: %s", where.c_str());
          Append(text, max, ", ");
          Append(text, max, where.c_str());
        }
        if (s.send_patients) {
          std::string names = q.PatientsAt(location);
          if (!names.empty()) {
            Append(text, max, ", ");
            Append(text, max, names.c_str());
          }
        }
      } else if (device_type >= 1 && device_type <= 4) {
        snprintf(command, sizeof command,
                 "select ownertype ownerindex from deviceassignment where devicetype = %d and deviceindex = %d", 4,
                 index);
        int32_t owner_type = 0, owner = 0;
        if (query_db(&handle, command, result) != 0 || DBScanResult(result, "NN", &owner_type, &owner) != 0) {
          q.failed = true;
          break;
        }
        // Owner type 1 adds an equipment description. Type 2 adds a patient name and that
        // patient's default location. Type 0 adds a staff name. Each is added only when its
        // setting is on.
        if (owner_type == 1) {
          if (s.send_patients) {
            std::string what = q.One("select description from equipment where index = %d", owner);
            Append(text, max, " ");
            Append(text, max, what.c_str());
          }
        } else if (owner_type == 2) {
          if (owner != kNone16) {
            if (s.send_patients) {
              std::string who = q.One("select name from patient where index = %d", owner);
              Append(text, max, " ");
              Append(text, max, who.c_str());
            }
            if (s.send_location) {
              std::string where = q.DefaultLocation(owner);
              if (!where.empty()) {
                Append(text, max, ", ");
                Append(text, max, where.c_str());
              }
            }
          }
        } else if (owner_type == 0) {
          if (s.send_patients) {
            std::string who = q.One("select name from staff where index = %d", owner);
            Append(text, max, " ");
            Append(text, max, who.c_str());
          }
        } else {
          DebugOut("Unhandled Owner Type: %d\n", owner_type);
        }
        // The location where the device is detected comes last, after the owner, for example ",
        // detected at Ward 3".
        if (s.send_detectedlocation && location != kNone16) {
          std::string where = q.LocationName(location);
          DebugOut("detected location: %s", where.c_str());
          Append(text, max, ", detected at ");
          Append(text, max, where.c_str());
        }
      } else {
        DebugOut("Unhandled Foreign Device Type: %d\n", device_type);
      }
      break;
    }
    case kClassStation4: {
      // The station name is shown when either the device setting or the location setting is on.
      if (s.send_device || s.send_location) Append(text, max, name);
      if (!data->fault) {
        if (data->side != 2 && (s.send_device || s.send_location)) {
          snprintf(piece, sizeof piece, " %c", SideLetter(data->side));
          Append(text, max, piece);
        }
        if (s.send_patients) {
          // Each row of the answer is side, letter, patient index, patient name and the rest. Only
          // names on the event's own side are kept, or all names when the event's side is 2.
          snprintf(command, sizeof command, "call patientsatstation %d %d %d", data->module, data->port, data->address);
          if (query_db(&handle, command, result) != 0) {
            q.failed = true;
            break;
          }
          std::string names;
          char* p = result;
          // An answer beginning with "EOF" stops the loop before any row is read. Otherwise it
          // runs until the end of the text or until a row fails to scan.
          while (strncmp(result, "EOF", 3) != 0 && *p != '\0') {
            int32_t side = 0, patient = 0;
            char* letter = nullptr;
            char* who = nullptr;
            char* rest = nullptr;
            if (DBScanResult(p, "NSNSR", &side, &letter, &patient, &who, &rest) != 0) break;
            if (data->side == 2 || side == data->side) {
              if (!names.empty()) names += ", ";
              names += who;
            }
            p = rest;
            while (*p == ' ') ++p;
          }
          if (!names.empty()) {
            Append(text, max, ", ");
            Append(text, max, names.c_str());
          }
        }
      }
      // For module 3, port 1, address 7 and side 0, this builds "#2031070*1". With side 2 it
      // builds "#203107*1". A failed patient query leaves the switch before this step.
      if (data->side == 0 || data->side == 1)
        snprintf(data->callback, sizeof data->callback, "#2%02d%d%02d%d*1", data->module, data->port, data->address,
                 data->side);
      else snprintf(data->callback, sizeof data->callback, "#2%02d%d%02d*1", data->module, data->port, data->address);
      break;
    }
    default:
      Append(text, max, name);
      break;
  }
  // Clears everything appended so far and keeps only the nine-byte name. The start time below is
  // still added after it.
  if (q.failed) {
    DebugOut("ERROR: problem loading extra data in event_to_data, just using arcname!\n");
    memset(data->text, 0, sizeof data->text);
    memcpy(data->text, name, sizeof name);
  }
  // gmtime_r is used so the clock's local offset is not applied twice. An event at 14:05 server
  // time adds " [14:05]".
  if (s.send_starttime) {
    // The server clock already carries the local offset.
    time_t t = e.time;
    struct tm parts;
    if (gmtime_r(&t, &parts) != nullptr) {
      snprintf(piece, sizeof piece, " [%02d:%02d]", parts.tm_hour, parts.tm_min);
      Append(text, max, piece);
    }
  }
  return 0;
}

// Looks up the escalation letter in the call-type or fault-type table for the event's type_index.
// An index out of range keeps 'X', the letter the constructor fills in. Anything outside 'A' to
// 'D' returns 0, and create_pager_message then refuses to make the page.
char Pager::load_esc_level(const pager_event* data) const {
  char letter = 'X';
  if (data->fault) {
    if (data->type_index >= 0 && data->type_index < kPagerFaultTypes) letter = fault_types[data->type_index].priority;
  } else if (data->type_index >= 0 && data->type_index < kPagerCallTypes) {
    letter = call_types[data->type_index].priority;
  }
  return letter >= 'A' && letter <= 'D' ? letter : 0;
}

// An index outside its table gives "BadIndex" instead of reading past the array.
const char* Pager::load_short_name(const pager_event* data) const {
  if (data->fault)
    return data->type_index >= 0 && data->type_index < kPagerFaultTypes ? fault_types[data->type_index].short_name
                                                                        : "BadIndex";
  return data->type_index >= 0 && data->type_index < kPagerCallTypes ? call_types[data->type_index].short_name
                                                                     : "BadIndex";
}

// Returns -1 when the event type has no usable escalation level. process_automatic then queues
// nothing but still records the attempt in last_page_time.
int Pager::create_pager_message(pager_event* data, pager_message* job) {
  const char priority = load_esc_level(data);
  if (priority == 0) return -1;
  job->priority = priority;
  char* text = job->text;
  text[0] = '\0';
  const size_t max = kPageTextMax;
  if (settings.send_notificationtype)
    Append(text, max, data->fault ? (data->reset ? "CLEAR:" : "FAULT:") : (data->reset ? "RESET:" : "CALL:"));
  if (settings.send_eventtype) {
    char piece[64];
    const char* name = load_short_name(data);
    // Type 1 pads " name" to 11 columns, so "Code" becomes " Code" followed by six spaces. Type 2
    // pads to 14 columns. Other types write " Code - ".
    if (settings.pager_type == 1) snprintf(piece, sizeof piece, "%-11s", (" " + std::string(name)).c_str());
    else if (settings.pager_type == 2) snprintf(piece, sizeof piece, "%-14s", (" " + std::string(name)).c_str());
    else snprintf(piece, sizeof piece, " %s - ", name);
    Append(text, max, piece);
  }
  Append(text, max, data->text);
  // For a mobile transmitter, the current location is read when the page is made. It is added only
  // when locationactive is set, a location is recorded and send_detectedlocation is on. Failed
  // queries just leave it out.
  if (data->mobile_index >= 0) {
    char command[96], result[kPagerReplySize];
    snprintf(command, sizeof command, "select location locationactive from transmitter where index = %d",
             data->mobile_index);
    int32_t location = kNone16, active = 0;
    if (query_db(&handle, command, result) == 0 && DBScanResult(result, "NN", &location, &active) == 0 && active &&
        location != kNone16) {
      snprintf(command, sizeof command, "select name from location where index = %d", location);
      std::string where;
      if (query_db(&handle, command, result) == 0 && ScanOneText(result, &where) == 0 &&
          settings.send_detectedlocation) {
        Append(text, max, ", detected at ");
        Append(text, max, where.c_str());
      }
    }
  }
  // Runs after every append, so the detected location goes through the same character check as the
  // rest of the text.
  valid_characters(text, PAGERCHARS, ' ');
  memcpy(job->callback, data->callback, sizeof job->callback);
  job->patient_callback = data->patient_callback;
  return 0;
}

// --- Recipients ------------------------------------------------------------------------------

int Pager::get_levels(int32_t start_time) const {
  // Bit 0 (level 1) is always due. Bit k+1 is due once the time since start reaches interval k.
  // With secondary 60, tertiary 180 and 100 s elapsed, the result is 0b11 = 3.
  const int64_t elapsed = static_cast<int64_t>(sm_time()) - start_time;
  const int32_t intervals[7] = {settings.secondary_interval,  settings.tertiary_interval,
                                settings.intervals_4_to_8[0], settings.intervals_4_to_8[1],
                                settings.intervals_4_to_8[2], settings.intervals_4_to_8[3],
                                settings.intervals_4_to_8[4]};
  int levels = 1;
  for (int k = 0; k < 7; ++k)
    if (elapsed >= intervals[k]) levels |= 1 << (k + 1);
  return levels;
}

bool Pager::needs_paging(const pager_event* data) const {
  const int64_t now = sm_time();
  // A mobile transmitter's event is held back for its first 14 seconds; it may end before anyone
  // is paged.
  if (data->mobile_index >= 0 && now - data->start_time <= 14) return false;
  // -1 marks a record that has never been paged, so it is due at once.
  if (data->last_page_time == -1) return true;
  // Regenerate 0: no re-paging by time; escalation still pages.
  if (settings.regeneration_interval > 0 && now - data->last_page_time >= settings.regeneration_interval) return true;
  // Without a regeneration by time, a record pages again only when a level above 1 has become due
  // and has not yet been paged. For example, due 7 and paged 3 gives 7 & ~3 & 0xfe = 4, so it
  // pages.
  const int due = get_levels(data->start_time);
  const int paged = data->levels_paged == kNone16 ? 0 : data->levels_paged;
  return (due & ~paged & 0xfe) != 0;
}

void Pager::regenerate_pages() {
  // Walks the active list and hands each due record to process_automatic. A re-page goes to the
  // repages queue, not to pending, so the walk goes on after it.
  for (pager_event* e = linked_list; e != nullptr; e = e->next) {
    // A new job goes first; the records not yet re-paged are still due on
    // the next idle pass.
    if (!pending.empty() || hvQueueCount(kQueuePage) > 0) return;
    if (!needs_paging(e)) continue;
    DebugOut("regenerating an automatic page\n");
    process_automatic(e);
  }
}

namespace {

// Flag of filter `index` of one kind: filters 0-29 as loaded; any other
// index is a filter that does not exist, which lets only the other kind pass.
int FilterFlag(const int32_t* flags, int index, bool own_kind) {
  // A filter index of one's own kind that lies outside 0 to 29 blocks the row, while an index of
  // the other kind passes it.
  if (index >= 0 && index < kPagerFilters) return flags[index];
  return own_kind ? 0 : 1;
}

}  // namespace

// Fills the filter for one automatic page. A reset pages every level that has already been paged,
// or all levels (255) when none is recorded. Otherwise it pages the levels now due together with
// those already paged. Filters of the record's own kind start closed and the other kind's are all
// open; the bitstate query then opens the filters that are set for this type_index.
int Pager::load_page_filter_for_data(pager_event* data, page_filter* filter) {
  int levels;
  // For example, levels_paged 3 gives a reset that reaches levels 1 and 2. A call due at 7 after 3
  // were paged becomes 7.
  if (data->reset) levels = data->levels_paged == kNone16 ? 255 : data->levels_paged;
  else levels = get_levels(data->start_time) | (data->levels_paged == kNone16 ? 0 : data->levels_paged);
  // The levels are recorded as paged here, before any device is known or the job is queued.
  data->levels_paged = static_cast<uint16_t>(levels);
  filter->levels = levels;
  filter->fault = data->fault;
  filter->reset = data->reset;
  int32_t* own = data->fault ? filter->fault_filters : filter->call_filters;
  int32_t* other = data->fault ? filter->call_filters : filter->fault_filters;
  for (int k = 0; k < kPagerFilters; ++k) {
    own[k] = 0;
    other[k] = 1;
  }
  const char* table = data->fault ? "faultfilter" : "callfilter";
  char command[128];
  snprintf(command, sizeof command, "quickselect bitstate( %s, %d ), index from %s", table, data->type_index, table);
  query_batches(&handle, command, [&](char* text) {
    return ForEachRow(text, [&](char* p, char** rest) {
      int32_t state = 0, index = 0;
      if (DBScanResult(p, "NNR", &state, &index, rest) != 0) {
        DebugOut(data->fault ? "load_fault_filters_for_fault_type: " : "load_call_filters_for_call_type: ");
        DebugOut("error from DBScanResult while scanning %s\n", p);
        return 1;
      }
      // Rows whose index lies outside the filter table are skipped rather than written past the
      // array.
      if (index >= 0 && index < kPagerFilters) own[index] = state != 0;
      return 0;
    });
  });
  // Returns 0 whatever the query gives. Rows that never arrive leave their own-kind filters
  // closed.
  return 0;
}

// A foreign page passes every level and every call and fault filter. Only the shift check and the
// assignment rows still limit who gets it.
void Pager::init_filter_for_foreign(page_filter* filter) {
  memset(filter, 0, sizeof *filter);
  filter->levels = 255;
  for (int k = 0; k < kPagerFilters; ++k) filter->call_filters[k] = filter->fault_filters[k] = 1;
}

// Builds the map of shifts active at this weekday and minute. It returns -1 when the day and
// minute cannot be read or the query does not return 0; each caller then drops the page.
int Pager::load_active_shifts(page_filter* filter) {
  ClearBitMap(filter->active_shifts, 256);
  int weekday = 0, minute = 0;
  if (GetDayOfWeekAndMinuteOfDay(&weekday, &minute) != 0) return -1;
  int rc = query_batches(&handle, "quickselect index, weekdays, starttime, endtime from shift", [&](char* text) {
    return ForEachRow(text, [&](char* p, char** rest) {
      int32_t index = 0, start = 0, end = 0;
      uint8_t days[1] = {};
      // The weekday flags come as one byte (B8). Shift start and end are given as minutes of the
      // day.
      if (DBScanResult(p, "NB8NNR", &index, days, &start, &end, rest) != 0) return 1;
      if (index >= 0 && index < 256 &&
          TimeInShift(weekday, minute, days[0], static_cast<uint16_t>(start), static_cast<uint16_t>(end)))
        SetBit(filter->active_shifts, index, 256);
      return 0;
    });
  });
  if (rc < 0) DebugOut("query error %d in load_active_shifts\n", rc);
  return rc == 0 ? 0 : -1;
}

// Runs one assignment query and keeps only the rows that pass every test. A reset reaches only
// rows with pageresets set, then come the fault filter, the level mask, the call filter and an
// active shift. Staff type 0 adds a staff member, type 1 a group and type 2 everyone. For example,
// a row at level 2 with filter levels 1 gives 2 & 1 = 0 and is dropped.
void Pager::load_staff_for_query(const char* where, uint8_t* staff, uint8_t* groups, const page_filter* filter) {
  std::string command =
      std::string(
          "quickselect stafftype, staffindex, level, shiftindex, filterindex, pageresets, faultfilterindex "
          "from assignment ") +
      where;
  query_batches(&handle, command.c_str(), [&](char* text) {
    return ForEachRow(text, [&](char* p, char** rest) {
      int32_t staff_type = 0, index = 0, level = 0, shift = 0, call_filter = 0, resets = 0, fault_filter = 0;
      if (DBScanResult(p, "NNNNNNNR", &staff_type, &index, &level, &shift, &call_filter, &resets, &fault_filter,
                       rest) != 0) {
        DebugOut("load_staff_for_query: ");
        DebugOut("error from DBScanResult while scanning %s\n", p);
        return 1;
      }
      // Returning 0 skips the row but keeps the scan going. Only a scan error (1) stops it.
      if (filter->reset && resets == 0) return 0;
      if (!FilterFlag(filter->fault_filters, fault_filter, filter->fault)) return 0;
      if ((level & filter->levels) == 0) return 0;
      if (!FilterFlag(filter->call_filters, call_filter, !filter->fault)) return 0;
      if (shift < 0 || shift > 255 || !TestBit(filter->active_shifts, shift, 256)) return 0;
      if (staff_type == 0 && index >= 0 && index < 256) SetBit(staff, index, 256);
      else if (staff_type == 1 && index >= 0 && index < 256) SetBit(groups, index, 256);
      else if (staff_type == 2) {
        // "Everyone" sets all 256 staff bits and all 256 group bits, after which the other rows
        // can add nothing more.
        FillBitMap(staff, 256);
        FillBitMap(groups, 256);
      }
      return 0;
    });
  });
}

// Adds the rows with assigntype 2 to the given clause. Called twice in one page, these rows are
// read twice, but the bits are ORed, so nobody is paged twice.
void Pager::load_staff_and_everything(const char* where, uint8_t* staff, uint8_t* groups, const page_filter* filter) {
  load_staff_for_query(where, staff, groups, filter);
  load_staff_for_query("where assigntype = 2", staff, groups, filter);
}

// Expands the groups into staff, keeps only staff members who are active (of any staff type), and
// then collects their pager, phone and email slots. App slots are collected only when `apps` is
// set.
void Pager::load_devices_for_staff_of_any_type(uint8_t* staff, const uint8_t* groups, pager_message* job, bool apps) {
  load_staff_for_groups(groups, staff);
  uint8_t all_types[32];
  FillBitMap(all_types, 256);
  filter_staff(staff, all_types);
  load_devices_for_staff(kAssignedPager, staff, job);
  load_devices_for_staff(kAssignedPhone, staff, job);
  load_devices_for_staff(kAssignedEmail, staff, job);
  if (apps) load_devices_for_staff(kAssignedMobileApp, staff, job);
}

// Members of each group are ORed in, so the staff already set stay set.
void Pager::load_staff_for_groups(const uint8_t* groups, uint8_t* staff) {
  if (!MapHasBit(groups)) return;
  std::string command = "quickselect staff from staffgroup where index in " + MapText(groups);
  int rc = query_batches(&handle, command.c_str(), [&](char* text) {
    return ForEachRow(text, [&](char* p, char** rest) {
      uint8_t members[32] = {};
      if (DBScanResult(p, "B256R", members, rest) != 0) return 1;
      OrMapBits(members, staff, 256);
      return 0;
    });
  });
  if (rc < 0) DebugOut("query error %d in load_staff_for_groups\n", rc);
}

// Clears the map and sets only the indices the query returns. If a batch fails, only the rows read
// before it stay.
void Pager::filter_staff(uint8_t* staff, const uint8_t* staff_types) {
  if (!MapHasBit(staff)) return;
  std::string command = "quickselect index from staff where index in " + MapText(staff) + " and type in " +
                        MapText(staff_types) + " and active = 1";
  ClearBitMap(staff, 256);
  int rc = query_batches(&handle, command.c_str(), [&](char* text) {
    return ForEachRow(text, [&](char* p, char** rest) {
      int32_t index = 0;
      if (DBScanResult(p, "NR", &index, rest) != 0) {
        DebugOut("filter_staff: ");
        DebugOut("error from DBScanResult while scanning %s\n", p);
        return 1;
      }
      if (index >= 0 && index < 256) SetBit(staff, index, 256);
      return 0;
    });
  });
  if (rc < 0) DebugOut("query error %d in filter_staff\n", rc);
}

// Collects the devices assigned to the given staff into the job. Pagers, phones and emails are
// stored by their slot in the mapping tables, found by a linear search over 256 entries. A device
// with no slot is logged and skipped. Apps use the device index itself, from 0 to 254.
void Pager::load_devices_for_staff(int device_type, const uint8_t* staff, pager_message* job) {
  if (!MapHasBit(staff)) return;
  char tail[64];
  snprintf(tail, sizeof tail, " and devicetype = %d and ownertype = 0", device_type);
  std::string command = "quickselect deviceindex from deviceassignment where ownerindex in " + MapText(staff) + tail;
  int rc = query_batches(&handle, command.c_str(), [&](char* text) {
    return ForEachRow(text, [&](char* p, char** rest) {
      int32_t device = 0;
      if (DBScanResult(p, "NR", &device, rest) != 0) return 1;
      int slot = -1;
      switch (device_type) {
        case kAssignedPager:
          for (int i = 0; i < 256 && slot < 0; ++i)
            if (capcode_mapping[i] == device) slot = i;
          if (slot < 0) {
            DebugOut("load_pagers_for_staff: ");
            DebugOut("could not find capcode %d\n", device);
          } else {
            // The bit set is the mapping slot, not the capcode. For example, capcode 5000 found at
            // slot 12 sets bit 12.
            SetBit(job->pagers, slot, 256);
          }
          break;
        case kAssignedPhone:
          for (int i = 0; i < 256 && slot < 0; ++i)
            if (extension_mapping[i] == device) slot = i;
          if (slot < 0) DebugOut("load_phones_for_staff: could not find extension %d\n", device);
          else SetBit(job->phones, slot, 256);
          break;
        case kAssignedEmail:
          for (int i = 0; i < 256 && slot < 0; ++i)
            if (email_mapping[i].index == device) slot = i;
          if (slot < 0) DebugOut("load_emails_for_staff: could not find emailidx %d\n", device);
          else SetBit(job->emails, slot, 256);
          break;
        case kAssignedMobileApp:
          if (device < 0 || device > 254)
            DebugOut("load_apps_for_staff: unexpected app index %d out of range\n", device);
          else SetBit(job->apps, device, 256);
          break;
      }
      return 0;
    });
  });
  if (rc < 0) {
    const char* who = device_type == kAssignedPager   ? "load_pagers_for_staff"
                      : device_type == kAssignedPhone ? "load_phones_for_staff"
                      : device_type == kAssignedEmail ? "load_emails_for_staff"
                                                      : "load_apps_for_staff";
    DebugOut("query error %d in %s\n", rc, who);
  }
}

// Returns -1 when the query fails and -2 when the zone map will not scan. process_foreign pages by
// zone only when it gets 0.
int Pager::load_zones_for_foreign(int foreign_index, uint8_t* zones) {
  char command[96], result[kPagerReplySize];
  snprintf(command, sizeof command, "select zones from foreigndevice where index = %d", foreign_index);
  if (query_db(&handle, command, result) != 0) return -1;
  if (DBScanResult(result, "B256", zones) != 0) return -2;
  return 0;
}

// --- Jobs ------------------------------------------------------------------------------------

void Pager::process_message(int msgtype, const void* body, pager_event* data) {
  // HandleMessage has already checked each body's length against its type, so the copies below
  // read exactly one record.
  switch (msgtype) {
    case MSG_NETEVENT:
      process_automatic(data);
      break;
    case MSG_PAGE: {
      PAGEMSG page;
      memcpy(&page, body, sizeof page);
      // The text is cut at kPageTextMax characters, so later copies and character checks stop
      // there.
      page.text[kPageTextMax] = '\0';
      pager_message job;
      InitJob(&job);
      process_manual(&page, &job);
      break;
    }
    case MSG_FOREIGN_PAGE: {
      FOREIGNPAGE page;
      memcpy(&page, body, sizeof page);
      page.text[kPageTextMax] = '\0';
      process_foreign(&page);
      break;
    }
    case MSG_QUICK_PAGE: {
      QuickPage page;
      memcpy(&page, body, sizeof page);
      process_quick(&page);
      break;
    }
  }
}

namespace {

// The zone bitmap becomes an "in" list over assigntype 1 rows.
std::string ZoneClause(const uint8_t* zones) { return "where assigntype = 1 and assignindex in " + MapText(zones); }

}  // namespace

void Pager::process_automatic(pager_event* data) {
  // A call or fault paged before: this job is a re-page, behind new jobs.
  const bool repage = !data->reset && data->last_page_time != -1;
  pager_message job;
  InitJob(&job);
  page_filter filter;
  memset(&filter, 0, sizeof filter);
  // A failure here returns before last_page_time is set, but load_page_filter_for_data has already
  // stored the levels.
  if (load_page_filter_for_data(data, &filter) != 0 || load_active_shifts(&filter) != 0) return;
  uint8_t staff[32] = {}, groups[32] = {};
  char where[96];
  // A fault goes through every assignment row; only the filters decide who gets it.
  if (data->fault) {
    load_staff_for_query("", staff, groups, &filter);
  } else {
    where[0] = '\0';
    if (data->device_class == kClassStation4)
      snprintf(where, sizeof where, "where assigntype = 0 and assignindex = %d",
               StationReference(data->module, data->port, data->address, 2));
    else if (data->device_class == kClassTransmitter)
      snprintf(where, sizeof where, "where assigntype = 3 and assignindex = %d",
               TransmitterIndex(data->port, data->address));
    else if (data->device_class == kClassForeign)
      snprintf(where, sizeof where, "where assigntype = 4 and assignindex = %d",
               ForeignIndex(data->port, data->address));
    // The clause is left empty for any other device class, so only the zone clause, if any, finds
    // staff for it.
    if (where[0] != '\0') load_staff_and_everything(where, staff, groups, &filter);
    if (MapHasBit(data->zones)) load_staff_and_everything(ZoneClause(data->zones).c_str(), staff, groups, &filter);
  }
  // The apps hear of calls and faults from the state processor itself.
  load_devices_for_staff_of_any_type(staff, groups, &job, false);
  const int made = create_pager_message(data, &job);
  // Stamped even when no message could be made, so needs_paging does not pick the record again
  // straight away.
  data->last_page_time = static_cast<int32_t>(sm_time());
  DebugOut("processed an automatic page at level %d with message %s\n", filter.levels, job.text);
  if (made != 0) return;
  // The call's own re-pages still waiting go before its reset.
  if (data->reset) promote_repages(data);
  queue_pending_message(&job, repage ? data : nullptr);
}

void Pager::process_manual(const PAGEMSG* page, pager_message* job) {
  resolve_manual(page, job);
  queue_pending_message(job);
}

// Works on copies of the page's maps. It expands groups, keeps active staff of the requested
// types, and collects all four kinds of device. A station callback is stored as text and as sender
// bytes: module 3, port 2, address 5 gives "#203205*1" and sender_index 2 × 32 + 5 = 69.
void Pager::resolve_manual(const PAGEMSG* page, pager_message* job) {
  uint8_t staff[32], groups[32];
  memcpy(staff, page->staff, sizeof staff);
  memcpy(groups, page->staff_groups, sizeof groups);
  DebugOut("1 %d staff\n", CountBits(staff, 256));
  load_staff_for_groups(groups, staff);
  DebugOut("2 %d staff\n", CountBits(staff, 256));
  filter_staff(staff, page->staff_types);
  DebugOut("3 %d staff\n", CountBits(staff, 256));
  load_devices_for_staff(kAssignedPager, staff, job);
  DebugOut("4 %d pagers\n", CountBits(job->pagers, 256));
  load_devices_for_staff(kAssignedPhone, staff, job);
  load_devices_for_staff(kAssignedEmail, staff, job);
  load_devices_for_staff(kAssignedMobileApp, staff, job);
  job->priority = page->priority;
  // Manual and quick pages never ask for a patient callback; only transmitter events set it.
  job->patient_callback = 0;
  if (page->callback == kPageCallbackStation) {
    snprintf(job->callback, sizeof job->callback, "#2%02d%d%02d*1", page->callback_module, page->callback_port,
             page->callback_address);
    job->sender_kind = kPageSenderStation;
    job->sender_index = static_cast<uint8_t>(page->callback_port * 32 + page->callback_address);
    job->sender_module = page->callback_module;
  }
  CopyRecordText(job->text, sizeof job->text, page->text);
  valid_characters(job->text, PAGERCHARS, ' ');
  DebugOut("processed a manual page with message %s\n", job->text);
}

// Pages the staff assigned to the foreign device's zones and to the device itself, apps included.
// Every level and filter passes, so only active shifts and the assignment rows limit who gets it.
void Pager::process_foreign(const FOREIGNPAGE* page) {
  pager_message job;
  InitJob(&job);
  page_filter filter;
  init_filter_for_foreign(&filter);
  // With no readable shift data, the page is dropped.
  if (load_active_shifts(&filter) != 0) return;
  uint8_t staff[32] = {}, groups[32] = {}, zones[32] = {};
  // A zone map that cannot be read skips the zone step; the device's own assignments are still
  // paged.
  if (load_zones_for_foreign(page->foreign_index, zones) == 0 && MapHasBit(zones))
    load_staff_and_everything(ZoneClause(zones).c_str(), staff, groups, &filter);
  char where[96];
  snprintf(where, sizeof where, "where assigntype = 4 and assignindex = %d", page->foreign_index);
  load_staff_and_everything(where, staff, groups, &filter);
  load_devices_for_staff_of_any_type(staff, groups, &job, true);
  CopyRecordText(job.text, sizeof job.text, page->text);
  valid_characters(job.text, PAGERCHARS, ' ');
  job.priority = ForeignPagePriority(page);
  DebugOut("processed a foreign page with message %s\n", job.text);
  queue_pending_message(&job);
}

// Recasts a quick page as a manual page, with priority 'A' and every staff type, and resolves it
// through resolve_manual. The job keeps the quick page's time, sender and target. An unknown
// target kind leaves the staff and group maps empty.
void Pager::process_quick(const QuickPage* quick) {
  PAGEMSG page;
  memset(&page, 0, sizeof page);
  FillBitMap(page.staff_types, 256);
  page.priority = 'A';
  switch (quick->target_kind) {
    case kPageTargetStaff:
      SetBit(page.staff, quick->target_index, 256);
      break;
    case kPageTargetGroup:
    case kPageTargetGroupAndSecond:
      SetBit(page.staff_groups, quick->target_index, 256);
      break;
    case kPageTargetAllStaff:
      FillBitMap(page.staff, 256);
      break;
    default:
      break;
  }
  char subject[kQuickPageTextSize + 1];
  QuickPageText(quick, subject);
  // Otherwise the text comes from the stored message. With a subject, "Help" and "Room 4" become
  // "Help Room 4". A failed lookup drops the whole page.
  if (QuickPageIsWholeText(quick)) {
    CopyRecordText(page.text, sizeof page.text, subject);
  } else {
    char command[96], result[kPagerReplySize];
    snprintf(command, sizeof command, "select hassubject message from textmessage where index = %d",
             quick->message_index);
    int32_t has_subject = 0;
    char* message = nullptr;
    if (query_db(&handle, command, result) != 0 || DBScanResult(result, "NS", &has_subject, &message) != 0) {
      DebugOut("error processing quick page message\n");
      return;
    }
    if (has_subject) snprintf(page.text, sizeof page.text, "%s %s", subject, message);
    else CopyRecordText(page.text, sizeof page.text, message);
  }
  if (quick->sender_kind == kPageSenderStation) {
    page.callback = kPageCallbackStation;
    page.callback_module = quick->sender_module;
    // The sender index splits back into port and address: 69 gives port 2 and address 5.
    page.callback_port = static_cast<uint8_t>(quick->sender_index / 32);
    page.callback_address = static_cast<uint8_t>(quick->sender_index % 32);
  }
  pager_message job;
  InitJob(&job);
  // Keeps the quick page's own time instead of the time InitJob gave the job.
  job.time = quick->time;
  job.sender_kind = quick->sender_kind;
  job.sender_index = quick->sender_index;
  job.sender_module = quick->sender_module;
  job.target_kind = quick->target_kind;
  job.target_index = quick->target_index;
  job.original_sender = quick->original_sender;
  // The sender bytes name staff members: their apps are what the app map
  // gains (the second recipient) or loses (the sender itself).
  if (quick->target_kind == kPageTargetGroupAndSecond) {
    uint8_t second[32] = {};
    SetBit(second, quick->original_sender, 256);
    load_devices_for_staff(kAssignedMobileApp, second, &job);
  }
  uint8_t own_apps[32] = {};
  // The sender's own apps are collected in a separate job, so they can be taken away from this one
  // afterwards.
  if (quick->sender_kind == kPageSenderStaff && quick->target_kind >= 1 && quick->target_kind <= 3) {
    uint8_t sender[32] = {};
    SetBit(sender, quick->sender_index, 256);
    pager_message own;
    InitJob(&own);
    load_devices_for_staff(kAssignedMobileApp, sender, &own);
    memcpy(own_apps, own.apps, sizeof own_apps);
  }
  resolve_manual(&page, &job);
  // Removes the sender's apps after every recipient is resolved. If the second recipient is the
  // sender, those apps are removed too.
  for (int i = 0; i < 32; ++i) job.apps[i] &= static_cast<uint8_t>(~own_apps[i]);
  queue_pending_message(&job);
}
