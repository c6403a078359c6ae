#include "platform/hv_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "platform/clock_source.h"
#include "platform/settings.h"

std::atomic<int32_t> TIME_OFFSET{0};

time_t sm_chiptime() { return static_cast<time_t>(GetClockSource().SystemSeconds()); }

time_t sm_time() { return sm_chiptime() + TIME_OFFSET.load(); }

int sm_settime(time_t t) {
  // A time far off the system clock must not wrap the 32-bit offset into
  // a clock on the other side of the epoch.
  int64_t diff = static_cast<int64_t>(t) - static_cast<int64_t>(sm_chiptime());
  if (diff > INT32_MAX) diff = INT32_MAX;
  if (diff < INT32_MIN) diff = INT32_MIN;
  TIME_OFFSET.store(static_cast<int32_t>(diff));
  return save_timediff();
}

int load_timediff() {
  std::string path = GetSettings().DataFile("timediff");
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return -1;
  int value = 0;
  int n = fscanf(f, "%d", &value);
  fclose(f);
  if (n != 1) return -1;
  TIME_OFFSET.store(value);
  return 0;
}

namespace {

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int save_timediff() {
  const Settings& s = GetSettings();
  std::string path = s.DataFile("timediff");
  // The temporary file sits next to the real one so the rename stays on
  // one file system and is atomic.
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  char text[16];
  int len = snprintf(text, sizeof text, "%d\n", TIME_OFFSET.load());
  bool ok = len > 0 && WriteAll(fd, text, static_cast<size_t>(len)) && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  // Make the rename itself durable.
  int dfd = open(s.data_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

int64_t sm_raw_time() { return GetClockSource().RawMonotonicSeconds(); }

void sm_usleep(unsigned long microseconds) {
  timespec req{};
  req.tv_sec = static_cast<time_t>(microseconds / 1000000UL);
  req.tv_nsec = static_cast<long>((microseconds % 1000000UL) * 1000UL);
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void sm_sleep(unsigned int seconds) { sm_usleep(static_cast<unsigned long>(seconds) * 1000000UL); }

int GetDayOfWeekAndMinuteOfDay(int* weekday, int* minute) {
  time_t now = sm_time();
  struct tm parts {};
  if (gmtime_r(&now, &parts) == nullptr) return -1;
  if (weekday) *weekday = parts.tm_wday;
  if (minute) *minute = parts.tm_hour * 60 + parts.tm_min;
  return 0;
}

int TimeInShift(int weekday, int minute, uint8_t weekdays, uint16_t start, uint16_t end) {
  if (weekday < 0 || weekday > 6) return 0;
  const bool today = (weekdays >> weekday) & 1;
  if (start < end) return (today && minute >= start && minute < end) ? 1 : 0;
  const int previous = weekday == 0 ? 6 : weekday - 1;
  const bool yesterday = (weekdays >> previous) & 1;
  return ((today && minute >= start) || (yesterday && minute < end)) ? 1 : 0;
}
