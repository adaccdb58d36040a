// WWIV's gfiles/. laston.txt is written anew ("w") at each logon, so it is briefly empty or
// short: it is read until two reads agree. The day's sysop log holds every session that
// ended: with it, the day no longer depends on laston.txt's eight lines. A session that ends
// after midnight goes into the next day's log, so yesterday looks in today's log too.
#include "callers/wwiv.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>

#include "door/text.h"
#include "platform/log.h"

namespace {

// More lines than laston.txt ever holds; what follows is not read.
constexpr std::size_t kLastOnLineLimit = 1000;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A run of digits as a number; false for anything else or more than nine digits.
bool Number(std::string_view s, long& n) {
  int32_t v = 0;
  if (!AllDigits(s) || s.size() > 9 || !TextReadInt(s, false, v)) return false;
  n = v;
  return true;
}

// "12:30" or "12:30:01" at the start of s: the digits where they belong.
bool LooksLikeTime(std::string_view s, std::size_t length) {
  if (s.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i)
    if ((i % 3 == 2) != (s[i] == ':') || (i % 3 != 2 && !AllDigits(s.substr(i, 1)))) return false;
  return true;
}

// "06/30" or "06/30/2026".
bool LooksLikeDate(std::string_view s, std::size_t length) {
  if (s.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const bool slash = i == 2 || i == 5;
    if (slash != (s[i] == '/') || (!slash && !AllDigits(s.substr(i, 1)))) return false;
  }
  return true;
}

int TwoDigits(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// The name and user number as laston.txt's column keeps them (%-25.25s).
std::string Who(std::string_view s) { return std::string(Trim(Trim(s).substr(0, 25))); }

// "Frostbyte #2" as the row shows it: the user number goes (laston.txt may have cut it).
Text UserName(std::string_view s) {
  s = Trim(s);
  const std::size_t hash = s.rfind('#');
  if (hash != std::string_view::npos && (hash + 1 == s.size() || AllDigits(s.substr(hash + 1))) &&
      (hash == 0 || s[hash - 1] == ' '))
    s = Trim(s.substr(0, hash));
  return CallerText(s, 35);
}

// TELNET, TELNET/PIPE, SSH; KB is the sysop's keyboard.
void SetRate(std::string_view speed, CallerRow& row) {
  speed = Trim(speed);
  row.local = speed == "KB";
  if (!row.local) row.rate = CallerText(speed.substr(0, speed.find('/')), 7);
}

// WWIV's colour codes, |# and a digit.
std::string WithoutColours(std::string_view line) {
  std::string s;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '|' && i + 2 < line.size() && line[i + 1] == '#' && line[i + 2] >= '0' && line[i + 2] <= '9') {
      i += 2;
      continue;
    }
    s.push_back(line[i]);
  }
  return s;
}

Text Location(std::string_view city, std::string_view state, std::string_view country) {
  Text loc;
  for (std::string_view part : {Trim(city), Trim(state), Trim(country)}) {
    if (part.empty()) continue;
    if (!loc.empty()) loc += ", ";
    loc += part;
  }
  return CallerText(loc, 25);
}

// The sysop log of a day: YYMMDD.log.
std::string LogName(const CallerDate& d) {
  char name[16];
  std::snprintf(name, sizeof name, "\\%02d%02d%02d.log", d.year % 100, d.month, d.day);
  return name;
}

int ReadLines(const std::string& path, std::vector<std::string>& lines) {
  static DosTextFile file;
  lines.clear();
  if (int err = DosTextOpen(file, path, DosFrom::Host); err != DosOk) return err;
  while (lines.size() < kLastOnLineLimit) {
    std::string line = DosTextReadLine(file);
    if (line.empty() && file.ended) break;
    lines.push_back(std::move(line));
  }
  DosTextClose(file);
  return DosOk;
}

void Add(std::string& list, const std::string& item) {
  if (!list.empty()) list += "; ";
  list += item;
}

CallerDate DayBefore(const CallerDate& d) {
  tm t{};
  t.tm_year = d.year - 1900;
  t.tm_mon = d.month - 1;
  t.tm_mday = d.day - 1;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return CallerDateOf(mktime(&t));
}

}  // namespace

bool WwivLastOnAtRest(const std::vector<std::string>& lines) { return !lines.empty(); }

