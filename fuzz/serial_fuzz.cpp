// The serial link's codecs and its DOOR_COM setting, as bytes from the caller's client and the
// BBS's environment give them. Three ways in: a stream built from telnet pieces (data, commands,
// negotiation, subnegotiation) whose data the decoder must give back exactly and nothing else;
// UTF-8 built from characters, foreign characters and broken sequences; and raw bytes through
// encode-then-decode, the cursor report filter and the setting parser.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/cp437.h"
#include "platform/link/serial.h"
#include "platform/link/codec.h"

namespace {

struct Bytes {
  const uint8_t* p;
  std::size_t n, at = 0;
  bool More() const { return at < n; }
  uint8_t Next() { return at < n ? p[at++] : 0; }
};

// The door's answer to one request: for the same option, on the side asked about, never a
// yes to a no; and none at all to a request for the state the option is in.
void CheckAnswer(TelnetOptions& o, uint8_t verb, uint8_t option) {
  const bool hisSide = verb == kTelnetWill || verb == kTelnetWont;
  const bool on = verb == kTelnetWill || verb == kTelnetDo;
  const TelnetOptions::State before = hisSide ? o.him[option] : o.us[option];
  uint8_t out[3];
  const int n = TelnetAnswer(o, verb, option, out);
  FUZZ_ASSERT(n == 0 || n == 3);
  if (before == (on ? TelnetOptions::Yes : TelnetOptions::No)) FUZZ_ASSERT(n == 0);
  if (n == 0) return;
  FUZZ_ASSERT(out[0] == kTelnetIac && out[2] == option);
  FUZZ_ASSERT(hisSide ? out[1] == kTelnetDo || out[1] == kTelnetDont : out[1] == kTelnetWill || out[1] == kTelnetWont);
  if (!on) FUZZ_ASSERT(out[1] == kTelnetDont || out[1] == kTelnetWont);
}

std::vector<uint8_t> Decode(const std::vector<uint8_t>& wire) {
  TelnetDecoder d;
  TelnetOptions o;
  uint8_t offer[kTelnetOfferLength];
  if (wire.size() % 2 == 1) TelnetOffer(o, offer);
  std::vector<uint8_t> out;
  for (uint8_t b : wire) {
    uint8_t key = 0;
    int n = TelnetDecode(d, b, key);
    FUZZ_ASSERT(n == 0 || n == 1);
    if (n == 1) out.push_back(key);
    if (d.request) {
      FUZZ_ASSERT(n == 0 && d.verb >= kTelnetWill && d.verb <= kTelnetDont);
      d.request = false;
      CheckAnswer(o, d.verb, d.option);
    }
  }
  return out;
}

void TelnetPieces(Bytes in) {
  std::vector<uint8_t> wire, keys;
  bool afterCr = false;  // the last wire byte was a data CR
  auto data = [&](uint8_t b) {
    wire.push_back(b);
    if (b == 0xFF) wire.push_back(0xFF);
    // A client's CR NUL and CR LF are one CR.
    if (afterCr && (b == 0 || b == '\n')) {
      afterCr = false;
      return;
    }
    keys.push_back(b);
    afterCr = b == '\r';
  };
  while (in.More()) {
    uint8_t kind = in.Next();
    switch (kind % 5) {
      case 0:
      case 1:
        data(in.Next());
        break;
      case 2:  // WILL, WONT, DO, DONT and any option byte, IAC included
        wire.insert(wire.end(), {0xFF, static_cast<uint8_t>(251 + kind / 5 % 4), in.Next()});
        afterCr = false;
        break;
      case 3: {  // a command of its own: NOP, DM, BRK, GA ... (SB excepted)
        uint8_t c = in.Next();
        if (c >= 250) c = static_cast<uint8_t>(240 + c % 10);
        wire.insert(wire.end(), {0xFF, c});
        afterCr = false;
        break;
      }
      default: {  // subnegotiation: any bytes, IAC doubled, ended by IAC SE
        wire.insert(wire.end(), {0xFF, 250});
        for (int len = in.Next() % 12; len > 0; --len) {
          uint8_t b = in.Next();
          wire.push_back(b);
          if (b == 0xFF) wire.push_back(0xFF);
        }
        wire.insert(wire.end(), {0xFF, 240});
        afterCr = false;
        break;
      }
    }
  }
  FUZZ_ASSERT(Decode(wire) == keys);
}

void Utf8Pieces(Bytes in) {
  Utf8KeyDecoder d;
  std::vector<uint8_t> wire, keys;
  bool broken = false;  // the last piece was a cut sequence: the next starts with ASCII
  while (in.More()) {
    uint8_t kind = broken ? 0 : in.Next() % 5;
    broken = false;
    char u[4];
    switch (kind) {
      case 0: {  // an ASCII byte is itself
        uint8_t b = in.Next() & 0x7F;
        wire.push_back(b);
        keys.push_back(b);
        break;
      }
      case 1: {  // a glyph of the PC screen: its byte; the glyphs of control bytes give nothing
        uint8_t b = in.Next();
        uint32_t cp = Cp437ToUnicode[b];
        int n = Utf8Encode(cp, u);
        wire.insert(wire.end(), u, u + n);
        int back = Cp437FromUnicode(cp);
        if (b >= 0x80 || (b >= 0x20 && b < 0x7F)) FUZZ_ASSERT(back == b);
        if (back < 0) break;
        // A character never turns into a control key.
        FUZZ_ASSERT(back >= 0x20 && back != 0x7F);
        keys.push_back(static_cast<uint8_t>(back));
        break;
      }
      case 2: {  // a character CP437 lacks: nothing
        uint32_t cp = 0x100u + (static_cast<uint32_t>(in.Next()) << 8 | in.Next()) * 17u % 0x10FF00u;
        if (cp >= 0xD800 && cp <= 0xDFFF) cp += 0x800;
        if (Cp437FromUnicode(cp) >= 0) break;
        int n = Utf8Encode(cp, u);
        wire.insert(wire.end(), u, u + n);
        break;
      }
      case 3: {  // a sequence cut short
        uint32_t cp = 0x800u + in.Next() * 251u;
        int n = Utf8Encode(cp, u);
        wire.insert(wire.end(), u, u + 1 + in.Next() % (n - 1));
        broken = true;
        break;
      }
      default: {  // a byte no character starts with, or an overlong form or a surrogate
        static const std::vector<std::vector<uint8_t>> bad = {
            {0x80}, {0xBF}, {0xC0, 0x80}, {0xC1, 0xBF}, {0xF5}, {0xFF}, {0xE0, 0x80, 0x80}, {0xED, 0xA0, 0x80},
            {0xF4, 0x90, 0x80, 0x80}};
        const auto& b = bad[in.Next() % bad.size()];
        wire.insert(wire.end(), b.begin(), b.end());
        break;
      }
    }
  }
  std::vector<uint8_t> got;
  for (uint8_t b : wire) {
    uint8_t key = 0;
    if (Utf8KeyDecode(d, b, key) == 1) got.push_back(key);
  }
  FUZZ_ASSERT(got == keys);
}

// What the door sends, encoded for the line and decoded as a client would.
void EncodeRoundTrip(Bytes in, bool telnet, bool utf8) {
  std::vector<uint8_t> wire, sent;
  while (in.More()) {
    uint8_t b = in.Next();
    sent.push_back(b);
    uint8_t out[4];
    int n = SerialEncode(b, telnet, utf8, out);
    FUZZ_ASSERT(n >= 1 && n <= 3);
    for (int i = 0; i < n; ++i) {
      if (utf8 && b >= 0x80) FUZZ_ASSERT(out[i] >= 0x80 && out[i] != 0xFF);
      if (b < 0x80) FUZZ_ASSERT(out[i] == b);
    }
    wire.insert(wire.end(), out, out + n);
  }
  // Telnet: strip the doubled IAC (the encoder makes no commands; the offer is sent apart).
  std::vector<uint8_t> plain;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (telnet && wire[i] == 0xFF) {
      FUZZ_ASSERT(i + 1 < wire.size() && wire[i + 1] == 0xFF);
      ++i;
    }
    plain.push_back(wire[i]);
  }
  std::vector<uint8_t> back;
  if (utf8) {
    Utf8Decoder d;
    for (uint8_t b : plain) {
      uint32_t cp = 0;
      Utf8Step s = Utf8DecoderPut(d, b, cp);
      FUZZ_ASSERT(s == Utf8Step::Done || s == Utf8Step::More);
      if (s != Utf8Step::Done) continue;
      if (cp < 0x80) {
        back.push_back(static_cast<uint8_t>(cp));
      } else {
        int c = Cp437FromUnicode(cp);
        FUZZ_ASSERT(c >= 0x80 && Cp437ToUnicode[c] == cp);
        back.push_back(static_cast<uint8_t>(c));
      }
    }
    FUZZ_ASSERT(d.need == 0);
  } else {
    back = plain;
  }
  FUZZ_ASSERT(back == sent);
}

