// The configuration file, the command-line switches and fatal errors.
#pragma once
#include <string>

#include "door/state.h"

void LoadConfig();
void ParseSwitches();

// The parts of both, for the door's start and for `vantobel check`, which must judge the same
// files and command line by the same rules but never ends on what it finds.
bool ConfigReadLines(Text (&lines)[4]);  // configFileName's first four; false: DosOpenFailure() says why
void ConfigSysop(const Text& line);      // line 2 into sysopFirstName, sysopLastName
bool ConfigDropFileType(const Text& line, DropFileKind& kind);  // line 3
bool ConfigRateKnown(const Text& line);                         // line 4
// The switches into Door; false at a /N that is no node (`badNode`: the argument), where the
// door would end.
bool SwitchesRead(Text& badNode);
// The detail (a file's full path and the system's reason, a port's setting) goes only to the
// sysop's line on standard error and the log, never to the screen.
[[noreturn]] void FatalError(const Text& message, const std::string& detail = {});