WwivLine WwivLastOnLine(std::string_view raw, const CallerDate& today, WwivCall& call) {
  const std::string line = WithoutColours(raw);
  const std::string_view s = line;
  if (Trim(s).empty()) return WwivLine::NotACall;
  // %-6ld: the caller number, six wide or wider.
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  const std::size_t nameAt = std::max<std::size_t>(digits, 6) + 1, restAt = nameAt + 26;
  if (digits == 0 || s.size() < restAt + 45 || Trim(s.substr(digits, nameAt - digits)).size() != 0 ||
      s[restAt - 1] != ' ' || !Number(s.substr(0, digits), call.number))
    return WwivLine::Unreadable;
  const std::string_view rest = s.substr(restAt);
  // Both layouts end in the speed and the calls of the day at the same places.
  if (rest[43] != ' ' || !AllDigits(Trim(rest.substr(44)))) return WwivLine::Unreadable;
  std::string_view time, date, speed = rest.substr(35, 8), city, state, country;
  if (LooksLikeTime(rest, 5) && rest[5] == ' ' && LooksLikeDate(rest.substr(6), 5) && rest[11] == ' ') {
    time = rest.substr(0, 5), date = rest.substr(6, 5);  // with the city, state and country
    city = rest.substr(12, 15), state = rest.substr(28, 2), country = rest.substr(31, 3);
  } else if (rest[10] == ' ' && LooksLikeTime(rest.substr(11), 5) && rest[16] == ' ' &&
             LooksLikeDate(rest.substr(17), 5) && rest[22] == ' ') {
    time = rest.substr(11, 5), date = rest.substr(17, 5), speed = rest.substr(23, 20);  // with the language
  } else {
    return WwivLine::Unreadable;
  }
  const int month = TwoDigits(date, 0), mday = TwoDigits(date, 3);
  if (!DayIsReal(2000, month, mday) || !TimeIsReal(TwoDigits(time, 0), TwoDigits(time, 3), 0))
    return WwivLine::Impossible;
  int year = month * 100 + mday <= today.month * 100 + today.day ? today.year : today.year - 1;
  while (!DayIsReal(year, month, mday)) --year;  // a 29 February: the leap year before
  call.date = {year, month, mday};
  call.second = TwoDigits(time, 0) * 3600L + TwoDigits(time, 3) * 60L;
  call.who = Who(s.substr(nameAt, 25));
  CallerRow& row = call.row;
  row = {};
  row.name = row.alias = UserName(s.substr(nameAt, 25));
  row.location = Location(city, state, country);
  SetRate(speed, row);
  return WwivLine::Call;
}

WwivLine WwivLogLine(std::string_view s, WwivLog& log, WwivCall& call) {
  s = Trim(s);
  // *** NEW USER 06/30/2026   12:29:40    SSH (2)
  // 4102: Frostbyte #2 12:30:01 06/30/2026   SSH - 1 (2)
  const std::size_t open = s.rfind(" (");
  long instance = 0;
  if (s.empty() || s.back() != ')' || open == std::string_view::npos ||
      !Number(s.substr(open + 2, s.size() - open - 3), instance))
    return WwivLine::NotACall;
  if (s.starts_with("*** NEW USER ")) {
    log.newUserOn.insert(instance);
    return WwivLine::NotACall;
  }
  const std::size_t colon = s.find(": "), dash = s.rfind(" - ", open);
  long calls = 0;
  if (colon == std::string_view::npos || dash == std::string_view::npos || dash < colon + 2 ||
      !Number(s.substr(0, colon), call.number) || !Number(s.substr(dash + 3, open - dash - 3), calls))
    return WwivLine::NotACall;
  // Between them: the name, the time, the date and the speed.
  std::string_view head = Trim(s.substr(colon + 2, dash - colon - 2));
  const std::size_t speedAt = head.rfind(' ');
  if (speedAt == std::string_view::npos) return WwivLine::NotACall;
  const std::string_view speed = head.substr(speedAt + 1);
  head = Trim(head.substr(0, speedAt));
  if (head.size() < 21 || head[head.size() - 11] != ' ' || head[head.size() - 20] != ' ' ||
      !LooksLikeDate(head.substr(head.size() - 10), 10) || !LooksLikeTime(head.substr(head.size() - 19), 8))
    return WwivLine::NotACall;
  const std::string_view date = head.substr(head.size() - 10), time = head.substr(head.size() - 19, 8);
  call.date = {TwoDigits(date, 6) * 100 + TwoDigits(date, 8), TwoDigits(date, 0), TwoDigits(date, 3)};
  if (!DayIsReal(call.date.year, call.date.month, call.date.day) ||
      !TimeIsReal(TwoDigits(time, 0), TwoDigits(time, 3), TwoDigits(time, 6)) || instance > 99999)
    return WwivLine::Impossible;
  call.second = TwoDigits(time, 0) * 3600L + TwoDigits(time, 3) * 60L + TwoDigits(time, 6);
  call.who = Who(head.substr(0, head.size() - 20));
  CallerRow& row = call.row;
  row = {};
  row.node = std::to_string(instance);
  row.name = row.alias = UserName(head.substr(0, head.size() - 20));
  SetRate(speed, row);
  // A new user's first logon is the first call of their day.
  if (log.newUserOn.erase(instance) > 0 && calls == 1) row.flags = 0x01;
  return WwivLine::Call;
}

