// The paging engine: one thread of wardserver. It reads call and fault
// starts and ends, manual, foreign-device and quick pages from queue 13
// ("/page"), chooses the staff to page by assignment, shift, filter and
// escalation level, and hands each job to the RF-pager, phone-out and e-mail
// interface programs (queue 20) and to the mobile apps (queue 9). It reads
// its configuration through its own database handle (requests to queue 8,
// replies on queue 14), once at start.
//
// Everything below belongs to the paging thread; nothing is locked. Tests
// make their own Pager and drive it pass by pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "platform/comm_connection.h"
#include "platform/hv_time.h"
#include "wire/codes.h"
#include "wire/devices.h"
#include "wire/page_records.h"
#include "wire/serialize.h"

// Event codes the engine reads and sends.
using wire::kCallEnd;
using wire::kCallStart;
using wire::kFaultEnd;
using wire::kFaultStart;
using wire::kPagingOverflow;
// To the central device: the paging engine cannot start (its fault stands)
// and, after that, runs again (the fault ends).
using wire::kPagingDown;
using wire::kPagingUp;

// Jobs wait in a ring that grows: none is ever dropped. A job queued behind
// this many (about ten seconds of sending, one job per idle pass) raises the
// overflow notice, as the sign of a real overload.
constexpr int kPendingOverload = 1024;
constexpr int kPagerEventTextMax = 130;
constexpr int kPagerCallTypes = 256;
constexpr int kPagerFaultTypes = 106;
constexpr int kPagerFilters = 30;
// A reply later than this many polls of 2 ms (about 2 s) is logged as late:
// the sign of a database held up (a long statement, the autosave).
constexpr int kPagerPollLimit = 1000;
// A reply is awaited this long (polls of 2 ms, about 60 s) before the
// database is taken as gone: a held-up database answers late, and a page
// waits for its answer rather than going without its text or its staff.
constexpr int kPagerPatientPolls = 30000;
constexpr int kPagerReplySize = 1024;

// --- Database handle ---------------------------------------------------------------------

struct PagerDBHandle {
  CommConnection* endpoint = nullptr;  // on the reply queue
  int module = -1;
  int number = 0;  // 0 until connected
  int poll_limit = kPagerPatientPolls;
  // Sequence number carried in each request's source tags; a reply is taken
  // only when its destination tags carry it back, so a reply that comes after
  // its request timed out never answers a later one.
  uint16_t sequence = 0;
  // Seam for the fuzzer: when set, statements are answered by this function
  // (0 with the answer in result, or query_db's error) instead of queue 8.
  std::function<int(const char* command, char* result)> answer;
  // With on_answering set: false from a request that had no reply within
  // poll_limit until the next reply, the database taken as gone meanwhile.
  // Each change is logged and told to on_answering (the paging engine raises
  // or ends its fault).
  bool answering = true;
  std::function<void(bool answering)> on_answering;
};

// 0; -1 endpoint not opened; -2 send failed; -3 no usable reply. reply_queue
// -1 keeps the handle's endpoint. poll_limit: the handle's patience from now
// on, the connect's reply included.
int open_handle(PagerDBHandle* handle, int module, int reply_queue, int poll_limit = kPagerPatientPolls);
// 0 with the answer (its leading number removed) in result (kPagerReplySize
// bytes); -1 send failed; -2 no reply in time; -3 the answer is an error.
int query_db(PagerDBHandle* handle, const char* command, char* result);
// Discards every waiting message of the endpoint; returns how many.
int flush_queue(PagerDBHandle* handle);

// Reads a query to its end, batch by batch ("next" until "EOF"), handing
// each batch's text to `batch`, which returns 0 to go on and anything else to
// stop (returned as is). 0 at "EOF", or query_db's error.
int query_batches(PagerDBHandle* handle, const char* command, const std::function<int(char*)>& batch);

// Walks the rows of one answer batch: `row` reads the row at its first
// argument (a format ending in R, the rest into its second) and returns 0 to
// go on; anything else ends the walk and is returned.
int ForEachRow(char* text, const std::function<int(char* row, char** rest)>& row);

// --- Records -------------------------------------------------------------------------------

struct pager_type_entry {
  char long_name[25];
  char short_name[9];
  char priority;  // PageEsc letter
};

struct email_entry {
  int32_t index;
  char address[kEmailAddressSize];
  uint8_t no_subject;
};

