// Shared set-up of the fuzz targets: the runtime with a caller link that records what it is
// sent and plays back scripted keys, the screen in memory with an optional scripted local
// keyboard, and ProcessExit turned into an exception so a door's end ends one input.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/console/screen.h"
#include "platform/link/serial.h"

struct FuzzExit {
  int code;
};

// The caller's side: every byte sent is kept; keys come from a script, and once the script
// is used up the carrier drops, so every wait of the door ends.
struct FuzzLink final : SerialDriver {
  std::string sent;
  const uint8_t* keys = nullptr;
  std::size_t keyCount = 0, keyAt = 0;
  bool hangUpWhenDone = false;  // false: an endless quiet caller (only for code that never waits)
  void (*onKey)() = nullptr;    // run as each key is taken: a place to check the screen

  uint16_t Initialise() override;
  void SetRate(uint8_t) override {}
  SerialStatus Status() override;
  uint8_t Receive() override;
  void Transmit(uint8_t ch) override { sent.push_back(static_cast<char>(ch)); }
  void TransmitBlock(const uint8_t* data, std::size_t length) override {
    sent.append(reinterpret_cast<const char*>(data), length);
  }
  void FlushOutput() override {}
  void Deinitialise() override {}
};

// The sysop's keyboard: scripted PC key bytes; gone once they are used up.
struct FuzzKeyboard final : ConsoleDevice {
  const uint8_t* keys = nullptr;
  std::size_t keyCount = 0, keyAt = 0;
  void (*onKey)() = nullptr;
  bool HasKeyboard() override { return keyAt < keyCount; }
  bool KeyReady() override { return keyAt < keyCount; }
  uint8_t ReadKey() override;
  void Present() override {}
  void Bell() override {}
  void CursorNormal() override {}
  void Restore() override {}
};

extern FuzzLink FuzzCaller;
extern FuzzKeyboard FuzzSysop;

// Fresh door state, screen, console, emulator; FuzzCaller (no keys, no hang-up) behind every
// port, no local keyboard.
void FuzzReset();
void FuzzUseKeyboard(const uint8_t* keys, std::size_t n);  // FuzzSysop in front of the console
void FuzzCheckScreen();  // the cell model is whole: cursor and window on the screen
std::string FuzzTempDir();  // this process's scratch directory, ending in "/"
std::string FuzzTempFile(const std::string& name, const uint8_t* data, std::size_t size);

// What a row of the list may send: text, the door's ESC [ digits-and-semicolons H or m (with
// ANSI), and one CR LF at the very end; never a control byte or sequence from a record.
bool FuzzOnlyTheDoorsSequences(const std::string& sent, bool ansi);
// A record text as a caller source gives it: at most `width` bytes, no control byte, no "|CR".
void FuzzCheckRecordText(const std::string& text, std::size_t width);

// Runs fn; an end of the door inside it (FuzzExit) ends it too. Returns the exit code, or -1
// when fn returned.
int FuzzGuarded(void (*fn)());

#define FUZZ_ASSERT(cond) \
  do {                    \
    if (!(cond)) std::abort(); \
  } while (0)
