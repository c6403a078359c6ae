// Linked into a benchmark's own build of the server, never into the shipped
// one: while the file "slow-disk" is in the server's working folder, every
// image file takes a second more to reach the disk, as on a slow flash card,
// and the file "syncing" is there while it does.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "database/db_save.h"

namespace {

int SlowSync(int fd) {
  if (access("slow-disk", F_OK) == 0) {
    int marker = open("syncing", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (marker >= 0) close(marker);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    unlink("syncing");
  }
  return fsync(fd);
}

[[maybe_unused]] const bool installed = [] {
  SetDBImageSync(SlowSync);
  return true;
}();

}  // namespace
