// The sysop's terminal bytes into the key decoder. Raw bytes (with the ESC timeout at places the
// fuzzer picks): every event is well formed (an ordinary key, or 0 and a known scan code), no
// byte the decoder maps away comes out as itself, and after any garbage the next key is read
// right. Keys built from a table of what terminals send must come back exactly.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "platform/console/keys.h"

namespace {

bool KnownScan(uint8_t s) {
  static const uint8_t letters[] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  for (uint8_t l : letters)
    if (s == l) return true;
  if (s >= scan::F1 && s <= scan::F1 + 9) return true;
  for (uint8_t k : {scan::Home, scan::Up, scan::PgUp, scan::Left, scan::Right, scan::End, scan::Down, scan::PgDn,
                    scan::Ins, scan::Del, scan::ShiftTab, scan::CtrlAt})
    if (s == k) return true;
  return false;
}

void WellFormed(const KeyEvents& ev) {
  FUZZ_ASSERT(ev.count >= 0 && ev.count <= 2);  // room for four: nothing was dropped
  for (int i = 0; i < ev.count; ++i) {
    uint8_t b = ev.bytes[i];
    if (b == 0) {
      FUZZ_ASSERT(i + 1 < ev.count && KnownScan(ev.bytes[i + 1]));
      ++i;
    } else {
      // Ctrl-C is the break, DEL is BS, LF is CR; other bytes stand for themselves.
      FUZZ_ASSERT(b != 3 && b != 0x7F && b != 10);
    }
  }
}

std::vector<uint8_t> Put(KeyDecoder& d, int input, bool& brk) {
  KeyEvents ev = KeyDecoderPut(d, input);
  WellFormed(ev);
  brk = brk || ev.ctrlBreak;
  return std::vector<uint8_t>(ev.bytes, ev.bytes + ev.count);
}

void Raw(const uint8_t* data, std::size_t size) {
  if (size < 1) return;
  const uint8_t timeoutMark = data[0];
  KeyDecoder d;
  bool brk = false;
  for (std::size_t i = 1; i < size; ++i) {
    Put(d, data[i] == timeoutMark ? kKeyTimeout : data[i], brk);
    FUZZ_ASSERT(KeyDecoderWaiting(d) == (d.state == KeyState::Escape));
  }
  // Whatever came before, the timeout and then the up arrow give at most an Esc, then Up.
  brk = false;
  std::vector<uint8_t> tail = Put(d, kKeyTimeout, brk);
  FUZZ_ASSERT(tail.empty() || (tail.size() == 1 && tail[0] == 27));
  std::vector<uint8_t> got;
  for (int b : {0x1b, static_cast<int>('['), static_cast<int>('A')}) {
    std::vector<uint8_t> more = Put(d, b, brk);
    got.insert(got.end(), more.begin(), more.end());
  }
  FUZZ_ASSERT(got == (std::vector<uint8_t>{0, scan::Up}));
  FUZZ_ASSERT(!brk);
}

struct Piece {
  const char* bytes;  // "\x1b" then a timeout when timeoutAfter is set
  bool timeoutAfter;
  uint8_t key[2];
  int keyCount;
};

const Piece kPieces[] = {
    {"\x1b[A", false, {0, scan::Up}, 2},      {"\x1bOB", false, {0, scan::Down}, 2},
    {"\x1b[1;5C", false, {0, scan::Right}, 2}, {"\x1b[D", false, {0, scan::Left}, 2},
    {"\x1b[H", false, {0, scan::Home}, 2},    {"\x1b[4~", false, {0, scan::End}, 2},
    {"\x1b[5~", false, {0, scan::PgUp}, 2},   {"\x1b[6^", false, {0, scan::PgDn}, 2},
    {"\x1b[2~", false, {0, scan::Ins}, 2},    {"\x1b[3;2~", false, {0, scan::Del}, 2},
    {"\x1bOP", false, {0, scan::F1}, 2},      {"\x1b[[B", false, {0, scan::F1 + 1}, 2},
    {"\x1b[15~", false, {0, scan::F1 + 4}, 2}, {"\x1b[21~", false, {0, scan::F1 + 9}, 2},
    {"\x1b[Z", false, {0, scan::ShiftTab}, 2}, {"\x1b" "c", false, {0, 46}, 2},
    {"\x1bX", false, {0, 45}, 2},             {"\x1b", true, {27}, 1},
    {"\x1b[6n", false, {}, 0},                {"\x1b[12;40R", false, {}, 0},
    {"\x1b[?1;2c", false, {}, 0},             {"\x7f", false, {8}, 1},
    {"\n", false, {13}, 1},                   {"\r", false, {13}, 1},
    {"\t", false, {9}, 1},                    {"\xc3\xa9", false, {0x82}, 1},
    {"\xe2\x96\x91", false, {0xB0}, 1},       {"\xe2\x98\xba", false, {}, 0},
    {"\xf0\x9f\x98\x80", false, {}, 0},
};

void Pieces(const uint8_t* data, std::size_t size) {
  KeyDecoder d;
  bool brk = false;
  std::vector<uint8_t> got, want;
  for (std::size_t i = 0; i < size; ++i) {
    uint8_t pick = data[i];
    const std::size_t count = sizeof kPieces / sizeof kPieces[0];
    if (pick < 0x80) {
      // A printable ASCII key stands for itself.
      uint8_t c = static_cast<uint8_t>(0x20 + pick % 0x5F);
      std::vector<uint8_t> k = Put(d, c, brk);
      got.insert(got.end(), k.begin(), k.end());
      want.push_back(c);
      continue;
    }
    const Piece& p = kPieces[pick % count];
    for (const char* b = p.bytes; *b != '\0'; ++b) {
      std::vector<uint8_t> k = Put(d, static_cast<uint8_t>(*b), brk);
      got.insert(got.end(), k.begin(), k.end());
    }
    if (p.timeoutAfter) {
      std::vector<uint8_t> k = Put(d, kKeyTimeout, brk);
      got.insert(got.end(), k.begin(), k.end());
    }
    want.insert(want.end(), p.key, p.key + p.keyCount);
    // A lone ESC may follow only after its timeout: ESC then '[' would be a sequence.
    FUZZ_ASSERT(!KeyDecoderWaiting(d));
  }
  FUZZ_ASSERT(got == want);
  FUZZ_ASSERT(!brk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1)
    Pieces(data + 1, size - 1);
  else
    Raw(data + 1, size - 1);
  return 0;
}