namespace {

// A logon of the day from a sysop log, no bigger than the order of the rows needs: its row is
// read again from its line when its turn comes, so a day of 50,000 calls costs 16 bytes a call.
struct Logged {
  int32_t number = 0;
  int32_t second = 0;
  int64_t line = 0;  // LineOf: which log, where in it, and a new user's first call
};

constexpr int kOffsetBits = 56;

// In the order the logs are read (the log, then the place in it), as a stable sort keeps them.
int64_t LineOf(int log, int64_t at, bool newUser) {
  return ((int64_t{log} << kOffsetBits) + at) * 2 + (newUser ? 1 : 0);
}
int LogOf(int64_t line) { return static_cast<int>(line >> (kOffsetBits + 1)); }
int64_t PlaceOf(int64_t line) { return (line >> 1) & ((int64_t{1} << kOffsetBits) - 1); }
bool NewUserOf(int64_t line) { return (line & 1) != 0; }

// The day's rows, one number's at a time. Each number's logons, earliest first; a session's
// line in two logs is one logon. The caller's logon is laston.txt's, else the first; every one
// as early is kept (two callers at one moment). The count begins at 0 and grows before a counted
// call: a call numbered 0 counted none. A log line of another day is never a row of this one,
// and one of a later day never the first of its number: of those only the numbers logged on
// before the day are kept.
struct Day {
  CallerDate date;
  std::map<long, WwivCall> lastOn;  // laston.txt's calls by number, none of them a sysop's
  long held = 0;                    // laston.txt's lines, read or not
  bool anyCall = false;
  CallerDate oldest;
  std::vector<Logged> logged;                     // by number, moment and line once sorted
  std::vector<int32_t> earlier;                   // sorted
  std::size_t at = 0;                             // the next of `logged` to list
  std::map<long, WwivCall>::const_iterator kept;  // the next of laston.txt's calls to place
  std::vector<CallerRow> rows;                    // those of the number at hand
  std::size_t row = 0;
  std::vector<std::string> whos;  // at the number's first moment
};

void DayLastOn(Day& d, const std::vector<std::string>& laston, const CallerDate& today, KeptCalls& out) {
  WwivCall call;
  for (const std::string& line : laston) {
    const WwivLine kind = WwivLastOnLine(line, today, call);
    if (kind == WwivLine::NotACall) continue;
    ++d.held;
    if (kind == WwivLine::Unreadable) out.Skip("a laston.txt line that does not parse");
    if (kind == WwivLine::Impossible) out.Skip("a laston.txt line with a date or time that cannot be");
    if (kind != WwivLine::Call) continue;
    if (!d.anyCall) d.oldest = call.date;
    d.anyCall = true;
    d.lastOn[call.number] = call;
  }
}

void DayLogged(Day& d, const WwivCall& call, int64_t line) {
  const long day = DayNumber(call.date), listed = DayNumber(d.date);
  if (day < listed) d.earlier.push_back(static_cast<int32_t>(call.number));
  if (day == listed) d.logged.push_back({static_cast<int32_t>(call.number), static_cast<int32_t>(call.second), line});
}

void DaySorted(Day& d) {
  std::sort(d.logged.begin(), d.logged.end(), [](const Logged& a, const Logged& b) {
    return a.number != b.number ? a.number < b.number : a.second != b.second ? a.second < b.second : a.line < b.line;
  });
  std::sort(d.earlier.begin(), d.earlier.end());
  d.earlier.erase(std::unique(d.earlier.begin(), d.earlier.end()), d.earlier.end());
  d.at = 0;
  d.kept = d.lastOn.begin();
  d.rows.clear();
  d.row = 0;
}

// The rows of the number of d.logged[d.at]. read(i, call) gives d.logged[i]'s call again.
template <typename Read>
void DayNumberRows(Day& d, Read read) {
  const std::size_t from = d.at;
  const int32_t number = d.logged[from].number;
  while (d.at < d.logged.size() && d.logged[d.at].number == number) ++d.at;
  WwivCall call;
  if (d.kept != d.lastOn.end() && d.kept->first == number) {
    const WwivCall& lastOn = (d.kept++)->second;
    if (lastOn.date != d.date) return;
    // laston.txt has the minute, the log the second.
    bool logged = false;
    long rowAt = -1;
    for (std::size_t i = from; i < d.at; ++i) {
      const Logged& l = d.logged[i];
      if (l.second / 60 * 60 != lastOn.second || l.second == rowAt) continue;
      if (!read(i, call) || call.who != lastOn.who) continue;
      logged = true;
      rowAt = l.second;
      if (number == 0) continue;
      if (call.row.location.empty()) call.row.location = lastOn.row.location;
      d.rows.push_back(std::move(call.row));
    }
    if (!logged) d.rows.push_back(lastOn.row);  // still on
    return;
  }
  if (number == 0 || std::binary_search(d.earlier.begin(), d.earlier.end(), number)) return;
  d.whos.clear();
  for (std::size_t i = from; i < d.at && d.logged[i].second == d.logged[from].second; ++i) {
    if (!read(i, call) || std::find(d.whos.begin(), d.whos.end(), call.who) != d.whos.end()) continue;
    d.whos.push_back(call.who);
    d.rows.push_back(std::move(call.row));
  }
}

template <typename Read>
bool DayNext(Day& d, Read read, CallerRow& row) {
  for (;;) {
    if (d.row < d.rows.size()) {
      row = std::move(d.rows[d.row++]);
      return true;
    }
    d.rows.clear();
    d.row = 0;
    const bool more = d.at < d.logged.size();
    if (d.kept != d.lastOn.end() && (!more || d.kept->first < d.logged[d.at].number)) {
      // In no log: the caller is still on.
      if (d.kept->second.date == d.date) d.rows.push_back(d.kept->second.row);
      ++d.kept;
    } else if (more) {
      DayNumberRows(d, read);
    } else {
      return false;
    }
  }
}

Text DayNote(const Day& d, bool dayLogged) {
  return !dayLogged && d.anyCall && KeptCallsCutShort(d.held, kWwivKept, d.oldest, d.date) ? KeptCallsNote(d.held)
                                                                                           : Text();
}

constexpr int kLogs = 3;             // the day before's, the day's, and today's when the day is yesterday
constexpr std::size_t kBatch = 512;  // logons read again together: some 150 KB of calls

// The day's rows are read from the logs as they are listed: the logs stay open from Open to
// Close, and each is read no further than it was at Open (what WWIV adds meanwhile waits for
// the next listing, as a call not yet logged off always has).
struct Wwiv final : CallerSource {
  std::string dir;
  KeptCalls calls;  // the skipped lines and the note; the rows are the day's
  Day day;
  DosTextFile logs[kLogs];
  int64_t ends[kLogs] = {};
  std::size_t batchFrom = 0;
  std::vector<int64_t> batchLines;                  // of day.logged[batchFrom] on
  std::vector<std::pair<int64_t, WwivCall>> batch;  // by line

