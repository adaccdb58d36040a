// Test support: the real runtime against a recording serial driver and an in-memory screen.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/console/screen.h"
#include "platform/link/serial.h"

// A FOSSIL stand-in that records every service call and plays back scripted input.
struct RecordingDriver final : SerialDriver {
  std::string sent;             // every byte transmitted, in order
  std::deque<uint8_t> input;    // bytes the caller "types"
  bool carrier = true;
  uint16_t answer = kFossilSignature;
  int initCalls = 0, rateCalls = 0, statusCalls = 0, receiveCalls = 0, transmitCalls = 0;
  int flushCalls = 0, deinitCalls = 0;
  int blockCalls = 0;  // block sends: their bytes are in `sent` like every other byte
  std::vector<uint8_t> rates;
  // Carrier drops once this many more status calls have been made (-1: never).
  long dropCarrierAfter = -1;

  uint16_t Initialise() override;
  void SetRate(uint8_t rateByte) override;
  SerialStatus Status() override;
  uint8_t Receive() override;
  void Transmit(uint8_t ch) override;
  void TransmitBlock(const uint8_t* data, std::size_t length) override;
  void FlushOutput() override;
  void Deinitialise() override;
  void Type(const std::string& keys) { input.insert(input.end(), keys.begin(), keys.end()); }
};

// A local keyboard with scripted PC key bytes; the screen stays in memory.
struct ScriptedKeyboard final : ConsoleDevice {
  std::deque<uint8_t> keys;
  int bells = 0;
  bool HasKeyboard() override { return true; }
  bool KeyReady() override { return !keys.empty(); }
  uint8_t ReadKey() override;
  void Present() override {}
  void Bell() override { ++bells; }
  void CursorNormal() override {}
  void Restore() override {}
  void Press(const std::string& k) { keys.insert(keys.end(), k.begin(), k.end()); }
};

// Resets the door record, the emulator, the console and the screen; installs a recording
// driver on port 0 (commPort 0) and no keyboard. Starts in the state DoorOpen leaves for a
// remote ANSI caller: ansiEnabled, not local, lineCounter 1, colours 7 on 0.
class DoorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  RecordingDriver link;
  ScriptedKeyboard keyboard;
  void UseKeyboard();  // put the scripted keyboard in front of the console

  // The screen's text of a row (absolute, 1-based), trailing blanks kept.
  static std::string Row(int row);
  static uint8_t Attr(int column, int row);
  static uint8_t Char(int column, int row);
};
