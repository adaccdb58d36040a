#include "door/output.h"

#include <algorithm>

#include "door/ansi.h"
#include "door/console.h"
#include "door/fossil.h"
#include "door/input.h"
#include "door/text.h"

namespace {

// PC colour (low three bits) to the ANSI colour digit.
constexpr char kAnsiDigit[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};

// What a pipe text makes of the bar at p: a code ("|" and two characters that read as a
// number; 1 to 23 set a colour, others do nothing), a local line end ("|CR"), or a bar.
enum class Bar { Plain, LineEnd, Code };
Bar BarAt(const Text& text, std::size_t p, int32_t& value) {
  const Text code = text.substr(p + 1, 2);
  if (code == "CR") return Bar::LineEnd;
  return TextReadInt(code, true, value) ? Bar::Code : Bar::Plain;
}

void LocalText(std::string_view text) {
  if (Door.ansiEnabled)
    AnsiWrite(text.data(), text.size());
  else
    ConsoleWriteRun(text.data(), text.size());
}

}  // namespace

void WriteText(std::string_view text) {
  if (text.empty()) return;
  if (Door.localMode) {
    LocalText(text);
  } else if (Door.ansiEnabled) {
    AnsiWriteSent(text.data(), text.size());
  } else {
    FossilSend(text);
    ConsoleWriteRun(text.data(), text.size());
  }
}

// The line end is never cut off, however long the text: a 254- or 255-character line still
// ends its line on both sides.
void WriteTextLine(const Text& text) {
  if (!Door.localMode) FossilSend(text + "\r\n");
  if (Door.ansiEnabled) {
    AnsiWrite(text);
    AnsiWrite("\n\r", 2);
  } else {
    ConsoleWriteLine(text);
  }
  if (++Door.lineCounter == 24) {
    if (Door.pauseEnabled) PausePrompt();
    Door.lineCounter = 1;
  }
}

void NewLine() { WriteTextLine(Text()); }

void WritePipe(const Text& text) {
  const std::size_t n = text.size();
  std::size_t p = 0;
  std::size_t plain = 0;  // start of the run of plain characters not yet written
  auto flush = [&](std::size_t end) {
    if (end > plain) WriteText(std::string_view(text).substr(plain, end - plain));
  };
  while (p < n) {
    if (text[p] != '|') {
      ++p;
      continue;
    }
    int32_t value = 0;
    const Bar bar = BarAt(text, p, value);
    if (bar == Bar::LineEnd) {
      flush(p);
      ConsoleWriteLine(Text());
      p += 3;
    } else if (bar == Bar::Code) {
      flush(p);
      if (value >= 1 && value <= 15)
        SetForeground(static_cast<uint8_t>(value));
      else if (value >= 16 && value <= 23)
        SetBackground(static_cast<uint8_t>(value - 16));
      p += 3;
    } else {
      ++p;  // the bar is an ordinary character; what follows is scanned afresh
      continue;
    }
    plain = p;
  }
  flush(n);
}

Text PipePlainText(const Text& text) {
  Text out;
  for (std::size_t p = 0; p < text.size();) {
    int32_t value = 0;
    if (text[p] == '|' && BarAt(text, p, value) != Bar::Plain) {
      p += 3;
    } else {
      out.push_back(text[p++]);
    }
  }
  return out;
}

Text PipeCut(const Text& text, std::size_t shown) {
  std::size_t p = 0;
  for (std::size_t count = 0; p < text.size();) {
    int32_t value = 0;
    if (text[p] == '|' && BarAt(text, p, value) != Bar::Plain) {
      p += 3;
    } else {
      if (count == shown) break;
      ++count;
      ++p;
    }
  }
  return text.substr(0, p);
}

void WritePipeLine(const Text& text) {
  WritePipe(text);
  NewLine();
}

void ClearScreen() {
  if (!Door.ansiEnabled) {
    NewLine();
    return;
  }
  // Terminals of the VT100 family clear without homing the cursor.
  if (!Door.localMode) FossilSend("\x1b[2J\x1b[H");
  ConsoleClearScreen();
  Door.lineCounter = 1;
}

void ClearToEndOfLine() {
  if (!Door.localMode && Door.ansiEnabled) FossilSend("\x1b[K");
  ConsoleClearEol();
}

void SetForeground(uint8_t colour) {
  if (!Door.ansiEnabled) return;
  colour &= 0x0F;
  Text seq = colour >= 8 ? "\x1b[1;3" : "\x1b[0;3";
  seq.push_back(kAnsiDigit[colour & 7]);
  if (colour < 8 && Door.currentBackground != 0) {
    seq += ";4";
    seq.push_back(kAnsiDigit[Door.currentBackground & 7]);
  }
  seq.push_back('m');
  ConsoleSetForeground(colour);
  Door.currentForeground = colour;
  if (!Door.localMode) FossilSend(seq);
}

void SetBackground(uint8_t colour) {
  if (!Door.ansiEnabled) return;
  colour &= 0x07;
  Text seq = "\x1b[4";
  seq.push_back(kAnsiDigit[colour]);
  seq.push_back('m');
  ConsoleSetBackground(colour);
  Door.currentBackground = colour;
  if (!Door.localMode) FossilSend(seq);
}

void SetColours(uint8_t foreground, uint8_t background) {
  SetForeground(foreground);
  SetBackground(background);
}

void MoveCursor(uint8_t column, uint8_t row) {
  if (!Door.ansiEnabled) return;
  ConsoleGotoXY(column, row);
  Door.lineCounter = row;
  if (!Door.localMode) FossilSend(TextJoin("\x1b[", WordToText(row), ";", WordToText(column), "H"));
}

// A text with more bars than room for their codes ("a|") counts 0, not a wrapped-around
// 8-bit count: it gives how many backspaces erase the text.
uint8_t VisibleLength(const Text& text) {
  int bars = 0;
  for (char c : text) bars += c == '|';
  int length = static_cast<int>(std::min<std::size_t>(text.size(), kTextMax)) - 3 * bars;
  return static_cast<uint8_t>(std::max(length, 0));
}
