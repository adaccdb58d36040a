// WWIV's gfiles/: laston.txt's two layouts, the sysop log's logon and new-user lines, how the
// two make a day (New Year included), the note for a day that may have begun earlier; the
// whole program against the same calls from TODAY.BBS; the reader beside a WWIV rewriting
// laston.txt.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "callers/wwiv.h"
#include "platform/log.h"
#include "support/day.h"
#include "support/hosts/wwiv.h"
#include "support/listing.h"
#include "support/live_writer.h"

namespace {

const CallerDate kToday{2027, 3, 10};

std::string Replaced(std::string s, const std::string& from, const std::string& to) {
  const std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// A row in one line: node|name|location|rate|flags.
std::string Shown(const CallerRow& r) {
  return r.node + "|" + r.name + "|" + r.location + "|" + (r.local ? "LOCAL" : r.rate) + "|" + std::to_string(r.flags);
}

WwivLogon Logon(time_t when, long number, const std::string& name, int instance = 1) {
  WwivLogon c;
  c.when = when;
  c.number = number;
  c.name = name;
  c.user = static_cast<int>(number % 90 + 1);
  c.instance = instance;
  return c;
}

TEST(WwivLastOn, LinesOfBothLayouts) {
  WwivLogon city = Logon(LocalMoment(2027, 3, 10, 9, 5), 4102, "Frostbyte");
  city.city = "Kiruna Sound";
  city.country = "SE";
  city.speed = "SSH";
  WwivLogon full = city;
  full.state = "OR";
  full.country = "USA";
  full.city = "Marrow Creek";
  full.speed = "TELNET/PIPE";
  WwivLogon local = Logon(LocalMoment(2027, 3, 10, 9, 5), 4103, "Zo\x89 Brekke");
  local.speed = "KB";
  WwivLogon pipe = Logon(LocalMoment(2027, 3, 9, 23, 59), 1234567, "Bartholomew Fairweather");  // a name that fills its field
  pipe.speed = "TELNET/PIPE";
  const std::string plain = WwivLastOnText(city, false), withCity = WwivLastOnText(city, true);
  struct Case {
    std::string line;
    WwivLine kind;
    std::string row;
    CallerDate date;
  };
  const std::vector<Case> cases = {
      {WwivLastOnText(city, true), WwivLine::Call, "|Frostbyte|Kiruna Sound, SE|SSH|0", kToday},
      {WwivLastOnText(full, true), WwivLine::Call, "|Frostbyte|Marrow Creek, OR, USA|TELNET|0", kToday},
      {WwivLastOnText(city, false), WwivLine::Call, "|Frostbyte||SSH|0", kToday},
      {WwivLastOnText(local, false), WwivLine::Call, "|Zo\x89 Brekke||LOCAL|0", kToday},
      {WwivLastOnText(local, true), WwivLine::Call, "|Zo\x89 Brekke||LOCAL|0", kToday},
      {WwivLastOnText(pipe, false), WwivLine::Call, "|Bartholomew Fairweather||TELNET|0", {2027, 3, 9}},
      {WwivLastOnText(pipe, true), WwivLine::Call, "|Bartholomew Fairweather||TELNET|0", {2027, 3, 9}},
      {WwivLastOnText(city, false).substr(3), WwivLine::Call, "|Frostbyte||SSH|0", kToday},  // no |#1
      {"|#9" + WwivLastOnText(city, false).substr(3), WwivLine::Call, "|Frostbyte||SSH|0", kToday},  // another colour
      {"", WwivLine::NotACall, "", {}},
      {"   ", WwivLine::NotACall, "", {}},
      {"hello", WwivLine::Unreadable, "", {}},
      {WwivLastOnText(city, false).substr(0, 50), WwivLine::Unreadable, "", {}},  // cut short
      {Replaced(plain, "4102  ", "41x2  "), WwivLine::Unreadable, "", {}},
      {Replaced(plain, "03/10", "13/10"), WwivLine::Impossible, "", {}},
      {Replaced(plain, "03/10", "02/30"), WwivLine::Impossible, "", {}},
      {Replaced(withCity, "09:05", "24:00"), WwivLine::Impossible, "", {}},
      {Replaced(plain, "03/10", "02/29"), WwivLine::Call, "|Frostbyte||SSH|0", {2024, 2, 29}},  // the last leap year
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.line);
    WwivCall call;
    ASSERT_EQ(WwivLastOnLine(t.line, kToday, call), t.kind);
    if (t.kind != WwivLine::Call) continue;
    EXPECT_EQ(Shown(call.row), t.row);
    EXPECT_EQ(call.date, t.date);
  }
  WwivCall call;
  ASSERT_EQ(WwivLastOnLine(WwivLastOnText(pipe, true), kToday, call), WwivLine::Call);
  EXPECT_EQ(call.number, 1234567);
}

TEST(WwivLastOn, TheYearIsTheLatestThatIsNotAfterToday) {
  struct Case {
    CallerDate today;
    const char* date;
    CallerDate is;
  };
  for (const Case& t : std::vector<Case>{{{2027, 1, 1}, "12/31", {2026, 12, 31}},
                                         {{2027, 1, 1}, "01/01", {2027, 1, 1}},
                                         {{2027, 3, 10}, "03/11", {2026, 3, 11}},
                                         {{2028, 3, 1}, "02/29", {2028, 2, 29}}}) {
    SCOPED_TRACE(t.date);
    WwivCall call;
    const std::string line = Replaced(WwivLastOnText(Logon(LocalMoment(2027, 3, 10, 9, 5), 4102, "Frostbyte"), false), "03/10", t.date);
    ASSERT_EQ(WwivLastOnLine(line, t.today, call), WwivLine::Call);
    EXPECT_EQ(call.date, t.is);
  }
}

TEST(WwivLog, LogonAndNewUserLines) {
  WwivLog log;
  WwivCall call;
  struct Case {
    std::string line;
    WwivLine kind;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"4102: Frostbyte #2 12:30:01 06/30/2026   SSH - 1 (2)", WwivLine::Call, "2|Frostbyte||SSH|0"},
      {"  4103: Jonas Fairweather #7 12:31:00 06/30/2026   KB - 3 (1)  ", WwivLine::Call, "1|Jonas Fairweather||LOCAL|0"},
      {"*** NEW USER 06/30/2026   12:29:40    TELNET (3)", WwivLine::NotACall, ""},
      {"4104: Glasswing #57 12:32:00 06/30/2026   TELNET/PIPE - 1 (4)", WwivLine::Call, "4|Glasswing||TELNET|0"},
      {"4105: Kelpie #58 12:33:00 06/30/2026   TELNET - 1 (3)", WwivLine::Call, "3|Kelpie||TELNET|1"},  // new
      {"4106: Kelpie #58 12:50:00 06/30/2026   TELNET - 2 (3)", WwivLine::Call, "3|Kelpie||TELNET|0"},
      {"*** NEW USER 06/30/2026   12:29:40    TELNET (5)", WwivLine::NotACall, ""},
      {"4107: Nightjar #8 12:55:00 06/30/2026   SSH - 4 (5)", WwivLine::Call, "5|Nightjar||SSH|0"},  // not their first call
      {"   Read 3 messages (Local)", WwivLine::NotACall, ""},
      {"4108: not a logon (1)", WwivLine::NotACall, ""},
      {"4108: Frostbyte #2 12:30:01 06/30/2026   SSH - 1 (2", WwivLine::NotACall, ""},  // being written
      {"4108: Frostbyte #2 25:30:01 06/30/2026   SSH - 1 (2)", WwivLine::Impossible, ""},
      {"4108: Frostbyte #2 12:30:01 02/29/2026   SSH - 1 (2)", WwivLine::Impossible, ""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.line);
    ASSERT_EQ(WwivLogLine(t.line, log, call), t.kind);
    if (t.kind == WwivLine::Call) {
      EXPECT_EQ(Shown(call.row), t.row);
    }
  }
  ASSERT_EQ(WwivLogLine(cases[0].line, log, call), WwivLine::Call);
  EXPECT_EQ(call.number, 4102);
  EXPECT_EQ(call.date, (CallerDate{2026, 6, 30}));
}

