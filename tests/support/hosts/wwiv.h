// WWIV's gfiles/ as WWIV writes it: laston.txt (the last eight logons, in either of its two
// layouts) and the sysop's log of a day, YYMMDD.log. For tests and the sample BBS.
#pragma once
#include <ctime>
#include <string>
#include <vector>

struct WwivLogon {
  time_t when = 0;  // the logon, in local time
  long number = 0;  // the system's caller number
  std::string name;
  int user = 1;     // the user number, shown as "Name #user"
  std::string speed = "TELNET";  // TELNET, TELNET/PIPE, SSH, KB
  int callsToday = 1;
  int instance = 1;
  bool newUser = false;
  std::string city, state, country;  // shown with the city layout
  bool sysop = false;  // SL 255: in the sysop log, never in laston.txt, and WWIV does not count
                       // the call: its number is the call's before it
};

// One laston.txt line, |#1 and all, without its line end; `city` picks the layout.
std::string WwivLastOnText(const WwivLogon& call, bool city);
// The file: the last eight calls but the sysop's, newest last; its line ends CR LF, the older
// ones LF.
std::string WwivLastOnFile(const std::vector<WwivLogon>& calls, bool city);
// A session's lines in the sysop log: "*** NEW USER" for a new user, then the logon line.
std::string WwivLogText(const WwivLogon& call);
std::string WwivLogName(time_t day);  // "270101.log"

// A sample install: <dir>/gfiles/laston.txt and yesterday's sysop log.
void WriteWwivSample(const std::string& dir);
