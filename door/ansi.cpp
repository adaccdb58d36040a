// Renders the caller's byte stream on the local console as the caller's ANSI terminal would
// show it: enough for door screens and ANSI art. Where it departs from an ordinary ANSI
// terminal, it does so on purpose (door screens must look the way they always have); how a
// sequence ends, "r", "J" 0 and 1 and the moves follow terminals, because the headers that
// today's art editors and terminals write need them to:
//
// - Only ESC 7 8 A B C H K and CSI A B C D H f J K m n r s u are understood, plus TAB and FF.
//   Any other ESC x is dropped, x included.
// - A CSI sequence ends at any final (40h-7Eh), as a terminal parses it: art editors start
//   their files with ESC[?7h, and terminals' own strings hold ESC[?25l and the like. One with
//   another final, or holding a private marker (<=>?) or an intermediate (20h-2Fh: blanks and
//   signs too), is dropped whole. Inside one, ESC drops it and starts anew, CAN and SUB drop
//   it, and the other control characters act as they do outside it; DEL and the bytes from
//   80h up are collected with the parameters (their numbers then read 0).
// - Parameter text is kept to 255 characters; the final of an overlong sequence then takes
//   the last kept character off instead of itself.
// - A parameter is read as one decimal; anything else, or a value above 16 bits, is 0. "H",
//   "f" and "r" read what stands before and after the first ";", so a third parameter spoils
//   the second; "m" reads them all.
// - Moves take their whole count and stop at the window's edge, and "H"/"f" beyond it is
//   clamped to it, as on ANSI.SYS and terminals (ESC[255B on row 2 lands on the last row).
//   Positions are relative to the window, also when "r" has narrowed it (as if origin mode
//   were always on). ESC A, B and C move one step, so at the edge they stay.
// - "r" takes rows of the door's window (1-24), never the status bar's: ESC[t;br makes rows
//   t..b of it the window, clamped to it, a missing or 0 top or bottom being its first or
//   last row, so ESC[r gives the whole window back; a region whose top is not above its
//   bottom is ignored. The cursor goes to the new window's top-left.
// - "J" 0 erases from the cursor (its cell included) to the window's end, 1 from the window's
//   start to the cursor, in the current attribute, and neither moves the window or the
//   cursor: ESC[H ESC[J is the clear string of common terminal descriptions. 2 clears the
//   window in the current colours and homes the cursor; other values do nothing.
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

#include "door/console.h"
#include "door/fossil.h"
#include "door/text.h"

