// The working folder's lock: one server at a time reads and writes the
// database of a folder. The lock is a POSIX record lock on "wardserver.lock"
// in the folder, which the kernel drops when the holding process ends,
// however it ends (SIGKILL included), so a file left behind never stops a
// start. The file holds the pid of its last holder, read only to name a
// holder that this process cannot see (another pid namespace).
#pragma once

#include <sys/types.h>

#include <string>

inline constexpr const char* kFolderLockFile = "wardserver.lock";

class FolderLock {
 public:
  enum class Result {
    kTaken,        // this process holds the folder now
    kHeldByOther,  // another running process holds it: holder()
    kNotLockable,  // the lock file cannot be opened or locked: error()
  };

  FolderLock() = default;
  // Releases the lock (closing its file is enough).
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock of the folder `dir` without waiting and writes this
  // process's pid into the lock file. The file's descriptor is not passed
  // on to programs this process launches.
  Result Take(const std::string& dir);

  // After kHeldByOther: the holder's pid as this process sees it, or the
  // pid it wrote into the file when it is not visible here; 0 when neither
  // is known.
  pid_t holder() const { return holder_; }
  // After kNotLockable: what failed, with the file's path.
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  pid_t holder_ = 0;
  std::string error_;
};
