// Renders the caller's byte stream on the local console as the caller's ANSI terminal would
// show it: enough for door screens and ANSI art. It departs from an ordinary ANSI terminal
// in these ways, all of them on purpose (the local screen must look the way it always has):
//
// - Only ESC 7 8 A B C H K and CSI A B C D H f J K m n r s u are understood, plus TAB and FF.
//   Any other ESC x is dropped, x included.
// - A CSI sequence ends only at one of those thirteen finals. Intermediates, private markers,
//   other letters, even ESC, are collected as parameter text: ESC[?7h runs on to the next
//   "H" and becomes a cursor home with parameter text "?7h".
// - Parameter text is kept to 255 characters; the final of an overlong sequence then takes
//   the last kept character off instead of itself.
// - A parameter is read as one signed decimal (leading blanks and a sign allowed); anything
//   else, or a value outside 16 bits, is 0. "H", "f" and "r" read what stands before and
//   after the first ";", so a third parameter spoils the second; "m" reads them all.
// - Positions are 16-bit and reach the console as their low 8 bits; a target outside the
//   window is ignored, never clamped (ESC[10A on row 3 stays put, ESC[255B on row 2 lands on
//   row 1). "D" moves only when the target column is at least 1.
// - "H"/"f" with a row above 25 or a column above 80 is ignored, not clamped.
// - "r" takes rows one lower: ESC[t;br makes screen rows t+1..b+1 the window, ESC[r the top
//   row alone; the cursor goes to the new window's top-left.
// - "J" 0 and 1 clear by narrowing the window below (0) or above (1) the cursor's row and
//   clearing it in black; the window is then left at screen rows 2-25, whatever it was, the
//   cursor at the same window-relative place. "J" 2 clears the window in the current colours
//   without changing them; other values do nothing.
// - "K" always erases to the end of the line; "n" always answers with the cursor position,
//   window-relative.
// - "m": bold is a bright foreground stored in the colour, so 2 does not dim it; 4 is a blue
//   foreground; 7 only makes the background light grey (and a light grey foreground black);
//   other values change nothing. Parameters past the fourth are applied like the others.
// - ESC 7/8 save and restore the attribute, "s"/"u" do not. ESC 8 before any ESC 7 keeps the
//   cursor (position 0,0 lies outside every window) and sets attribute 0.
// - TAB writes blanks up to the next column that is a multiple of 8 (8, 16 ... 80), at least
//   one; the right edge wraps at once, there is no pending-wrap column.
#include "door/ansi.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "door/config.h"
#include "door/console.h"
#include "door/fossil.h"

