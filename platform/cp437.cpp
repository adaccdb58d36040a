/*
 * Converts between code page 437 bytes, Unicode code points and UTF-8. One 256-entry table gives
 * the forward direction; its reverse is sorted from it on the first lookup and then searched by
 * bisection. The nearest-letter lookup tries that exact search first and only then turns to the
 * replacement tables. UTF-8 input is assembled byte by byte in a decoder the caller keeps between
 * calls.
 */
#include "platform/cp437.h"

#include <algorithm>
#include <array>

// Code page 437 as the PC's screen shows it: the control bytes as their glyphs, NUL as a blank.
// Eight to a row, as the code page's charts have them.
// clang-format off
const uint16_t Cp437ToUnicode[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
// clang-format on

namespace {

// The table turned round as (code point, byte) pairs in ascending order, which the binary search
// in Cp437FromUnicode depends on. After the sort an index no longer equals its byte.
struct Reverse {
  std::array<std::pair<uint16_t, uint8_t>, 256> pairs;
  Reverse() {
    // Bytes 00h and 20h both start out as U+0020; the next loop gives 00h code point 0, so no code
    // point is left twice. It also drops the control glyphs: U+263A is not found.
    for (int b = 0; b < 256; ++b) pairs[static_cast<size_t>(b)] = {Cp437ToUnicode[b], static_cast<uint8_t>(b)};
    // Keys and text come back through here: plain ASCII keeps its own byte, not a glyph's.
    for (int b = 0; b < 128; ++b) pairs[static_cast<size_t>(b)].first = static_cast<uint16_t>(b);
    pairs[0x7F].first = 0x7F;
    std::sort(pairs.begin(), pairs.end());
  }
};

// The nearest CP437 letter for the Latin letters CP437 lacks, as CP437 bytes, one for each
// code point from the block's first (the ones CP437 has are found before these are looked at).
// clang-format off
constexpr char kNearestLatin1[] =  // U+00C0 to U+00FF
    "AAAAAAACEEEEIIII" "DNOOOOOxOUUUUYTs" "aaaaaaaceeeeiiii" "dnooooo/ouuuuyty";
// Ő, ő, Ű and ű become CP437's Ö, ö, Ü and ü (99h, 94h, 9Ah, 81h), so these entries are not all
// ASCII.
constexpr char kNearestLatinA[] =  // U+0100 to U+017F
    "AaAaAaCcCcCcCcDd" "DdEeEeEeEeEeGgGg" "GgGgHhHhIiIiIiIi" "IiIiJjKkkLlLlLlL"
    "lLlNnNnNnnNnOoOo" "\x99\x94OoRrRrRrSsSsSs" "SsTtTtTtUuUuUuUu" "\x9a\x81UuWwYyYZzZzZzs";
// clang-format on
static_assert(sizeof kNearestLatin1 == 64 + 1 && sizeof kNearestLatinA == 128 + 1);

struct Nearest {
  uint32_t cp;
  char to;
};
// Searched from front to back, so the order is free. An entry from U+00C0 to U+017F would never be
// reached: the block tables answer first.
constexpr Nearest kNearestOther[] = {
    {0x00A6, '|'}, {0x00A8, '"'},  {0x00B4, '\''}, {0x00B8, ','}, {0x00B9, '1'}, {0x00B3, '3'},  {0x01A0, 'O'},
    {0x01A1, 'o'}, {0x01AF, 'U'},  {0x01B0, 'u'},  {0x0218, 'S'}, {0x0219, 's'}, {0x021A, 'T'},  {0x021B, 't'},
    {0x2010, '-'}, {0x2011, '-'},  {0x2012, '-'},  {0x2013, '-'}, {0x2014, '-'}, {0x2018, '\''}, {0x2019, '\''},
    {0x201A, ','}, {0x201B, '\''}, {0x201C, '"'},  {0x201D, '"'}, {0x201E, '"'}, {0x2032, '\''}, {0x2033, '"'},
};

// A 7-bit line's byte for each CP437 byte from 80h.
// clang-format off
constexpr char kSevenBit[] =
    "CueaaaaceeeiiiAA" "EaAooouuyOUcLYPf" "aiounNao?--//!<>" "###|++++++|+++++"
    "++++-++++++++-++" "+++++++++++#####" "asGpSsutFOOd8fen" "=+><||/~o..vn2# ";
// clang-format on
static_assert(sizeof kSevenBit == 128 + 1);

}  // namespace

int Cp437NearestFromUnicode(uint32_t cp) {
  const int exact = Cp437FromUnicode(cp);
  if (exact >= 0) return exact;
  if (cp >= 0x0300 && cp <= 0x036F) return -2;
  // The cast keeps a byte such as 99h at 153; as a signed char it would come out negative, like
  // the -1 and -2 results. Ø is entry D8h - C0h = 24, an O.
  if (cp >= 0x00C0 && cp <= 0x00FF) return static_cast<uint8_t>(kNearestLatin1[cp - 0x00C0]);
  if (cp >= 0x0100 && cp <= 0x017F) return static_cast<uint8_t>(kNearestLatinA[cp - 0x0100]);
  for (const Nearest& n : kNearestOther)
    if (n.cp == cp) return static_cast<uint8_t>(n.to);
  return -1;
}

// Box line C4h takes entry 44h, a '-'. Control bytes are below 80h and pass unchanged.
uint8_t Cp437ToSevenBit(uint8_t b) { return b < 0x80 ? b : static_cast<uint8_t>(kSevenBit[b - 0x80]); }

int Cp437FromUnicode(uint32_t cp) {
  // Built on the first call, then shared by later ones.
  static const Reverse r;
  if (cp > 0xFFFF) return -1;
  // Byte 0 sorts before any other, so the search lands on the code point's own pair if there is
  // one: U+00E9 finds {00E9h, 82h}.
  auto it = std::lower_bound(r.pairs.begin(), r.pairs.end(), std::make_pair(static_cast<uint16_t>(cp), uint8_t{0}));
  if (it == r.pairs.end() || it->first != cp) return -1;
  return it->second;
}

// Writes no terminating NUL: the count returned is the only length. U+00E9 becomes C3 A9, U+2502
// becomes E2 94 82.
int Utf8Encode(uint32_t cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// d.need counts the continuation bytes still due, and 0 means between characters. cp is written
// only for Done and InvalidThenDone.
Utf8Step Utf8DecoderPut(Utf8Decoder& d, uint8_t byte, uint32_t& cp) {
  if (d.need == 0) {
    if (byte < 0x80) {
      cp = byte;
      return Utf8Step::Done;
    }
    // C0h and C1h could only begin overlong forms, so they are refused here, as are stray
    // continuation bytes and F5h upwards.
    if (byte >= 0xC2 && byte <= 0xDF) {
      d.need = 1;
      d.value = byte & 0x1Fu;
      d.min = 0x80;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      d.need = 2;
      d.value = byte & 0x0Fu;
      d.min = 0x800;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      d.need = 3;
      d.value = byte & 0x07u;
      d.min = 0x10000;
    } else
      return Utf8Step::Invalid;
    return Utf8Step::More;
  }
  // need must be 0 before the call below, which then takes the byte as a first byte and cannot
  // recurse again.
  if ((byte & 0xC0) != 0x80) {
    d.need = 0;
    // The broken sequence is dropped; the new byte starts afresh.
    Utf8Step s = Utf8DecoderPut(d, byte, cp);
    // E2 then 41 gives InvalidThenDone with 'A'. E2 then C3 gives Invalid, but d already holds the
    // new start, so A9 next completes U+00E9.
    return s == Utf8Step::Done ? Utf8Step::InvalidThenDone : Utf8Step::Invalid;
  }
  d.value = (d.value << 6) | (byte & 0x3Fu);
  if (--d.need > 0) return Utf8Step::More;
  // Refuses overlong forms (E0 80 80 gives 0, below 800h), surrogates and values past U+10FFFF.
  // need is already 0, so the next byte starts afresh.
  if (d.value < d.min || d.value > 0x10FFFF || (d.value >= 0xD800 && d.value <= 0xDFFF)) return Utf8Step::Invalid;
  cp = d.value;
  return Utf8Step::Done;
}
