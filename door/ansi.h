// The local ANSI emulator: renders the caller's byte stream on the local console.
#pragma once
#include <cstdint>

#include "door/state.h"

struct AnsiState {
  uint8_t escapePending;
  uint8_t sequenceOpen;
  Text paramText;
  int16_t params[4];
  uint8_t savedColumn;
  uint8_t savedRow;
  uint8_t savedAttribute;
  uint8_t sgrForeground;
  uint8_t sgrBackground;
  uint8_t sgrBold;
};

extern AnsiState Emulator;

void AnsiReset();  // the record as at process start
void AnsiWrite(const Text& text);
void AnsiWrite(const char* data, std::size_t length);  // the same, without building a text
void AnsiPutChar(uint8_t ch);
void AnsiCommand(uint8_t final);