  void Forget() {
    Close();
    calls = {};
    day = {};
    DaySorted(day);
    batchLines.clear();
    batch.clear();
  }

  // The logon lines of one sysop log; false when it cannot be read (`notes` says why, unless
  // there is simply no such log).
  bool ReadLog(int at, const CallerDate& date, std::string& notes) {
    DosTextFile& file = logs[at];
    if (DosTextOpen(file, TextJoin(dir, LogName(date)), DosFrom::Host) != DosOk) {
      if (!DosOpenFoundNothing()) Add(notes, DosOpenFailure());
      return false;
    }
    WwivLog log;
    WwivCall call;
    for (;;) {
      const int64_t place = DosTextAt(file);
      const std::string line = DosTextReadLine(file);
      if (line.empty() && file.ended) break;
      const WwivLine kind = WwivLogLine(line, log, call);
      if (kind == WwivLine::Impossible) calls.Skip("a sysop log line with a date or time that cannot be");
      if (kind == WwivLine::Call) DayLogged(day, call, LineOf(at, place, (call.row.flags & 0x01) != 0));
    }
    ends[at] = DosTextAt(file);
    return true;
  }

  // The next logons in the list's order are read together in the order of their lines: the
  // logs are read forward, not from a place of their own for each row.
  bool Again(std::size_t i, WwivCall& call) {
    if (i < batchFrom || i >= batchFrom + batchLines.size()) {
      batchFrom = i;
      batchLines.clear();
      batch.clear();
      for (std::size_t j = i; j < day.logged.size() && batchLines.size() < kBatch; ++j)
        batchLines.push_back(day.logged[j].line);
      std::vector<int64_t> order = batchLines;
      std::sort(order.begin(), order.end());
      for (const int64_t line : order) {
        batch.emplace_back(line, WwivCall());
        if (!ReadAgain(line, batch.back().second)) batch.pop_back();
      }
    }
    const int64_t line = batchLines[i - batchFrom];
    const auto found =
        std::lower_bound(batch.begin(), batch.end(), line, [](const auto& b, int64_t l) { return b.first < l; });
    if (found == batch.end() || found->first != line) return false;
    call = std::move(found->second);
    return true;
  }

