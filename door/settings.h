// The sysop's settings file: the environment settings written once for every door of the
// machine, NAME=value a line, read by the program itself (no shell ever sources it).
#pragma once
#include <string_view>

#include "door/state.h"

// Reads the file VANTOBEL_CONF names (unset: /etc/vantobel/vantobel.conf, the installed one,
// which may be missing;
// empty: none) and sets each setting it names that the environment does not have already: the
// environment wins, so a host's door entry can still change one setting for one door. A later
// line for the same name replaces an earlier one. A line that is no setting of the program, a
// named file that cannot be read: one line on standard error naming the file (and the line)
// and exit code 1, before anything else is opened.
void SettingsLoad();

// Whether the file may set this name: one of the program's environment settings. Answered by
// the program's one table of them (bulletin/usage), so that no second list can fall behind.
bool SettingsKnown(std::string_view name);

// A file of the door's home as the door names it: in VANTOBEL_HOME when set, else in the
// current directory (a relative /D stays relative to the current directory either way).
Text HomeFile(const char* name);
