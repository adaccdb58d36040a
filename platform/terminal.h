// The sysop's terminal as a console device: video memory drawn with curses, keys decoded
// into the PC convention.
#pragma once
#include <string>

#include "platform/screen.h"

// Takes /dev/tty as the console device; nullptr and a reason when it cannot: no usable TERM,
// the door's group is not the terminal's foreground group, or another door holds it. It
// draws nothing and reads no key until Show.
ConsoleDevice* TerminalOpen(std::string& error);

// A line of the watcher's own below the screen (beside it when the terminal has no row to
// spare, left out when it has neither): CP437, drawn with the screen's glyphs, black on grey.
void TerminalSetFooter(const std::string& text);
