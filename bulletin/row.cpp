#include "bulletin/row.h"

#include "door/console.h"
#include "door/output.h"

bool showAlias = false;
int16_t newUsers = 0;
int16_t totalCalls = 0;

namespace {

constexpr char kFlagLetters[8] = {'N', 'U', 'D', 'R', 'S', 'O', 'C', 'P'};

// A caller's own colour codes stay in their field: a background they set would run on
// under every later field and row (a dark foreground restates the background it stands on).
void WriteRecordText(const Text& text) {
  const uint8_t background = Door.currentBackground;
  WritePipe(text);
  if (Door.currentBackground != background) WritePipe("|16");
}

// An ASCII caller gets no cursor moves: the row is laid out as an ANSI caller's screen shows
// it, each field from its column and over the tail of a longer one before it, and goes to both
// sides as that row's text, trailing blanks cut, as the header does.
void ShowPlainRow(const CallerRow& row) {
  Text line(80, ' ');
  auto put = [&](std::size_t column, const Text& text) {
    const Text shown = PipePlainText(text);
    for (std::size_t i = 0; i < shown.size() && column - 1 + i < line.size(); ++i) line[column - 1 + i] = shown[i];
  };
  put(7, row.node);
  put(12, showAlias ? row.alias : row.name);
  put(35, row.location);
  put(62, row.local ? Text("LOCAL") : row.rate);
  Text letters;
  for (uint8_t bit = 0; bit < 8; ++bit) letters.push_back(kFlagLetters[bit]);
  put(70, letters);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (ConsoleWhereX() != 1) ConsoleWriteLine("");  // the header ended inside a line the caller has whole
  WriteTextLine(line);
}

}  // namespace

bool BitIsSet(uint8_t bit, uint8_t value) { return (value & (1u << bit)) != 0; }

void ShowCallerRow(const CallerRow& row) {
  if (!Door.ansiEnabled) {
    ShowPlainRow(row);
    if (BitIsSet(0, row.flags)) ++newUsers;
    ++totalCalls;
    return;
  }
  MoveCursor(7, ConsoleWhereY());
  WritePipe(TextJoin("|03", row.node));
  MoveCursor(12, ConsoleWhereY());
  WriteRecordText(TextJoin("|11", showAlias ? row.alias : row.name));
  MoveCursor(35, ConsoleWhereY());
  WriteRecordText(TextJoin("|03", row.location));
  MoveCursor(62, ConsoleWhereY());
  if (row.local)
    WritePipe("|02LOCAL");
  else if (!row.rate.empty())
    WritePipe(TextJoin("|09", row.rate));
  MoveCursor(70, ConsoleWhereY());
  for (uint8_t bit = 0; bit < 8; ++bit) {
    bool set = BitIsSet(bit, row.flags);
    Text letter = TextJoin(set ? "|13" : "|05", std::string(1, kFlagLetters[bit]));
    if (bit == 0 && set) ++newUsers;
    if (bit < 7)
      WritePipe(letter);
    else
      WritePipeLine(letter);
  }
  ++totalCalls;
}
