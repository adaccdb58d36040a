#include "door/display.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "door/ansi.h"
#include "door/console.h"
#include "door/fossil.h"
#include "door/input.h"
#include "door/output.h"
#include "door/state.h"
#include "platform/console/screen.h"
#include "platform/files/dosfile.h"
#include "platform/log.h"

namespace {

constexpr uint8_t kLf = 10;
constexpr uint8_t kEsc = 27;
constexpr uint8_t kCtrlZ = 26;
constexpr int kLinesPerPage = 23;
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kSequenceLook = 32;  // the longest sequence a run's end is moved for

const Text kBuiltInMore = "|09More? |07[|10Y|07/|03n|07]";
constexpr int kBuiltInMoreErase = 12;  // one more than it shows

// The variants a caller's terminal can show, best first. Mode 4 is ANSI-capable (3 and up)
// without being RIP, so it gets the ANSI row; modes above 5 can show all that RIP can; 0 and 2
// get the plain row like every mode below ANSI.
struct VariantRow {
  int count;
  const char* extensions[3];
};
constexpr VariantRow kAsciiVariants = {1, {".asc"}};
constexpr VariantRow kAnsiVariants = {2, {".ans", ".asc"}};
constexpr VariantRow kRipVariants = {3, {".rip", ".ans", ".asc"}};

const VariantRow& VariantsFor(uint8_t mode) {
  if (mode >= Rip) return kRipVariants;
  if (mode >= Ansi) return kAnsiVariants;
  return kAsciiVariants;
}

// The file to open and the name the missing-file message shows.
void ChooseFile(const Text& name, Text& path, Text& shown) {
  if (name.find('.') != Text::npos) {
    path = shown = name;
    return;
  }
  const VariantRow& row = VariantsFor(Door.graphicsMode);
  shown = TextJoin(name, row.extensions[0]);
  for (int i = 0; i < row.count; ++i) {
    path = TextJoin(name, row.extensions[i]);
    if (i == row.count - 1 || FileExists(path)) return;
  }
}

// The More prompt after a full page; true when the answer stops the display.
bool MorePrompt() {
  NewLine();
  const bool builtIn = Door.morePrompt.empty();
  WritePipe(builtIn ? kBuiltInMore : Door.morePrompt);
  uint8_t answer;
  GetKey(answer);
  const int erase = builtIn ? kBuiltInMoreErase : VisibleLength(Door.morePrompt);
  for (int i = 0; i < erase; ++i) WriteText("\b");
  ConsoleClearEol();  // the caller keeps the prompt until the page overwrites it
  return answer == 'N' || answer == 'n';
}

// Where the next NUL and the next Ctrl-Z of a block stand (`got` when there is none). Each is
// looked for again only once the display has passed it, so a run costs no scan of its own.
struct BlockStops {
  const unsigned char* block;
  std::size_t got;
  std::size_t nul = 0, ctrlZ = 0;

