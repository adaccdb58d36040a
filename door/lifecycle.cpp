#include "door/lifecycle.h"

#include "door/ansi.h"
#include "door/config.h"
#include "door/console.h"
#include "door/dropfile.h"
#include "door/fossil.h"
#include "door/hangup.h"
#include "door/input.h"
#include "door/multitask.h"
#include "door/output.h"
#include "door/state.h"
#include "door/statusbar.h"
#include "platform/clock.h"
#include "platform/console/screen.h"
#include "platform/files/dosfile.h"
#include "platform/link/serial.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/watch/watch.h"

namespace {

const char* IoErrorName(int n) {
  switch (n) {
    case DosFileNotFound: return "file not found";
    case DosPathNotFound: return "path not found";
    case DosTooManyOpenFiles: return "too many open files";
    case DosAccessDenied: return "access denied";
    case DosReadFault: return "read error";
    case DosWriteFault: return "write error";
    case DosFileNotOpen: return "file not open";
    default: return "I/O error";
  }
}

// Shown on the local screen only, after the exit handlers: the caller's link is gone by then.
void ReportIoError(int, int ioError) {
  if (ioError == 0) return;
  const Text report =
      TextJoin("I/O error ", std::to_string(ioError), " (", IoErrorName(ioError), "): the door has ended.");
  ConsoleWriteLine("");
  ConsoleWriteLine(report);
  ProcessSetEndMessage(report);
}

Text GraphicsWord(uint8_t mode) {
  switch (mode) {
    case Ascii: return "ascii";
    case Ansi: return "ansi";
    case Rip: return "rip";
    default: return std::to_string(mode);
  }
}

void LogTheStart() {
  LogSetNode(Door.nodeNumber);
  LogEvent("start", LogField("name", Door.userFullName) +
                        LogField("driver", Door.localMode ? std::string("local") : SerialDriverName(Door.commPort)) +
                        LogField("graphics", GraphicsWord(Door.graphicsMode)) +
                        LogField("minutes", Door.timeLeftMinutes));
}

}  // namespace

void DoorHostStart(int argc, char** argv) {
  ProcessStart(argc, argv);
  LogStart();
  IdleLimitStart();  // before the screen: a bad value ends the door on a terminal not yet taken over
  WatchConfigure();  // a bad setting ends the door before the terminal is taken over
  ScreenStart();
  ConsoleStart();
  ConsoleOnStalledHangUp(SysopHangUpKey);
  ProcessOnEnd(EndStep::Report, ReportIoError);
  DoorPlatformInit();
}

void DoorPlatformInit() {
  Door.commPort = 1;
  MultitaskerDetect();
  Emulator.sgrForeground = 15;
  Emulator.sgrBackground = 0;
  ConsoleSetForeground(15);
  ConsoleSetBackground(0);
  Emulator.sgrBold = 0;
  Door.statusBarEnabled = 1;
  Door.statusForeground = 14;
  Door.statusBackground = 5;
}

void DoorOpen() {
  Door.ansiEnabled = 0;
  Door.nodeNumber = 1;
  Door.maxTimeMinutes = 999;
  Door.commPort = 0;
  Door.localMode = 1;
  Door.hungUp = 0;

  // A second DoorOpen must not chain the handler to itself: the end would never finish.
  if (ExitProc != DoorExitHandler) {
    Door.previousExitHandler = ExitProc;
    ExitProc = DoorExitHandler;
  }

  Door.statusFramePending = 1;
  LoadConfig();
  LogSetNode(Door.nodeNumber);

  DoorOpenWindow();

  uint16_t hundredths = 0;
  ClockGetTime(Door.startHour, Door.startMinute, Door.startSecond, hundredths);

  LoadDropFile();
  // Only now is it known that the terminal is not the caller's (a drop file can hand the
  // door its standard I/O): the sysop's screen is drawn from here on.
  ScreenShow();
  LogSetNode(Door.nodeNumber);
  // A local caller answers at the sysop's keyboard: without one nobody can, and the door
  // ends at its first wait. The sysop hears why, as a local log-in without a terminal tells it.
  if (Door.localMode && Door.dropFileKind != Local && !ConsoleHasKeyboard())
    LogNote(std::string("the drop file names a local caller (port 0, LOCAL or a rate of 0), but there is no "
                        "terminal to answer at (") +
            (EnvValue("DOOR_LOCAL") == "none" ? "DOOR_LOCAL=none" : "the screen is kept in memory") +
            "): the door ends at its first wait");

  if (!Door.localMode && !FossilOpen())
    FatalError("You need a FOSSIL DRIVER to run this DOOR!", SerialFailure(Door.commPort));
  if (!Door.localMode) FossilNegotiate();
  if (!Door.localMode && Door.graphicsMode >= Ansi) FossilDetectCharset();

  DoorOpenColours();
  Door.timeCheckEnabled = 1;
  Door.minMinutesLeft = 1;
  Door.outOfTimeMessage.clear();

  Door.userFirstName = UpperCaseText(Door.userFirstName);
  Door.userLastName = LowerCaseText(Door.userLastName);
  if (Door.nodeNumber == 0) Door.nodeNumber = 1;
  if (Door.timeLeftMinutes > static_cast<int32_t>(Door.maxTimeMinutes))
    Door.timeLeftMinutes = static_cast<int16_t>(Door.maxTimeMinutes);

  LogTheStart();
  WatchServe(Door.nodeNumber, Door.userFullName, Door.timeLeftMinutes);
  if (Door.statusBarEnabled) UpdateStatusBar();
}

void DoorOpenWindow() {
  ConsoleClearScreen();
  ConsoleWindow(1, 1, 80, 24);
  ConsoleSetForeground(7);
  ConsoleSetBackground(0);
}

void DoorOpenColours() {
  Door.currentForeground = 7;
  Door.currentBackground = 0;
  if (Door.graphicsMode < 3) {
    Door.ansiEnabled = 0;
  } else {
    Door.ansiEnabled = 1;
    SetForeground(Door.statusForeground);
    SetBackground(0);
  }
  Door.lineCounter = 1;
}

void DoorExitHandler() {
  if (!Door.localMode) {
    AnsiSendHeld();  // the door ended inside a text: the caller still gets all of it
    if (Door.graphicsMode >= Ansi) FossilSend("\x1b[0m");  // an ASCII terminal would show it
    FossilFlush();
    FossilClose();
  }
  RestoreCursorShape();
  ExitProc = Door.previousExitHandler;
}