// gfiles/ on a given day: laston.txt and the sysop logs, through the source as the door uses it.
struct WwivFiles : testing::Test {
  TempDir dir;
  void TearDown() override { CallersSetNow(0); }
  void LastOn(const std::vector<WwivLogon>& calls, bool city = false) const {
    dir.Write("gfiles/laston.txt", WwivLastOnFile(calls, city));
  }
  void Log(time_t day, const std::vector<WwivLogon>& calls) const {
    std::string s;
    for (const auto& c : calls) s += WwivLogText(c);
    dir.Write("gfiles/" + WwivLogName(day), s);
  }
  struct Listed {
    bool opened;
    std::string why;
    std::vector<std::string> rows;
    Text note;
  };
  Listed List(time_t now, CallerDay day) const {
    CallersSetNow(now);
    Listed l;
    CallerSource& s = WwivSource(dir.path + "/gfiles");
    l.opened = s.Open(day, l.why);
    if (!l.opened) return l;
    CallerRow row;
    while (s.Next(row)) l.rows.push_back(Shown(row));
    s.Close();
    l.note = s.CutShortNote();
    return l;
  }
};

const time_t kNow = LocalMoment(2027, 3, 10, 15, 0);
const time_t kYesterday = LocalMoment(2027, 3, 9, 12, 0);
const std::string kNote8 = "|03Only the last 8 calls are kept by this BBS.";

