// The files and program output the server reads at start, with any bytes in
// them. The first byte chooses the file:
//   0: the saved database image      1: an import file (".tbl")
//   2: the subnet file               3: the brand file
//   4: the clock offset file         5: the address query scripts' output
// Each is read from a folder of this run's own under /dev/shm (or /tmp),
// as the server reads it. Nothing may crash or write outside its buffers;
// what is read back is well formed.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "database/db_context.h"
#include "database/db_import.h"
#include "database/db_save.h"
#include "fuzz/harness.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_sock.h"
#include "platform/hv_time.h"
#include "platform/port_ipc.h"
#include "platform/process_launcher.h"
#include "platform/settings.h"
#include "state/simu.h"
#include "wire/brand.h"

WARD_FUZZ_SHORT_QUARANTINE

namespace {

// Answers every capture with the fuzz input, runs nothing.
class OutputLauncher : public ProcessLauncher {
 public:
  std::string output;
  bool run = true;
  pid_t Spawn(const std::vector<std::string>&) override { return -1; }
  bool Capture(const std::vector<std::string>&, std::string* out) override {
    if (!run) return false;
    *out = output;
    return true;
  }
  // As the real one: at most max_output bytes, and a child writing more is cut.
  CaptureEnd CaptureFor(const std::vector<std::string>&, int, size_t max_output, std::string* out) override {
    *out = output.substr(0, max_output);
    return output.size() > max_output ? CaptureEnd::kTruncated : CaptureEnd::kExited;
  }
  pid_t ReapAny() override { return 0; }
  pid_t Reap(pid_t) override { return -1; }
};

struct World {
  std::string dir;
  DBContext db;
  OutputLauncher launcher;
  World() {
    SetDebugSink([](std::string_view) {});
    MyModule = 79;
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "%s/start_files.XXXXXX",
                  access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    if (mkdtemp(pattern) == nullptr) abort();
    dir = pattern;
    Settings s = GetSettings();
    s.work_dir = s.data_root = s.install_root = dir;
    SetSettings(s);
    SetProcessLauncher(&launcher);
    std::atexit([] {
      const std::string d = Instance().dir;
      for (const char* f : {"database.img", "in.tbl", "subnet", "brand", "timediff"}) unlink((d + "/" + f).c_str());
      rmdir(d.c_str());
    });
  }
  static World& Instance();
};

World& World::Instance() {
  static World* world = new World;
  return *world;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);
}

// A text ends with its NUL inside its buffer.
void CheckText(const char* text, size_t size) {
  const void* end = memchr(text, '\0', size);
  if (end == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = World::Instance();
  if (size < 1) return 0;
  const uint8_t kind = data[0] % 6;
  ++data;
  --size;
  switch (kind) {
    case 0: {
      ScopedCurrentDB scope(&w.db);
      Write(w.dir + "/database.img", data, size);
      PI_LockMutex(DBImageMutex);
      RestoreDatabase();
      ClearDatabase();
      PI_UnlockMutex(DBImageMutex);
      break;
    }
    case 1: {
      ScopedCurrentDB scope(&w.db);
      Write(w.dir + "/in.tbl", data, size);
      PI_LockMutex(DBImageMutex);
      SetImportCurrentTable(nullptr);
      DBFileImport("in.tbl", 0);
      ClearDatabase();
      PI_UnlockMutex(DBImageMutex);
      break;
    }
    case 2: {
      Write(w.dir + "/subnet", data, size);
      char prefix[16];
      std::memset(prefix, 0x7f, sizeof prefix);
      if (getMyIpNet(prefix) != nullptr) {
        // Three octets of 0-255: at most 11 characters.
        CheckText(prefix, 12);
        unsigned a, b, c;
        char rest;
        if (std::sscanf(prefix, "%u.%u.%u%c", &a, &b, &c, &rest) != 3 || a > 255 || b > 255 || c > 255) abort();
      }
      break;
    }
    case 3: {
      Write(w.dir + "/brand", data, size);
      LoadBrandID((w.dir + "/brand").c_str());
      break;
    }
    case 4: {
      Write(w.dir + "/timediff", data, size);
      TIME_OFFSET = 0;
      load_timediff();
      sm_time();
      TIME_OFFSET = 0;
      break;
    }
    default: {
      w.launcher.output.assign(reinterpret_cast<const char*>(data), size);
      SystemMACText[0] = FacilityMACText[0] = FacilityIPText[0] = '\0';
      InitInfoMACAddress();
      InitInfoIPAddress();
      CheckText(SystemMACText, sizeof SystemMACText);
      CheckText(FacilityMACText, sizeof FacilityMACText);
      CheckText(FacilityIPText, sizeof FacilityIPText);
      break;
    }
  }
  return 0;
}
