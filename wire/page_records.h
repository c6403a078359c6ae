// The page records of the paging engine: what it receives on "/page"
// (manual, foreign-device and quick pages) and what it sends out (pager and
// phone pages, e-mails, app pages). Fixed layouts in host byte order; every
// record travels as the whole body of one message. Texts are NUL-terminated
// inside their fields.
//
// Only the platform layer is included, so the event interface, the paging
// engine and the state processor can all share these definitions.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kPageTextSize = 158;  // text[158]: at most 157 characters and a NUL
constexpr int kPageTextMax = kPageTextSize - 1;
constexpr int kEmailAddressSize = 49;  // at most 48 characters and a NUL
constexpr int kEmailAddressMax = kEmailAddressSize - 1;
constexpr int kQuickPageTextSize = 40;  // no NUL when all 40 characters are used

constexpr int kPageMsgSize = 259;
constexpr int kForeignPageSize = 162;
constexpr int kQuickPageSize = 52;
constexpr int kRfPageSize = 164;
constexpr int kEmailSize = 365;
constexpr int kAppPageSize = 204;

// Callback request byte of a manual page that asks for a call back.
constexpr uint8_t kPageCallbackStation = '2';
// Message index of a quick page whose text is the whole message.
constexpr uint8_t kQuickPageWholeText = 255;

// Sender kinds of QuickPage and AppPage (AppPage also uses kPageSenderNone).
enum PageSenderKind : uint8_t {
  kPageSenderNone = 0,
  kPageSenderStation = 1,  // a paired monitor's master station
  kPageSenderStaff = 2,    // an app with an owner
  kPageSenderMonitor = 3,
  kPageSenderApp = 4,  // an app without an owner
};

// Target kinds of QuickPage and AppPage.
enum PageTargetKind : uint8_t {
  kPageTargetStaff = 0,
  kPageTargetGroup = 1,
  kPageTargetAllStaff = 2,
  kPageTargetGroupAndSecond = 3,  // staff group and a second recipient
};

#pragma pack(push, 1)

// Manual page from an event-interface client (message type 7).
struct PAGEMSG {
  char text[kPageTextSize];
  uint8_t staff[32];         // 256-bit staff map
  uint8_t staff_groups[32];  // 256-bit staff group map
  uint8_t staff_types[32];   // staff types that may receive it
  char priority;
  uint8_t callback;  // kPageCallbackStation = call the station below back
  uint8_t callback_module;
  uint8_t callback_port;
  uint8_t callback_address;
};

// Page of a foreign-device interface program (message type 16).
struct FOREIGNPAGE {
  uint16_t foreign_index;  // 0-10199
  char text[kPageTextSize];
  char priority;  // 'A'-'D'; anything else pages as 'A'
  uint8_t padding;
};

// Page chosen on a monitor or app (message type 26, to the central module).
struct QuickPage {
  uint8_t sender_kind;    // PageSenderKind 1-4
  uint8_t target_kind;    // PageTargetKind
  uint8_t target_index;   // staff or group index
  uint8_t message_index;  // TextMessage row, or kQuickPageWholeText
  uint8_t sender_index;   // station senders: port x 32 + address
  uint8_t sender_module;
  uint8_t original_sender;  // the second recipient for kPageTargetGroupAndSecond
  uint8_t padding;
  int32_t time;                   // server time at sending
  char text[kQuickPageTextSize];  // subject, or the whole message with kQuickPageWholeText
};

// One page for one RF pager (message type 13) or phone (type 14).
struct RFPAGE {
  int32_t number;  // capcode or extension
  char text[kPageTextSize];
  char priority;
  uint8_t padding;
};

// One e-mail (message type 15).
struct EMAIL {
  char address[kEmailAddressSize];
  char subject[kPageTextSize];
  char body[kPageTextSize];
};

// One page for the mobile apps (message type 27, to the state processor).
struct AppPage {
  uint8_t sender_kind;  // PageSenderKind 0-4
  uint8_t sender_index;
  uint8_t sender_module;
  uint8_t original_sender;
  char text[kPageTextSize];
  char priority;
  uint8_t target_kind;
  uint8_t target_index;
  uint8_t padding[3];
  int32_t time;      // server time of the job
  uint8_t apps[32];  // 256-bit map, bit i = app index i
};

