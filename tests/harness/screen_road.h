// The screens of the demo care home as line clients of the real server,
// for the end-to-end test and the benchmark of how soon an alarm is drawn:
// the hall TV, the Oak Ward station's monitor (index 1), the demo's app
// (index 0) and the LCD panel, with the wireless receiver that raises the
// alarms and the event writer, which is told a call's start without any
// redraw in between. Two pull cords (Rose Ward bathrooms 102 and 104) on a
// hardware family without the reset keep-out take turns, so that each reset
// may follow its alarm at once.
//
// Runs only inside the namespace harness (the real server starts there).
#pragma once

#include <memory>
#include <string>

#include "tests/harness/care_home.h"
#include "tests/harness/test_support.h"

namespace screen_road {

// Milliseconds from the alarm to the first line that shows its call; -1
// when none came in time.
struct Times {
  double writer = -1, tv = -1, monitor = -1, app = -1, lcd = -1;
};

class ScreenRoad {
 public:
  static constexpr int kCords = 2;

  explicit ScreenRoad(std::string work_dir);
  ~ScreenRoad();

  // The server on the demo tables, the second cord and every client, until
  // each screen was drawn. "" or what failed.
  std::string Start();
  // Raises cord k's alarm, waits for its line on every client; then resets
  // it and waits until the screens that show one call (the app's N line and
  // the LCD) let it go. "" or what failed.
  std::string Alarm(int cord, Times* times);
  // The last lines of the server's log and of each client, for a failure.
  std::string Report();

  care_home::EventClient& tv() { return tv_; }
  care_home::EventClient& monitor() { return monitor_; }
  care_home::EventClient& app() { return app_; }
  care_home::EventClient& lcd() { return lcd_; }

 private:
  std::string Configure(const std::string& statement);

  std::string work_;
  testing_support::ChildProcess server_;
  care_home::EventClient tv_, monitor_, app_, lcd_, receiver_{"INOVONICS"}, writer_{"EVENTWRITER"};
};

}  // namespace screen_road
