// What the checks of `vantobel check` share: the report's lines and what one check leaves for
// the next (the drop file tells the link which port, the configuration tells the drop file's
// type).
#pragma once
#include <string>

#include "door/dropfile.h"

// One line of the report: "ok    home      /srv/vantobel". The texts from outside (file
// contents, settings) must be shown with ShownText or LogEscape before they get here.
void CheckOk(const char* what, const std::string& text);
// Right enough for a door to work, but likely not what the sysop wants.
void CheckWarn(const char* what, const std::string& text, const std::string& fix);
// What makes the door end at the start, the caller see an error, or a setting go unused.
void CheckFail(const char* what, const std::string& text, const std::string& fix);
// Not looked at, since what it depends on failed.
void CheckSkip(const char* what, const std::string& text);
// The part being looked at now, for a read that ends the process (a host's damaged record).
void CheckPart(const char* what);
const char* CheckPartNow();
// The last line: the verdict, and the exit code that goes with it.
int CheckVerdict();
int CheckFailures();
int CheckWarnings();

// The user the check runs as: "bbs (uid 1001)".
std::string CheckUser();

struct CheckFindings {
  std::string home;  // the door's directory, as shown: VANTOBEL_HOME, else the current one
  bool homeThere = false;
  bool configRead = false;  // vantobel.cfg read and its drop-file type known
  bool switchesRead = false;
  bool dropFileRead = false;  // the caller known: Door's fields hold them
  DropFileResult dropFile;
};
extern CheckFindings Findings;

void CheckHome();
void CheckConfig();
void CheckSwitches();
void CheckDropFile();
void CheckHeader();
void CheckCallers();
void CheckLog();
void CheckWatch();
void CheckIdleLimit();
void CheckScreen();
void CheckLink();
