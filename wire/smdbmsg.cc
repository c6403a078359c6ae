/*
 * Puts a statement or answer into an SMDBMSG and converts its leading event word between host and
 * module-bus byte order; the other fields are untouched.
 */
#include "wire/smdbmsg.h"

#include <arpa/inet.h>

#include <cstring>

int SetSMDBMSGText(SMDBMSG* message, const char* text) {
  if (message == nullptr || text == nullptr) return -1;
  // strnlen stops at 488, so any text of 488 or more characters yields 488 and is refused below
  // before anything is written.
  size_t n = strnlen(text, kSmdbTextSize);
  if (n > static_cast<size_t>(kSmdbTextMax)) return -1;
  memcpy(message->text, text, n);
  memset(message->text + n, 0, kSmdbTextSize - n);
  return 0;
}

namespace {
void ConvertEventWord(SMDBMSG* message, uint32_t (*convert)(uint32_t)) {
  uint32_t word;
  // Copying through a local word means the packed field is never read or written through a
  // uint32_t pointer.
  memcpy(&word, &message->result_event, sizeof word);
  word = convert(word);
  memcpy(&message->result_event, &word, sizeof word);
}
uint32_t HostToNet(uint32_t v) { return htonl(v); }
uint32_t NetToHost(uint32_t v) { return ntohl(v); }
}  // namespace

SMDBMSG* htonSMDBMSG(SMDBMSG* message) {
  if (message != nullptr) ConvertEventWord(message, HostToNet);
  return message;
}

SMDBMSG* ntohSMDBMSG(SMDBMSG* message) {
  if (message != nullptr) ConvertEventWord(message, NetToHost);
  return message;
}
