// The byte codecs of the serial link, kept pure so they can be tested and fuzzed alone:
// the telnet layer (RFC 854) and the caller's UTF-8. Each decoder takes one byte and gives
// zero or one key byte.
#pragma once
#include <cstdint>

#include "platform/cp437.h"

constexpr uint8_t kTelnetIac = 0xFF;

// Telnet from the client: commands, option negotiation and subnegotiation are consumed;
// IAC IAC is one FFh; CR NUL and CR LF are one CR. A WILL, WONT, DO or DONT that ends with
// this byte is left in `verb` and `option`, with `request` set, for TelnetAnswer.
struct TelnetDecoder {
  enum State : uint8_t { Data, AfterCr, Command, Option, Sub, SubIac } state = Data;
  uint8_t verb = 0, option = 0;
  bool request = false;
};
int TelnetDecode(TelnetDecoder& d, uint8_t byte, uint8_t& key);  // 0 or 1 key

// The options of a link on which the door does the telnet negotiation itself, as a BBS does
// at connect: it will echo and suppress go-ahead, and asks the client to suppress go-ahead
// (character mode); it also asks for a timing mark (RFC 860), whose answer, whatever it says,
// shows that the client has read the offer. Each option's state follows RFC 1143 (the door
// never changes its mind, so no queue is kept): a request for the state an option is in
// already gets no answer, and a refused one is refused once, so no two sides loop. BINARY is
// agreed to when the client asks; every other option is refused (the client's WILL ECHO too:
// only the door echoes).
constexpr uint8_t kTelnetWill = 251, kTelnetWont = 252, kTelnetDo = 253, kTelnetDont = 254;
constexpr uint8_t kTelnetBinary = 0, kTelnetEcho = 1, kTelnetSuppressGoAhead = 3, kTelnetTimingMark = 6;
struct TelnetOptions {
  enum State : uint8_t { No, Yes, WantNo, WantYes };
  State us[256] = {};                              // what the door does
  State him[256] = {};                             // what the client does
  bool usRefused[256] = {}, himRefused[256] = {};  // refused once: asked again, not answered again
  bool offered = false;
};
constexpr int kTelnetOfferLength = 12;
int TelnetOffer(TelnetOptions& o, uint8_t out[kTelnetOfferLength]);  // the offer's bytes
// The client's WILL, WONT, DO or DONT: the answer (0 or 3 bytes), and the state it leaves.
int TelnetAnswer(TelnetOptions& o, uint8_t verb, uint8_t option, uint8_t out[3]);
// The client has answered the timing mark of the offer.
inline bool TelnetMarked(const TelnetOptions& o) {
  return o.offered && o.him[kTelnetTimingMark] != TelnetOptions::WantYes;
}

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