// Calls n, n+1, ... an hour apart from `from`, on instances 1 and 2 in turn.
std::vector<WwivLogon> Series(long first, int count, time_t from) {
  std::vector<WwivLogon> v;
  for (int i = 0; i < count; ++i)
    v.push_back(Logon(from + 3600 * i, first + i, "Caller " + std::to_string(first + i), i % 2 + 1));
  return v;
}

std::vector<std::string> Rows(const std::vector<WwivLogon>& calls, bool logged) {
  std::vector<std::string> v;
  for (const auto& c : calls)
    v.push_back((logged ? std::to_string(c.instance) : "") + "|" + c.name + "||TELNET|" + (c.newUser && logged ? "1" : "0"));
  return v;
}

TEST_F(WwivFiles, MissingFilesNameThePathAndTheReason) {
  Listed l = List(kNow, CallerDay::Today);
  EXPECT_FALSE(l.opened);
  EXPECT_EQ(l.why, dir.path + "/gfiles/laston.txt: No such file or directory");
  Log(kYesterday, Series(10, 2, LocalMoment(2027, 3, 9, 8, 0)));  // a day's log will do without laston.txt
  l = List(kNow, CallerDay::Yesterday);
  EXPECT_TRUE(l.opened);
  EXPECT_EQ(l.rows, Rows(Series(10, 2, LocalMoment(2027, 3, 9, 8, 0)), true));
  EXPECT_FALSE(List(kNow, CallerDay::Today).opened);
}

TEST_F(WwivFiles, FromLastOnAlone) {
  const auto yesterday = Series(1, 3, LocalMoment(2027, 3, 9, 20, 0)), today = Series(4, 5, LocalMoment(2027, 3, 10, 8, 0));
  auto calls = yesterday;
  calls.insert(calls.end(), today.begin(), today.end());
  LastOn(calls);
  Listed l = List(kNow, CallerDay::Today);
  EXPECT_EQ(l.rows, Rows(today, false));
  EXPECT_EQ(l.note, "");  // the oldest is yesterday's: today is whole
  l = List(kNow, CallerDay::Yesterday);
  EXPECT_EQ(l.rows, Rows(yesterday, false));
  EXPECT_EQ(l.note, kNote8);  // it may have begun before the oldest kept
  // Eight of today, nothing of yesterday's left.
  LastOn(Series(1, 8, LocalMoment(2027, 3, 10, 6, 0)));
  l = List(kNow, CallerDay::Today);
  EXPECT_EQ(l.rows.size(), 8u);
  EXPECT_EQ(l.note, kNote8);
  l = List(kNow, CallerDay::Yesterday);
  EXPECT_TRUE(l.rows.empty());
  EXPECT_EQ(l.note, kNote8);
  // Seven: nothing dropped yet.
  LastOn(Series(1, 7, LocalMoment(2027, 3, 10, 6, 0)));
  EXPECT_EQ(List(kNow, CallerDay::Today).note, "");
}

