/*
 * Lets tests run the runtime with a scripted caller and keyboard, then inspect what it did. The
 * driver counts its service calls, gathers single and block sends in one string in order, and
 * hands out queued input from the front. The fixture puts it on port 0 with no keyboard until
 * UseKeyboard is called, and its readers look straight into the global screen cells.
 */
#include "support/door_test.h"

#include "door/ansi.h"
#include "door/console.h"
#include "door/state.h"

uint16_t RecordingDriver::Initialise() {
  ++initCalls;
  return answer;
}
void RecordingDriver::SetRate(uint8_t rateByte) {
  ++rateCalls;
  rates.push_back(rateByte);
}
SerialStatus RecordingDriver::Status() {
  ++statusCalls;
  // With 2, two calls still report carrier and the third drops it. The counter then stays at 0, so
  // carrier is cleared again on every later call.
  if (dropCarrierAfter == 0) carrier = false;
  if (dropCarrierAfter > 0) --dropCarrierAfter;
  return {static_cast<uint8_t>(input.empty() ? 0 : kLineDataReady),
          static_cast<uint8_t>(carrier ? kModemCarrier : 0)};
}
uint8_t RecordingDriver::Receive() {
  ++receiveCalls;
  if (input.empty()) return 0;
  uint8_t c = input.front();
  input.pop_front();
  return c;
}
void RecordingDriver::Transmit(uint8_t ch) {
  ++transmitCalls;
  sent.push_back(static_cast<char>(ch));
}
void RecordingDriver::TransmitBlock(const uint8_t* data, std::size_t length) {
  ++blockCalls;
  sent.append(reinterpret_cast<const char*>(data), length);
}
void RecordingDriver::FlushOutput() { ++flushCalls; }
void RecordingDriver::Deinitialise() { ++deinitCalls; }

uint8_t ScriptedKeyboard::ReadKey() {
  if (keys.empty()) return 0;
  uint8_t k = keys.front();
  keys.pop_front();
  return k;
}

void DoorTest::SetUp() {
  DoorStateReset();
  AnsiReset();
  ScreenInstall(nullptr);
  ScreenBlank();
  ConsoleStart();
  SerialInstall(0, &link);
  Door.commPort = 0;
  Door.ansiEnabled = 1;
  Door.localMode = 0;
  Door.lineCounter = 1;
  Door.currentForeground = 7;
  Door.currentBackground = 0;
  Door.nodeNumber = 1;
}

// The runtime holds pointers to link and keyboard, which die with the fixture, so both are
// uninstalled first.
void DoorTest::TearDown() {
  SerialInstall(0, nullptr);
  ScreenInstall(nullptr);
}

void DoorTest::UseKeyboard() { ScreenInstall(&keyboard); }

std::string DoorTest::Row(int row) {
  std::string s;
  for (const auto& c : ScreenCells[row - 1]) s.push_back(static_cast<char>(c.ch));
  return s;
}
uint8_t DoorTest::Attr(int column, int row) { return ScreenCells[row - 1][column - 1].attr; }
uint8_t DoorTest::Char(int column, int row) { return ScreenCells[row - 1][column - 1].ch; }
