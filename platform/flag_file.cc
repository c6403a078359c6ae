#include "platform/flag_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/debug_out.h"
#include "platform/settings.h"

int CreateFlagFile(const char* name) {
  const std::string path = GetSettings().FlagFile(name);
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    DebugOut("Could not create flag file %s: %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    DebugOut("Could not create flag file %s: not a regular file\n", path.c_str());
    return -1;
  }
  // A flag left from before is emptied, unless the file has another name
  // too: then it is someone else's file and stays as it is.
  if (st.st_size != 0 && st.st_nlink == 1 && ftruncate(fd, 0) != 0) {
    DebugOut("Could not empty flag file %s: %s\n", path.c_str(), std::strerror(errno));
  }
  close(fd);
  return 0;
}
