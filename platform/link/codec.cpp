#include "platform/link/codec.h"

namespace {

constexpr uint8_t kCr = 13, kLf = 10, kNul = 0, kEsc = 27;
constexpr uint8_t kSe = 240, kSb = 250;

// What the door agrees to when the client asks first.
bool DoorWill(uint8_t option) {
  return option == kTelnetEcho || option == kTelnetSuppressGoAhead || option == kTelnetBinary;
}
bool DoorLetsHim(uint8_t option) { return option == kTelnetSuppressGoAhead || option == kTelnetBinary; }

int Send(uint8_t verb, uint8_t option, uint8_t out[3]) {
  out[0] = kTelnetIac;
  out[1] = verb;
  out[2] = option;
  return 3;
}

// One side of an option (RFC 1143, section 7, without the queue): `on` is WILL or DO as
// received, `yes` and `no` the verbs the door answers with. A refusal goes once: a client
// that asks again after every refusal would otherwise have the door answer as fast as it asks.
int Step(TelnetOptions::State& state, bool& refused, bool on, bool agree, uint8_t yes, uint8_t no, uint8_t option,
         uint8_t out[3]) {
  using S = TelnetOptions;
  switch (state) {
    case S::No:
      if (!on) return 0;
      if (!agree) {
        if (refused) return 0;
        refused = true;
        return Send(no, option, out);
      }
      state = S::Yes;
      return Send(yes, option, out);
    case S::Yes:
      if (on) return 0;
      state = S::No;
      return Send(no, option, out);
    case S::WantNo:
    case S::WantYes:
      // The answer to the door's own request: taken as it comes, never answered.
      state = on && state == S::WantYes ? S::Yes : S::No;
      return 0;
  }
  return 0;
}

}  // namespace

int TelnetDecode(TelnetDecoder& d, uint8_t byte, uint8_t& key) {
  switch (d.state) {
    case TelnetDecoder::AfterCr:
      d.state = TelnetDecoder::Data;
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
      if (byte >= kTelnetWill && byte <= kTelnetDont) {
        d.state = TelnetDecoder::Option;
        d.verb = byte;
      } else if (byte == kSb)
        d.state = TelnetDecoder::Sub;
      else
        d.state = TelnetDecoder::Data;  // NOP, AYT, BRK, GA...: nothing for the door
      return 0;
    case TelnetDecoder::Option:
      d.state = TelnetDecoder::Data;
      d.option = byte;
      d.request = true;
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

int TelnetOffer(TelnetOptions& o, uint8_t out[kTelnetOfferLength]) {
  o.us[kTelnetEcho] = o.us[kTelnetSuppressGoAhead] = TelnetOptions::WantYes;
  o.him[kTelnetSuppressGoAhead] = o.him[kTelnetTimingMark] = TelnetOptions::WantYes;
  o.offered = true;
  Send(kTelnetWill, kTelnetEcho, out);
  Send(kTelnetWill, kTelnetSuppressGoAhead, out + 3);
  Send(kTelnetDo, kTelnetSuppressGoAhead, out + 6);
  Send(kTelnetDo, kTelnetTimingMark, out + 9);
  return kTelnetOfferLength;
}

int TelnetAnswer(TelnetOptions& o, uint8_t verb, uint8_t option, uint8_t out[3]) {
  switch (verb) {
    case kTelnetWill:
    case kTelnetWont:
      return Step(o.him[option], o.himRefused[option], verb == kTelnetWill, DoorLetsHim(option), kTelnetDo, kTelnetDont,
                  option, out);
    case kTelnetDo:
    case kTelnetDont:
      return Step(o.us[option], o.usRefused[option], verb == kTelnetDo, DoorWill(option), kTelnetWill, kTelnetWont,
                  option, out);
    default: return 0;
  }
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

void CursorReportWatch(CursorReportFilter& f) {
  f = {};
  f.state = CursorReportFilter::Watching;
}

int CursorReportRelease(CursorReportFilter& f, uint8_t out[kCursorReportMax]) {
  const int n = f.heldCount;
  for (int i = 0; i < n; ++i) out[i] = f.held[i];
  if (f.state != CursorReportFilter::Off) {  // off holds nothing, and keeps a found column
    f.state = CursorReportFilter::Watching;
    f.heldCount = 0;
    f.digits = 0;
    f.column = 0;
  }
  return n;
}

int CursorReportPut(CursorReportFilter& f, uint8_t byte, uint8_t out[kCursorReportMax]) {
  using S = CursorReportFilter;
  const bool digit = byte >= '0' && byte <= '9';
  auto hold = [&](S::State next) {
    f.held[f.heldCount++] = byte;
    f.state = next;
    return 0;
  };
  switch (f.state) {
    case S::Off: out[0] = byte; return 1;
    case S::Watching:
      if (byte == kEsc) return hold(S::Escape);
      out[0] = byte;
      return 1;
    case S::Escape:
      if (byte == '[') return hold(S::Row);
      break;
    case S::Row:
      if (digit && f.digits < 4) {
        ++f.digits;
        return hold(S::Row);
      }
      if (byte == ';' && f.digits > 0) {
        f.digits = 0;
        return hold(S::Column);
      }
      break;
    case S::Column:
      if (digit && f.digits < 4) {
        ++f.digits;
        f.column = f.column * 10 + (byte - '0');
        return hold(S::Column);
      }
      if (byte == 'R' && f.digits > 0) {
        const int column = f.column;
        f = {};
        f.found = true;
        f.column = column;
        return 0;
      }
      break;
  }
  // Not an answer: what was held is keys, and this byte starts afresh.
  int n = CursorReportRelease(f, out);
  if (byte == kEsc)
    hold(S::Escape);
  else
    out[n++] = byte;
  return n;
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