#pragma pack(pop)

static_assert(sizeof(PAGEMSG) == kPageMsgSize);
static_assert(offsetof(PAGEMSG, text) == 0);
static_assert(offsetof(PAGEMSG, staff) == 158);
static_assert(offsetof(PAGEMSG, staff_groups) == 190);
static_assert(offsetof(PAGEMSG, staff_types) == 222);
static_assert(offsetof(PAGEMSG, priority) == 254);
static_assert(offsetof(PAGEMSG, callback) == 255);
static_assert(offsetof(PAGEMSG, callback_module) == 256);
static_assert(offsetof(PAGEMSG, callback_port) == 257);
static_assert(offsetof(PAGEMSG, callback_address) == 258);

static_assert(sizeof(FOREIGNPAGE) == kForeignPageSize);
static_assert(offsetof(FOREIGNPAGE, foreign_index) == 0);
static_assert(offsetof(FOREIGNPAGE, text) == 2);
static_assert(offsetof(FOREIGNPAGE, priority) == 160);
static_assert(offsetof(FOREIGNPAGE, padding) == 161);

static_assert(sizeof(QuickPage) == kQuickPageSize);
static_assert(offsetof(QuickPage, sender_kind) == 0);
static_assert(offsetof(QuickPage, target_kind) == 1);
static_assert(offsetof(QuickPage, target_index) == 2);
static_assert(offsetof(QuickPage, message_index) == 3);
static_assert(offsetof(QuickPage, sender_index) == 4);
static_assert(offsetof(QuickPage, sender_module) == 5);
static_assert(offsetof(QuickPage, original_sender) == 6);
static_assert(offsetof(QuickPage, time) == 8);
static_assert(offsetof(QuickPage, text) == 12);

static_assert(sizeof(RFPAGE) == kRfPageSize);
static_assert(offsetof(RFPAGE, number) == 0);
static_assert(offsetof(RFPAGE, text) == 4);
static_assert(offsetof(RFPAGE, priority) == 162);
static_assert(offsetof(RFPAGE, padding) == 163);

static_assert(sizeof(EMAIL) == kEmailSize);
static_assert(offsetof(EMAIL, address) == 0);
static_assert(offsetof(EMAIL, subject) == 49);
static_assert(offsetof(EMAIL, body) == 207);

static_assert(sizeof(AppPage) == kAppPageSize);
static_assert(offsetof(AppPage, sender_kind) == 0);
static_assert(offsetof(AppPage, sender_index) == 1);
static_assert(offsetof(AppPage, sender_module) == 2);
static_assert(offsetof(AppPage, original_sender) == 3);
static_assert(offsetof(AppPage, text) == 4);
static_assert(offsetof(AppPage, priority) == 162);
static_assert(offsetof(AppPage, target_kind) == 163);
static_assert(offsetof(AppPage, target_index) == 164);
static_assert(offsetof(AppPage, padding) == 165);
static_assert(offsetof(AppPage, time) == 168);
static_assert(offsetof(AppPage, apps) == 172);

// Copies at most field_size - 1 characters of text into a record field and
// zero-fills the rest, so the field always ends with its NUL. A NULL text
// leaves the field empty. Returns the number of characters kept.
size_t CopyRecordText(char* field, size_t field_size, const char* text);

// 1 when a manual page asks for a call back (byte 255 is '2'), else 0;
// bytes 256-258 mean nothing otherwise.
int PageMsgWantsCallback(const PAGEMSG* page);

// The priority a foreign page is sent with: its letter when 'A' to 'D',
// 'A' for anything else.
char ForeignPagePriority(const FOREIGNPAGE* page);

// The quick page's text as a C string (it has no NUL when all 40 characters
// are used): copied into out, which needs kQuickPageTextSize + 1 bytes.
// Returns out.
char* QuickPageText(const QuickPage* page, char out[kQuickPageTextSize + 1]);
// 1 when the quick page's text is the whole message, 0 when it is the
// subject put before the predefined message of message_index.
int QuickPageIsWholeText(const QuickPage* page);
