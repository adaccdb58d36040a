#include "bulletin/callers.h"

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

}  // namespace

bool BitIsSet(uint8_t bit, uint8_t value) { return (value & (1u << bit)) != 0; }

void ShowCallerRow(const CallerRow& row) {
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