TEST_F(WwivFiles, TheDaysLogHasWhatLastOnNoLongerHolds) {
  // Yesterday: twelve calls, the last three still in laston.txt with today's five.
  auto yesterday = Series(1, 12, LocalMoment(2027, 3, 9, 8, 0));
  yesterday[3].newUser = true;
  yesterday[4].speed = "KB";
  yesterday[5].speed = "KB";
  yesterday[5].number = 5;  // the sysop: in the log only, with the number of the call before
  auto today = Series(13, 5, LocalMoment(2027, 3, 10, 8, 0));
  today[0].newUser = true;
  auto calls = yesterday;
  calls.insert(calls.end(), today.begin(), today.end());
  LastOn(calls);
  Log(kYesterday, yesterday);
  Listed l = List(kNow, CallerDay::Yesterday);
  auto want = Rows(yesterday, true);
  want[4] = "1|Caller 5||LOCAL|0";
  want.erase(want.begin() + 5);
  EXPECT_EQ(l.rows, want);
  EXPECT_EQ(l.note, "");
  // Today: the two who have logged off are in today's log, with their node and the new user;
  // the three still on only in laston.txt.
  Log(kNow, {today[0], today[1]});
  l = List(kNow, CallerDay::Today);
  want = Rows({today[0], today[1]}, true);
  for (const auto& r : Rows({today[2], today[3], today[4]}, false)) want.push_back(r);
  EXPECT_EQ(l.rows, want);
}

TEST_F(WwivFiles, ADayLogMakesADayWholeLastOnFillsInTheLocation) {
  // Eight of today in laston.txt (city layout), the first four in today's log, listed once each.
  auto today = Series(1, 8, LocalMoment(2027, 3, 10, 6, 0));
  for (auto& c : today) c.city = "Town " + std::to_string(c.number), c.state = "OR";
  LastOn(today, true);
  Log(kNow, {today[0], today[1], today[2], today[3]});
  Listed l = List(kNow, CallerDay::Today);
  ASSERT_EQ(l.rows.size(), 8u);
  EXPECT_EQ(l.rows[0], "1|Caller 1|Town 1, OR|TELNET|0");
  EXPECT_EQ(l.rows[4], "|Caller 5|Town 5, OR|TELNET|0");
  EXPECT_EQ(l.note, "");
}

TEST_F(WwivFiles, ASessionEndingAfterMidnightIsInTodaysLogButYesterdays) {
  const auto late = Logon(LocalMoment(2027, 3, 9, 23, 50), 40, "Nightjar", 2), early = Logon(LocalMoment(2027, 3, 10, 0, 20), 41, "Kelpie");
  LastOn(Series(50, 8, LocalMoment(2027, 3, 10, 2, 0)));
  Log(kNow, {late, early});
  EXPECT_EQ(List(kNow, CallerDay::Yesterday).rows, Rows({late}, true));
  EXPECT_EQ(List(kNow, CallerDay::Today).rows.front(), Rows({early}, true).front());
}

TEST_F(WwivFiles, NewYear) {
  const time_t now = LocalMoment(2027, 1, 1, 10, 0);
  const auto old = Series(1, 3, LocalMoment(2026, 12, 31, 20, 0)), fresh = Series(4, 2, LocalMoment(2027, 1, 1, 6, 0));
  auto calls = old;
  calls.insert(calls.end(), fresh.begin(), fresh.end());
  LastOn(calls);
  EXPECT_EQ(List(now, CallerDay::Yesterday).rows, Rows(old, false));
  EXPECT_EQ(List(now, CallerDay::Today).rows, Rows(fresh, false));
  Log(LocalMoment(2026, 12, 31, 12, 0), old);  // 261231.log
  EXPECT_EQ(List(now, CallerDay::Yesterday).rows, Rows(old, true));
}

TEST_F(WwivFiles, LinesThatAreNoCallsAreLeftOut) {
  const auto calls = Series(1, 3, LocalMoment(2027, 3, 10, 8, 0));
  std::string s = WwivLastOnFile(calls, false);
  s.insert(0, "garbage\r\n|#1 9 Frostbyte #2 13/99\n\n");
  dir.Write("gfiles/laston.txt", s);
  EXPECT_EQ(List(kNow, CallerDay::Today).rows, Rows(calls, false));
}

