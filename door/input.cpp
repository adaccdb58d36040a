#include "door/input.h"

#include <algorithm>

#include "door/chat.h"
#include "door/console.h"
#include "door/fossil.h"
#include "door/hangup.h"
#include "door/multitask.h"
#include "door/output.h"
#include "door/state.h"
#include "door/statusbar.h"
#include "door/text.h"
#include "platform/clock.h"
#include "platform/console/keys.h"
#include "platform/idle.h"
#include "platform/link/serial.h"
#include "platform/log.h"
#include "platform/process.h"

namespace {

constexpr int kPassesPerRelease = 1000;

const Text kBuiltInPause = "|09>> |15Paused Hit a Key |09<<";
constexpr int kBuiltInPauseErase = 23;
const Text kIdleMessage = "|13Inactivity time-out!  Returning to BBS!";

int idleLimitSeconds = kIdleLimitDefault;
int64_t idleSinceMs = 0;  // the wait, or its last key, began then
bool idleEnding = false;
int64_t statusDueMs = 0;  // the status bar's minutes next change then

// A wait begins, or a key came: the count starts again. Returns the clock.
int64_t IdleCountRestart() { return idleSinceMs = ClockMs(); }

int64_t IdleDueMs() {
  return idleLimitSeconds == 0 ? kIdleNever : idleSinceMs + static_cast<int64_t>(idleLimitSeconds) * 1000;
}

// No key for the limit: both sides are told on a line of their own, and the door ends as at a
// hang-up. The caller is still there, so the line reaches them (a caller who takes no output
// is the link's to give up on).
void CheckIdle(int64_t now) {
  if (idleLimitSeconds == 0 || idleEnding) return;
  if (now < IdleDueMs()) return;
  idleEnding = true;
  ProcessSetEndReason(EndReason::Idle, "no key from either side for " + std::to_string(idleLimitSeconds) + " s");
  Door.pauseEnabled = 0;  // no pause prompt, a wait of its own, under the last line
  if (ConsoleWhereX() != 1) NewLine();
  WritePipeLine(kIdleMessage);
  ProcessExit(0);
}

[[noreturn]] void HangUp() {
  ConsoleWriteLine("");
  ConsoleWriteLine("User Hung up!  Returning to BBS!");
  Door.hungUp = 1;
  // A SIGHUP from the caller's own terminal line is that caller hanging up.
  const bool signalled = HangupSignalled() && !SerialHangupIsCallers();
  ProcessSetEndReason(signalled ? EndReason::Signal : EndReason::Hangup);
  ProcessExit(0);
}

// Every device of the wait wakes the idle waiter: the wait may sleep until something happens.
// Otherwise (a driver that can only be polled) it polls, as a FOSSIL door does.
bool WaitsSleep() { return (Door.localMode || FossilWakesWaits()) && ConsoleWakesWaits(); }

// Nothing for the wait yet: it sleeps until a key, a hang-up, a signal, the inactivity limit,
// or, with the status bar shown, its minutes' next change (which also tests the time limit).
// The bar is brought up to date when that time has come. Returns the clock.
int64_t SleepForKey(int64_t now) {
  if (Door.statusBarEnabled && now >= statusDueMs) {
    UpdateStatusBar();
    statusDueMs = StatusBarDueMs();
  }
  ReleaseTimeSlice();
  const int64_t due = IdleDueMs();
  return IdleWait(Door.statusBarEnabled ? std::min(due, statusDueMs) : due);
}

}  // namespace

int64_t WaitForInput(int64_t dueMs) {
  if (WaitsSleep()) return IdleWait(dueMs);
  IdleEmptyPoll();
  return ClockMs();
}

void CheckCarrier() {
  if (!Door.localMode) {
    if (!CarrierDetected()) HangUp();
  } else if (!ConsoleHasKeyboard() || HangupSignalled()) {
    // Local mode with no keyboard: nobody can ever answer. SIGHUP or SIGTERM: the sysop's
    // terminal or the BBS is going away, and a local session ends as a remote one would.
    HangUp();
  }
}

