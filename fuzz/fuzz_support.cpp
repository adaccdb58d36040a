/*
 * Stands in for the caller, the sysop's keyboard and the process exit, so that a door can run many
 * inputs inside one process. FuzzReset comes first for each input, since it wipes both scripted
 * devices; a target then fills in keys and hooks and runs door code under FuzzGuarded. The door
 * polls the devices, which hand out their scripts one byte at a time. An exit becomes a FuzzExit
 * exception that unwinds back to FuzzGuarded. The remaining functions check the screen and texts,
 * or supply scratch files.
 */
#include "fuzz_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "door/ansi.h"
#include "door/console.h"
#include "door/state.h"
#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/process.h"

FuzzLink FuzzCaller;
FuzzKeyboard FuzzSysop;

namespace {

// Throwing leaves the process alive for the next input; outside FuzzGuarded nothing here catches
// it.
[[noreturn]] void Trap(int code) { throw FuzzExit{code}; }

}  // namespace

uint16_t FuzzLink::Initialise() { return kFossilSignature; }

SerialStatus FuzzLink::Status() {
  bool ready = keyAt < keyCount;
  bool carrier = ready || !hangUpWhenDone;
  return {static_cast<uint8_t>(ready ? kLineDataReady : 0), static_cast<uint8_t>(carrier ? kModemCarrier : 0)};
}

uint8_t FuzzLink::Receive() {
  if (keyAt >= keyCount) return 0;
  IdleActivity();  // as the real link: a key taken is not idle, so the waiter never sleeps
  // The hook runs before keyAt moves, so during the last key Status still reports data and
  // carrier.
  if (onKey != nullptr) onKey();
  return keys[keyAt++];
}

uint8_t FuzzKeyboard::ReadKey() {
  if (keyAt >= keyCount) return 0;
  if (onKey != nullptr) onKey();
  return keys[keyAt++];
}

void FuzzReset() {
  static bool once = false;
  if (!once) {
    once = true;
    setenv("DOOR_LOCAL", "none", 1);
    ProcessSetExitTrap(Trap);
    ClockSetSleeping(false);
    ClockSet(12, 0, 0);
  }
  DoorStateReset();
  ProcessEndReasonClear();
  AnsiReset();
  ScreenInstall(nullptr);
  ScreenBlank();
  ConsoleStart();
  FuzzCaller = FuzzLink{};
  FuzzSysop = FuzzKeyboard{};
  // All four ports share one object, so bytes sent on different ports mix in one sent string.
  for (int port = 0; port < 4; ++port) SerialInstall(port, &FuzzCaller);
  Door.commPort = 0;
  Door.lineCounter = 1;
}

// Leaves onKey alone, so a hook may be set before or after this call, but the key bytes are not
// copied and must outlive the run.
void FuzzUseKeyboard(const uint8_t* keys, std::size_t n) {
  FuzzSysop.keys = keys;
  FuzzSysop.keyCount = n;
  FuzzSysop.keyAt = 0;
  ScreenInstall(&FuzzSysop);
}

void FuzzCheckScreen() {
  ConsoleWindowRect w = ConsoleCurrentWindow();
  FUZZ_ASSERT(w.left >= 1 && w.left <= w.right && w.right <= 80);
  FUZZ_ASSERT(w.top >= 1 && w.top <= w.bottom && w.bottom <= 25);
  FUZZ_ASSERT(ScreenCursorColumn >= w.left && ScreenCursorColumn <= w.right);
  FUZZ_ASSERT(ScreenCursorRow >= w.top && ScreenCursorRow <= w.bottom);
  FUZZ_ASSERT(ConsoleWhereX() == ScreenCursorColumn - w.left + 1);
  FUZZ_ASSERT(ConsoleWhereY() == ScreenCursorRow - w.top + 1);
  FUZZ_ASSERT(Emulator.paramText.size() <= 255);
  FUZZ_ASSERT(Emulator.sgrForeground <= 15 && Emulator.sgrBackground <= 7);
  FUZZ_ASSERT(Emulator.sequenceOpen == 0 || Emulator.escapePending == 1);
}

std::string FuzzTempDir() {
  // Never destroyed: the clean-up at exit runs after the static destructors.
  static const std::string* dir = [] {
    auto* d = new std::string("/tmp/vantobel-fuzz-" + std::to_string(getpid()) + "/");
    mkdir(d->c_str(), 0700);
    std::atexit([] {
      std::error_code ec;
      // The error_code form keeps a failed removal from throwing during exit.
      std::filesystem::remove_all(FuzzTempDir(), ec);
    });
    return d;
  }();
  return *dir;
}

std::string FuzzTempFile(const std::string& name, const uint8_t* data, std::size_t size) {
  std::string path = FuzzTempDir() + name;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

int FuzzGuarded(void (*fn)()) {
  try {
    fn();
  } catch (const FuzzExit& e) {
    return e.code;
  }
  return -1;
}

bool FuzzOnlyTheDoorsSequences(const std::string& s, bool ansi) {
  if (s.size() < 2 || s.compare(s.size() - 2, 2, "\r\n") != 0) return false;
  const std::size_t end = s.size() - 2;
  for (std::size_t i = 0; i < end; ++i) {
    // Unsigned, or bytes from 128 up could compare as below 32 and be refused.
    const auto c = static_cast<uint8_t>(s[i]);
    if (c == 0x1b) {
      if (!ansi || i + 1 >= end || s[i + 1] != '[') return false;
      std::size_t j = i + 2;
      while (j < end && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
      if (j >= end || (s[j] != 'H' && s[j] != 'm')) return false;
      // For ESC [ 1 ; 3 1 m at index 0, j stops at 6 and the loop goes on at 7.
      i = j;
    } else if (c < 32 || c == 127) {
      return false;
    }
  }
  return true;
}

void FuzzCheckRecordText(const std::string& t, std::size_t width) {
  FUZZ_ASSERT(t.size() <= width);
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<uint8_t>(t[i]);
    FUZZ_ASSERT(c >= 32 && c != 127);
    // For a '|' in last place, i + 1 equals the size, which compare accepts as an empty tail.
    FUZZ_ASSERT(!(c == '|' && t.compare(i + 1, 2, "CR") == 0));
  }
}
