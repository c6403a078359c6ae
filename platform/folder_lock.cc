#include "platform/folder_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The pid a holder wrote into the lock file, or 0.
pid_t WrittenPid(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return end != text && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

struct flock WholeFile(short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

}  // namespace

FolderLock::~FolderLock() {
  if (fd_ >= 0) close(fd_);
}

FolderLock::Result FolderLock::Take(const std::string& dir) {
  if (fd_ >= 0) return Result::kTaken;
  holder_ = 0;
  error_.clear();
  const std::string path = dir + "/" + kFolderLockFile;
  // O_CLOEXEC: a program the server launches must not keep the file open.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = path + ": " + std::strerror(errno);
    return Result::kNotLockable;
  }
  // A holder that ends between the refusal and the question who holds the
  // lock leaves it free: then it is tried again.
  std::string cause = "held and released again at every try";
  for (int attempt = 0; attempt < 5; ++attempt) {
    struct flock lock = WholeFile(F_WRLCK);
    if (fcntl(fd, F_SETLK, &lock) == 0) {
      // The pid names this holder to a start that cannot see it; a failed
      // write costs only that name, the lock holds all the same.
      const std::string pid = std::to_string(getpid()) + "\n";
      if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, pid.data(), pid.size(), 0);
      fd_ = fd;
      return Result::kTaken;
    }
    if (errno != EAGAIN && errno != EACCES) {
      cause = std::strerror(errno);
      break;
    }
    struct flock held = WholeFile(F_WRLCK);
    if (fcntl(fd, F_GETLK, &held) != 0) {
      cause = std::strerror(errno);
      break;
    }
    if (held.l_type == F_UNLCK) continue;
    // The kernel's pid is 0 when the holder lives in a pid namespace this
    // process cannot see; the holder wrote its own into the file.
    holder_ = held.l_pid > 0 ? held.l_pid : WrittenPid(fd);
    close(fd);
    return Result::kHeldByOther;
  }
  error_ = path + ": " + cause;
  close(fd);
  return Result::kNotLockable;
}