namespace {

// White on black, as the door's start-up leaves the console; nothing pending or saved.
AnsiState StartRecord() {
  AnsiState e{};
  e.sgrForeground = 15;
  return e;
}

constexpr uint8_t kEsc = 27;
constexpr std::size_t kParamMax = 255;

// The door's window, absolute screen rows: "r" takes its regions from these, never row 25.
constexpr int kDoorTop = 1;
constexpr int kDoorBottom = 24;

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

// In Sequence: what each byte does to the open sequence. The two collected classes come
// first, so one comparison keeps a scan going.
enum SequenceClass : uint8_t {
  kSeqParameter,  // kept in paramText
  kSeqSpoiler,    // a private marker or an intermediate: kept, and the sequence is dropped
  kSeqFinal,      // ends it
  kSeqControl,    // acts as in Plain; the sequence stays open
  kSeqEscape,     // drops it and starts a new escape
  kSeqCancel,     // CAN, SUB: drop it
};
constexpr std::array<uint8_t, 256> kSequenceClass = [] {
  std::array<uint8_t, 256> t{};
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = kSeqControl;
  for (std::size_t c = 0x20; c < 0x30; ++c) t[c] = kSeqSpoiler;
  for (std::size_t c = '<'; c <= '?'; ++c) t[c] = kSeqSpoiler;
  for (std::size_t c = 0x40; c < 0x7F; ++c) t[c] = kSeqFinal;
  t[kEsc] = kSeqEscape;
  t[0x18] = kSeqCancel;
  t[0x1A] = kSeqCancel;
  return t;
}();

constexpr bool Collected(uint8_t ch) { return kSequenceClass[ch] <= kSeqSpoiler; }

int Column() { return ConsoleWhereX(); }
int Row() { return ConsoleWhereY(); }
int Width() {
  const ConsoleWindowRect w = ConsoleCurrentWindow();
  return w.right - w.left + 1;
}
int Height() {
  const ConsoleWindowRect w = ConsoleCurrentWindow();
  return w.bottom - w.top + 1;
}

// A move stops at the window's edge.
void MoveTo(int column, int row) { ConsoleGotoXY(std::clamp(column, 1, Width()), std::clamp(row, 1, Height())); }

// One decimal, the whole text; 0 for anything else.
int16_t Number(std::string_view s) {
  int32_t v = 0;
  if (!TextReadInt(s, false, v) || v < INT16_MIN || v > INT16_MAX) return 0;
  return static_cast<int16_t>(v);
}

// At least 1: the count of a relative move.
int Count(std::string_view p) { return std::max<int>(Number(p), 1); }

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

// A byte outside an escape; also a control character inside a sequence.
void PlainChar(uint8_t ch) {
  switch (kPlainClass[ch]) {
    case kPlainEscape: Emulator.escapePending = 1; break;
    case kPlainTab: Tab(); break;
    case kPlainFormFeed: ConsoleClearScreen(); break;
    default: ConsoleWrite(static_cast<char>(ch)); break;
  }
}

void EndSequence() {
  AnsiState& e = Emulator;
  e.escapePending = 0;
  e.sequenceOpen = 0;
  e.sequenceDropped = 0;
  e.paramText.clear();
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
// One step; at the edge there is nowhere to go.
void EscUp() { ConsoleGotoXY(Column(), Row() - 1); }
void EscDown() { ConsoleGotoXY(Column(), Row() + 1); }
void EscRight() { ConsoleGotoXY(Column() + 1, Row()); }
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

void CsiUp(std::string_view p) { MoveTo(Column(), Row() - Count(p)); }
void CsiDown(std::string_view p) { MoveTo(Column(), Row() + Count(p)); }
void CsiRight(std::string_view p) { MoveTo(Column() + Count(p), Row()); }
void CsiLeft(std::string_view p) { MoveTo(Column() - Count(p), Row()); }

void CsiPosition(std::string_view p) {
  std::string_view before, after;
  if (Split(p, before, after))
    MoveTo(Number(after), Number(before));
  else
    MoveTo(1, Number(p));
}

// Blanks in the current attribute from one window-relative cell to another, row by row;
// the cursor stays.
void EraseCells(int fromColumn, int fromRow, int toColumn, int toRow) {
  const ConsoleWindowRect w = ConsoleCurrentWindow();
  const uint8_t attr = ConsoleTextAttr();
  for (int row = fromRow; row <= toRow; ++row) {
    const int first = row == fromRow ? fromColumn : 1;
    const int last = row == toRow ? toColumn : w.right - w.left + 1;
    ConsolePutCells(w.left + first - 1, w.top + row - 1, Text(static_cast<std::size_t>(last - first + 1), ' '),
                    attr & 0x0F, attr >> 4);
  }
}

void EraseBelow() { EraseCells(Column(), Row(), Width(), Height()); }
void EraseAbove() { EraseCells(1, 1, Column(), Row()); }

using EraseAction = void (*)();
constexpr EraseAction kEraseActions[3] = {EraseBelow, EraseAbove, ConsoleClearScreen};

void CsiErase(std::string_view p) {
  const int16_t n = Number(p);
  if (n >= 0 && n < 3) kEraseActions[n]();
}

void CsiEraseLine(std::string_view) { ConsoleClearEol(); }

// What each "m" value does to the foreground, the background and bold: each is kept where
// its mask has bits, then given the value's bits. 7 also makes a light grey foreground black;
// values from 48 up change nothing. A table, for the values come in no order a branch learns.
struct SgrEffect {
  uint8_t fgKeep, fg, bgKeep, bg, boldKeep, bold;
};
constexpr std::size_t kSgrValues = 48;
constexpr std::array<SgrEffect, kSgrValues + 1> kSgrEffects = [] {
  std::array<SgrEffect, kSgrValues + 1> t{};
  for (auto& x : t) x = {0xFF, 0, 0xFF, 0, 0xFF, 0};
  t[0] = {0, 7, 0, 0, 0, 0};
  t[1] = {0xFF, 0, 0xFF, 0, 0, 1};
  t[2] = {0xFF, 0, 0xFF, 0, 0, 0};
  t[4] = {0, 1, 0xFF, 0, 0, 0};
  t[7] = {0xFF, 0, 0, 7, 0xFF, 0};
  for (std::size_t c = 0; c < 8; ++c) {
    t[30 + c] = {0, kColourMap[c], 0xFF, 0, 0xFF, 0};
    t[40 + c] = {0xFF, 0, 0, kColourMap[c], 0xFF, 0};
  }
  return t;
}();

// The colours a sequence builds, kept aside until its end.
struct Colours {
  uint8_t fg, bg, bold;
};

// Bold is kept in the foreground: once set, every value leaves its bright bit there.
void ApplyColour(Colours& c, int16_t v) {
  const SgrEffect& x = kSgrEffects[std::min<std::size_t>(static_cast<uint16_t>(v), kSgrValues)];
  uint8_t fg = (c.fg & x.fgKeep) | x.fg;
  if (v == 7 && fg == 7) fg = 0;
  c.bg = (c.bg & x.bgKeep) | x.bg;
  c.bold = (c.bold & x.boldKeep) | x.bold;
  c.fg = fg | static_cast<uint8_t>(c.bold << 3);
}

void CsiColour(std::string_view p) {
  AnsiState& e = Emulator;
  std::fill(std::begin(e.params), std::end(e.params), int16_t{0});
  Colours c = {e.sgrForeground, e.sgrBackground, e.sgrBold};
  std::size_t slot = 0, start = 0;
  for (std::size_t i = 0;; ++i) {
    if (i < p.size() && p[i] != ';') continue;  // pieces are a few bytes: no memchr
    int16_t v = Number(p.substr(start, i - start));
    if (slot < 4) e.params[slot] = v;
    ++slot;
    ApplyColour(c, v);
    if (i == p.size()) break;
    start = i + 1;
  }
  e.sgrForeground = c.fg;
  e.sgrBackground = c.bg;
  e.sgrBold = c.bold;
  // Only the last colours count: the console is told once.
  ConsoleSetTextAttr(static_cast<uint8_t>(c.bg << 4 | c.fg));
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

// A text the caller gets as well, held back from the line while the emulator reads it (see
// AnsiWriteSent); `at` is where the emulator has read to when it acts on a final.
struct HeldText {
  const char* data = nullptr;
  std::size_t length = 0;
  std::size_t sent = 0;
  std::size_t at = 0;
};
HeldText held;

// Sends the held text's bytes up to `upTo` that are not on the line yet. What is sent is
// marked first: a wait on the line may end the door, and the end sends what is left.
void SendHeldUpTo(std::size_t upTo) {
  const std::size_t from = held.sent;
  held.sent = upTo;
  FossilSend(std::string_view(held.data + from, upTo - from));
}

void CsiReport(std::string_view) {
  if (Door.localMode) return;
  Text report = "\x1b[";
  AppendDecimal(report, Row());
  report.push_back(';');
  AppendDecimal(report, Column());
  report.push_back('R');
  if (held.data != nullptr) SendHeldUpTo(held.at);  // the request goes first
  FossilSend(report);
}

// Rows of the door's window; 0 or nothing is its first or last row, as a terminal reads them.
void CsiRegion(std::string_view p) {
  std::string_view before, after;
  Split(p, before, after);
  const int height = kDoorBottom - kDoorTop + 1;
  int top = Number(before), bottom = Number(after);
  top = top == 0 ? 1 : std::clamp(top, 1, height);
  bottom = bottom == 0 ? height : std::clamp(bottom, 1, height);
  if (top >= bottom) return;
  ConsoleWindow(1, kDoorTop + top - 1, 80, kDoorTop + bottom - 1);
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

}  // namespace

AnsiState Emulator = StartRecord();

void AnsiReset() { Emulator = StartRecord(); }

void AnsiCommand(uint8_t final) {
  AnsiState& e = Emulator;
  if (!e.paramText.empty()) e.paramText.pop_back();
  if (Command command = kCommands[final]; command != nullptr && !e.sequenceDropped) command(e.paramText);
  EndSequence();
}

void AnsiPutChar(uint8_t ch) {
  AnsiState& e = Emulator;
  if (!e.escapePending) {
    PlainChar(ch);
  } else if (!e.sequenceOpen) {
    if (ch == '[') {
      e.sequenceOpen = 1;
      e.sequenceDropped = 0;
      e.paramText.clear();
      return;
    }
    e.escapePending = 0;
    if (EscapeAction action = kEscapeActions[ch]) action();
  } else {
    switch (kSequenceClass[ch]) {
      case kSeqSpoiler: e.sequenceDropped = 1; [[fallthrough]];
      case kSeqParameter:
        if (e.paramText.size() < kParamMax) e.paramText.push_back(static_cast<char>(ch));
        break;
      case kSeqFinal:
        if (e.paramText.size() < kParamMax) e.paramText.push_back(static_cast<char>(ch));
        AnsiCommand(ch);
        break;
      case kSeqControl: PlainChar(ch); break;
      case kSeqEscape:
        EndSequence();
        e.escapePending = 1;
        break;
      default: EndSequence(); break;
    }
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
      if (s[i] != kEsc) {  // sequences often follow one another
        i += ConsoleWritePlain(data + i, length - i);
        if (i == length) break;
      }
      if (s[i] == kEsc && i + 1 < length && s[i + 1] == '[') {
        // A whole plain sequence in view runs straight from the buffer, as if collected.
        std::size_t k = i + 2;
        while (k < length && kSequenceClass[s[k]] == kSeqParameter) ++k;
        if (k < length && kSequenceClass[s[k]] == kSeqFinal && k - (i + 2) < kParamMax) {
          if (Command command = kCommands[s[k]]) {
            held.at = k + 1;
            command(std::string_view(data + i + 2, k - (i + 2)));
          }
          i = k + 1;
          continue;
        }
      }
      AnsiPutChar(s[i++]);
    } else if (e.sequenceOpen) {
      std::size_t j = i;
      bool spoiled = false;
      while (j < length && Collected(s[j])) spoiled |= kSequenceClass[s[j++]] == kSeqSpoiler;
      const std::size_t room = kParamMax - std::min(kParamMax, e.paramText.size());
      e.paramText.append(data + i, std::min(room, j - i));
      e.sequenceDropped |= spoiled;
      i = j;
      if (i < length) {
        held.at = i + 1;
        AnsiPutChar(s[i++]);  // what ends the scan: final, control, ESC, CAN, SUB
      }
    } else {
      AnsiPutChar(s[i++]);
    }
  }
}

void AnsiWrite(const Text& text) { AnsiWrite(text.data(), text.size()); }

// The text goes to the line only once the emulator has read it, so that an answer the emulator
// gives lands on the line right after its request, as when characters go one at a time, and a
// display's runs need not end at each request.
void AnsiWriteSent(const char* data, std::size_t length) {
  AnsiSendHeld();  // a text of its own inside another's: the end of the door writes one
  held = {data, length, 0, 0};
  AnsiWrite(data, length);
  AnsiSendHeld();
}

void AnsiSendHeld() {
  if (held.data == nullptr) return;
  const HeldText h = held;
  held.data = nullptr;
  FossilSend(std::string_view(h.data + h.sent, h.length - h.sent));
}