void IdleLimitStart() {
  int32_t seconds = kIdleLimitDefault;
  std::string why;
  if (!IdleLimitRead(seconds, why)) {
    // The end's line on standard error says it, before the screen is taken over.
    ProcessSetEndReason(EndReason::Error, why);
    ProcessExit(1);
  }
  IdleLimitSet(seconds);
}

bool IdleLimitRead(int32_t& seconds, std::string& why) {
  const std::string value = EnvValue("DOOR_IDLE_LIMIT");
  seconds = kIdleLimitDefault;
  if (value.empty()) return true;
  if (value[0] >= '0' && value[0] <= '9' && TextReadInt(value, false, seconds)) return true;
  why = "DOOR_IDLE_LIMIT must be a whole number of seconds (0: no limit), not " + ShownText(value);
  return false;
}

void IdleLimitSet(int seconds) {
  idleLimitSeconds = seconds;
  idleEnding = false;
  SerialSetStallLimitMs(static_cast<long long>(seconds) * 1000);
}

void GetKey(uint8_t& key) {
  key = 0;
  bool done = false;
  int passes = 0;
  Door.lastKeyRemote = 0;
  int64_t now = IdleCountRestart();
  while (!done) {
    CheckCarrier();
    CheckIdle(now);
    // The sysop's key goes first. When both sides have a key in the same pass the local one
    // is taken and the caller's stays in the driver for the next pass, so nothing is lost and
    // lastKeyRemote (which picks the chat colour) always describes the key returned.
    bool tookLocal = false;
    if (ConsoleKeyPressed()) {
      tookLocal = true;
      Door.lastKeyRemote = 0;
      key = ConsoleReadKey();
      if (key == 0 && ConsoleKeyPressed()) {
        key = ConsoleReadKey();
        if (key == scan::AltC && !Door.inChat) {
          Door.inChat = 1;
          SysopChat();
          Door.inChat = 0;
          Door.lastKeyRemote = 0;
          key = 0;  // the wait goes on
          now = IdleCountRestart();
        } else if (key == scan::AltH) {
          SysopHangUpKey();  // returns only when the sysop says no: the wait goes on
          key = 0;
          now = IdleCountRestart();
        } else {
          if (key == scan::AltC) Door.chatExitRequested = 1;
          done = true;
        }
      } else {
        done = true;
      }
    }
    if (!tookLocal && !Door.localMode && ReadRemoteKey(key)) {
      Door.lastKeyRemote = 1;
      done = true;
    }
    if (WaitsSleep()) {
      // The wait sleeps instead of polling: the time slice goes back at every sleep, and the
      // status bar is kept on time (its minutes), not on a count of passes. A pass that took a
      // sysop's key (the chat, the hang-up question) read no caller's key: the next pass does.
      if (!done && !tookLocal) now = SleepForKey(now);
      continue;
    }
    if (++passes == kPassesPerRelease) {
      ReleaseTimeSlice();
      if (Door.statusBarEnabled) UpdateStatusBar();
      passes = 0;
    }
    now = ClockMs();
  }
}

bool KeyWaiting() {
  if (Door.statusBarEnabled) UpdateStatusBar();
  return KeyWaitingQuiet();
}

bool KeyWaitingQuiet() {
  if (!Door.localMode && RemoteCharReady()) return true;
  return ConsoleKeyPressed();
}

void PausePrompt() {
  const uint8_t fg = Door.currentForeground;
  const uint8_t bg = Door.currentBackground;
  Door.lineCounter = 1;
  const bool builtIn = Door.pausePrompt.empty();
  WritePipe(builtIn ? kBuiltInPause : Door.pausePrompt);
  // A caller who hangs up or walks away at the prompt ends the door here as in any other wait.
  int64_t now = IdleCountRestart();
  while (!KeyWaiting()) {
    CheckCarrier();
    const bool sleeps = WaitsSleep();
    if (!sleeps) now = ClockMs();
    CheckIdle(now);
    if (sleeps) now = SleepForKey(now);
  }
  uint8_t key;
  GetKey(key);
  // The built-in prompt takes one backspace more than it shows.
  const int erase = builtIn ? kBuiltInPauseErase : VisibleLength(Door.pausePrompt);
  for (int i = 0; i < erase; ++i) WriteText("\b");
  ClearToEndOfLine();
  SetColours(fg, bg);
}