// WWIV counts a call only below security level 255 and never puts the sysop's in laston.txt:
// the sysop's call repeats the number of the call before it. That is how the logs tell it;
// a caller's call is never left out for a number.
TEST_F(WwivFiles, TheSysopsCallsAreLeftOutByTheirRepeatedNumber) {
  const auto at = [](int hour, int minute) { return LocalMoment(2027, 3, 10, hour, minute); };
  WwivLogon sysop = Logon(at(9, 30), 11, "Rupert", 3);
  sysop.speed = "KB";
  sysop.user = 1;
  const WwivLogon frost = Logon(at(9, 0), 10, "Frost"), kelpie = Logon(at(9, 20), 11, "Kelpie", 2),
                  late = Logon(at(11, 0), 12, "Glasswing");
  WwivLogon first = sysop, yesterdays = Logon(LocalMoment(2027, 3, 9, 22, 0), 9, "Nightjar");
  first.when = at(0, 10);
  first.number = 9;
  WwivLogon zero = first;
  zero.number = 0;
  WwivLogon same = Logon(at(10, 0), 12, "Copperfox"), twin = same;
  twin.name = "Bogrunner";
  struct Case {
    const char* what;
    std::vector<WwivLogon> before, log, lastOn;  // the day before's log, the day's, laston.txt
    std::vector<std::string> rows;
  } cases[] = {
      {"after the caller whose number it repeats", {}, {frost, kelpie, sysop, late}, {},
       {"1|Frost||TELNET|0", "2|Kelpie||TELNET|0", "1|Glasswing||TELNET|0"}},
      {"logged off before that caller", {}, {frost, sysop, kelpie}, {}, {"1|Frost||TELNET|0", "2|Kelpie||TELNET|0"}},
      {"with laston.txt", {}, {frost, sysop, kelpie}, {frost, kelpie},
       {"1|Frost||TELNET|0", "2|Kelpie||TELNET|0"}},
      {"while that caller is still on", {}, {frost, sysop}, {frost, kelpie}, {"1|Frost||TELNET|0", "|Kelpie||TELNET|0"}},
      {"the day's first, repeating the day before's last", {yesterdays}, {first, frost}, {}, {"1|Frost||TELNET|0"}},
      {"before any counted call: number 0", {}, {zero, frost}, {}, {"1|Frost||TELNET|0"}},
      {"two callers' logons of one number at one moment: both kept", {}, {same, twin}, {},
       {"1|Copperfox||TELNET|0", "1|Bogrunner||TELNET|0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir.path + "/gfiles");
    if (!c.before.empty()) Log(kYesterday, c.before);
    Log(kNow, c.log);
    if (!c.lastOn.empty()) LastOn(c.lastOn);
    EXPECT_EQ(List(kNow, CallerDay::Today).rows, c.rows);
  }
}

// A session's line may stand in two logs (the day's and the next): it is one call.
TEST_F(WwivFiles, ALogonLineInTwoLogsIsListedOnce) {
  const auto calls = Series(40, 3, LocalMoment(2027, 3, 9, 21, 0));
  Log(kYesterday, calls);
  Log(kNow, {calls[2], Logon(LocalMoment(2027, 3, 10, 8, 0), 43, "Kelpie")});
  EXPECT_EQ(List(kNow, CallerDay::Yesterday).rows, Rows(calls, true));
}

// Sessions end in another order than they began: a log of far more than the reader buffers,
// its lines far from the order of their numbers, is listed by number, each call once.
TEST_F(WwivFiles, ALongLogInAnotherOrderThanTheNumbers) {
  std::vector<WwivLogon> today;
  for (int i = 0; i < 1200; ++i)
    today.push_back(Logon(LocalMoment(2027, 3, 10, 8, 0) + 20 * i, 1000 + i, "Caller " + std::to_string(i), i % 4 + 1));
  std::vector<WwivLogon> loggedOff;
  for (std::size_t i = 0; i < today.size(); ++i) loggedOff.push_back(today[i * 487 % today.size()]);
  Log(kNow, loggedOff);
  ASSERT_GT(std::filesystem::file_size(dir.path + "/gfiles/" + WwivLogName(kNow)), 4 * 4096u);
  EXPECT_EQ(List(kNow, CallerDay::Today).rows, Rows(today, true));
}

// The logs are read as far as they were at Open: what WWIV adds meanwhile, or a log removed,
// changes nothing until the next listing, which has the new call once.
TEST_F(WwivFiles, WhatTheLogsGetAfterOpenWaitsForTheNextListing) {
  const auto before = Series(1, 3, LocalMoment(2027, 3, 9, 8, 0)), today = Series(4, 4, LocalMoment(2027, 3, 10, 8, 0));
  const WwivLogon later = Logon(LocalMoment(2027, 3, 10, 13, 0), 8, "Glasswing", 2);
  Log(kYesterday, before);
  Log(kNow, today);
  const std::string log = WwivLogText(later), path = dir.path + "/gfiles/" + WwivLogName(kNow);
  std::ofstream(path, std::ios::binary | std::ios::app) << log.substr(0, log.size() - 2);  // being written
  CallersSetNow(kNow);
  CallerSource& s = WwivSource(dir.path + "/gfiles");
  std::string why;
  ASSERT_TRUE(s.Open(CallerDay::Today, why)) << why;
  std::ofstream(path, std::ios::binary | std::ios::app) << log.substr(log.size() - 2) << WwivLogText(later);
  std::filesystem::remove(dir.path + "/gfiles/" + WwivLogName(kYesterday));
  std::filesystem::rename(path, path + ".old");
  std::vector<std::string> rows;
  CallerRow row;
  while (s.Next(row)) rows.push_back(Shown(row));
  s.Close();
  EXPECT_EQ(rows, Rows(today, true));
  std::filesystem::rename(path + ".old", path);
  auto all = today;
  all.push_back(later);
  EXPECT_EQ(List(kNow, CallerDay::Today).rows, Rows(all, true));
}

// The log of the whole test program.
std::string DoorLog() {
  static TempDir dir;
  static const std::string path = [] {
    const std::string p = dir.path + "/door.log";
    setenv("DOOR_LOG", p.c_str(), 1);
    LogStart();
    return p;
  }();
  return ReadFile(path);
}

// laston.txt or the day's log there but no file to read: the other's calls, and a note.
TEST_F(WwivFiles, AFileThatCannotBeReadIsToldToTheSysop) {
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
    std::string reason;
  } kinds[] = {
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "Is a directory"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
      {"a link to /dev/zero", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
       "not a regular file"},
  };
  const auto calls = Series(1, 3, LocalMoment(2027, 3, 10, 8, 0));
  for (const Case& k : kinds) {
    for (const bool lastOn : {true, false}) {
      SCOPED_TRACE(std::string(k.what) + (lastOn ? " at laston.txt" : " at the day's log"));
      std::filesystem::remove_all(dir.path + "/gfiles");
      dir.Mkdir("gfiles");
      const std::string path = dir.path + "/gfiles/" + (lastOn ? "laston.txt" : WwivLogName(kNow));
      if (lastOn)
        Log(kNow, calls);
      else
        LastOn(calls);
      k.make(path);
      const std::size_t seen = DoorLog().size();
      const Listed l = List(kNow, CallerDay::Today);
      EXPECT_EQ(l.rows, Rows(calls, lastOn));
      EXPECT_NE(DoorLog().find("note text=\"callers (wwiv): " + path + ": " + k.reason + "\"", seen), std::string::npos)
          << DoorLog().substr(seen);
    }
  }
}

// laston.txt rewritten through every try of the settled read: the latest read that could be
// the file at rest is taken, not none, and never one WWIV had just emptied.
TEST(WwivSettledRead, ChangingThroughEveryTryTakesTheLatestAtRest) {
  struct Case {
    const char* what;
    std::string reads;  // each read's one line in turn, '-' an emptied file
    char taken;         // '-': nothing
  } cases[] = {
      {"agreeing at once", "aa", 'a'},
      {"agreeing after a change", "abb", 'b'},
      {"changing each time", "abcdefghijk", 'k'},
      {"the last read emptied", "abcdefghij-", 'j'},
      {"emptied at the last tries", "abcdefgh---", 'h'},
      {"only ever empty", "-----------", '-'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t next = 0;
    const auto read = [&](std::vector<std::string>& lines) {
      const char at = c.reads[std::min(next++, c.reads.size() - 1)];
      lines = at == '-' ? std::vector<std::string>{} : std::vector<std::string>{std::string(1, at)};
      return static_cast<int>(DosOk);
    };
    std::vector<std::string> lines;
    ASSERT_EQ(SettledRead(lines, read, WwivLastOnAtRest), DosOk);
    EXPECT_EQ(lines, c.taken == '-' ? std::vector<std::string>{} : std::vector<std::string>{std::string(1, c.taken)});
  }
}

// WWIV's way at each logon: laston.txt opened with "w", the last eight lines written again.
TEST_F(WwivFiles, BesideAWwivThatKeepsRewritingNothingIsLostOrGarbled) {
  dir.Mkdir("gfiles");
  const std::string path = dir.path + "/gfiles/laston.txt";
  const auto call = [](long n) {
    char name[32];
    snprintf(name, sizeof name, "Caller %06ld", n);
    return Logon(kNow - 60, n, name);
  };
  const auto rewrite = [&](long last) {
    std::vector<WwivLogon> calls;
    for (long n = last - 7; n <= last; ++n) calls.push_back(call(n));
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(WwivLastOnFile(calls, false).c_str(), f);
    fclose(f);
  };
  rewrite(8);
  long last = 8;
  LiveWriter host([&] { rewrite(++last); });
  CallersSetNow(kNow);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int reads = 0;
  for (; host.rounds < 200 && std::chrono::steady_clock::now() < until; ++reads) {
    CallerSource& s = WwivSource(dir.path + "/gfiles");
    std::string why;
    ASSERT_TRUE(s.Open(CallerDay::Today, why)) << why;
    std::vector<CallerRow> rows;
    CallerRow row;
    while (s.Next(row)) rows.push_back(row);
    s.Close();
    ASSERT_EQ(rows.size(), 8u) << "read " << reads;
    const long first = std::stol(rows[0].name.substr(7));
    for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].name, call(first + static_cast<long>(i)).name);
  }
  EXPECT_GE(host.rounds, 200);
}

