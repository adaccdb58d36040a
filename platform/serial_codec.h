// The byte codecs of the serial link, kept pure so they can be tested and fuzzed alone:
// the telnet layer (RFC 854) and the caller's UTF-8. Each decoder takes one byte and gives
// zero or one key byte.
#pragma once
#include <cstdint>

#include "platform/cp437.h"

constexpr uint8_t kTelnetIac = 0xFF;

// Telnet from the client: commands, option negotiation and subnegotiation are consumed;
// IAC IAC is one FFh; CR NUL and CR LF are one CR. The door starts and answers no option.
struct TelnetDecoder {
  enum State : uint8_t { Data, AfterCr, Command, Option, Sub, SubIac } state = Data;
};
int TelnetDecode(TelnetDecoder& d, uint8_t byte, uint8_t& key);  // 0 or 1 key

// UTF-8 from the caller: a character CP437 has comes back as its byte, any other is dropped,
// as are broken sequences.
struct Utf8KeyDecoder {
  Utf8Decoder utf8;
};
int Utf8KeyDecode(Utf8KeyDecoder& d, uint8_t byte, uint8_t& key);  // 0 or 1 key

// The answer to the door's one cursor-position request, ESC "[" row ";" column "R", taken out
// of the caller's keys wherever it comes: a line-mode client sends it only with the next
// Enter, and its ESC must not reach the door as a key. Bytes that begin like an answer are
// held until a later byte decides; the link lets them go as keys when nothing follows.
constexpr int kCursorReportMax = 12;  // ESC [ 4 digits ; 4 digits R
struct CursorReportFilter {
  enum State : uint8_t { Off, Watching, Escape, Row, Column } state = Off;
  uint8_t held[kCursorReportMax];
  uint8_t heldCount = 0;
  uint8_t digits = 0;
  int column = 0;
  bool found = false;  // an answer was taken; the filter is off again
};
void CursorReportWatch(CursorReportFilter& f);  // from now on, until an answer is found
// One byte in; the keys it lets go out (0 to kCursorReportMax), in order.
int CursorReportPut(CursorReportFilter& f, uint8_t byte, uint8_t out[kCursorReportMax]);
// The held bytes, as keys after all.
int CursorReportRelease(CursorReportFilter& f, uint8_t out[kCursorReportMax]);

// One byte the door sends, as it goes on the line: a CP437 byte 80h-FFh in its UTF-8 form
// when utf8 is set, FFh doubled when telnet is set (UTF-8 never holds FFh). 1 to 3 bytes.
int SerialEncode(uint8_t byte, bool telnet, bool utf8, uint8_t out[4]);