// Keys in, keys out: everything but the one answer comes back, in order, and the answer is
// what it must look like.
void ReportFilter(Bytes in) {
  CursorReportFilter f;
  CursorReportWatch(f);
  std::vector<uint8_t> input, out;
  std::size_t answerFrom = 0, answerTo = 0;  // where the answer stood in the input
  uint8_t keys[kCursorReportMax];
  while (in.More()) {
    uint8_t b = in.Next();
    input.push_back(b);
    bool before = f.found;
    int n = CursorReportPut(f, b, keys);
    FUZZ_ASSERT(n >= 0 && n <= kCursorReportMax);
    out.insert(out.end(), keys, keys + n);
    if (f.found && !before) {
      answerFrom = out.size();
      answerTo = input.size();
    }
  }
  int n = CursorReportRelease(f, keys);
  out.insert(out.end(), keys, keys + n);
  std::vector<uint8_t> expect = input;
  if (f.found) {
    std::string answer(input.begin() + static_cast<std::ptrdiff_t>(answerFrom), input.begin() + static_cast<std::ptrdiff_t>(answerTo));
    FUZZ_ASSERT(answer.size() >= 6 && answer.compare(0, 2, "\x1b[") == 0 && answer.back() == 'R');
    FUZZ_ASSERT(answer.find(';') != std::string::npos);
    expect.erase(expect.begin() + static_cast<std::ptrdiff_t>(answerFrom), expect.begin() + static_cast<std::ptrdiff_t>(answerTo));
  }
  FUZZ_ASSERT(out == expect);
}

