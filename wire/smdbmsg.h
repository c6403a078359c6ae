// The query and result record for the database of another module: a screen
// action sends one statement in it (message type 24) and the answering
// database returns the same record with the answer in place of the
// statement (message type 25).
//
// Only the platform layer is included, so the state processor, the database
// service and the module bus can share this definition.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kSmdbMsgSize = 496;
constexpr int kSmdbTextSize = 488;               // statement or answer and its NUL
constexpr int kSmdbTextMax = kSmdbTextSize - 1;  // 487 characters

#pragma pack(push, 1)
struct SMDBMSG {
  int32_t result_event;    // event code the answer is delivered as
  uint8_t requester_type;  // low byte of the requesting device's type
  uint8_t requester_module;
  uint8_t requester_line;
  uint8_t requester_address;
  char text[kSmdbTextSize];  // statement (query) or answer (result), NUL-terminated
};
#pragma pack(pop)

static_assert(sizeof(SMDBMSG) == kSmdbMsgSize);
static_assert(offsetof(SMDBMSG, result_event) == 0);
static_assert(offsetof(SMDBMSG, requester_type) == 4);
static_assert(offsetof(SMDBMSG, requester_module) == 5);
static_assert(offsetof(SMDBMSG, requester_line) == 6);
static_assert(offsetof(SMDBMSG, requester_address) == 7);
static_assert(offsetof(SMDBMSG, text) == 8);

// Puts a statement or an answer into the record's text, NUL-terminated and
// zero-filled behind. Returns 0, or -1 with the record unchanged when the
// text is NULL or longer than 487 characters (a cut statement or answer
// would mean something else).
int SetSMDBMSGText(SMDBMSG* message, const char* text);

// Module-bus byte order: only the result event word becomes big-endian; the
// four address bytes and the text travel unchanged. Both convert in place
// and return the record (NULL is returned as is).
SMDBMSG* htonSMDBMSG(SMDBMSG* message);
SMDBMSG* ntohSMDBMSG(SMDBMSG* message);
