#include "bulletin/main.h"

#include "bulletin/row.h"
#include "callers/sources.h"
#include "door/console.h"
#include "door/display.h"
#include "door/input.h"
#include "door/lifecycle.h"
#include "door/output.h"
#include "door/state.h"
#include "platform/log.h"
#include "platform/process.h"

bool listYesterday = false;

namespace {

constexpr char kTitle[] = "[ Vantobel v1.5 by Orrinsbeckwald ]";
constexpr char kRuleChar = static_cast<char>(0xC4);
constexpr int kRowsPerPage = 7;  // rows 17 to 23 on an ANSI terminal

void WaitForEnter() {
  uint8_t key = 0;
  do GetKey(key);
  while (key != 13);
}

Text Count(int16_t n) { return n < 10 ? TextJoin("0", IntToText(n)) : IntToText(n); }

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
  // From row 17, seven passes clear rows 17 to 23 and leave the cursor on 24. That last row is
  // cleared after the loop, without a line end that would scroll the screen.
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
  if (!Door.ansiEnabled) {
    if (++rows == kRowsPerPage) {
      rows = 0;
      PlainPageBreak();
    }
  } else if (ConsoleWhereY() == 24) {
    PageBreak();
  }
}

void ListCallers(CallerSource& source) {
  CallerRow row;
  if (!source.Next(row)) {
    source.Close();
    ReportEmptyCallerFile(source.CutShortNote());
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

}  // namespace

void SetWindowTitle() { ConsoleSetTitle(kTitle); }

void DrawRule() {
  SetForeground(8);
  for (int i = 0; i < 80; ++i) WriteText(Text(1, kRuleChar));
}

void ShowFooter() {
  DrawRule();
  WritePipe("|17   |03Newusers: [|11");
  WritePipe(Count(newUsers));
  WritePipe("|03]   Total Calls: [|11");
  WritePipe(Count(totalCalls));
  WritePipe("|03]");
  WritePipe(TextJoin(std::string(9, ' '), "|15Vantobel v1.5 by Orrinsbeckwald"));
  // Done while the background from |17 is still set, so the bar reaches the right edge; the
  // background goes back to 0 before the line ends.
  ClearToEndOfLine();
  SetBackground(0);
  WritePipeLine("");
  DrawRule();
  WritePipe(TextJoin(std::string(32, ' '), "|08[ |15p|11r|03es|08s |15e|11n|03te|08r ]"));
  WaitForEnter();
}

void CheckEzyEnvironment() {
  if (!EnvValue("EZY").empty()) return;
  LogNote("EZY is not set: no Ezycom directory to list the callers of (or set VANTOBEL_CALLERS)");
  WritePipeLine("|13Ezycom (EZY) environment variable does not exist!");
  ShowFooter();
  ProcessExit(0);
}

void ReportEmptyCallerFile(const Text& note) {
  WritePipeLine(listYesterday ? "|13No Callers Yesterday!" : "|13No Callers Today!");
  // A host that keeps only its last calls may hold none of a busy day's: say so.
  if (!note.empty()) {
    MoveCursor(7, ConsoleWhereY());
    WritePipeLine(note);
  }
  ShowFooter();
  ProcessExit(0);
}

void RunBulletin() {
  SetWindowTitle();
  Door.pausePrompt = "|08[ |15p|11a|03use|08d ]";
  Door.statusBarEnabled = 0;
  Door.configFileName = "vantobel.cfg";
  const CallerChoice callers = CallerSourceChoose();  // a bad setting ends the door before it opens
  DoorOpen();
  for (int i = 1; i <= ParamCount(); ++i)
    if (ParamStr(i) == "/A" || ParamStr(i) == "/a") showAlias = true;
  for (int i = 1; i <= ParamCount(); ++i)
    if (ParamStr(i) == "/Y" || ParamStr(i) == "/y") listYesterday = true;
  ClearScreen();
  if (Door.ansiEnabled)
    DisplayFile("vantobel.dat", false);
  else
    DisplayFileAsText("vantobel.dat");
  MoveCursor(7, 17);
  if (callers.dir.empty()) CheckEzyEnvironment();
  std::string why;
  if (!callers.source->Open(listYesterday ? CallerDay::Yesterday : CallerDay::Today, why)) {
    LogNote(std::string("caller file not found (") + callers.kind + "): " + why);
    WritePipeLine(listYesterday ? "|13Caller file not found! Inform your sysop!"
                                : "|13 Caller file not found! Inform your sysop!");
    ShowFooter();
    ProcessExit(0);
  }
  ListCallers(*callers.source);
  ShowFooter();
  ProcessExit(0);
}
