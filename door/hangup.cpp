#include "door/hangup.h"

#include <cstring>

#include "door/console.h"
#include "door/fossil.h"
#include "door/input.h"
#include "door/state.h"
#include "platform/clock.h"
#include "platform/console/keys.h"
#include "platform/console/screen.h"
#include "platform/idle.h"
#include "platform/process.h"
#include "platform/watch/watch.h"

namespace {

constexpr int kStatusRow = 25;
constexpr int64_t kAnswerWaitMs = 30000;  // no answer is no: the call goes on
constexpr const char* kCallerLine = "\r\nThe sysop has ended your call.\r\n";

// The answer at the sysop's keyboard (a watcher's keys count: they are the sysop's too). The
// caller's keys wait in the link meanwhile; a caller who hangs up ends the door as anywhere.
bool Yes() {
  const int64_t until = ClockMs() + kAnswerWaitMs;
  for (int64_t now = ClockMs(); now < until;) {
    CheckCarrier();
    if (!ConsoleKeyPressed()) {
      if (!ConsoleHasKeyboard()) return false;
      // The caller's keys wait meanwhile and keep the line ready: the sysop's side is served
      // and looked at now and then.
      if (!Door.localMode && RemoteCharReady()) {
        IdleActivity();  // no wait reports the keyboard now: it is read on its own schedule
        IdleServeLocal();
        ClockSleep(50);
        now = ClockMs();
      } else {
        now = WaitForInput(until);
      }
      continue;
    }
    const uint8_t k = ConsoleReadKey();
    if (k != 0) return k == 'y' || k == 'Y';
    // An extended key is no, but a watcher's own Alt-H is its yes.
    return ConsoleKeyPressed() && ConsoleReadKey() == scan::AltH && WatchKeyFromWatcher();
  }
  return false;
}

bool Asked() {
  ScreenCell row[kScreenColumns];
  std::memcpy(row, ScreenCells[kStatusRow - 1], sizeof row);
  Text question = " Hang up node " + std::to_string(Door.nodeNumber) + "? (y/N)";
  question.resize(kScreenColumns, ' ');
  ConsolePutCells(1, kStatusRow, question, Door.statusForeground, Door.statusBackground);
  const bool yes = Yes();
  std::memcpy(ScreenCells[kStatusRow - 1], row, sizeof row);
  ScreenTouch();
  return yes;
}

}  // namespace

void SysopHangUpKey() {
  if (!WatchKeyFromWatcher() && !Asked()) return;
  ConsoleWriteLine("");
  ConsoleWriteLine("Hung up by the sysop.  Returning to BBS!");
  ProcessSetEndReason(EndReason::Sysop, "hung up by the sysop");
  if (!Door.localMode) {
    // Before the line: a caller who reads nothing must not hold up the end.
    FossilHangUp();
    FossilSend(kCallerLine);
  }
  ProcessExit(0);
}
