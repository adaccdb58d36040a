#include "platform/serial.h"

#include <map>

namespace {

// A port with no driver behind it: initialise fails, nothing waits.
struct NoDriver final : SerialDriver {
  uint16_t Initialise() override { return 0; }
  void SetRate(uint8_t) override {}
  SerialStatus Status() override { return {0, 0}; }
  uint8_t Receive() override { return 0; }
  void Transmit(uint8_t) override {}
  void FlushOutput() override {}
  void Deinitialise() override {}
};

NoDriver noDriver;
std::map<int, SerialDriver*> installed;

}  // namespace

SerialDriver& SerialPort(int port) {
  auto it = installed.find(port);
  if (it != installed.end()) return *it->second;
  return noDriver;
}

void SerialInstall(int port, SerialDriver* driver) {
  if (driver == nullptr)
    installed.erase(port);
  else
    installed[port] = driver;
}

bool SerialParseSetting(const std::string&, int, SerialSetting&, std::string& why) {
  why = "not built yet";
  return false;
}
