// The local ANSI emulator: renders the caller's byte stream on the local console.
#pragma once
#include <cstddef>
#include <cstdint>

#include "door/state.h"

// Plain: escapePending clear. Escape: escapePending set, sequenceOpen clear. Sequence: both set.
struct AnsiState {
  uint8_t escapePending;
  uint8_t sequenceOpen;
  uint8_t sequenceDropped;  // a private marker or an intermediate came: the final does nothing
  Text paramText;           // what followed ESC "[" (control characters aside), at most 255 characters
  int16_t params[4];        // the numbers of the last colour sequence
  uint8_t savedColumn;      // window-relative; shared by ESC 7 and "s"
  uint8_t savedRow;
  uint8_t savedAttribute;  // ESC 7 only
  uint8_t sgrForeground;   // 0-15
  uint8_t sgrBackground;   // 0-7
  uint8_t sgrBold;
};

extern AnsiState Emulator;

void AnsiReset();  // the record as at process start (white on black, nothing pending)
void AnsiWrite(const Text& text);
void AnsiWrite(const char* data, std::size_t length);  // the same, without building a text
void AnsiPutChar(uint8_t ch);
// AnsiWrite of a text the caller gets too: it goes to the line once the emulator has read it,
// each answer to a cursor-position request placed right after the request.
void AnsiWriteSent(const char* data, std::size_t length);
// The rest of such a text, when the door ends while the emulator reads it.
void AnsiSendHeld();
void AnsiCommand(uint8_t final);
