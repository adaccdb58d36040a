#include "platform/console/screen.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/console/terminal.h"
#include "platform/cp437.h"
#include "platform/files/replace_file.h"
#include "platform/log.h"
#include "platform/process.h"

ScreenCell ScreenCells[kScreenRows][kScreenColumns];
int ScreenCursorColumn = 1;
int ScreenCursorRow = 1;

namespace {

struct NoDevice final : ConsoleDevice {
  bool HasKeyboard() override { return false; }
  bool KeyReady() override { return false; }
  uint8_t ReadKey() override { return 0; }
  void Present() override {}
  void Bell() override {}
  void CursorNormal() override {}
  void Restore() override {}
  bool WakesWaits() override { return true; }  // no key ever comes: nothing to poll for
};

NoDevice noDevice;
ConsoleDevice* device = &noDevice;
ConsoleDevice* terminalDevice = nullptr;  // the controlling terminal, when ScreenStart took it
bool terminalForced = false;
bool dirty[2] = {};  // by ScreenView

// The DOOR_COM<n> that names stdio while stdin or stdout is the controlling terminal, or 0:
// then that terminal is the caller's, not the sysop's. (The inode of /dev/tty is not the
// terminal's own, so the question goes to the terminal: tcgetsid answers only for the
// controlling one.)
int CallerPortOnTerminal() {
  bool onTerminal = false;
  for (int fd : {0, 1}) onTerminal = onTerminal || (isatty(fd) != 0 && tcgetsid(fd) == getsid(0));
  if (!onTerminal) return 0;
  for (int n = 1; n <= 255; ++n) {
    std::string name = "DOOR_COM" + std::to_string(n);
    std::string v = EnvValue(name.c_str());
    if (v.substr(0, v.find(',')) == "stdio") return n;
  }
  return 0;
}

[[noreturn]] void StartError(const std::string& why) {
  ProcessSetEndReason(EndReason::Error, why);
  ProcessExit(1);
}

// The controlling terminal is the door's standard input: a sysop started it from a shell.
bool StdinIsTerminal() { return isatty(0) != 0 && tcgetsid(0) == getsid(0); }

void EndScreen(int, int) {
  device->Present();
  device->Restore();
  terminalDevice = nullptr;
}

void EndSnapshot(int, int) {
  std::string path = EnvValue("DOOR_SCREEN_DUMP");
  if (!path.empty()) ScreenWriteSnapshot(path.c_str());
}

void Emergency() { device->EmergencyRestore(); }

}  // namespace

void ScreenTouch() { dirty[0] = dirty[1] = true; }

void ScreenBlank() {
  for (auto& row : ScreenCells)
    for (auto& c : row) c = {' ', 0x07};
  ScreenCursorColumn = 1;
  ScreenCursorRow = 1;
  ScreenTouch();
}

bool ScreenSettingValid(std::string& why) {
  const std::string mode = EnvValue("DOOR_LOCAL");
  if (mode.empty() || mode == "tty" || mode == "none") return true;
  why = "DOOR_LOCAL must be tty or none, not " + ShownText(mode);
  return false;
}

void ScreenStart() {
  ScreenBlank();
  std::string mode = EnvValue("DOOR_LOCAL");
  if (std::string why; !ScreenSettingValid(why)) StartError(why);
  bool forced = mode == "tty";
  terminalForced = forced;
  ConsoleDevice* chosen = &noDevice;
  if (mode != "none") {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    int openError = errno;
    int port = fd >= 0 ? CallerPortOnTerminal() : 0;
    if (fd >= 0) close(fd);
    if (fd < 0) {
      if (forced)
        StartError(std::string("DOOR_LOCAL=tty, but there is no terminal (/dev/tty: ") + std::strerror(openError) +
                   ")");
    } else if (port != 0) {
      // Curses and the link on one terminal would garble both and split the keys between them.
      if (forced)
        StartError("DOOR_LOCAL=tty, but the terminal is the caller's link (DOOR_COM" + std::to_string(port) + ")");
    } else if (forced || StdinIsTerminal()) {
      // Unset, a terminal that is only the controlling one belongs to whoever started the
      // door (a BBS running in it): its screen and keys are not the door's to take.
      std::string error;
      ConsoleDevice* tty = TerminalOpen(error);
      if (tty != nullptr)
        chosen = terminalDevice = tty;
      else if (forced)
        StartError("DOOR_LOCAL=tty, but " + error);
      else
        LogNote(error + "; the screen is kept in memory");
    }
  }
  device = chosen;
  ProcessOnEnd(EndStep::Screen, EndScreen);
  ProcessOnEnd(EndStep::Snapshot, EndSnapshot);
  ProcessOnEmergency(Emergency);
}

void ScreenLeaveCallersTerminal(const std::string& why) {
  if (device != terminalDevice || terminalDevice == nullptr) return;
  bool onTerminal = false;
  for (int fd : {0, 1}) onTerminal = onTerminal || (isatty(fd) != 0 && tcgetsid(fd) == getsid(0));
  if (!onTerminal) return;
  device->Restore();
  device = &noDevice;
  terminalDevice = nullptr;
  if (terminalForced) StartError("DOOR_LOCAL=tty, but the terminal is the caller's link (" + why + ")");
}

void ScreenShow() { device->Show(); }

bool ScreenOnTerminal() { return terminalDevice != nullptr; }

ConsoleDevice& Screen() { return *device; }

bool ScreenTakeDirty(ScreenView view) {
  bool& d = dirty[static_cast<int>(view)];
  bool was = d;
  d = false;
  return was;
}

void ScreenInstall(ConsoleDevice* d) { device = d != nullptr ? d : &noDevice; }

void ScreenWriteSnapshot(const char* path) {
  std::string out;
  out.reserve(25 * 81 * 3 + 25 * 161 + 32);
  char u[4];
  for (const auto& row : ScreenCells) {
    for (const auto& c : row) out.append(u, static_cast<size_t>(Utf8Encode(Cp437ToUnicode[c.ch], u)));
    out.push_back('\n');
  }
  static const char hex[] = "0123456789abcdef";
  for (const auto& row : ScreenCells) {
    for (const auto& c : row) {
      out.push_back(hex[c.attr >> 4]);
      out.push_back(hex[c.attr & 15]);
    }
    out.push_back('\n');
  }
  out += "cursor " + std::to_string(ScreenCursorColumn) + " " + std::to_string(ScreenCursorRow) + "\n";
  std::string why;
  if (!FileReplace(path, out, why)) LogNote("DOOR_SCREEN_DUMP: " + why + "; no snapshot written");
}
