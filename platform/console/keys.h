// Bytes typed at the sysop's terminal turned into PC keys: an ordinary key is its CP437 byte,
// an extended key (function, cursor and ALT keys) is 0 followed by its scan code.
//
// The decoder is pure: the terminal device feeds it the bytes it reads and, when a lone ESC has
// waited long enough for nothing to follow, the timeout input. Ctrl-C is not a key but the
// Ctrl-Break event.
#pragma once
#include <cstdint>

#include "platform/cp437.h"

// Wait after a lone ESC before it counts as the Esc key.
constexpr int kKeyEscTimeoutMs = 50;

// The "timeout passed" input of KeyDecoderPut.
constexpr int kKeyTimeout = -1;

enum class KeyState : uint8_t {
  Ground,
  Escape,    // ESC seen
  Sequence,  // inside CSI (ESC [) or SS3 (ESC O)
  LinuxFn,   // ESC [ [ : the Linux console's F1-F5
};

struct KeyDecoder {
  KeyState state = KeyState::Ground;
  bool ss3 = false;
  bool plain = true;   // no private marker or intermediate byte in the sequence
  int length = 0;      // bytes of the sequence after its introducer
  int separators = 0;  // ';' or ':' seen: past the first parameter
  int first = 0;       // the first parameter, saturated
  Utf8Decoder utf8;
};

struct KeyEvents {
  uint8_t bytes[4];
  int count = 0;
  bool ctrlBreak = false;
};

// Feeds one byte (0..255) or kKeyTimeout; returns the PC key bytes this completes.
KeyEvents KeyDecoderPut(KeyDecoder& d, int input);

// A lone ESC waits for the timeout input.
bool KeyDecoderWaiting(const KeyDecoder& d);

// Scan codes of the extended keys.
namespace scan {
constexpr uint8_t F1 = 59;  // F1..F10 are 59..68
constexpr uint8_t Home = 71, Up = 72, PgUp = 73, Left = 75, Right = 77, End = 79, Down = 80;
constexpr uint8_t PgDn = 81, Ins = 82, Del = 83, ShiftTab = 15, CtrlAt = 3;
constexpr uint8_t AltC = 46, AltH = 35;  // the sysop's chat and hang-up
}  // namespace scan
