// The PC character set and the caller's and sysop's UTF-8.
#pragma once
#include <cstdint>

extern const uint16_t Cp437ToUnicode[256];

// The CP437 byte for a Unicode code point, or -1 when CP437 has none. ASCII maps to itself.
int Cp437FromUnicode(uint32_t cp);

// UTF-8 form of a code point; returns the byte count (1..4).
int Utf8Encode(uint32_t cp, char out[4]);

// Byte-at-a-time UTF-8 decoder for typed keys.
struct Utf8Decoder {
  int need = 0;
  uint32_t value = 0;
  uint32_t min = 0;
};
enum class Utf8Step {
  More,             // inside a character
  Done,             // cp holds a character
  Invalid,          // the bytes so far are dropped
  InvalidThenDone,  // the earlier bytes were dropped; this byte alone gave cp
};
Utf8Step Utf8DecoderPut(Utf8Decoder& d, uint8_t byte, uint32_t& cp);
