#include "door/console.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/screen.h"

namespace {

struct ConsoleRecord {
  int left = 1, top = 1, right = 80, bottom = 25;  // the window, absolute
  int x = 1, y = 1;                                // cursor, absolute
  uint8_t attr = 0x07;
};

ConsoleRecord con;

void SyncCursor() {
  ScreenCursorColumn = con.x;
  ScreenCursorRow = con.y;
  ScreenTouch();
}

void BlankRow(int row, int from, int to) {
  for (int c = from; c <= to; ++c) ScreenCells[row - 1][c - 1] = {' ', con.attr};
}

void ScrollUp() {
  const std::size_t width = static_cast<std::size_t>(con.right - con.left + 1) * sizeof(ScreenCell);
  for (int r = con.top; r < con.bottom; ++r)
    std::memcpy(&ScreenCells[r - 1][con.left - 1], &ScreenCells[r][con.left - 1], width);
  BlankRow(con.bottom, con.left, con.right);
}

void LineFeed() {
  if (con.y < con.bottom)
    ++con.y;
  else
    ScrollUp();
}

// Ctrl-Break, acted on at the next write or key read.
void CheckBreak() {
  if (!BreakPending()) return;
  BreakClear();
  while (Screen().KeyReady()) Screen().ReadKey();
  ConsoleWriteLine("^C");
  ProcessSetEndReason(EndReason::Break, "ended by Ctrl-Break");
  ProcessExit(255);
}

void PutChar(uint8_t ch) {
  switch (ch) {
    case 7:
      Screen().Bell();
      return;
    case 8:
      if (con.x > con.left) --con.x;
      return;
    case 10:
      LineFeed();
      return;
    case 13:
      con.x = con.left;
      return;
    default:
      ScreenCells[con.y - 1][con.x - 1] = {ch, con.attr};
      if (con.x < con.right) {
        ++con.x;
      } else {
        con.x = con.left;
        LineFeed();
      }
  }
}

// The bytes PutChar acts on rather than shows.
constexpr bool IsControl(uint8_t ch) { return ch < 14 && (ch == 7 || ch == 8 || ch == 10 || ch == 13); }

// PutChar over glyphs only, a row's worth at a time: the same cells, cursor and scrolls.
void PutGlyphs(const uint8_t* s, std::size_t n) {
  while (n > 0) {
    const std::size_t k = std::min(n, static_cast<std::size_t>(con.right - con.x + 1));
    ScreenCell* cell = &ScreenCells[con.y - 1][con.x - 1];
    const uint8_t attr = con.attr;
    for (std::size_t i = 0; i < k; ++i) cell[i] = {s[i], attr};
    s += k;
    n -= k;
    con.x += static_cast<int>(k);
    if (con.x > con.right) {
      con.x = con.left;
      LineFeed();
    }
  }
}

// PutChar over the bytes up to the first one below 20h that is shown rather than acted on;
// returns where it stopped. One scan finds both the glyphs' end and the controls.
std::size_t PutPlain(const uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = ConsoleFindByteBelow(s, i, n, 0x20);
    PutGlyphs(s + i, j - i);
    if (j == n || !IsControl(s[j])) return j;
    PutChar(s[j]);
    i = j + 1;
  }
}

void PutRun(const uint8_t* s, std::size_t n) {
  for (std::size_t i = PutPlain(s, n); i < n; i += PutPlain(s + i, n - i)) PutChar(s[i++]);
}

// Output waits for a caller who takes nothing: the keyboard is read so that Ctrl-C is seen
// as it is typed, and Ctrl-Break ends the door; every other key waits for the next key read.
// Once the door is ending (the exit wait for the last bytes) a second end would cut the end
// steps short, the terminal's restore among them: the keys are left alone then.
void ServeWhileStalled() {
  if (ProcessEnding()) return;
  Screen().KeyReady();
  CheckBreak();
}

}  // namespace

void ConsoleStart() {
  con = ConsoleRecord{};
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

bool ConsoleKeyPressed() {
  CheckBreak();
  if (Screen().KeyReady()) return true;
  if (IdleEmptyPoll()) return Screen().KeyReady();
  return false;
}

// No key can come once the keyboard is gone, and none is waited for after SIGHUP or SIGTERM:
// the door is to end.
uint8_t ConsoleReadKey() {
  while (!ConsoleKeyPressed()) {
    if (!ConsoleHasKeyboard() || HangupSignalled()) return 0;
  }
  IdleActivity();
  uint8_t k = Screen().ReadKey();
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
  if (column < 1 || row < 1 || column > con.right - con.left + 1 || row > con.bottom - con.top + 1) return;
  con.x = con.left + column - 1;
  con.y = con.top + row - 1;
  SyncCursor();
}

uint8_t ConsoleWhereX() { return static_cast<uint8_t>(con.x - con.left + 1); }
uint8_t ConsoleWhereY() { return static_cast<uint8_t>(con.y - con.top + 1); }

void ConsoleSetForeground(uint8_t colour) { con.attr = static_cast<uint8_t>((con.attr & 0x70) | (colour & 0x0F)); }
void ConsoleSetBackground(uint8_t colour) {
  con.attr = static_cast<uint8_t>((con.attr & 0x8F) | ((colour & 0x07) << 4));
}
uint8_t ConsoleTextAttr() { return con.attr; }
void ConsoleSetTextAttr(uint8_t attr) { con.attr = attr; }

void ConsoleClearScreen() {
  for (int r = con.top; r <= con.bottom; ++r) BlankRow(r, con.left, con.right);
  con.x = con.left;
  con.y = con.top;
  SyncCursor();
}

void ConsoleClearEol() {
  BlankRow(con.y, con.x, con.right);
  ScreenTouch();
}

void ConsoleWindow(int left, int top, int right, int bottom) {
  if (left < 1 || left > right || right > 80 || top < 1 || top > bottom || bottom > 25) return;
  con.left = left;
  con.top = top;
  con.right = right;
  con.bottom = bottom;
  con.x = left;
  con.y = top;
  SyncCursor();
}

ConsoleWindowRect ConsoleCurrentWindow() { return {con.left, con.top, con.right, con.bottom}; }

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
