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
  Text paramText;      // what followed ESC "[" (control characters aside), at most 255 characters
  int16_t params[4];   // the numbers of the last colour sequence
  uint8_t savedColumn;  // window-relative; shared by ESC 7 and "s"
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
// How many of the bytes at data the emulator takes in, from where it stands, before it answers
// the caller (the cursor position report): up to and with the final of that sequence, or all.
// Never 0 for a length above 0.
std::size_t AnsiQuietSpan(const char* data, std::size_t length);
void AnsiCommand(uint8_t final);