namespace {

// White on black, as the door's start-up leaves the console; nothing pending or saved.
AnsiState StartRecord() {
  AnsiState e{};
  e.sgrForeground = 15;
  return e;
}

constexpr uint8_t kEsc = 27;
constexpr std::size_t kParamMax = 255;

// ANSI colour number to PC colour.
constexpr uint8_t kColourMap[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// In Plain, every byte but these three goes to the console as it stands.
enum PlainClass : uint8_t { kPlainRun, kPlainEscape, kPlainTab, kPlainFormFeed };
constexpr std::array<uint8_t, 256> kPlainClass = [] {
  std::array<uint8_t, 256> t{};
  t[kEsc] = kPlainEscape;
  t['\t'] = kPlainTab;
  t['\f'] = kPlainFormFeed;
  return t;
}();

// The end of a plain run: the first ESC, TAB or FF at or after i, else n. Only bytes below
// 20h can be one.
std::size_t PlainRunEnd(const uint8_t* s, std::size_t i, std::size_t n) {
  for (;;) {
    i = ConsoleFindByteBelow(s, i, n, 0x20);
    if (i == n || kPlainClass[s[i]] != kPlainRun) return i;
    ++i;
  }
}

int16_t Column() { return ConsoleWhereX(); }
int16_t Row() { return ConsoleWhereY(); }

void GoTo(int16_t column, int16_t row) {
  ConsoleGotoXY(static_cast<uint8_t>(column), static_cast<uint8_t>(row));
}

void Window(int16_t left, int16_t top, int16_t right, int16_t bottom) {
  ConsoleWindow(static_cast<uint8_t>(left), static_cast<uint8_t>(top), static_cast<uint8_t>(right),
                static_cast<uint8_t>(bottom));
}

// One signed decimal, the whole text; 0 for anything else.
int16_t Number(std::string_view s) {
  int32_t v = 0;
  if (!TextReadInt(s, false, v) || v < INT16_MIN || v > INT16_MAX) return 0;
  return static_cast<int16_t>(v);
}

// At least 1: the count of a relative move.
int16_t Count(std::string_view p) { return std::max<int16_t>(Number(p), 1); }

// The parts before and after the first ";"; no ";" leaves after empty and reports false.
bool Split(std::string_view p, std::string_view& before, std::string_view& after) {
  std::size_t semi = 0;
  while (semi < p.size() && p[semi] != ';') ++semi;
  if (semi == p.size()) {
    before = p;
    after = {};
    return false;
  }
  before = p.substr(0, semi);
  after = p.substr(semi + 1);
  return true;
}

void SaveCursor() {
  Emulator.savedColumn = static_cast<uint8_t>(Column());
  Emulator.savedRow = static_cast<uint8_t>(Row());
}

void RestoreCursor() { ConsoleGotoXY(Emulator.savedColumn, Emulator.savedRow); }

void Tab() {
  // An 80-column window stops within 8 blanks; the bound keeps a narrower one from spinning.
  ConsoleWrite(' ');
  for (int n = 1; n < 8 && ConsoleWhereX() % 8 != 0; ++n) ConsoleWrite(' ');
}

// --- ESC x ---

void EscSave() {
  SaveCursor();
  Emulator.savedAttribute = ConsoleTextAttr();
}
void EscRestore() {
  RestoreCursor();
  ConsoleSetTextAttr(Emulator.savedAttribute);
}
void EscUp() { GoTo(Column(), static_cast<int16_t>(Row() - 1)); }
void EscDown() { GoTo(Column(), static_cast<int16_t>(Row() + 1)); }
void EscRight() { GoTo(static_cast<int16_t>(Column() + 1), Row()); }
void EscHome() { ConsoleGotoXY(1, 1); }
void EscEraseLine() { ConsoleClearEol(); }

using EscapeAction = void (*)();
constexpr std::array<EscapeAction, 256> kEscapeActions = [] {
  std::array<EscapeAction, 256> t{};
  t['7'] = EscSave;
  t['8'] = EscRestore;
  t['A'] = EscUp;
  t['B'] = EscDown;
  t['C'] = EscRight;
  t['H'] = EscHome;
  t['K'] = EscEraseLine;
  return t;
}();

// --- CSI ... final ---

void CsiUp(std::string_view p) { GoTo(Column(), static_cast<int16_t>(Row() - Count(p))); }
void CsiDown(std::string_view p) { GoTo(Column(), static_cast<int16_t>(Row() + Count(p))); }
void CsiRight(std::string_view p) { GoTo(static_cast<int16_t>(Column() + Count(p)), Row()); }
void CsiLeft(std::string_view p) {
  int16_t column = static_cast<int16_t>(Column() - Count(p));
  if (column >= 1) GoTo(column, Row());
}

void CsiPosition(std::string_view p) {
  std::string_view before, after;
  int16_t row, column;
  if (Split(p, before, after)) {
    row = Number(before);
    column = Number(after);
  } else {
    row = Number(p);
    column = 1;
  }
  row = std::max<int16_t>(row, 1);
  column = std::max<int16_t>(column, 1);
  if (column > 80) column = 0;
  if (row > 25) row = 0;
  GoTo(column, row);
}

void CsiErase(std::string_view p) {
  int16_t n = Number(p);
  if (n == 2) {
    ConsoleClearScreen();
    return;
  }
  if (n != 0 && n != 1) return;
  SaveCursor();
  if (n == 0)
    Window(1, static_cast<int16_t>(Emulator.savedRow + 1), 80, 25);
  else
    Window(1, 2, 80, Emulator.savedRow);
  ConsoleSetBackground(0);
  ConsoleClearScreen();
  Window(1, 2, 80, 25);
  RestoreCursor();
}

void CsiEraseLine(std::string_view) { ConsoleClearEol(); }

void ApplyColour(int16_t v) {
  AnsiState& e = Emulator;
  if (v >= 30 && v <= 37) {
    e.sgrForeground = kColourMap[v - 30];
  } else if (v >= 40 && v <= 47) {
    e.sgrBackground = kColourMap[v - 40];
  } else {
    switch (v) {
      case 0:
        e.sgrBold = 0;
        e.sgrBackground = 0;
        e.sgrForeground = 7;
        break;
      case 1:
        e.sgrBold = 1;
        break;
      case 2:
        e.sgrBold = 0;
        break;
      case 4:
        e.sgrForeground = 1;
        e.sgrBold = 0;
        break;
      case 7:
        e.sgrBackground = 7;
        if (e.sgrForeground == 7) e.sgrForeground = 0;
        break;
      default:
        break;
    }
  }
  if (e.sgrBold) e.sgrForeground |= 8;
  ConsoleSetForeground(e.sgrForeground);
  ConsoleSetBackground(e.sgrBackground);
}

void CsiColour(std::string_view p) {
  std::fill(std::begin(Emulator.params), std::end(Emulator.params), int16_t{0});
  std::size_t slot = 0, start = 0;
  for (std::size_t i = 0;; ++i) {
    if (i < p.size() && p[i] != ';') continue;  // pieces are a few bytes: no memchr
    int16_t v = Number(p.substr(start, i - start));
    if (slot < 4) Emulator.params[slot] = v;
    ++slot;
    ApplyColour(v);
    if (i == p.size()) break;
    start = i + 1;
  }
}

void AppendDecimal(Text& s, int v) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) s.push_back(digits[--n]);
}

void CsiReport(std::string_view) {
  if (Door.localMode) return;
  Text report = "\x1b[";
  AppendDecimal(report, Row());
  report.push_back(';');
  AppendDecimal(report, Column());
  report.push_back('R');
  FossilSend(report);
}

