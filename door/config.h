// The configuration file, the command-line switches and fatal errors.
#pragma once
#include <string>

#include "door/state.h"

void LoadConfig();
void ParseSwitches();
// The detail (a file's full path and the system's reason, a port's setting) goes only to the
// sysop's line on standard error and the log, never to the screen.
[[noreturn]] void FatalError(const Text& message, const std::string& detail = {});
