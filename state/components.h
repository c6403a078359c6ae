// The outside programs the server starts and supervises (interface programs,
// the push relay, the Vayyar launcher, the nightly jobs), the reaping of
// their processes, and the server's own health: fan speed, system clock,
// nightly schedule and the flag files that ask the controller to reboot,
// shut down or open the set-up menu. The machine actions are declared in
// state/actions.h; this header holds what tests and the panel reach besides.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "state/sm_tables.h"
#include "wire/push_relay_log.h"

constexpr int kComponentCount = 21;

struct Component {
  const char* name;      // also its screen session and log name; NULL: empty row
  const char* launcher;  // program that runs the path, NULL: the path runs itself
  const char* path;
  pid_t pid;  // running (or not yet reaped) copy, 0 when none
};

// The state processor's thread alone reads and writes it.
extern Component COMPONENTS[kComponentCount];

// The push relay's row. Under screen its output goes to kPushRelayLog in
// the server's working folder (appended); when its program cannot run, the
// server writes screen's "Cannot exec" line there itself, once.
constexpr int kPushRelayRow = 9;
// How much of the end of kPushRelayLog the server reads back to compare:
// enough to hold its last line.
constexpr size_t kRelayLogLastLine = 4096;

// The argument vector a row is started with: under screen, or (once) the
// launcher and path directly. Empty for an empty row. Without `keep_log`,
// the relay's window is not logged to kPushRelayLog.
std::vector<std::string> ComponentArgv(int row, bool once, bool keep_log = true);

// Forgets every process id and lets fan readings start again (tests).
void ResetComponents();

// What the components reach outside the state processor.
struct ComponentHooks {
  // Plays the "start" sound before a nightly job (the LCD panel fills it).
  void (*play_start_sound)() = nullptr;
};
ComponentHooks& GetComponentHooks();

// A child started by the state processor for another purpose (a sound
// player): reaped silently by rtReap.
void RegisterChildPid(pid_t pid);

// The fan speed in one line of the fan script's output: its leading decimal
// number, or -1 when there is none. At most the first 15 characters count.
int ParseFanRPM(const char* text, size_t length);
// Fan events for a reading (-1: none): 2108 stalled, 2107 normal, 2109 fast.
int FanEventFor(int rpm);
// Waits until no fan reading is running and its thread has ended (tests).
// True when idle.
bool WaitFanReadingIdle(int timeout_ms);
// The server ends: waits for a reading under way (its script is stopped at
// its deadline) and joins its thread; no fan check starts one after this,
// until ResetComponents.
void JoinFanReading();
// The fan reading's deadline; a hung script is killed after it.
constexpr int kFanReadTimeoutMs = 3000;
// The reading is the first line of the script's output, at most this long.
constexpr size_t kFanLineLimit = 15;

// Text provider (the LCD panel's fan-speed screen): the last fan speed as
// "%d" into buffer; 0, or -1 when no speed could be read.
int InfoFanRPM(Device* device, Machine* machine, char* buffer, intptr_t arg);

// The server's exit statuses after it started: a clean stop; a stop whose
// last changes could not be saved; a stop whose flag file (reboot, shutdown
// or set-up menu) could not be written, so that what the technician chose
// does not happen. A start that fails exits with 1, a wrong command line
// with 2.
constexpr int kExitStopped = 0;
constexpr int kExitChangesNotSaved = 3;
constexpr int kExitFlagNotWritten = 4;

// The stop's last word, once every thread that changes the database or
// writes a flag has ended: saves what is still unsaved (FinishDatabaseSaves,
// which names a loss), names each flag file the stop could not write, one
// line each, and gives the exit status. Lost changes win over an unwritten
// flag (both are named): the next start cannot bring them back, whereas the
// technician can ask again for the reboot, shutdown or set-up menu.
int FinishStop();