void CsiRegion(std::string_view p) {
  std::string_view before, after;
  int16_t top = 0, bottom;
  if (Split(p, before, after)) {
    top = Number(before);
    bottom = Number(after);
  } else {
    bottom = Number(p);
  }
  Window(1, static_cast<int16_t>(top + 1), 80, static_cast<int16_t>(bottom + 1));
}

void CsiSave(std::string_view) { SaveCursor(); }
void CsiRestore(std::string_view) { RestoreCursor(); }

using Command = void (*)(std::string_view);
constexpr std::array<Command, 256> kCommands = [] {
  std::array<Command, 256> t{};
  t['A'] = CsiUp;
  t['B'] = CsiDown;
  t['C'] = CsiRight;
  t['D'] = CsiLeft;
  t['H'] = CsiPosition;
  t['f'] = CsiPosition;
  t['J'] = CsiErase;
  t['K'] = CsiEraseLine;
  t['m'] = CsiColour;
  t['n'] = CsiReport;
  t['r'] = CsiRegion;
  t['s'] = CsiSave;
  t['u'] = CsiRestore;
  return t;
}();

constexpr std::array<bool, 256> kFinal = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) t[c] = kCommands[c] != nullptr;
  return t;
}();

}  // namespace

AnsiState Emulator = StartRecord();

void AnsiReset() { Emulator = StartRecord(); }

void AnsiCommand(uint8_t final) {
  AnsiState& e = Emulator;
  if (!e.paramText.empty()) e.paramText.pop_back();
  if (Command command = kCommands[final]) command(e.paramText);
  e.escapePending = 0;
  e.sequenceOpen = 0;
  e.paramText.clear();
}

void AnsiPutChar(uint8_t ch) {
  AnsiState& e = Emulator;
  if (!e.escapePending) {
    switch (kPlainClass[ch]) {
      case kPlainEscape:
        e.escapePending = 1;
        break;
      case kPlainTab:
        Tab();
        break;
      case kPlainFormFeed:
        ConsoleClearScreen();
        break;
      default:
        ConsoleWrite(static_cast<char>(ch));
        break;
    }
  } else if (!e.sequenceOpen) {
    if (ch == '[') {
      e.sequenceOpen = 1;
      e.paramText.clear();
      return;
    }
    e.escapePending = 0;
    if (EscapeAction action = kEscapeActions[ch]) action();
  } else {
    if (e.paramText.size() < kParamMax) e.paramText.push_back(static_cast<char>(ch));
    if (kFinal[ch]) AnsiCommand(ch);
  }
}

// AnsiPutChar over a buffer, with plain runs handed to the console whole and a sequence's
// parameter text taken in one piece.
void AnsiWrite(const char* data, std::size_t length) {
  const auto* s = reinterpret_cast<const uint8_t*>(data);
  AnsiState& e = Emulator;
  std::size_t i = 0;
  while (i < length) {
    if (!e.escapePending) {
      const std::size_t j = PlainRunEnd(s, i, length);
      if (j > i) {
        ConsoleWriteRun(data + i, j - i);
        i = j;
        if (i == length) break;
      }
      if (s[i] == kEsc && i + 1 < length && s[i + 1] == '[') {
        // A whole sequence in view runs straight from the buffer, as if collected.
        std::size_t k = i + 2;
        while (k < length && !kFinal[s[k]]) ++k;
        if (k < length && k - (i + 2) < kParamMax) {
          kCommands[s[k]](std::string_view(data + i + 2, k - (i + 2)));
          i = k + 1;
          continue;
        }
      }
      AnsiPutChar(s[i++]);
    } else if (e.sequenceOpen) {
      std::size_t j = i;
      while (j < length && !kFinal[s[j]]) ++j;
      const bool ended = j < length;
      const std::size_t end = ended ? j + 1 : length;  // the final is appended like the rest
      const std::size_t room = kParamMax - std::min(kParamMax, e.paramText.size());
      e.paramText.append(data + i, std::min(room, end - i));
      i = end;
      if (ended) AnsiCommand(s[j]);
    } else {
      AnsiPutChar(s[i++]);
    }
  }
}

void AnsiWrite(const Text& text) { AnsiWrite(text.data(), text.size()); }

std::size_t AnsiQuietSpan(const char* data, std::size_t length) {
  if (Door.localMode) return length;  // no answer is sent then
  const auto* s = reinterpret_cast<const uint8_t*>(data);
  bool escape = Emulator.escapePending && !Emulator.sequenceOpen;
  bool sequence = Emulator.escapePending && Emulator.sequenceOpen;
  std::size_t i = 0;
  while (i < length) {
    if (sequence) {
      while (i < length && !kFinal[s[i]]) ++i;
      if (i == length) break;
      if (kCommands[s[i]] == CsiReport) return i + 1;
      sequence = false;
      ++i;
    } else if (escape) {
      escape = false;
      sequence = s[i++] == '[';
    } else {
      const void* next = std::memchr(s + i, kEsc, length - i);
      if (next == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const uint8_t*>(next) - s) + 1;
      escape = true;
    }
  }
  return length;
}
