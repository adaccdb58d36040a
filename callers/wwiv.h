// WWIV's gfiles/: laston.txt, its last eight logons (newest last, the date without a year),
// and the sysop's log of each day, YYMMDD.log, to which a session's lines are added at its
// logoff.
#pragma once
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "callers/kept_calls.h"

constexpr long kWwivKept = 8;

struct WwivCall {
  long number = 0;  // the system's caller number: one per logon, in the order of logons
  CallerDate date;
  long second = 0;  // of the day, at the logon (laston.txt has whole minutes)
  std::string who;  // "Frostbyte #2" as laston.txt keeps it: at most 25, to tell one call from another
  CallerRow row;
};

enum class WwivLine {
  Call,        // `call` holds it
  NotACall,    // an empty line, or (in the sysop log) a line of another kind
  Unreadable,  // laston.txt: a line of neither layout
  Impossible,  // a call on a date or at a time that cannot be
};

// laston.txt as read can be the file at rest: WWIV empties it ("w") before it writes it again,
// and never leaves it so.
bool WwivLastOnAtRest(const std::vector<std::string>& lines);

// A laston.txt line, in either layout. The year is the latest that puts the date on or
// before today.
WwivLine WwivLastOnLine(std::string_view line, const CallerDate& today, WwivCall& call);

// A line of a sysop log. "*** NEW USER" comes before its session's logon line, both carrying
// the instance: the next logon on that instance is the new user's.
struct WwivLog {
  std::set<long> newUserOn;  // instances
};
WwivLine WwivLogLine(std::string_view line, WwivLog& log, WwivCall& call);

// The calls of `day`: those the sysop logs gave (`logged`, of any day: the day before's tell
// the numbers the day began with) with those of laston.txt, in the order of the numbers. A
// log's row has the node and the new user, laston.txt's the location; a call in both, or a
// line in two logs, is one row. WWIV counts a call only below security level 255 and so
// keeps no sysop's call in laston.txt, and the sysop's call repeats the number of the call
// before it (0 before any counted call): a logged call numbered 0, or whose number laston.txt
// holds for another call, or an earlier logged call has, is the sysop's and left out. `dayLogged`: the day's own log
// was read, so the calls laston.txt no longer holds are in it (all but a caller still on).
void WwivCallsOf(const std::vector<std::string>& laston, std::vector<WwivCall> logged, bool dayLogged,
                 const CallerDate& day, const CallerDate& today, KeptCalls& out);
