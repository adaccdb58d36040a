#include "fuzz_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "door/ansi.h"
#include "door/console.h"
#include "door/state.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "platform/serial.h"

namespace {

struct SinkDriver final : SerialDriver {
  uint16_t Initialise() override { return kFossilSignature; }
  void SetRate(uint8_t) override {}
  SerialStatus Status() override { return {0, kModemCarrier}; }
  uint8_t Receive() override { return 0; }
  void Transmit(uint8_t) override {}
  void FlushOutput() override {}
  void Deinitialise() override {}
};

SinkDriver sink;

[[noreturn]] void Trap(int code) { throw FuzzExit{code}; }

}  // namespace

void FuzzReset() {
  static bool once = false;
  if (!once) {
    once = true;
    setenv("DOOR_LOCAL", "none", 1);
    ProcessSetExitTrap(Trap);
    ClockSetSleeping(false);
  }
  DoorStateReset();
  AnsiReset();
  ScreenInstall(nullptr);
  ScreenBlank();
  ConsoleStart();
  for (int port = 0; port < 4; ++port) SerialInstall(port, &sink);
  Door.commPort = 0;
  Door.lineCounter = 1;
}

void FuzzCheckScreen() {
  ConsoleWindowRect w = ConsoleCurrentWindow();
  FUZZ_ASSERT(w.left >= 1 && w.left <= w.right && w.right <= 80);
  FUZZ_ASSERT(w.top >= 1 && w.top <= w.bottom && w.bottom <= 25);
  FUZZ_ASSERT(ScreenCursorColumn >= w.left && ScreenCursorColumn <= w.right);
  FUZZ_ASSERT(ScreenCursorRow >= w.top && ScreenCursorRow <= w.bottom);
  FUZZ_ASSERT(Emulator.paramText.size() <= 255);
}

std::string FuzzTempFile(const std::string& name, const uint8_t* data, std::size_t size) {
  static const std::string dir = [] {
    std::string d = "/tmp/vantobel-fuzz-" + std::to_string(getpid());
    mkdir(d.c_str(), 0700);
    return d;
  }();
  std::string path = dir + "/" + name;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}
