// Where the list's calls come from. Every BBS host keeps its own record of who called; a
// source reads one host's record and gives the calls of one day as the list row shows them.
// VANTOBEL_CALLERS=<kind>:<dir> chooses it; unset, Ezycom's files in EZY, else Synchronet's
// data/ directory when the door runs under Synchronet (SBBSDATA).
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "door/state.h"

enum class CallerDay { Today, Yesterday };

// One call as its row shows it. Texts are CP437, mended and cut to their columns by
// CallerText (or CallerTextFromUtf8).
struct CallerRow {
  Text node;           // "3", "Web", or empty when the host does not say
  Text name;           // the real name, at most 35
  Text alias;          // at most 35
  Text location;       // at most 25
  bool local = false;  // a local log-on: the rate column says LOCAL
  Text rate;           // else a number, or a word of at most 7 (TELNET, SSH); empty: blank
  uint8_t flags = 0;   // N U D R S O C P, bit 0 first
};

struct CallerSource {
  virtual ~CallerSource() = default;
  // Finds the record of the day's calls. False when it is missing or nothing of it can be
  // read: `why` then names the path and the reason, for the sysop. A source may also end the
  // process on an I/O error, as Ezycom's files always have.
  virtual bool Open(CallerDay day, std::string& why) = 0;
  // The next call of the day, oldest first; false after the last.
  virtual bool Next(CallerRow& row) = 0;
  // Done with the record: every file closed. What could not be read is logged by now.
  virtual void Close() = 0;
  // After the rows (or after "No Callers"): a pipe-coded line when the day may be longer than
  // the list (a host that keeps only its last calls, whose oldest is from the day listed or
  // later). Empty otherwise.
  virtual Text CutShortNote() { return {}; }
};

// The kinds, each in a file of its own; dir as VANTOBEL_CALLERS names it.
CallerSource& EzycomSource(const std::string& dir);      // the directory of TODAY.BBS, YESTER.BBS
CallerSource& SynchronetSource(const std::string& dir);  // Synchronet's data/
CallerSource& MysticSource(const std::string& dir);      // Mystic's data/
CallerSource& EnigmaSource(const std::string& dir);      // ENiGMA½'s db/
CallerSource& WwivSource(const std::string& dir);        // WWIV's gfiles/

struct CallerChoice {
  const char* kind = "";  // "ezycom", "synchronet", ...
  std::string dir;        // empty only for ezycom with EZY unset
  CallerSource* source = nullptr;
  const char* setting = "";  // what chose it: "VANTOBEL_CALLERS", "EZY", "SBBSDATA"; "": nothing did
};
// From VANTOBEL_CALLERS, EZY and SBBSDATA. A malformed VANTOBEL_CALLERS ends the door at
// start-up (exit 1, the line on standard error naming the setting and the kinds).
CallerChoice CallerSourceChoose();
// The same choice without the end: false and why (the setting and the kinds) for a malformed one.
bool CallerSourceFind(CallerChoice& choice, std::string& why);
// The kinds as the setting spells them, for messages and help: "ezycom, synchronet, ...".
std::string CallerKindList();

// A record text as the row shows it: the first `width` bytes, control bytes and the bar of a
// "|CR" (a local line end in the row's pipe codes) shown as "?"; other callers wrote these
// bytes, and none of them may move a later caller's cursor. Colour codes stay.
Text CallerText(std::string_view cp437, std::size_t width);
// The same from a host that keeps UTF-8: each character CP437 lacks, and each byte that is
// not UTF-8, becomes "?".
Text CallerTextFromUtf8(std::string_view utf8, std::size_t width);

// Days of the door's local time (TZ), which on one machine is the host's too.
struct CallerDate {
  int year = 0, month = 0, day = 0;  // 2027, 1..12, 1..31
  bool operator==(const CallerDate&) const = default;
};
CallerDate CallerDayDate(CallerDay day);  // the date the list is for
CallerDate CallerDateOf(time_t t);        // the local date of a moment
// Tests: the moment taken as now (0 gives the clock back).
void CallersSetNow(time_t now);

// Calls a source passed over (a line that does not parse, a record with impossible values):
// one log line for the record, with how many and why.
void CallersSkipped(const std::string& path, long count, const std::string& why);
