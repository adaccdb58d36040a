/*
 * Converts single bytes between the line and the door, with the state that must last from one byte
 * to the next kept in the decoder struct, so each stream needs its own. A decoder returning 0 has
 * left key untouched.
 */
#include "platform/serial_codec.h"

namespace {

constexpr uint8_t kCr = 13, kLf = 10, kNul = 0;
constexpr uint8_t kSe = 240, kSb = 250, kWill = 251, kDont = 254;

}  // namespace

int TelnetDecode(TelnetDecoder& d, uint8_t byte, uint8_t& key) {
  switch (d.state) {
    case TelnetDecoder::AfterCr:
      d.state = TelnetDecoder::Data;
      // The CR went out as a key at once, so only its NUL or LF partner is swallowed here. Any
      // other byte is handled as data: 13, 65 gives two keys, and a second CR waits for a partner
      // again.
      if (byte == kNul || byte == kLf) return 0;
      [[fallthrough]];
    case TelnetDecoder::Data:
      if (byte == kTelnetIac) {
        d.state = TelnetDecoder::Command;
        return 0;
      }
      if (byte == kCr) d.state = TelnetDecoder::AfterCr;
      key = byte;
      return 1;
    case TelnetDecoder::Command:
      if (byte == kTelnetIac) {
        d.state = TelnetDecoder::Data;
        key = byte;
        return 1;
      }
      // WILL, WONT, DO and DONT are 251 to 254, and each has one option byte to skip.
      if (byte >= kWill && byte <= kDont)
        d.state = TelnetDecoder::Option;
      else if (byte == kSb)
        d.state = TelnetDecoder::Sub;
      else
        d.state = TelnetDecoder::Data;  // NOP, AYT, BRK, GA...: nothing for the door
      return 0;
    case TelnetDecoder::Option:
      d.state = TelnetDecoder::Data;
      return 0;
    case TelnetDecoder::Sub:
      if (byte == kTelnetIac) d.state = TelnetDecoder::SubIac;
      return 0;
    case TelnetDecoder::SubIac:
      // IAC IAC inside a subnegotiation is data of it; only IAC SE ends it.
      d.state = byte == kSe ? TelnetDecoder::Data : TelnetDecoder::Sub;
      return 0;
  }
  return 0;
}

int Utf8KeyDecode(Utf8KeyDecoder& d, uint8_t byte, uint8_t& key) {
  uint32_t cp = 0;
  Utf8Step step = Utf8DecoderPut(d.utf8, byte, cp);
  if (step != Utf8Step::Done && step != Utf8Step::InvalidThenDone) return 0;
  int b = Cp437FromUnicode(cp);
  if (b < 0) return 0;
  key = static_cast<uint8_t>(b);
  return 1;
}

int SerialEncode(uint8_t byte, bool telnet, bool utf8, uint8_t out[4]) {
  if (utf8 && byte >= 0x80) {
    char u[4];
    int n = Utf8Encode(Cp437ToUnicode[byte], u);
    for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(u[i]);
    return n;
  }
  out[0] = byte;
  if (telnet && byte == kTelnetIac) {
    out[1] = byte;
    return 2;
  }
  return 1;
}
