#include "platform/flag_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/debug_out.h"
#include "platform/settings.h"

namespace {

// The state processor, the console and the event interface each write flags.
std::mutex g_unwritten_mutex;
std::vector<UnwrittenFlagFile> g_unwritten;

int Refuse(const std::string& path, const char* cause) {
  DebugOut("Could not create flag file %s: %s\n", path.c_str(), cause);
  std::lock_guard<std::mutex> lock(g_unwritten_mutex);
  g_unwritten.push_back({path, cause});
  return -1;
}

}  // namespace

int CreateFlagFile(const char* name) {
  const std::string path = GetSettings().FlagFile(name);
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return Refuse(path, std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Refuse(path, "not a regular file");
  }
  // A flag left from before is emptied, unless the file has another name
  // too: then it is someone else's file and stays as it is.
  if (st.st_size != 0 && st.st_nlink == 1 && ftruncate(fd, 0) != 0) {
    DebugOut("Could not empty flag file %s: %s\n", path.c_str(), std::strerror(errno));
  }
  close(fd);
  return 0;
}

std::vector<UnwrittenFlagFile> UnwrittenFlagFiles() {
  std::lock_guard<std::mutex> lock(g_unwritten_mutex);
  return g_unwritten;
}

void ForgetUnwrittenFlagFiles() {
  std::lock_guard<std::mutex> lock(g_unwritten_mutex);
  g_unwritten.clear();
}