// One active call or fault.
struct pager_event {
  uint8_t fault = 0;
  uint8_t reset = 0;
  int32_t type_index = 0;
  uint8_t priority = 0;
  uint8_t module = 0;
  uint8_t device_type = 0;
  uint8_t port = 0;
  uint8_t address = 0;
  uint8_t side = 0;
  uint8_t device_class = 0;
  int32_t mobile_index = -1;
  char text[kPagerEventTextMax + 1] = {};
  uint8_t zones[32] = {};
  uint16_t levels_paged = wire::kNone16;
  int32_t last_page_time = -1;
  int32_t start_time = 0;
  pager_event* next = nullptr;  // older
  pager_event* previous = nullptr;
  char callback[31] = {};
  uint8_t patient_callback = 0;
};

// One paging job.
struct pager_message {
  uint8_t pagers[32];
  char text[kPageTextSize];
  char priority;
  uint8_t phones[32];
  char callback[31];
  uint8_t patient_callback;
  uint8_t emails[32];
  uint8_t apps[32];
  uint8_t original_sender;
  uint8_t sender_kind;
  uint8_t sender_index;
  uint8_t sender_module;
  uint8_t target_kind;
  uint8_t target_index;
  int32_t time;
};

// A re-page waiting to go, with the call or fault it pages (for match_data).
struct pager_repage {
  pager_message job;
  pager_event call;
};

// The selection context of one job.
struct page_filter {
  uint8_t active_shifts[32];
  int32_t fault;
  int32_t levels;
  int32_t reset;
  int32_t call_filters[kPagerFilters];
  int32_t fault_filters[kPagerFilters];
};

struct PagerSettingsValues {
  char base_type = ' ';
  int32_t comp2_esc = 0, cap_base = 0;
  char scope_baud = ' ';
  int32_t automatic = 0;
  int32_t regeneration_interval = 0, secondary_interval = 0, tertiary_interval = 0;
  int32_t intervals_4_to_8[5] = {};
  int32_t global_on = 0, global_cap = 0, pager_type = 0, echo_to_phone_out = 0;
  int32_t send_notificationtype = 0, send_eventtype = 0, send_device = 0, send_patients = 0, send_location = 0,
          send_detectedlocation = 0, send_starttime = 0, send_patient_callback = 0, patient_callback_field_idx = 0;
};

// --- The engine ----------------------------------------------------------------------------

struct Pager {
  Pager();
  ~Pager();
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  // Start-up: endpoint on queue 13, database handle, settings, recipient
  // tables, empty ring. 0, or the failure's text in *error.
  int Initialize(char* error, size_t error_size);
  // Call types, fault types and mobile hardware types: 0, or -1.
  int LoadTypes();
  // One start attempt: Initialize, then LoadTypes, each query's reply awaited
  // up to reply_wait_ms, as every later query is. 0, or the failure's text in
  // *error. An attempt after a failed one keeps the queue and the database
  // handle already open. Once started, a database that stops answering
  // raises the paging fault (kPagingDown) until it answers again (kPagingUp).
  int Start(int reply_wait_ms, char* error, size_t error_size);
  // One pass of the loop. wait_ms: how long an idle pass may wait for queue 13
  // (-1: the engine's own choice, 10 ms with jobs pending, else to the next
  // whole second).
  void RunPass(int wait_ms = -1);
  // Handles one message as the loop does (type, body, length).
  void HandleMessage(int msgtype, const void* body, int length);

  // Loaders (0, -1 query failed, -2 unreadable, -3 limit or error answer).
  int load_global_settings();
  int load_pager_settings();
  int load_phone_settings();
  int load_capcode_mapping();
  int load_extension_mapping();
  int load_email_mapping();
  int load_call_fault_types(const char* table, int expected, pager_type_entry* entries);
  int load_mobile_hw_types();

  // Active list.
  pager_event* update_data(const NETEVTMSG* message, pager_event* unkept);
  int event_to_data(const NETEVTMSG* message, pager_event* data);
  pager_event* store_data(const pager_event* data);
  void delete_data(pager_event* data);
  static bool match_data(const pager_event* a, const pager_event* b);
  int ActiveCount() const;

  // Jobs. `repage_of`: the call or fault already paged that the job pages
  // again; such a job waits in `repages` behind every other job.
  void queue_pending_message(const pager_message* job, const pager_event* repage_of = nullptr);
  // Moves the re-pages of this call or fault still waiting to the end of
  // `pending`, in their order: its reset, queued next, then follows them.
  void promote_repages(const pager_event* call);
  // Sends one job: the oldest of `pending`, else the oldest re-page.
  void send_pending();
  // Jobs waiting in both queues.
  size_t PendingCount() const { return pending.size() + repages.size(); }
  void overflow(int code);
  // A 40-byte event with `code` to the central device (queue 9).
  void notify_central(int code);
  void clear_pending();

