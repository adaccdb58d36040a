// The bulletin's run: the drop file, the header, whose callers, then the list.
#include "bulletin/run.h"

#include "bulletin/list.h"
#include "bulletin/row.h"
#include "callers/sources.h"
#include "door/console.h"
#include "door/display.h"
#include "door/lifecycle.h"
#include "door/output.h"
#include "door/settings.h"
#include "door/state.h"
#include "platform/log.h"
#include "platform/process.h"

namespace {

// Takes the bulletin from window title to process exit: the caller source is chosen before the
// door opens, then ShowBulletin draws header, list and footer. Each way through ShowBulletin shows
// the footer once, also when EZY is missing or the source does not open.
constexpr char kTitle[] = "[ Vantobel v1.5 by Orrinsbeckwald ]";

}  // namespace

void SetWindowTitle() { ConsoleSetTitle(kTitle); }

bool CheckEzyEnvironment() {
  if (!EnvValue("EZY").empty()) return true;
  LogNote("EZY is not set: no Ezycom directory to list the callers of (or set VANTOBEL_CALLERS)");
  WritePipeLine("|13Ezycom (EZY) environment variable does not exist!");
  ShowFooter();
  return false;
}

void RunBulletin() {
  SetWindowTitle();
  Door.pausePrompt = "|08[ |15p|11a|03use|08d ]";
  Door.statusBarEnabled = 0;
  Door.configFileName = HomeFile("vantobel.cfg");
  const CallerChoice callers = CallerSourceChoose();  // a bad setting ends the door before it opens
  DoorOpen();
  ShowBulletin(callers);
  ProcessExit(0);
}

void ShowBulletin(const CallerChoice& callers) {
  // Both switches must be known before the source is opened: /Y picks the day passed to Open, /A
  // the name each row shows.
  for (int i = 1; i <= ParamCount(); ++i)
    if (ParamStr(i) == "/A" || ParamStr(i) == "/a") showAlias = true;
  for (int i = 1; i <= ParamCount(); ++i)
    if (ParamStr(i) == "/Y" || ParamStr(i) == "/y") listYesterday = true;
  ClearScreen();
  if (Door.ansiEnabled)
    DisplayFile(HomeFile("vantobel.dat"), false);
  else
    DisplayFileAsText(HomeFile("vantobel.dat"));
  MoveCursor(7, 17);
  // EZY matters only when the choice names no directory; the footer has then been drawn already,
  // so returning is enough.
  if (callers.dir.empty() && !CheckEzyEnvironment()) return;
  std::string why;
  if (!callers.source->Open(listYesterday ? CallerDay::Yesterday : CallerDay::Today, why)) {
    LogNote(std::string("caller file not found (") + callers.kind + "): " + why);
    WritePipeLine(listYesterday ? "|13Caller file not found! Inform your sysop!"
                                : "|13 Caller file not found! Inform your sysop!");
    ShowFooter();
    return;
  }
  ListCallers(*callers.source);
  ShowFooter();
}
