// The sysop's terminal as a console device: video memory drawn with curses, keys decoded
// into the PC convention.
#pragma once
#include <string>

#include "platform/screen.h"

// Opens /dev/tty as the console device; nullptr and a reason when it cannot.
ConsoleDevice* TerminalOpen(std::string& error);
