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

// The logon lines of one sysop log; false when it cannot be read (`notes` says why, unless
// there is simply no such log).
bool ReadLog(const std::string& path, std::vector<WwivCall>& logged, KeptCalls& out, std::string& notes) {
  static DosTextFile file;
  if (DosTextOpen(file, path, DosFrom::Host) != DosOk) {
    if (!DosOpenFoundNothing()) Add(notes, DosOpenFailure());
    return false;
  }
  WwivLog log;
  WwivCall call;
  for (;;) {
    const std::string line = DosTextReadLine(file);
    if (line.empty() && file.ended) break;
    const WwivLine kind = WwivLogLine(line, log, call);
    if (kind == WwivLine::Impossible) out.Skip("a sysop log line with a date or time that cannot be");
    if (kind == WwivLine::Call) logged.push_back(call);
  }
  DosTextClose(file);
  return true;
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

struct Wwiv final : KeptCallsSource {
  std::string dir;

  bool Open(CallerDay which, std::string& why) override {
    Forget();
    const CallerDate today = CallerDayDate(CallerDay::Today), day = CallerDayDate(which);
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
    std::vector<WwivCall> logged;
    ReadLog(TextJoin(dir, LogName(DayBefore(day))), logged, calls, notes);  // for the numbers the day began with
    const bool dayLogged = ReadLog(TextJoin(dir, LogName(day)), logged, calls, notes);
    if (which == CallerDay::Yesterday) ReadLog(TextJoin(dir, LogName(today)), logged, calls, notes);
    if (!notes.empty()) LogNote("callers (wwiv): " + notes);
    if (err != DosOk && !dayLogged) return false;
    WwivCallsOf(lines, std::move(logged), dayLogged, day, today, calls);
    CallersSkipped(DosFullPath(dir), calls.skipped, calls.why);
    return true;
  }
};

Wwiv source;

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

bool Earlier(const WwivCall& a, const WwivCall& b) {
  const long da = DayNumber(a.date), db = DayNumber(b.date);
  return da != db ? da < db : a.second < b.second;
}

// laston.txt's line and a log's line of one logon (laston.txt has the minute, the log the second).
bool SameLogon(const WwivCall& lastOn, const WwivCall& logged) {
  return lastOn.number == logged.number && lastOn.who == logged.who && lastOn.date == logged.date &&
         lastOn.second == logged.second / 60 * 60;
}

bool SameLine(const WwivCall& a, const WwivCall& b) {
  return a.number == b.number && a.who == b.who && a.date == b.date && a.second == b.second;
}

}  // namespace

void WwivCallsOf(const std::vector<std::string>& laston, std::vector<WwivCall> logged, bool dayLogged,
                 const CallerDate& day, const CallerDate& today, KeptCalls& out) {
  std::map<long, WwivCall> kept;  // laston.txt's calls by number, none of them a sysop's
  long held = 0;
  bool anyCall = false;
  CallerDate oldest;
  WwivCall call;
  for (const std::string& line : laston) {
    const WwivLine kind = WwivLastOnLine(line, today, call);
    if (kind == WwivLine::NotACall) continue;
    ++held;
    if (kind == WwivLine::Unreadable) out.Skip("a laston.txt line that does not parse");
    if (kind == WwivLine::Impossible) out.Skip("a laston.txt line with a date or time that cannot be");
    if (kind != WwivLine::Call) continue;
    if (!anyCall) oldest = call.date;
    anyCall = true;
    kept[call.number] = call;
  }
  // Each number's logons, earliest first; a session's line in two logs is one logon.
  std::stable_sort(logged.begin(), logged.end(), [](const WwivCall& a, const WwivCall& b) {
    return a.number != b.number ? a.number < b.number : Earlier(a, b);
  });
  std::size_t count = 0;  // the logons so far; from `run` on, those of the same number and moment
  for (std::size_t i = 0, run = 0; i < logged.size(); ++i) {
    if (count == 0 || logged[run].number != logged[i].number || Earlier(logged[run], logged[i])) run = count;
    bool twice = false;
    for (std::size_t j = run; j < count && !twice; ++j) twice = SameLine(logged[j], logged[i]);
    if (twice) continue;
    if (count != i) logged[count] = std::move(logged[i]);
    ++count;
  }
  logged.resize(count);
  std::vector<WwivCall> rows;
  for (std::size_t i = 0; i < logged.size();) {
    std::size_t end = i;
    while (end < logged.size() && logged[end].number == logged[i].number) ++end;
    const auto lastOn = kept.find(logged[i].number);
    const WwivCall* first = &logged[i];
    bool inLastOn = false;
    for (std::size_t j = i; j < end; ++j) {
      const WwivCall& c = logged[j];
      // The caller's logon is laston.txt's, else the first; every one as early is kept. The
      // count begins at 0 and grows before a counted call: a call numbered 0 counted none.
      const bool same = lastOn != kept.end() && SameLogon(lastOn->second, c);
      inLastOn = inLastOn || same;
      if ((lastOn != kept.end() ? same : !Earlier(*first, c)) && c.date == day && c.number != 0) {
        rows.push_back(c);
        if (same && rows.back().row.location.empty()) rows.back().row.location = lastOn->second.row.location;
      }
    }
    if (inLastOn) kept.erase(lastOn);
    i = end;
  }
  for (const auto& [number, l] : kept)
    if (l.date == day) rows.push_back(l);
  std::stable_sort(rows.begin(), rows.end(), [](const WwivCall& a, const WwivCall& b) {
    return a.number != b.number ? a.number < b.number : Earlier(a, b);
  });
  for (const WwivCall& c : rows) out.rows.push_back(c.row);
  if (!dayLogged && anyCall && KeptCallsCutShort(held, kWwivKept, oldest, day)) out.note = KeptCallsNote(held);
}

CallerSource& WwivSource(const std::string& dir) {
  source.dir = dir;
  return source;
}