  std::size_t Find(uint8_t byte, std::size_t at) const {
    const void* p = std::memchr(block + at, byte, got - at);
    return p == nullptr ? got : static_cast<std::size_t>(static_cast<const unsigned char*>(p) - block);
  }
  std::size_t Next(std::size_t at) {
    if (nul < at) nul = Find(0, at);
    if (ctrlZ < at) ctrlZ = Find(kCtrlZ, at);
    return std::min(nul, ctrlZ);
  }
};

// Where the run of characters that goes out with the one at `from` ends: the characters after
// it that need no step of their own. Each run is followed by one look for keys: the serial
// driver looks at the line only now and then however often it is asked, and the console
// device answers from what it already knows (the idle waiter or the kernel's signal says when
// a key may have come), so a key is seen within a run, at most 255 characters. A run stops
// before a Ctrl-Z, a NUL, or the line end that brings the More prompt. (An answer of the
// emulator is placed on the line after its request by WriteText, wherever the run ends.)
std::size_t RunEnd(BlockStops& stops, std::size_t from, int& lines, bool prompt) {
  std::size_t end = std::min(from + std::min(stops.got - from, kTextMax), stops.Next(from + 1));
  if (end == from + kTextMax) {
    // Cut by the length alone: before an ESC near the end, so that a sequence is seldom split
    // between two runs (the emulator takes a whole one straight from the text, a split one a
    // byte at a time).
    const void* esc = memrchr(stops.block + end - kSequenceLook, kEsc, kSequenceLook);
    if (esc != nullptr) end = static_cast<std::size_t>(static_cast<const unsigned char*>(esc) - stops.block);
  }
  if (!prompt) return end;  // lines only count towards the More prompt
  for (std::size_t i = from + 1; i < end; ++i) {
    const void* lf = std::memchr(stops.block + i, kLf, end - i);
    if (lf == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - stops.block);
    if (lines == kLinesPerPage) return i;
    ++lines;
  }
  return end;
}

// The cursor's screen row, and whether it stands past the window's first column.
int CursorScreenRow(bool& inLine) {
  const ConsoleWindowRect w = ConsoleCurrentWindow();
  inLine = ConsoleWhereX() > 1;
  return w.top + ConsoleWhereY() - 1;
}

// A screen row as plain text: control glyphs are blanks to such a terminal, trailing blanks cut.
Text ScreenRowText(int row) {
  Text t;
  for (const ScreenCell& cell : ScreenCells[row - 1])
    t.push_back(cell.ch < 0x20 || cell.ch == 0x7F ? ' ' : static_cast<char>(cell.ch));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// Where the run of NULs at `from` ends. None of them is written, so the run takes one look
// for keys, not one each: a look that finds nothing is an idle poll, and a file of NULs
// would sleep between them.
std::size_t NulRunEnd(const unsigned char* block, std::size_t from, std::size_t got) {
  while (from < got && block[from] == 0) ++from;
  return from;
}

// Whatever the file holds, a hang-up, SIGHUP or SIGTERM ends the door as at any wait. A
// local session has no carrier to lose. The link looks at the line only every few dozen
// questions however often it is asked, so asking once per so many steps loses nothing.
constexpr unsigned kCarrierLookEvery = 64;
bool drawnForCaller = false;  // DisplayFileAsText: local mode for the drawing, a caller all the same

void CheckCarrierWhileShowing(unsigned& steps) {
  if (++steps % kCarrierLookEvery != 0) return;
  if (drawnForCaller && !CarrierDetected()) Door.localMode = 0;  // gone: end as any wait would
  if (!Door.localMode || HangupSignalled()) CheckCarrier();
}

}  // namespace

void DisplayFile(const Text& name, bool prompt) {
  const uint8_t savedAnsi = Door.ansiEnabled;
  Door.ansiEnabled = 1;
  const uint8_t fg = Door.currentForeground;
  const uint8_t bg = Door.currentBackground;

  Text path, shown;
  ChooseFile(name, path, shown);
  DosFile file;
  if (DosFileOpen(file, path) != DosOk) {
    LogNote("a file to show cannot be opened (the caller is told \"" + shown + " Missing!\"): " + DosOpenFailure());
    WritePipeLine(TextJoin("|12File: |11", shown, " |12Missing! Please tell the SysOp."));
  } else {
    auto block = std::make_unique<unsigned char[]>(kBlock);
    int lines = 1;
    unsigned steps = 0;
    bool stop = false;
    while (!stop) {
      const std::size_t got = DosFileReadSome(file, block.get(), kBlock);
      if (got == 0) break;
      BlockStops stops{block.get(), got};
      for (std::size_t i = 0; i < got && !stop; ++i) {
        const uint8_t ch = block[i];
        if (ch == kCtrlZ) {
          stop = true;  // the end of a DOS text file
          break;
        }
        bool dropped = false;
        if (ch == kLf) ++lines;
        if (lines == kLinesPerPage + 1 && prompt) {
          lines = 1;
          stop = MorePrompt();
          SetColours(fg, bg);
          dropped = true;
        }
        if (ch == 0 && !dropped) i = NulRunEnd(block.get(), i, got) - 1;
        CheckCarrierWhileShowing(steps);
        if (KeyWaitingQuiet()) {
          uint8_t key;
          GetKey(key);
          if (key == ' ' || key == 'S' || key == 's') stop = true;
        }
        if (!stop && !dropped && ch != 0) {
          const std::size_t end = RunEnd(stops, i, lines, prompt);
          WriteText(std::string_view(reinterpret_cast<const char*>(block.get() + i), end - i));
          i = end - 1;
        }
      }
    }
    DosFileClose(file);
  }
  SetColours(fg, bg);
  Door.ansiEnabled = savedAnsi;
}

bool FileExists(const Text& name) {
  DosFile file;
  if (DosFileOpen(file, name) != DosOk) return false;
  DosFileClose(file);
  return true;
}

void DisplayFileAsText(const Text& name) {
  if (Door.localMode) {
    DisplayFile(name, false);
    return;
  }
  ScreenCell before[kScreenRows][kScreenColumns];
  std::memcpy(before, ScreenCells, sizeof before);
  bool inLine = false;
  const int start = CursorScreenRow(inLine);
  // Nothing of the file reaches the caller while it is drawn, the emulator's answers
  // included. Its keys wait for the next prompt; an end on the way is the sysop's (the link
  // is flushed and released by the end step all the same).
  Door.localMode = 1;
  drawnForCaller = true;
  DisplayFile(name, false);
  drawnForCaller = false;
  Door.localMode = 0;
  int from = start;
  int to = CursorScreenRow(inLine);
  if (!inLine) --to;  // a row the file ended with a line end
  for (int row = 1; row <= kScreenRows; ++row) {
    if (std::memcmp(before[row - 1], ScreenCells[row - 1], sizeof before[0]) == 0) continue;
    from = std::min(from, row);
    to = std::max(to, row);
  }
  for (int row = from; row <= to; ++row) FossilSend(TextJoin(ScreenRowText(row), "\r\n"));
}
