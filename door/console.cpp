#include "door/console.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/clock.h"
#include "platform/console/keys.h"
#include "platform/console/screen.h"
#include "platform/idle.h"

ConsoleState Console;

namespace {

void SyncCursor() {
  ScreenCursorColumn = Console.x;
  ScreenCursorRow = Console.y;
  ScreenTouch();
}

// Blanks in the current attribute from one column of a row to another, four to a word
// where a word holds four cells (the last word may overlap the one before).
void BlankRow(int row, int from, int to) {
  if (to < from) return;
  ScreenCell* cell = &ScreenCells[row - 1][from - 1];
  const std::size_t n = static_cast<std::size_t>(to - from + 1);
  if constexpr (std::endian::native == std::endian::little) {
    if (n >= 4) {
      const uint64_t w = 0x0100010001000100ULL * Console.attr | 0x0020002000200020ULL;
      for (std::size_t i = 0; i + 4 < n; i += 4) std::memcpy(cell + i, &w, 8);
      std::memcpy(cell + n - 4, &w, 8);
      return;
    }
  }
  for (std::size_t i = 0; i < n; ++i) cell[i] = {' ', Console.attr};
}

std::vector<ScreenCell>* scrolledRows = nullptr;

void ScrollUp() {
  if (scrolledRows != nullptr && Console.left == 1 && Console.right == kScreenColumns) {
    const ScreenCell* top = ScreenCells[Console.top - 1];
    scrolledRows->insert(scrolledRows->end(), top, top + kScreenColumns);
  }
  const std::size_t width = static_cast<std::size_t>(Console.right - Console.left + 1) * sizeof(ScreenCell);
  for (int r = Console.top; r < Console.bottom; ++r)
    std::memcpy(&ScreenCells[r - 1][Console.left - 1], &ScreenCells[r][Console.left - 1], width);
  BlankRow(Console.bottom, Console.left, Console.right);
}

void LineFeed() {
  if (Console.y < Console.bottom)
    ++Console.y;
  else
    ScrollUp();
}

// Keys taken from the device while output waited, for the next key reads, in order.
constexpr int kHeldKeys = 64;
uint8_t heldKeys[kHeldKeys];
int heldHead = 0, heldCount = 0;
void (*onStalledHangUp)() = nullptr;

[[gnu::noinline, gnu::cold]] void EndByBreak() {
  BreakClear();
  heldCount = 0;
  while (Screen().KeyReady()) Screen().ReadKey();
  ConsoleWriteLine("^C");
  ProcessSetEndReason(EndReason::Break, "ended by Ctrl-Break");
  ProcessExit(255);
}

// Ctrl-Break, acted on at the next write or key read. The end is out of line: every write
// asks, and the question alone costs nothing then.
void CheckBreak() {
  if (BreakPending()) EndByBreak();
}

void PutChar(uint8_t ch) {
  switch (ch) {
    case 7: Screen().Bell(); return;
    case 8:
      if (Console.x > Console.left) --Console.x;
      return;
    case 10: LineFeed(); return;
    case 13: Console.x = Console.left; return;
    default:
      ScreenCells[Console.y - 1][Console.x - 1] = {ch, Console.attr};
      if (Console.x < Console.right) {
        ++Console.x;
      } else {
        Console.x = Console.left;
        LineFeed();
      }
  }
}

// The bytes PutChar acts on rather than shows.
constexpr bool IsControl(uint8_t ch) { return ch < 14 && (ch == 7 || ch == 8 || ch == 10 || ch == 13); }

// Four glyphs as four cells in one word, each glyph in its cell's first byte (little-endian).
uint64_t Cells4(uint32_t glyphs, uint64_t attrs) {
  uint64_t g = glyphs;
  g = (g | g << 16) & 0x0000FFFF0000FFFFULL;
  g = (g | g << 8) & 0x00FF00FF00FF00FFULL;
  return g | attrs;
}

void PutCells4(ScreenCell* cell, const uint8_t* s, uint64_t attrs) {
  uint32_t g;
  std::memcpy(&g, s, 4);
  const uint64_t w = Cells4(g, attrs);
  std::memcpy(cell, &w, 8);
}

void PutCells8(ScreenCell* cell, const uint8_t* s, uint64_t attrs) {
  uint64_t g;
  std::memcpy(&g, s, 8);
  const uint64_t lo = Cells4(static_cast<uint32_t>(g), attrs), hi = Cells4(static_cast<uint32_t>(g >> 32), attrs);
  std::memcpy(cell, &lo, 8);
  std::memcpy(cell + 4, &hi, 8);
}

// Up to fifteen glyphs into cells: two words, the second overlapping, for four or more.
void PutCellsShort(ScreenCell* cell, const uint8_t* s, std::size_t k, uint8_t attr) {
  static_assert(sizeof(ScreenCell) == 2);
  if constexpr (std::endian::native == std::endian::little) {
    const uint64_t attrs = 0x0100010001000100ULL * attr;
    if (k >= 8) {
      PutCells8(cell, s, attrs);
      PutCells8(cell + k - 8, s + k - 8, attrs);
      return;
    }
    if (k >= 4) {
      PutCells4(cell, s, attrs);
      PutCells4(cell + k - 4, s + k - 4, attrs);
      return;
    }
  }
  for (std::size_t i = 0; i < k; ++i) cell[i] = {s[i], attr};
}

// Glyphs into the cursor's row, from s up to the first byte below 20h, at most n of them
// (the room left in the row); how many. Where the processor compares sixteen bytes at once,
// the scan and the cells go sixteen at a time in one loop, the last sixteen overlapping the
// ones before (cells written twice, alike), so no byte loop is left for the rest.
std::size_t PutRowGlyphs(const uint8_t* s, std::size_t n) {
  ScreenCell* cell = &ScreenCells[Console.y - 1][Console.x - 1];
  const uint8_t attr = Console.attr;
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i attrs = _mm_set1_epi8(static_cast<char>(attr)), top = _mm_set1_epi8(0x1F);
    auto cells16 = [&](std::size_t at, __m128i v) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cell + at), _mm_unpacklo_epi8(v, attrs));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cell + at + 8), _mm_unpackhi_epi8(v, attrs));
    };
    auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)); };
    for (std::size_t i = 0;; i += 16) {
      const std::size_t at = std::min(i, n - 16);
      const __m128i v = load(at);
      const unsigned below =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, top), top))) & (~0u << (i - at));
      if (below != 0) {
        const std::size_t k = at + static_cast<std::size_t>(std::countr_zero(below));
        if (k >= 16)
          cells16(k - 16, load(k - 16));
        else
          PutCellsShort(cell, s, k, attr);
        return k;
      }
      cells16(at, v);
      if (at + 16 == n) return n;
    }
  }
