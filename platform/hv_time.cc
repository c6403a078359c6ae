#include "platform/hv_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

int GetDayOfWeekAndMinuteOfDay(int* weekday, int* minute) { return DayOfWeekAndMinuteOf(sm_time(), weekday, minute); }

int DayOfWeekAndMinuteOf(time_t t, int* weekday, int* minute) {
  struct tm parts {};
  if (gmtime_r(&t, &parts) == nullptr) return -1;
  if (weekday) *weekday = parts.tm_wday;
  if (minute) *minute = parts.tm_hour * 60 + parts.tm_min;
  return 0;
}

namespace {

constexpr int64_t kMinutesPerDay = 1440;

int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

int64_t ServerMinuteOf(int64_t t) { return FloorDiv(t, 60); }

bool MinutesToExamine(int64_t last, int64_t current, int64_t* first) {
  if (last == current) return false;
  if (last != kMinuteNone && last > current && last - current < kMinuteLookBack) return false;
  *first = last != kMinuteNone && last < current ? std::max(last + 1, current - kMinuteLookBack + 1) : current;
  return true;
}

int64_t LatestMinuteOfDay(uint8_t weekdays, int minute_of_day, int64_t first, int64_t last) {
  if (minute_of_day < 0 || minute_of_day >= kMinutesPerDay || first > last) return -1;
  for (int64_t day = FloorDiv(last, kMinutesPerDay); day >= FloorDiv(first, kMinutesPerDay); --day) {
    const int64_t m = day * kMinutesPerDay + minute_of_day;
    if (m > last) continue;
    if (m < first) break;
    const int weekday = static_cast<int>(((day + 4) % 7 + 7) % 7);
    if ((weekdays >> weekday) & 1) return m;
  }
  return -1;
}

void ClockStepWatch::Look() {
  const int64_t server = static_cast<int64_t>(sm_time());
  const int64_t raw = sm_raw_time();
  // Server time the clock has gone back over comes again: it is no longer
  // time that never passed.
  int kept = 0;
  for (int i = 0; i < count_; ++i)
    if (kept_[i].to <= server) kept_[kept++] = kept_[i];
  if (kept != count_) {
    count_ = kept;
    next_ = kept % kKept;
  }
  const int64_t real = raw - raw_;
  const bool had = looked_;
  const int64_t before = server_;
  looked_ = true;
  server_ = server;
  raw_ = raw;
  if (!had || real < 0) return;
  // Whole seconds of two clocks read a moment apart differ by one now and
  // then; a step forward is more than that.
  if ((server - before) - real <= 1) return;
  // The clock read at most before + real + 1 when it stepped, and at
  // least server - real - 1 once it had landed.
  const Stretch s{before + real + 1, server - real - 1};
  if (s.to <= s.from) return;
  kept_[next_] = s;
  next_ = (next_ + 1) % kKept;
  if (count_ < kKept) ++count_;
}

bool ClockStepWatch::SteppedOver(int64_t from, int64_t to) const {
  for (int i = 0; i < count_; ++i)
    if (from > kept_[i].from && to <= kept_[i].to) return true;
  return false;
}

void ClockStepWatch::Reset() { *this = ClockStepWatch(); }

int TimeInShift(int weekday, int minute, uint8_t weekdays, uint16_t start, uint16_t end) {
  if (weekday < 0 || weekday > 6) return 0;
  const bool today = (weekdays >> weekday) & 1;
  if (start < end) return (today && minute >= start && minute < end) ? 1 : 0;
  const int previous = weekday == 0 ? 6 : weekday - 1;
  const bool yesterday = (weekdays >> previous) & 1;
  return ((today && minute >= start) || (yesterday && minute < end)) ? 1 : 0;
}