void Setting(const uint8_t* data, std::size_t size) {
  if (size < 1) return;
  int port = data[0] % 255;
  std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
  SerialSetting s;
  std::string why;
  if (SerialParseSetting(value, port, s, why)) {
    if (s.kind == SerialSetting::Socket) FUZZ_ASSERT(s.telnet == !s.raw && (s.fd >= 0 || s.fromDropFile));
    if (s.kind == SerialSetting::Tty) FUZZ_ASSERT(!s.path.empty());
    if (s.kind == SerialSetting::Tcp) FUZZ_ASSERT(s.tcpPort >= 1 && s.tcpPort <= 65535 && !s.path.empty());
    if (s.unlocked) FUZZ_ASSERT(s.kind == SerialSetting::Tty);
    if (s.raw) FUZZ_ASSERT(!s.telnet && (s.kind == SerialSetting::Socket || s.kind == SerialSetting::Tcp));
    FUZZ_ASSERT(!(s.utf8 && s.autoUtf8));
  } else {
    // The reason goes to the sysop's terminal: printable ASCII only, naming the variable.
    std::string var = "DOOR_COM" + std::to_string(port + 1) + "=";
    FUZZ_ASSERT(why.compare(0, var.size(), var) == 0);
    for (char c : why) FUZZ_ASSERT(c >= 0x20 && c < 0x7F);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Bytes rest{data + 1, size - 1};
  switch (data[0] % 8) {
    case 0: TelnetPieces(rest); break;
    case 1: Utf8Pieces(rest); break;
    case 2: EncodeRoundTrip(rest, false, false); break;
    case 3: EncodeRoundTrip(rest, true, false); break;
    case 4: EncodeRoundTrip(rest, false, true); break;
    case 5: EncodeRoundTrip(rest, true, true); break;
    case 7: ReportFilter(rest); break;
    default: Setting(data + 1, size - 1); break;
  }
  return 0;
}