#endif
  std::size_t k = 0;
  while (k < n && s[k] >= 0x20) ++k;
  if (k < 16) {
    PutCellsShort(cell, s, k, attr);
  } else {
    for (std::size_t i = 0; i < k; ++i) cell[i] = {s[i], attr};
  }
  return k;
}

// PutChar over the bytes up to the first one below 20h that is shown rather than acted on;
// returns where it stopped.
std::size_t PutPlain(const uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  for (;;) {
    const std::size_t k = PutRowGlyphs(s + i, std::min(n - i, static_cast<std::size_t>(Console.right - Console.x + 1)));
    i += k;
    Console.x += static_cast<int>(k);
    if (Console.x > Console.right) {  // the row is full: what follows goes on the next
      Console.x = Console.left;
      LineFeed();
      continue;
    }
    if (i == n || !IsControl(s[i])) return i;
    if (s[i] == 13 && i + 1 < n && s[i + 1] == 10) {  // the usual line end, in one step
      Console.x = Console.left;
      LineFeed();
      i += 2;
      continue;
    }
    PutChar(s[i++]);
  }
}

// PutChar over a run: the same cells, cursor and scrolls.
void PutRun(const uint8_t* s, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    i += PutPlain(s + i, n - i);
    if (i < n) PutChar(s[i++]);  // a glyph below 20h
  }
}

void HoldKey(uint8_t k) { heldKeys[(heldHead + heldCount++) % kHeldKeys] = k; }

// Output waits for a caller who takes nothing: the keyboard is read so that Ctrl-C is seen
// as it is typed, and Ctrl-Break ends the door; the sysop's Alt-H is acted on at once (the
// call may be stuck on a caller who reads nothing), every other key waits for the next key
// read. Once the door is ending (the exit wait for the last bytes) a second end would cut the
// end steps short, the terminal's restore among them: the keys are left alone then.
void ServeWhileStalled() {
  if (ProcessEnding()) return;
  Screen().KeyReady();
  CheckBreak();
  while (onStalledHangUp != nullptr && heldCount + 2 <= kHeldKeys && Screen().KeyReady()) {
    const uint8_t k = Screen().ReadKey();
    if (k == 0 && Screen().KeyReady()) {
      const uint8_t code = Screen().ReadKey();
      if (code == scan::AltH) {
        onStalledHangUp();  // returns when the sysop says no
        continue;
      }
      HoldKey(0);
      HoldKey(code);
    } else {
      HoldKey(k);
    }
  }
}

}  // namespace

void ConsoleStart() {
  Console = ConsoleState{};
  heldHead = heldCount = 0;
  SyncCursor();
  IdleOnStall(ServeWhileStalled);
}

// Output is work: a display loop that polls the keyboard between characters must not be put to
// sleep as if it waited (in local mode nothing else tells the idle waiter).
void ConsoleWrite(char c) {
  CheckBreak();
  PutChar(static_cast<uint8_t>(c));
  SyncCursor();
  IdleActivity();
}

void ConsoleWrite(const Text& text) { ConsoleWriteRun(text.data(), text.size()); }

void ConsoleWriteRun(const char* data, std::size_t length) {
  CheckBreak();
  PutRun(reinterpret_cast<const uint8_t*>(data), length);
  SyncCursor();
  if (length != 0) IdleActivity();
}

