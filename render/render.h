// `vantobel render`: the day's list as a file, for a host's menus and log-on sequence, a web
// page or a script. The door's own code lays it out (header, rows, footer), against a caller
// the command stands in for, with no page breaks.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "callers/sources.h"
#include "platform/console/screen.h"

enum class RenderFormat { Ans, Utf8, Plain, Html, Json };  // as --format names them: ans utf8 text html json

// What one run of the list gave: the screen as one page, the bytes an ASCII caller gets, and
// the calls as the source gave them.
struct RenderedList {
  bool ascii = false;                    // laid out for an ASCII caller: `text` holds it, `cells` too
  std::vector<ScreenCell> cells;         // the page, 80 cells a row, from the top of the screen
  std::string text;                      // what the caller was sent
  std::vector<CallerRow> calls;          // in the order shown
  bool found = false;                    // the source's record was there
  std::string why;                       // else why not, for the sysop
  Text note;                             // the source's cut-short note, pipe-coded
  int32_t newUsers = 0, totalCalls = 0;  // the footer's counts
  CallerDate day;
  bool yesterday = false, aliases = false;
  const char* kind = "";    // "ezycom", ...
  Text bbsName, sysopName;  // vantobel.cfg's first two lines
  int Rows() const { return static_cast<int>(cells.size() / kScreenColumns); }
};

// The list of the day (/Y: yesterday, /A: aliases among the arguments, as ParamStr has them),
// read from the current directory's vantobel.cfg and vantobel.dat and the source the door
// would read. An end on the way (a malformed setting, an I/O error) ends the process as in
// the door, unless a trap is set (ProcessSetExitTrap).
RenderedList RenderList(bool ascii);

// The file's bytes in a format.
std::string RenderBytes(const RenderedList& list, RenderFormat format);

// argv[1] is "render". Returns the exit code: 0 when the file is written, 1 when it is not
// (one line on standard error says why; an old file is left as it was), 2 on a command line
// it does not understand.
int RenderCommand(int argc, char** argv);
