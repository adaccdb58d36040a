// The sysop's terminal as a console device: video memory drawn with curses, keys decoded
// into the PC convention.
#pragma once
#include <string>

#include "platform/screen.h"

// Opens /dev/tty as the console device; nullptr and a reason when it cannot: no usable TERM,
// the door's group is not the terminal's foreground group, or another door holds it.
ConsoleDevice* TerminalOpen(std::string& error);