std::size_t ConsoleWritePlain(const char* data, std::size_t length) {
  const auto* s = reinterpret_cast<const uint8_t*>(data);
  if (length == 0 || (s[0] < 0x20 && !IsControl(s[0]))) return 0;  // nothing written: no write's steps
  CheckBreak();
  const std::size_t n = PutPlain(s, length);
  SyncCursor();
  IdleActivity();
  return n;
}

void ConsoleWriteLine(const Text& text) {
  ConsoleWrite(text);
  PutChar(13);
  PutChar(10);
  SyncCursor();
}

bool ConsoleHasKeyboard() { return Screen().HasKeyboard(); }
bool ConsoleWakesWaits() { return Screen().WakesWaits(); }

void ConsoleOnStalledHangUp(void (*fn)()) { onStalledHangUp = fn; }

bool ConsoleKeyPressed() {
  CheckBreak();
  if (heldCount > 0) return true;
  if (Screen().KeyReady()) return true;
  if (IdleEmptyPoll()) return Screen().KeyReady();
  return false;
}

// No key can come once the keyboard is gone, and none is waited for after SIGHUP or SIGTERM:
// the door is to end. The wait sleeps until the keyboard (or a signal) wakes it.
uint8_t ConsoleReadKey() {
  while (!ConsoleKeyPressed()) {
    if (!ConsoleHasKeyboard() || HangupSignalled()) return 0;
    if (ConsoleWakesWaits()) IdleWait(kIdleNever);
  }
  IdleActivity();
  uint8_t k;
  if (heldCount > 0) {
    k = heldKeys[heldHead];
    heldHead = (heldHead + 1) % kHeldKeys;
    --heldCount;
  } else {
    k = Screen().ReadKey();
  }
  CheckBreak();
  return k;
}

Text ConsoleReadLine() {
  Text line;
  if (!ConsoleHasKeyboard()) {
    ConsoleWriteLine("");
    return line;
  }
  for (;;) {
    uint8_t k = ConsoleReadKey();
    if (k == 0) {
      // The sysop's terminal went away, or the door is told to end: the line ends as typed,
      // not in a wait for ever.
      if (!ConsoleHasKeyboard() || HangupSignalled()) break;
      ConsoleReadKey();  // an extended key means nothing in a typed line
      continue;
    }
    if (k == 13) break;
    if (k == 8) {
      if (!line.empty()) {
        line.pop_back();
        ConsoleWrite(Text("\b \b"));
      }
      continue;
    }
    if (line.size() < 126) {
      line.push_back(static_cast<char>(k));
      ConsoleWrite(static_cast<char>(k));
    }
  }
  ConsoleWriteLine("");
  return line;
}

void ConsoleGotoXY(int column, int row) {
  // Compared before adding: the numbers may come from the caller's ANSI stream.
  if (column < 1 || row < 1 || column > Console.right - Console.left + 1 || row > Console.bottom - Console.top + 1)
    return;
  Console.x = Console.left + column - 1;
  Console.y = Console.top + row - 1;
  SyncCursor();
}

void ConsoleSetForeground(uint8_t colour) {
  Console.attr = static_cast<uint8_t>((Console.attr & 0x70) | (colour & 0x0F));
}
void ConsoleSetBackground(uint8_t colour) {
  Console.attr = static_cast<uint8_t>((Console.attr & 0x8F) | ((colour & 0x07) << 4));
}
void ConsoleSetTextAttr(uint8_t attr) { Console.attr = attr; }

void ConsoleKeepScrolledRows(std::vector<ScreenCell>* rows) { scrolledRows = rows; }

void ConsoleClearScreen() {
  for (int r = Console.top; r <= Console.bottom; ++r) BlankRow(r, Console.left, Console.right);
  Console.x = Console.left;
  Console.y = Console.top;
  SyncCursor();
}

void ConsoleClearEol() {
  BlankRow(Console.y, Console.x, Console.right);
  ScreenTouch();
}

void ConsoleWindow(int left, int top, int right, int bottom) {
  if (left < 1 || left > right || right > 80 || top < 1 || top > bottom || bottom > 25) return;
  Console.left = left;
  Console.top = top;
  Console.right = right;
  Console.bottom = bottom;
  Console.x = left;
  Console.y = top;
  SyncCursor();
}

// A terminal has one sound, the bell: each tone that starts rings it.
void ConsoleSound(uint16_t) { Screen().Bell(); }
void ConsoleNoSound() {}

void ConsoleDelay(uint16_t milliseconds) {
  Screen().Present();
  ClockSleep(milliseconds);
}

void ConsolePutCells(int column, int row, const Text& text, uint8_t foreground, uint8_t background) {
  if (row < 1 || row > 25) return;
  uint8_t attr = static_cast<uint8_t>(background * 16 + foreground);
  int c = column;
  for (char ch : text) {
    if (c > 80) break;
    if (c >= 1) ScreenCells[row - 1][c - 1] = {static_cast<uint8_t>(ch), attr};
    ++c;
  }
  ScreenTouch();
}

void ConsoleSetCursorShape(uint8_t first, uint8_t last) {
  if (first == 6 && last == 7) Screen().CursorNormal();
}

void ConsoleSetTitle(const Text& title) { Screen().SetTitle(title.c_str()); }
