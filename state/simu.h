// The state processor: its start (InitStateProcessor) and its main loop.
// Each pass holds DBImageMutex while it reads queue 9, drains the local
// queue, runs the timers and the minute clock and serves the "/datman"
// requests of the other threads. A pass that leaves events queued is
// followed at once by another; an idle pass sleeps until a message or
// request arrives, the next second of the monotonic clock begins or, while a
// redraw event is owed, the server second it waits for begins.
#pragma once

#include <cstdint>

// Steps of a pass that belong to other parts of the state processor (the
// RTP-proxy control, the assignment pass and the annunciation check), and
// the settings read once at start. A missing step is skipped.
struct SimuHooks {
  void (*load_static_settings)() = nullptr;
  // The definition orderings of the selected-station screens (zones, call
  // types, check-in times, rounding schedules), made right after the
  // static settings.
  void (*init_definition_orderings)() = nullptr;
  // Takes at most one reply of the RTP proxy; 1 when it took one.
  int (*service_rtp_proxy)() = nullptr;
  void (*update_assignment_annunciations)(int second_passed) = nullptr;
  void (*update_annunciation_now)() = nullptr;
  // True while the once-a-second redraw event is owed; *sent_second is the
  // server second the last one went out in. The idle wait ends when that
  // second is over.
  bool (*annunciation_owed)(int64_t* sent_second) = nullptr;
};
SimuHooks& GetSimuHooks();

// The non-blocking UDP socket on 127.0.0.1:50223 for the RTP-proxy control
// (-1 until simu_process has opened it, or when it could not).
extern int RTPProxyControlSocket;

// This controller's address texts, read once at start by the query
// scripts under <install root>/py (a logged default when a script is
// missing or gives no line): the system and facility MAC and facility IP.
extern char SystemMACText[32];
extern char FacilityMACText[32];
extern char FacilityIPText[16];
// 0, or -1 when a script could not be run or a facility script gave no
// line (a text without a line is the default).
int InitInfoMACAddress();
int InitInfoIPAddress();

// Opens queue 9, reads the settings kept for the server's life (static
// settings, definition orderings, the call and fault types whose tone may
// be silenced), loads the transmitter table (raising UpdateTransmitterDevices)
// and makes the start-up and foreign devices. 0, or -1 without queue 9.
int InitStateProcessor();
// Thread entry: runs simu_process; returns 0 (as a pointer).
void* simu_main(void* argument);
// Passes until ShuttingDown is set; 0.
int simu_process();
// One pass's events (every step but the "/datman" requests); 1 when a
// message was read from queue 9 or a reply of the RTP proxy was taken.
int ProcessEvents();
// One whole pass under DBImageMutex; nonzero when it found work or left
// events queued for the next pass.
int SimuPass();
// Makes an idle state processor pass at once: for a thread that changed the
// database directly, whose hooks leave work for the next pass, and for the
// stop. Safe in a signal handler.
void WakeStateProcessor();