  // Recipients and escalation.
  int get_levels(int32_t start_time) const;
  bool needs_paging(const pager_event* data) const;
  // Re-pages every stored record that needs it (first pages of records never
  // paged into `pending`, the others into `repages`). It stops while a job
  // waits in `pending` or a message waits on queue 13, the rest following on
  // a later idle pass: a new call is never held up by a round of re-pages.
  void regenerate_pages();
  int load_page_filter_for_data(pager_event* data, page_filter* filter);
  void init_filter_for_foreign(page_filter* filter);
  int load_active_shifts(page_filter* filter);
  void load_staff_for_query(const char* where, uint8_t* staff, uint8_t* groups, const page_filter* filter);
  // A where clause's rows, then the rows assigned to everything.
  void load_staff_and_everything(const char* where, uint8_t* staff, uint8_t* groups, const page_filter* filter);
  void load_staff_for_groups(const uint8_t* groups, uint8_t* staff);
  // Groups into staff, staff of any type kept, then their pagers, phones,
  // e-mail addresses and (with `apps`) apps into the job.
  void load_devices_for_staff_of_any_type(uint8_t* staff, const uint8_t* groups, pager_message* job, bool apps);
  void filter_staff(uint8_t* staff, const uint8_t* staff_types);
  void load_devices_for_staff(int device_type, const uint8_t* staff, pager_message* job);
  int load_zones_for_foreign(int foreign_index, uint8_t* zones);

  // Jobs and outputs.
  void process_message(int msgtype, const void* body, pager_event* data);
  void process_automatic(pager_event* data);
  void process_manual(const PAGEMSG* page, pager_message* job);
  // A manual page's recipients, text, priority and callback, not queued.
  void resolve_manual(const PAGEMSG* page, pager_message* job);
  void process_foreign(const FOREIGNPAGE* page);
  void process_quick(const QuickPage* page);
  void generate_scheduled_messages();
  int create_pager_message(pager_event* data, pager_message* job);
  void send_to_devices(pager_message* job);
  void send_to_pager(int capcode, const char* text, char priority);
  void send_to_phone(int extension, const char* text, char priority, const char* callback, int patient_callback);
  void send_to_email(const email_entry* to, const char* text);
  bool all_pagers(const uint8_t* pagers) const;
  char load_esc_level(const pager_event* data) const;
  const char* load_short_name(const pager_event* data) const;

  // State.
  CommConnection* queue = nullptr;  // queue 13
  PagerDBHandle handle;
  PagerSettingsValues settings;
  char dial_prefix[13] = {};
  char phone_access[5] = {};
  char patient_prefix[13] = {};
  int32_t capcode_mapping[256];
  int32_t extension_mapping[256];
  email_entry email_mapping[256];
  pager_type_entry call_types[kPagerCallTypes];
  pager_type_entry fault_types[kPagerFaultTypes];
  uint8_t mobile_hw_types[32] = {};
  pager_event* linked_list = nullptr;
  // Jobs to send, oldest first: first pages, resets, manual, foreign, quick
  // and scheduled pages. A new call's first page never waits behind the
  // re-pages of calls already paged.
  std::deque<pager_message> pending;
  // Re-pages (the regenerate period, a level come due), oldest first: sent
  // when `pending` is empty, in the order they were made, none dropped.
  std::deque<pager_repage> repages;
  // Minute of the server clock (ServerMinuteOf) last examined for scheduled
  // messages, and whether the clock has gone back behind it (logged once).
  int64_t last_scheduled_minute = kMinuteNone;
  bool clock_behind = false;
  // Module whose queues receive the outputs (MyModule at start).
  int module = 0;
};

// Replaces one letter field's text by its first character, or `fallback`
// for an empty text.
char FirstLetterOr(const char* text, char fallback);

// Word wrap for 20-column pager displays (first line 17 columns).
void wrap_message(const char* in, char* out, size_t out_size);
// Replaces the colon of every "ext:" (any case) with a blank.
void fix_message(char* text);

// How the paging thread starts: the system's defaults (tests shorten them).
struct PagerStartSettings {
  // A query's reply is awaited this long, at start and while paging runs:
  // the database answers late while the autosave holds its image or a long
  // statement runs; only a database silent this long fails a job.
  int reply_wait_ms = kPagerPatientPolls * 2;
  // A failed start is tried again after this, the wait doubling up to
  // max_retry_ms; paging is never left switched off.
  int first_retry_ms = 5000;
  int max_retry_ms = 60000;
};

// The thread entry of wardserver: `settings` is a PagerStartSettings, or
// nullptr for the defaults.
void* pager_main(void* settings);