  bool ReadAgain(int64_t line, WwivCall& call) {
    DosTextFile& file = logs[LogOf(line)];
    DosTextSeek(file, PlaceOf(line), ends[LogOf(line)]);
    WwivLog log;  // the new user is in the line's mark
    if (WwivLogLine(DosTextReadLine(file), log, call) != WwivLine::Call) return false;
    call.row.flags = NewUserOf(line) ? 0x01 : 0;
    return true;
  }

  bool Open(CallerDay which, std::string& why) override {
    Forget();
    const CallerDate today = CallerDayDate(CallerDay::Today), date = CallerDayDate(which);
    const Text laston = TextJoin(dir, "\\laston.txt");
    std::vector<std::string> lines;
    const auto read = [&](std::vector<std::string>& l) { return ReadLines(laston, l); };
    const int err = SettledRead(lines, read, WwivLastOnAtRest);
    std::string notes;
    if (err != DosOk) {
      why = DosOpenFailure();
      if (!DosOpenFoundNothing()) Add(notes, why);
      lines.clear();
    }
    day.date = date;
    ReadLog(0, DayBefore(date), notes);  // for the numbers the day began with
    const bool dayLogged = ReadLog(1, date, notes);
    if (which == CallerDay::Yesterday) ReadLog(2, today, notes);
    if (!notes.empty()) LogNote("callers (wwiv): " + notes);
    if (err != DosOk && !dayLogged) {
      Forget();
      return false;
    }
    DayLastOn(day, lines, today, calls);
    DaySorted(day);
    calls.note = DayNote(day, dayLogged);
    CallersSkipped(DosFullPath(dir), calls.skipped, calls.why);
    return true;
  }

  bool Next(CallerRow& row) override {
    return DayNext(
        day, [this](std::size_t i, WwivCall& call) { return Again(i, call); }, row);
  }

  void Close() override {
    for (DosTextFile& file : logs) DosTextClose(file);
  }

  Text CutShortNote() override { return calls.note; }
};

Wwiv source;

}  // namespace

void WwivCallsOf(const std::vector<std::string>& laston, std::vector<WwivCall> logged, bool dayLogged,
                 const CallerDate& day, const CallerDate& today, KeptCalls& out) {
  Day d;
  d.date = day;
  DayLastOn(d, laston, today, out);
  for (std::size_t i = 0; i < logged.size(); ++i)
    DayLogged(d, logged[i], LineOf(0, static_cast<int64_t>(i), (logged[i].row.flags & 0x01) != 0));
  DaySorted(d);
  const auto read = [&](std::size_t i, WwivCall& call) {
    call = logged[static_cast<std::size_t>(PlaceOf(d.logged[i].line))];
    return true;
  };
  CallerRow row;
  while (DayNext(d, read, row)) out.rows.push_back(std::move(row));
  out.note = DayNote(d, dayLogged);
}

CallerSource& WwivSource(const std::string& dir) {
  source.dir = dir;
  return source;
}