// The whole program: the same calls as TODAY.BBS give the same bytes, but for the rate column.
TEST(WwivProgram, ListsAsEzycomListsTheSameCalls) {
  AwayFromMidnight();
  for (const bool yesterday : {false, true}) {
    SCOPED_TRACE(yesterday ? "yesterday" : "today");
    ListingNode node;
    const time_t noon = LocalNoon(yesterday ? 1 : 0);
    std::vector<WwivLogon> calls;
    std::vector<CallerSpec> ezycom;
    const char* names[] = {"Zo\x89 Brekke", "?ukasz", "Kelpie", "Jonas Fairweather"};
    for (int i = 0; i < 9; ++i) {
      WwivLogon c = Logon(noon - 3600 + 60 * i, 100 + i, names[i % 4], i % 3 + 1);
      c.newUser = i % 4 == 1;
      c.city = "Town " + std::to_string(i);
      c.state = "OR";
      c.speed = i % 2 ? "SSH" : "TELNET";
      calls.push_back(c);
      // laston.txt holds the last eight of today, with their towns; the log has every one.
      const bool town = !yesterday && i > 0;
      ezycom.push_back({static_cast<uint8_t>(c.instance), c.name, c.name, town ? c.city + ", OR" : "", 38400,
                        static_cast<uint8_t>(c.newUser ? 1 : 0)});
    }
    if (!yesterday) node.dir.Write("gfiles/laston.txt", WwivLastOnFile(calls, true));
    // The sysop's own local log-on, with the number of the call before it: WWIV's list has it not.
    WwivLogon sysop = Logon(noon - 3600 + 60 * 4 + 30, 104, "Marta Ostrova", 1);
    sysop.speed = "KB";
    sysop.sysop = true;
    std::string log;
    for (const auto& c : calls) log += WwivLogText(c) + (c.number == 105 ? WwivLogText(sysop) : "");
    node.dir.Write("gfiles/" + WwivLogName(noon), log);
    const DoorRun w = node.Run({"VANTOBEL_CALLERS=wwiv:" + node.dir.path + "/gfiles"}, yesterday);
    const DoorRun e = node.RunEzycom(ezycom, yesterday);
    ASSERT_EQ(w.exitCode, 0);
    ASSERT_EQ(e.exitCode, 0);
    EXPECT_EQ(WithoutRates(w.received), WithoutRates(e.received));
    EXPECT_NE(w.received.find("\x1b[1;34mSSH"), std::string::npos);
  }
}

}  // namespace
