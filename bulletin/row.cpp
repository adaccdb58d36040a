#include "bulletin/row.h"

#include "door/console.h"
#include "door/output.h"

bool showAlias = false;
int32_t newUsers = 0;
int32_t totalCalls = 0;

namespace {

constexpr char kFlagLetters[8] = {'N', 'U', 'D', 'R', 'S', 'O', 'C', 'P'};

// Where each field starts: node, name or alias, location, rate, flags.
constexpr uint8_t kColumns[5] = {7, 12, 35, 62, 70};

// A field is cut so that a blank is left before the next field's column: a long name never
// runs on past a shorter location (ENiGMA's real names have no bound, Synchronet's are 25).
Text FieldText(int field, const Text& text) {
  return PipeCut(text, static_cast<std::size_t>(kColumns[field + 1] - kColumns[field] - 1));
}

Text NameText(const CallerRow& row) { return FieldText(1, showAlias ? row.alias : row.name); }

// A caller's own colour codes stay in their field: a background they set would run on
// under every later field and row (a dark foreground restates the background it stands on).
void WriteRecordText(const Text& text) {
  const uint8_t background = Door.currentBackground;
  WritePipe(text);
  if (Door.currentBackground != background) WritePipe("|16");
}

// An ASCII caller gets no cursor moves: the row is laid out as an ANSI caller's screen shows
// it, each field from its column, and goes to both sides as that row's text, trailing blanks
// cut, as the header does. Without colour a clear flag is a '-': the letters alone would read
// the same on every row.
void ShowPlainRow(const CallerRow& row) {
  Text line(80, ' ');
  auto put = [&](int field, const Text& text) {
    const Text shown = PipePlainText(text);
    const std::size_t column = kColumns[field];
    for (std::size_t i = 0; i < shown.size() && column - 1 + i < line.size(); ++i) line[column - 1 + i] = shown[i];
  };
  put(0, FieldText(0, row.node));
  put(1, NameText(row));
  put(2, FieldText(2, row.location));
  put(3, FieldText(3, row.local ? Text("LOCAL") : row.rate));
  Text letters;
  for (uint8_t bit = 0; bit < 8; ++bit) letters.push_back(BitIsSet(bit, row.flags) ? kFlagLetters[bit] : '-');
  put(4, letters);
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
  MoveCursor(kColumns[0], ConsoleWhereY());
  WritePipe(TextJoin("|03", FieldText(0, row.node)));
  MoveCursor(kColumns[1], ConsoleWhereY());
  WriteRecordText(TextJoin("|11", NameText(row)));
  MoveCursor(kColumns[2], ConsoleWhereY());
  WriteRecordText(TextJoin("|03", FieldText(2, row.location)));
  MoveCursor(kColumns[3], ConsoleWhereY());
  if (row.local)
    WritePipe("|02LOCAL");
  else if (!row.rate.empty())
    WritePipe(TextJoin("|09", FieldText(3, row.rate)));
  MoveCursor(kColumns[4], ConsoleWhereY());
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
