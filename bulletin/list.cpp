// The list: the rows of the day one source gives, paged, and the footer with the counts.
#include "bulletin/list.h"

#include "bulletin/row.h"
#include "door/console.h"
#include "door/input.h"
#include "door/output.h"
#include "door/state.h"

bool listYesterday = false;
bool listPaged = true;

namespace {

constexpr char kRuleChar = static_cast<char>(0xC4);
constexpr int kRowsPerPage = 7;  // rows 17 to 23 on an ANSI terminal

void WaitForEnter() {
  uint8_t key = 0;
  do GetKey(key);
  while (key != 13);
}

// The last row of the local window: a header can leave the window short or long, and the
// page break's clearing must stop there even when row 24 is never reached.
bool OnPageBottom() {
  ConsoleWindowRect w = ConsoleCurrentWindow();
  return ConsoleWhereY() == 24 || ConsoleWhereY() == w.bottom - w.top + 1;
}

void PageBreak() {
  WritePipe(Door.pausePrompt);
  WaitForEnter();
  MoveCursor(1, 17);
  do {
    ClearToEndOfLine();
    WritePipeLine("");
  } while (!OnPageBottom());
  ClearToEndOfLine();
  MoveCursor(1, 17);
}

// Without ANSI the rows run on down the screen: a page is seven rows as on an ANSI caller's
// screen, and the prompt's line is ended for the next ones.
void PlainPageBreak() {
  WritePipe(Door.pausePrompt);
  WaitForEnter();
  NewLine();
}

// After a row, or a line that stands in the list as a row does.
void EndOfListLine(int& rows) {
  if (!listPaged) return;
  if (!Door.ansiEnabled) {
    if (++rows == kRowsPerPage) {
      rows = 0;
      PlainPageBreak();
    }
  } else if (ConsoleWhereY() == 24) {
    PageBreak();
  }
}

}  // namespace

void ListCallers(CallerSource& source) {
  CallerRow row;
  if (!source.Next(row)) {
    source.Close();
    ReportEmptyCallerFile(source.CutShortNote());
    return;
  }
  int rows = 0;
  do {
    ShowCallerRow(row);
    EndOfListLine(rows);
  } while (source.Next(row));
  source.Close();
  const Text note = source.CutShortNote();
  if (!note.empty()) {
    MoveCursor(7, ConsoleWhereY());
    WritePipeLine(note);
    EndOfListLine(rows);
  }
}

void DrawRule() {
  SetForeground(8);
  for (int i = 0; i < 80; ++i) WriteText(Text(1, kRuleChar));
}

void ShowFooter() {
  DrawRule();
  WritePipe("|17   |03Newusers: [|11");
  WritePipe(ListCount(newUsers));
  WritePipe("|03]   Total Calls: [|11");
  WritePipe(ListCount(totalCalls));
  WritePipe("|03]");
  WritePipe(TextJoin(std::string(9, ' '), "|15Vantobel v1.5 by Orrinsbeckwald"));
  ClearToEndOfLine();
  SetBackground(0);
  WritePipeLine("");
  DrawRule();
  if (!listPaged) return;
  WritePipe(TextJoin(std::string(32, ' '), "|08[ |15p|11r|03es|08s |15e|11n|03te|08r ]"));
  WaitForEnter();
}

void ReportEmptyCallerFile(const Text& note) {
  WritePipeLine(listYesterday ? "|13No Callers Yesterday!" : "|13No Callers Today!");
  // A host that keeps only its last calls may hold none of a busy day's: say so.
  if (!note.empty()) {
    MoveCursor(7, ConsoleWhereY());
    WritePipeLine(note);
  }
}

Text ListCount(int32_t n) {
  Text shown = std::to_string(n);
  if (n >= 0 && n < 10) shown.insert(shown.begin(), '0');
  return shown;
}
