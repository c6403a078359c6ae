// For the benchmarks that run the module bus in process against the test
// peer: a private network namespace to run in, and the bus's settings.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_import.h"
#include "database/db_save.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/port_ipc.h"
#include "platform/settings.h"

namespace bench {

// Unless argv[1] is "--inside", runs this program again inside a private
// network namespace (the unit tests' harness), its arguments after
// "--inside", and never returns.
inline void EnterPrivateNetwork(int argc, char** argv, const char* netns_run, const char* name) {
  if (argc >= 2 && std::strcmp(argv[1], "--inside") == 0) return;
  std::vector<char*> args{const_cast<char*>(netns_run), argv[0], const_cast<char*>("--inside")};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(netns_run, args.data());
  std::fprintf(stderr, "%s: cannot enter a private network namespace: %s\n", name, std::strerror(errno));
  std::exit(1);
}

// This process as module 79 with a fresh data folder whose subnet file
// names `prefix`, its queues and a ready database checksum. False when a
// step fails.
inline bool PrepareModuleBus(const char* name, const std::string& prefix, uint32_t checksum) {
  std::string dir = std::string("/tmp/ward-") + name + ".XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return false;
  Settings s = GetSettings();
  s.data_root = dir;
  SetSettings(s);
  FILE* subnet = std::fopen((dir + "/subnet").c_str(), "w");
  if (subnet == nullptr) return false;
  std::fputs((prefix + "\n").c_str(), subnet);
  std::fclose(subnet);
  MyModule = 79;
  if (hvQueueInit() != 0) return false;
  DBGlobalChecksum = checksum;
  DBGlobalChecksumReady = 1;
  return true;
}

// The Module table of the site the peers play: the bus hears, dials and
// accepts only the modules it holds a record of.
inline void RecordModules(std::initializer_list<int> modules) {
  PI_LockMutex(DBImageMutex);
  DBContext& db = CurrentDB();
  const DBTable* table = GetTableById(dbtable::Module);
  for (int m : modules) static_cast<dbrec::Module*>(db.CreateThing(table))->Modnum = static_cast<uint8_t>(m);
  PI_UnlockMutex(DBImageMutex);
}

}  // namespace bench
