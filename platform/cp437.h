// The PC character set and the caller's and sysop's UTF-8.
#pragma once
#include <cstdint>

extern const uint16_t Cp437ToUnicode[256];

// The CP437 byte for a Unicode code point, or -1 when CP437 has none. ASCII maps to itself.
int Cp437FromUnicode(uint32_t cp);

// The CP437 byte for a code point, else for the nearest letter CP437 has (Ø as O, Ł as L, ő as
// ö, a curly apostrophe as '); -1 when nothing comes near. A combining mark gives -2: the
// letter before it stands alone.
int Cp437NearestFromUnicode(uint32_t cp);

// A CP437 byte as a line of 7 data bits can carry it: ASCII as it is; letters as their base
// letter, line and box glyphs as + - |, blocks and shades as #, one byte for one so that art
// laid out by columns keeps its columns.
uint8_t Cp437ToSevenBit(uint8_t b);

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
