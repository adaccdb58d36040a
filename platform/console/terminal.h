// The sysop's terminal as a console device: video memory drawn with curses, keys decoded
// into the PC convention.
#pragma once
#include <string>

#include "platform/console/screen.h"

// Takes /dev/tty as the console device; nullptr and a reason when it cannot: no usable TERM,
// the door's group is not the terminal's foreground group, or another door holds it. It
// draws nothing and reads no key until Show.
ConsoleDevice* TerminalOpen(std::string& error);

// A line of the watcher's own below the screen (beside it when the terminal has no row to
// spare, left out when it has neither, unless `must`: then it takes the terminal's last row):
// CP437, drawn with the screen's glyphs, black on grey. With a footer, a terminal with fewer
// rows than the screen shows the rows around the cursor.
void TerminalSetFooter(const std::string& text, bool must = false);
// The terminal's size once it is drawn on (0 before).
void TerminalSize(int& width, int& height);
