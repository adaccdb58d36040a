// Synchronet's callers: logon.jsonl and logon.0.jsonl as its logon module writes them (our own
// writer, support/hosts/synchronet), read in the process, read beside a writer that appends,
// and listed by the built program byte for byte as the same calls from an Ezycom file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "callers/sources.h"
#include "callers/synchronet.h"
#include "platform/log.h"
#include "support/caller_file.h"
#include "support/day.h"
#include "support/door_run.h"
#include "support/hosts/synchronet.h"
#include "support/node_files.h"
#include "support/temp_files.h"

namespace {

// ---------------------------------------------------------------- in the process

// The door's day is 2027-01-15 in Berlin (UTC+1), at noon.
time_t BerlinTime(int day, int hour, int minute = 0) {
  // The zone is set for the whole process and stays set, so later tests in the same process also
  // see Berlin time. It has to be in force before the moment is worked out.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return LocalMoment(2027, 1, day, hour, minute);
}

// The log of the whole test program, and the lines added to it since the last look.
struct LogLines {
  // dir is declared before path because path is built from it, and members are initialised in the
  // order they are declared.
  TempDir dir;
  std::string path = dir.path + "/door.log";
  std::size_t seen = 0;
  LogLines() {
    // The log's path goes into the environment before the log is started; New reads the file at
    // that same path.
    setenv("DOOR_LOG", path.c_str(), 1);
    LogStart();
  }
  // Reads the whole log again but looks only past seen, and returns just the callers-skipped
  // entries, cut to begin at that word so that tests can compare them without time and node. A
  // call whose result is dropped serves to step over whatever earlier tests logged.
  std::vector<std::string> New() {
    const std::string all = ReadFile(path);
    std::vector<std::string> lines;
    for (std::size_t at = seen; at < all.size();) {
      std::size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(at, end - at);
      const std::size_t word = line.find(" callers-skipped ");  // after the time and node
      if (word != std::string::npos) lines.push_back(line.substr(word + 1));
      at = end + 1;
    }
    // Moving the mark to the end means an entry is returned by one call only. Entries of other
    // kinds are passed over for good, so a test after those must read the file itself.
    seen = all.size();
    return lines;
  }
};
// Made at the first call and kept until the program ends, so all the tests that use it share one
// log file and one mark.
LogLines& Log() {
  static LogLines log;
  return log;
}

// All three texts are derived from the alias, which lets Row build the expected row from the alias
// alone. The other fields keep their defaults: node 1, Telnet and 12 logons, so not a new user.
SynchronetCall Call(time_t t, const std::string& alias) {
  SynchronetCall c;
  c.time = t;
  c.alias = alias;
  c.name = "Real " + alias;
  c.location = "Town of " + alias;
  return c;
}
// The expected counterpart of Call in the form Shown gives. The defaults match an ordinary Telnet
// call; flags is 1 for a new user.
std::string Row(const std::string& alias, const std::string& rate = "TELNET", int flags = 0, const std::string& node = "1") {
  return node + "|Real " + alias + "|" + alias + "|Town of " + alias + "|" + rate + "|" + std::to_string(flags);
}
// Joins the fields with bars so that a whole row compares as one string and a mismatch prints
// readably. A local row shows "<local>" in place of its rate, so the local flag is tested as well.
std::string Shown(const CallerRow& r) {
  return r.node + "|" + r.name + "|" + r.alias + "|" + r.location + "|" + (r.local ? "<local>" : r.rate) + "|" +
         std::to_string(r.flags);
}

std::string Lines(const std::vector<SynchronetCall>& calls) { return SynchronetLines(calls); }
// A line of the writer's with one of its texts replaced by JSON of the test's own.
std::string Edited(SynchronetCall c, const std::string& from, const std::string& json) {
  // Only the first match is replaced, so from has to be distinctive: a value with its quotes, or a
  // key with its colon. When it isn't found the test fails and the line comes back unedited. The
  // LF at the end stays, so edited lines can be joined with others.
  std::string line = SynchronetLine(c, 4100);
  const std::size_t at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) line.replace(at, from.size(), json);
  return line;
}

// Stands for a file that is not written at all, which differs from an empty text: that one would
// still create the file.
const std::string kNoFile = "\x01(no file)";

struct SourceCase {
  const char* name;
  std::string older, newer;  // logon.0.jsonl, logon.jsonl
  CallerDay day;
  std::vector<std::string> rows;
  std::vector<std::string> skipped;  // the log's lines, with DIR for the directory
};

std::vector<SourceCase> Cases() {
  // The moments are 09:00 on the 15th, 20:00 on the 14th and 10:00 on the 12th. With the door's
  // clock at noon on the 15th, the last belongs to neither day that can be listed.
  const time_t today = BerlinTime(15, 9), yesterday = BerlinTime(14, 20), before = BerlinTime(12, 10);
  SynchronetCall newUser = Call(today, "Fresh"), second = Call(today, "Second"), web = Call(today, "Webby");
  // Logon counts of 1 and 2 stand on either side of the new-user rule: the first row is expected
  // with flag 1, the second with 0.
  newUser.totalLogons = 1;
  second.totalLogons = 2;
  web.web = true;
  web.protocol = "HTTP";
  SynchronetCall old = Call(today, "Oldform"), ssh = Call(today, "Sshone"), rlogin = Call(today, "Rlone"),
                 odd = Call(today, "Oddone"), local = Call(today, "Console");
  // With no protocol in the line, the expected rate comes from the user's connection instead, here
  // RLOGIN.
  old.protocol = "";
  old.connection = "RLogin";
  ssh.protocol = "SSH";
  rlogin.protocol = "RLogin";
  // Expected as "RAW?17S": put in capitals, the bar replaced by "?" and the text cut to seven
  // characters.
  odd.protocol = "Raw|17socket";
  local.protocol = "Local";
  SynchronetCall cp437 = Call(today, "Umlaut");
  cp437.name = "J\x84rg \x94zt\x81rk";  // a-, o-, u-umlaut as CP437 bytes
  // The literal is split after \xA2 because the d would otherwise be read as another hex digit.
  cp437.location = "?\xA2" "d?";        // Lodz: a CP437 host keeps the letters it lacks as "?"
  // The texts are longer than the row holds: 40 characters of name are expected cut to 35 and 30
  // of location to 25.
  SynchronetCall long35 = Call(today, "Long");
  long35.name = std::string(40, 'n');
  long35.location = std::string(30, 'l');
  const std::string longRow = "1|" + std::string(35, 'n') + "|Long|" + std::string(25, 'l') + "|TELNET|0";

  // Each entry gives name, older file, newer file, day, rows and log lines. In the case of lines
  // that are no call, the newer file's count of 13 is 3 not JSON objects (plain words, an array,
  // two objects on one line), 1 without a time, 8 with a value of the wrong kind or range, and 1
  // of 70000 blanks, over the 65536 of 64 KiB. The empty line is not counted at all.
  return {
      {"today's file and yesterday's", Lines({Call(yesterday, "Y1"), Call(yesterday, "Y2")}),
       Lines({Call(today, "T1"), Call(today + 60, "T2")}), CallerDay::Today, {Row("T1"), Row("T2")}, {}},
      {"yesterday from logon.0.jsonl", Lines({Call(yesterday, "Y1"), Call(yesterday, "Y2")}),
       Lines({Call(today, "T1")}), CallerDay::Yesterday, {Row("Y1"), Row("Y2")}, {}},
      // After a day without calls the event left logon.0.jsonl alone: it is older still, and
      // yesterday's calls are in logon.jsonl with today's.
      {"rotation skipped: yesterday in logon.jsonl", Lines({Call(before, "B1")}),
       Lines({Call(yesterday, "Y1"), Call(yesterday + 60, "Y2"), Call(today, "T1")}), CallerDay::Yesterday,
       {Row("Y1"), Row("Y2")}, {}},
      {"rotation skipped: today after yesterday", Lines({Call(before, "B1")}),
       Lines({Call(yesterday, "Y1"), Call(today, "T1")}), CallerDay::Today, {Row("T1")}, {}},
      // The event run by hand during the day: today's first calls moved to logon.0.jsonl.
      {"rotated today: both files, oldest first", Lines({Call(yesterday, "Y1"), Call(today, "T1")}),
       Lines({Call(today + 60, "T2")}), CallerDay::Today, {Row("T1"), Row("T2")}, {}},
      {"no event at all: every day in logon.jsonl", kNoFile,
       Lines({Call(before, "B1"), Call(yesterday, "Y1"), Call(today, "T1"), Call(today, "T2")}), CallerDay::Today,
       {Row("T1"), Row("T2")}, {}},
      {"only logon.0.jsonl", Lines({Call(yesterday, "Y1")}), kNoFile, CallerDay::Yesterday, {Row("Y1")}, {}},
      // Times are UTC; the day is the door's local one: 23:30 UTC on the 14th is 00:30 here.
      {"the local day, not UTC's", kNoFile,
       Lines({Call(BerlinTime(14, 23, 59), "Late"), Call(BerlinTime(15, 0, 30), "Early"),
              Call(BerlinTime(15, 23, 59), "Last"), Call(BerlinTime(16, 0, 0), "Tomorrow")}),
       CallerDay::Today, {Row("Early"), Row("Last")}, {}},
      {"new user, web logon, protocols", kNoFile, Lines({newUser, second, web, old, ssh, rlogin, odd, local}),
       CallerDay::Today,
       {Row("Fresh", "TELNET", 1), Row("Second"), Row("Webby", "WEB", 0, "Web"), Row("Oldform", "RLOGIN"),
        Row("Sshone", "SSH"), Row("Rlone", "RLOGIN"), Row("Oddone", "RAW?17S"), Row("Console", "<local>")},
       {}},
      {"CP437 bytes, escapes, mends and widths", kNoFile,
       Lines({cp437, long35}) +
           Edited(Call(today, "Esc"), "\"Real Esc\"", "\"\\u0141uk \\u00e4 \\u001b[2J |CR |03ok \\\"q\\\" \\\\ \\ud83d\\ude00\"") +
           Edited(Call(today, "Tab"), "\"Town of Tab\"", "\"a\\tb\\r\\nc\""),
       CallerDay::Today,
       {"1|J\x84rg \x94zt\x81rk|Umlaut|?\xA2" "d?|TELNET|0", longRow,
        "1|?uk \xE4 ?[2J ?CR |03ok \"q\" \\ ?|Esc|Town of Esc|TELNET|0", "1|Real Tab|Tab|a?b??c|TELNET|0"},
       {}},
      // The host writes a line with one write, and a reader may meet it half written.
      {"a torn last line", kNoFile, Lines({Call(today, "T1"), Call(today, "T2")}) + SynchronetLine(Call(today, "T3"), 1).substr(0, 700),
       CallerDay::Today, {Row("T1"), Row("T2")},
       {"callers-skipped path=DIR/logon.jsonl count=1 why=\"1 unended last line\""}},
      {"lines that are no call", Lines({Call(yesterday, "Y1")}) + "{\"time\":17\n",
       Lines({Call(today, "T1")}) + "\n" + "not json at all\n" + "[1,2,3]\n" + "{\"time\":\"noon\",\"node\":1}\n" +
           Edited(Call(today, "Gone"), "\"time\"", "\"tim\"") + Edited(Call(today, "Neg"), "\"node\":1", "\"node\":-3") +
           Edited(Call(today, "Big"), "\"node\":1", "\"node\":1000") +
           Edited(Call(today, "Str"), "\"node\":1", "\"node\":\"3\"") +
           Edited(Call(today, "NoUser"), "\"user\"", "\"usr\"") +
           Edited(Call(today, "Frac"), "\"time\":", "\"time\":1.5,\"was\":") + "{\"time\":-5,\"node\":1,\"user\":{}}\n" +
           Edited(Call(today, "NumName"), "\"Real NumName\"", "42") + "{\"time\":1}{\"time\":2}\n" +
           std::string(70000, ' ') + "\n" + Lines({Call(today, "T2")}),
       CallerDay::Today, {Row("T1"), Row("T2")},
       {"callers-skipped path=DIR/logon.0.jsonl count=1 why=\"1 not a JSON object\"",
        "callers-skipped path=DIR/logon.jsonl count=13 why=\"3 not a JSON object, 1 no time, 8 impossible values, 1 "
        "longer than 64 KiB\""}},
      {"an empty day", Lines({Call(before, "B1")}), Lines({Call(yesterday, "Y1")}), CallerDay::Today, {}, {}},
      {"node 999, the highest the row has room for", kNoFile,
       Edited(Call(today, "Top"), "\"node\":1", "\"node\":999"), CallerDay::Today, {Row("Top", "TELNET", 0, "999")}, {}},
      // An editor of another system may put a byte-order mark first.
      {"a byte-order mark before the first call", "\xEF\xBB\xBF" + Lines({Call(today, "T1")}),
       "\xEF\xBB\xBF" + Lines({Call(today + 60, "T2"), Call(today + 120, "T3")}), CallerDay::Today,
       {Row("T1"), Row("T2"), Row("T3")}, {}},
  };
}

TEST(SynchronetSource, ReadsTheCallsOfTheDay) {
  // Steps over what earlier tests logged, so that the first case compares only its own entries.
  Log().New();
  for (const SourceCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.older != kNoFile) dir.Write("logon.0.jsonl", c.older);
    if (c.newer != kNoFile) dir.Write("logon.jsonl", c.newer);
    // Fixes the door's idea of now at noon on the 15th, the day the cases are built around.
    // Without it the rows would depend on the date of the run.
    CallersSetNow(BerlinTime(15, 12));
    CallerSource& source = SynchronetSource(dir.path);
    std::string why;
    ASSERT_TRUE(source.Open(c.day, why)) << why;
    std::vector<std::string> rows;
    CallerRow row;
    while (source.Next(row)) rows.push_back(Shown(row));
    // The log is looked at only after Close, so that an entry written as late as that still counts
    // for this case.
    source.Close();
    EXPECT_EQ(rows, c.rows);
    std::vector<std::string> skipped;
    // The directory's name is known only now, so DIR is filled in here. Every expected line must
    // hold it: without a match, replace would throw.
    for (std::string s : c.skipped) skipped.push_back(s.replace(s.find("DIR"), 3, dir.path));
    // The whole list is compared, so a case that expects no skipped lines also fails when one is
    // logged.
    EXPECT_EQ(Log().New(), skipped);
  }
  CallersSetNow(0);
}

TEST(SynchronetSource, NothingToReadIsNotFoundWithThePathAndTheReason) {
  TempDir dir;
  dir.Mkdir("data");
  dir.Write("plain", "");
  // Three kinds of nothing: a missing directory is named by itself, while an empty one and a plain
  // file used as a directory give a reason for each of the two files, the older first. The
  // trailing slash of the second case must not appear twice in the paths.
  struct Case {
    std::string dir, why;
  } cases[] = {
      {dir.path + "/missing", dir.path + "/missing: no such directory"},
      {dir.path + "/data/", dir.path + "/data/logon.0.jsonl: No such file or directory; " + dir.path +
                                "/data/logon.jsonl: No such file or directory"},
      {dir.path + "/plain", dir.path + "/plain/logon.0.jsonl: Not a directory; " + dir.path +
                                "/plain/logon.jsonl: Not a directory"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(SynchronetSource(c.dir).Open(CallerDay::Today, why)) << c.dir;
    EXPECT_EQ(why, c.why);
  }
}

// A file that is there but cannot be read beside one that can: the calls of the other are
// listed, and the sysop is told of the one.
TEST(SynchronetSource, AFileThatCannotBeReadBesideOneThatCan) {
  // make puts something other than a plain file where logon.0.jsonl is looked for. An ordinary
  // open of a FIFO with no writer would block, and /dev/zero never ends, so a reader has to turn
  // both away by their kind. The lambdas capture nothing and return void: the first lets them be
  // plain function pointers, the second lets them use ASSERT.
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
    std::string reason;
  } cases[] = {
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "Is a directory"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
      {"a link to /dev/zero", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
       "not a regular file"},
      {"a link to itself", [](const std::string& p) { ASSERT_EQ(symlink(p.c_str(), p.c_str()), 0); },
       "Too many levels of symbolic links"},
      // Not there at all, as before the first rotation: nothing to tell.
      {"nothing", [](const std::string&) {}, ""},
      {"a link to nothing", [](const std::string& p) { ASSERT_EQ(symlink("gone", p.c_str()), 0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Log().New();
    // The raw length is taken because the entry looked for here is a note, which New leaves out.
    const std::size_t seen = ReadFile(Log().path).size();
    TempDir dir;
    c.make(dir.path + "/logon.0.jsonl");
    // One good call in the other file shows that the bad one doesn't stop the listing.
    dir.Write("logon.jsonl", Lines({Call(BerlinTime(15, 9), "T1")}));
    CallersSetNow(BerlinTime(15, 12));
    CallerSource& source = SynchronetSource(dir.path);
    std::string why;
    ASSERT_TRUE(source.Open(CallerDay::Today, why));
    CallerRow row;
    ASSERT_TRUE(source.Next(row));
    EXPECT_EQ(Shown(row), Row("T1"));
    EXPECT_FALSE(source.Next(row));
    source.Close();
    CallersSetNow(0);
    const std::string log = ReadFile(Log().path).substr(seen);
    // With no reason expected, the source must not have left any note, since a missing older file
    // is an ordinary state.
    if (c.reason.empty()) {
      EXPECT_EQ(log.find("callers (synchronet)"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("note text=\"callers (synchronet): " + dir.path + "/logon.0.jsonl: " + c.reason + "\""),
                std::string::npos)
          << log;
    }
  }
}

// What the source lists of a day: rows and the log's callers-skipped lines.
struct Read {
  std::vector<std::string> rows, skipped;
};
// Reads one day by either way of reading and returns both rows and skipped entries. The log is
// stepped over first, so skipped belongs to this read alone. A failed Open is reported with
// EXPECT, since ASSERT can't be used in a function that returns a value.
Read ReadDay(const std::string& dir, CallerDay day, bool whole) {
  Log().New();
  // The switch is set before Open and put back after Close, so that a later test doesn't read
  // every line without asking for it.
  SynchronetReadWhole(whole);
  CallerSource& source = SynchronetSource(dir);
  std::string why;
  Read r;
  EXPECT_TRUE(source.Open(day, why)) << why;
  CallerRow row;
  while (source.Next(row)) r.rows.push_back(Shown(row));
  source.Close();
  SynchronetReadWhole(false);
  r.skipped = Log().New();
  return r;
}

// The calls are a minute apart and named prefix0, prefix1 and so on: 40 from 09:00 end at 09:39.
// The count must be small enough for them to stay within the day the test means.
std::vector<SynchronetCall> Many(time_t from, int count, const std::string& prefix) {
  std::vector<SynchronetCall> v;
  for (int i = 0; i < count; ++i) v.push_back(Call(from + 60 * i, prefix + std::to_string(i)));
  return v;
}
// The parts are joined before they are written, so the system's total runs on through the whole
// file instead of starting again with each part.
std::string LinesOf(std::initializer_list<std::vector<SynchronetCall>> parts) {
  std::vector<SynchronetCall> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return Lines(all);
}

// The files are read back from their end to where the day begins: what that lists is what
// reading every line lists, however the day's lines lie.
TEST(SynchronetSource, ReadingBackListsWhatReadingEveryLineLists) {
  const time_t today = BerlinTime(15, 9), yesterday = BerlinTime(14, 9), before = BerlinTime(12, 9);
  // The first 700 bytes of a line, without its LF: a call of today that must not be listed.
  const std::string torn = SynchronetLine(Call(today + 3000, "Torn"), 1).substr(0, 700);
  // The cases put older lines between the day's calls, in runs of up to 20, so a reader going
  // backwards can't stop at the first line of another day. In the case far out of time order T1 is
  // expected twice: once from the single call and once from Many, which makes T0, T1 and T2. The
  // junk lines of 70000 and 200000 bytes are longer than a 64 KiB block, so the search for a
  // line's start has to go on across blocks.
  struct Case {
    const char* what;
    std::string older, newer;
    CallerDay day;
    std::vector<std::string> rows;
  } cases[] = {
      {"a call of the day among later lines of yesterday", kNoFile,
       LinesOf({Many(yesterday, 40, "Y"), {Call(today, "T1")}, Many(yesterday + 7200, 15, "L"), {Call(today + 60, "T2")}}),
       CallerDay::Today, {Row("T1"), Row("T2")}},
      {"a line of yesterday among the day's", kNoFile,
       LinesOf({Many(before, 30, "B"), {Call(today, "T1"), Call(yesterday, "Late"), Call(today + 60, "T2")}}),
       CallerDay::Today, {Row("T1"), Row("T2")}},
      {"a call of the day far out of time order", kNoFile,
       LinesOf({Many(yesterday, 30, "Y"), {Call(today, "T1"), Call(BerlinTime(1, 9), "Clock")},
                Many(today + 60, 3, "T")}),
       CallerDay::Today, {Row("T1"), Row("T0"), Row("T1"), Row("T2")}},
      {"a torn last line", kNoFile, LinesOf({Many(yesterday, 30, "Y"), Many(today, 2, "T")}) + torn, CallerDay::Today,
       {Row("T0"), Row("T1")}},
      {"no line of the day", Lines(Many(before, 20, "B")), Lines(Many(yesterday, 30, "Y")), CallerDay::Today, {}},
      {"the first line of the day", Lines(Many(yesterday, 20, "Y")), Lines(Many(today, 3, "T")), CallerDay::Today,
       {Row("T0"), Row("T1"), Row("T2")}},
      {"a file that begins with the day, with a run of older lines in it", kNoFile,
       LinesOf({{Call(today, "T1")}, Many(yesterday, 20, "Y"), {Call(today + 60, "T2")}}), CallerDay::Today,
       {Row("T1"), Row("T2")}},
      {"the day begun in logon.0.jsonl", Lines(Many(yesterday, 30, "Y")) + Lines(Many(today, 2, "A")),
       Lines(Many(today + 600, 2, "B")), CallerDay::Today, {Row("A0"), Row("A1"), Row("B0"), Row("B1")}},
      {"yesterday, with today after it", Lines(Many(before, 20, "B")),
       LinesOf({Many(before + 3600, 20, "C"), Many(yesterday, 3, "Y"), Many(today, 30, "T")}), CallerDay::Yesterday,
       {Row("Y0"), Row("Y1"), Row("Y2")}},
      {"lines that are no call among the day's", kNoFile,
       LinesOf({Many(yesterday, 30, "Y"), {Call(today, "T1")}}) + "{\"time\":\n" + "[]\n" + std::string(70000, 'x') + "\n" +
           Lines({Call(today + 60, "T2")}),
       CallerDay::Today, {Row("T1"), Row("T2")}},
      {"a long line of bytes from 80h among the day's", kNoFile,
       LinesOf({Many(yesterday, 30, "Y"), {Call(today, "T1")}}) + std::string(200000, '\xE9') + "\n" +
           Lines({Call(today + 60, "T2")}),
       CallerDay::Today, {Row("T1"), Row("T2")}},
      {"a byte-order mark on a file of the day", kNoFile, "\xEF\xBB\xBF" + Lines(Many(today, 2, "T")), CallerDay::Today,
       {Row("T0"), Row("T1")}},
  };
  CallersSetNow(BerlinTime(15, 12));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.older != kNoFile) dir.Write("logon.0.jsonl", c.older);
    dir.Write("logon.jsonl", c.newer);
    // Both ways read the same files, and each is compared with the written-out rows rather than
    // with the other, so a mistake they share would still show.
    const Read back = ReadDay(dir.path, c.day, false), whole = ReadDay(dir.path, c.day, true);
    EXPECT_EQ(back.rows, c.rows);
    EXPECT_EQ(whole.rows, c.rows);
  }
  CallersSetNow(0);
}

// How much of a never-rotated year is read for one day's list: the day and a little before it,
// not the year.
long BytesRead() {
  // On Linux, rchar counts the bytes this process has asked for through read calls, whether they
  // came from the disk or the cache, so a warm cache hides nothing. It only grows, so callers take
  // the difference of two looks. Where the entry isn't there the result is -1.
  const std::string io = ReadFile("/proc/self/io");
  const std::size_t at = io.find("rchar: ");
  // Seven is the length of "rchar: "; stol stops at the end of the number.
  return at == std::string::npos ? -1 : std::stol(io.substr(at + 7));
}

TEST(SynchronetSource, ANeverRotatedYearIsReadAsFarAsTheDay) {
  // This test makes no BerlinTime call, so it sets the zone itself. It doesn't fix the clock
  // either: the writer's last day is the real today.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  TempDir dir;
  const long lines = WriteSynchronetYear(dir.path + "/logon.jsonl", 365, 100, 300);
  ASSERT_EQ(lines, 365 * 100 + 300);
  // Makes sure the file is big enough for the limit below to mean something: 365 * 100 * 1800 is
  // 65.7 million bytes.
  ASSERT_GT(std::filesystem::file_size(dir.path + "/logon.jsonl"), 365u * 100 * 1800);
  // The limit is 2 * 300 * 2100 + 4 * 65536 = 1,522,144 bytes, under 3 percent of the file. The
  // looks at the log inside ReadDay count towards it too.
  const long before = BytesRead();
  const Read back = ReadDay(dir.path, CallerDay::Today, false);
  const long read = BytesRead() - before;
  EXPECT_EQ(back.rows.size(), 300u);
  EXPECT_EQ(back.skipped, std::vector<std::string>{});
  // The day's 300 lines twice (back, then forward), and blocks of 64 KiB on either side.
  EXPECT_LT(read, 2 * 300 * 2100 + 4 * 65536) << read;
  // Done after the measurement, since reading every line goes through the whole file and would
  // swamp the figure.
  const Read whole = ReadDay(dir.path, CallerDay::Today, true);
  EXPECT_EQ(back.rows, whole.rows);
}

// A line with no end that runs on and on (here to 4 GiB in a sparse file): the reading stops a
// megabyte into it, with a word to the sysop, whether it is the whole file or follows a call.
TEST(SynchronetSource, ALineWithNoEndIsNotReadToItsEnd) {
  CallersSetNow(BerlinTime(15, 12));
  // Without the call the endless line starts at the first byte; with it, just after the LF of a
  // good line, which must still be listed.
  for (const bool call : {false, true}) {
    TempDir dir;
    const std::string path = dir.Write("logon.jsonl", call ? Lines({Call(BerlinTime(15, 9), "T1")}) : "");
    // Growing a file by truncate fills it with zero bytes that take no disk space. No LF is among
    // them, so the rest of the file is one line.
    ASSERT_EQ(truncate(path.c_str(), 4LL << 30), 0);
    for (const bool whole : {false, true}) {
      SCOPED_TRACE(std::string(call ? "after a call" : "the whole file") + (whole ? ", every line" : ", read back"));
      const long before = BytesRead();
      const Read r = ReadDay(dir.path, CallerDay::Today, whole);
      // The bound is 4 MiB of a 4 GiB file, which leaves room above the single megabyte for
      // reading the same stretch more than once.
      EXPECT_LT(BytesRead() - before, 4L << 20);
      // Both ways of reading must log the same single entry, so how the file was read makes no
      // difference to what the sysop is told.
      EXPECT_EQ(r.skipped, std::vector<std::string>{"callers-skipped path=" + path +
                                                    " count=1 why=\"1 longer than 1 MiB: read no further\""});
      EXPECT_EQ(r.rows, call ? std::vector<std::string>{Row("T1")} : std::vector<std::string>{});
    }
  }
  CallersSetNow(0);
}

// The host appends a line with one write while the door reads: every line ended before the
// open is listed, in order, and nothing half written ever is.
TEST(SynchronetSource, ReadsBesideAWriterThatAppends) {
  Log().New();
  TempDir dir;
  const std::string path = dir.Write("logon.jsonl", "");
  const time_t now = BerlinTime(15, 12);
  constexpr int kLines = 3000;
  // Counts the lines whose write has returned. It is raised after the write, so the reader may
  // rely on that many lines being complete in the file.
  std::atomic<int> written{0};
  std::thread writer([&] {
    // With O_APPEND each write lands at the current end of the file, as a host's does.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    for (int i = 0; i < kLines; ++i) {
      const std::string line = SynchronetLine(Call(now, "Caller" + std::to_string(i)), 4100 + i);
      if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      written.store(i + 1);
      // Over 3000 lines these pauses come to at least 150 ms, which gives the reader time for
      // several passes while the file grows.
      usleep(50);
    }
    close(fd);
  });
  CallersSetNow(now);
  CallerSource& source = SynchronetSource(dir.path);
  int passes = 0;
  for (bool last = false; !last; ++passes) {
    // Looked at before the source is opened: once all the lines are known to be written, the pass
    // that follows is the last and has to list every one. Looked at after the pass, it could end
    // the loop on a listing made too early.
    last = written.load() == kLines;
    const int before = written.load();
    std::string why;
    ASSERT_TRUE(source.Open(CallerDay::Today, why)) << why;
    int n = 0;
    CallerRow row;
    while (source.Next(row)) {
      // Row n must be caller n, so a gap, a repeat or a swap fails at once.
      ASSERT_EQ(Shown(row), Row("Caller" + std::to_string(n))) << "pass " << passes;
      ++n;
    }
    source.Close();
    // More than before is allowed, because the writer goes on while the pass runs; fewer would
    // mean that a finished line was missed.
    ASSERT_GE(n, before);
    if (last) {
      EXPECT_EQ(n, kLines);
    }
  }
  writer.join();
  CallersSetNow(0);
  // The one thing that may be skipped is a last line still without its LF. Any other reason would
  // mean that a half-written line was taken for a whole one.
  for (const std::string& line : Log().New()) EXPECT_NE(line.find("why=\"1 unended last line\""), std::string::npos) << line;
  // Each pass but the last began before the writer had finished, so three or more passes show that
  // at least two of them started beside it.
  EXPECT_GT(passes, 2);
}

// ---------------------------------------------------------------- the whole program

const char* kFooterPrompt = "r ]";

struct Node {
  TempDir dir;
  // Both paths are built from dir, which therefore has to be declared first. The constructor makes
  // the directories but no caller files; a test adds those it needs.
  std::string data = dir.path + "/sbbs/data", ezy = dir.path + "/ezycom";
  Node() {
    WriteTestNode(dir);
    dir.Mkdir("sbbs/data");
    dir.Mkdir("ezycom");
  }
  // Runs the built door in this node with its log in door.log. page adds an Enter at the "d ]"
  // prompt ahead of the footer's, for a list long enough to stop on the way: the test with ten
  // calls asks for it, the shorter lists don't.
  DoorRun Run(const std::vector<std::string>& env, const std::vector<std::string>& args = {}, bool page = false) const {
    DoorRun r;
    r.directory = dir.path;
    r.env = env;
    r.env.push_back("DOOR_LOG=" + dir.path + "/door.log");
    r.args = args;
    if (page) r.steps.push_back({"d ]", "\r"});
    r.steps.push_back({kFooterPrompt, "\r"});
    r.captureStderr = true;
    r.Run();
    return r;
  }
};

// The same calls as Synchronet and as Ezycom keep them. Ezycom's rate is a number of the
// row's own (10001, 10002, ...) and a web logon's node 255, so that the caller's bytes for
// Synchronet are Ezycom's with exactly those texts replaced by Synchronet's word and "Web".
struct Calls {
  std::vector<SynchronetCall> synchronet;
  std::vector<CallerSpec> ezycom;
  std::vector<std::pair<std::string, std::string>> replaced;
  // Adds one call to both records and notes the text to swap, so the three lists stay in step.
  // word is the rate as the door should show it, not as the host stores it.
  void Add(const SynchronetCall& c, const std::string& word) {
    synchronet.push_back(c);
    // Taken from the size before the call is added, so the first rate is 10001. No two calls share
    // a number, so each replacement finds its own row.
    const int rate = 10001 + static_cast<int>(ezycom.size());
    ezycom.push_back({static_cast<uint8_t>(c.web ? 255 : c.node), c.name, c.alias, c.location, rate,
                      static_cast<uint8_t>(c.totalLogons == 1 ? 0x01 : 0)});
    // The colour code in front ties the match to the way a rate is drawn, so the same digits
    // elsewhere are left alone.
    replaced.push_back({"\x1b[1;34m" + std::to_string(rate), "\x1b[1;34m" + word});
  }
  // Turns the bytes received for the Ezycom file into those expected for Synchronet. A rate that
  // isn't found fails the test, which also catches a row missing from the listing.
  std::string AsSynchronet(std::string bytes) const {
    for (const auto& [from, to] : replaced) {
      const std::size_t at = bytes.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) bytes.replace(at, from.size(), to);
    }
    // The colour code before the node is 7 bytes long, so at + 7 is where "255" starts. "Web" is
    // as long, so no column moves, and the loop ends because a replaced node no longer matches.
    for (std::size_t at; (at = bytes.find("\x1b[0;36m255\x1b[")) != std::string::npos;) bytes.replace(at + 7, 3, "Web");
    return bytes;
  }
};

// The user's connection is set to the protocol as well, so the two agree unless a test changes
// one. The default of 9 logons is no new user; 1 is.
SynchronetCall Caller(time_t t, int node, const char* protocol, const char* name, const char* alias,
                      const char* location, int logons = 9) {
  SynchronetCall c;
  c.time = t;
  c.node = node;
  c.protocol = protocol;
  c.connection = protocol;
  c.name = name;
  c.alias = alias;
  c.location = location;
  c.totalLogons = logons;
  return c;
}

// Gives count calls from noon of the day on, a minute apart, going round the ten below when count
// is higher. The new users are the second, fifth and ninth, so ten calls hold three and four calls
// hold one.
Calls DayOfCalls(int daysBack, int count) {
  const time_t t = LocalNoon(daysBack);
  const SynchronetCall all[] = {
      Caller(t, 1, "Telnet", "Jonas Fairweather", "Tidewalker", "Harbour Town, ME"),
      Caller(t, 2, "SSH", "Ilse Marchetti", "Nightjar", "Brindlecombe, UK", 1),
      Caller(t, 3, "RLogin", "J\x81rgen Wei\xE1", "Kesselflicker", "L\x81" "beck, DE"),
      Caller(t, 0, "HTTP", "Theo Lindqvist", "Frostbyte", "Kiruna Sound, SE"),
      Caller(t, 12, "", "Gus Abernathy", "Ironkettle", "Dunmore Falls, PA", 1),
      Caller(t, 1, "Telnet", "?ukasz Wr\xA2" "bel", "Kruk", "?\xA2" "d?, PL"),
      Caller(t, 2, "SSH", "Nadia Kowalczyk", "Quillwright", "Old Orchard, NS"),
      Caller(t, 4, "Telnet", "Emeka Hartwell", "Moonrigger", "Cinder Flats, NV"),
      Caller(t, 2, "RLogin", "Declan O'Rourke", "Bogrunner", "Kilvarra, IE", 1),
      Caller(t, 1, "Telnet", "Yuki Tanabe", "Paperlantern", "Minato Hills, JP"),
  };
  // The expected rates, in the order of the calls above. The fifth is empty because the loop gives
  // it TELNET, from the user's connection.
  const char* words[] = {"TELNET", "SSH", "RLOGIN", "WEB", "", "TELNET", "SSH", "TELNET", "RLOGIN", "TELNET"};
  Calls calls;
  for (int i = 0; i < count; ++i) {
    SynchronetCall c = all[i % 10];
    c.time += 60 * i;
    c.web = i % 10 == 3;
    // The fifth call has no protocol, and Caller copied that empty text to the connection, so the
    // connection is filled in here.
    if (i % 10 == 4) c.connection = "Telnet";  // before v3.20: the user's connection, no protocol
    calls.Add(c, i % 10 == 4 ? "TELNET" : words[i % 10]);
  }
  return calls;
}

// Name, size and time of last change of each entry, enough to tell whether anything was added,
// removed or written to. It is sorted because a directory is read in no particular order.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string() + " " + std::to_string(std::filesystem::file_size(e.path())) + " " +
                  std::to_string(std::filesystem::last_write_time(e.path()).time_since_epoch().count()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SynchronetProgram, ListsTodayAsTheSameCallsFromAnEzycomFile) {
  // The calls are dated by the real clock, so the day must not turn between writing the files and
  // the door's run.
  AwayFromMidnight();
  Node node;
  Calls today = DayOfCalls(0, 10), yesterday = DayOfCalls(1, 3);
  // Yesterday's in logon.0.jsonl; a line the host is writing now; a line that does not parse.
  WriteSynchronetFile(node.data + "/logon.0.jsonl", yesterday.synchronet);
  std::string lines = SynchronetLines(today.synchronet);
  // Goes in after the first line's LF, so good calls lie on both sides of the broken one and must
  // all be listed.
  lines.insert(lines.find('\n') + 1, "{\"time\":\n");
  lines += SynchronetLine(today.synchronet[0], 1).substr(0, 500);
  node.dir.Write("sbbs/data/logon.jsonl", lines);
  WriteCallerFile(node.ezy + "/TODAY.BBS", today.ezycom);
  // Taken when the test's last file is in place, so any later difference comes from the runs of
  // the door.
  const std::vector<std::string> before = Listing(node.data);

  DoorRun ezycom = node.Run({"EZY=" + node.ezy}, {}, true);
  DoorRun synchronet = node.Run({"VANTOBEL_CALLERS=synchronet:" + node.data}, {}, true);
  ASSERT_EQ(ezycom.exitCode, 0);
  ASSERT_EQ(synchronet.exitCode, 0);
  // The whole stream is compared, colours and cursor moves included, not just the text on the
  // screen.
  EXPECT_EQ(synchronet.received, today.AsSynchronet(ezycom.received));
  // Ten calls with three first logons among them; neither the broken line nor the unended one is
  // counted.
  EXPECT_TRUE(synchronet.ScreenHas("Newusers: [03]   Total Calls: [10]"));
  EXPECT_EQ(synchronet.errors, "");
  EXPECT_EQ(Listing(node.data), before);  // nothing written there
  const std::string log = ReadFile(node.dir.path + "/door.log");
  EXPECT_NE(log.find("callers-skipped path=" + node.data + "/logon.jsonl count=2 why=\"1 not a JSON object, 1 unended last line\""),
            std::string::npos)
      << log;
}

// SBBSDATA, which Synchronet sets for its doors, names the directory when nothing else does.
TEST(SynchronetProgram, YesterdayFromBothFilesWithAliases) {
  AwayFromMidnight();
  Node node;
  Calls yesterday = DayOfCalls(1, 4);
  // Three days back, so Greybeard stands in the older file but must not be listed.
  const time_t before = LocalNoon(3);
  std::vector<SynchronetCall> older = {Caller(before, 1, "SSH", "Old Timer", "Greybeard", "Far Away")};
  older.push_back(yesterday.synchronet[0]);
  older.push_back(yesterday.synchronet[1]);
  std::vector<SynchronetCall> newer = {yesterday.synchronet[2], yesterday.synchronet[3]};
  // A call of today closes the newer file. Yesterday's four are thus split two and two, with a
  // call of another day at either end.
  newer.push_back(DayOfCalls(0, 1).synchronet[0]);
  WriteSynchronetFile(node.data + "/logon.0.jsonl", older);
  WriteSynchronetFile(node.data + "/logon.jsonl", newer);
  WriteCallerFile(node.ezy + "/YESTER.BBS", yesterday.ezycom);

  DoorRun ezycom = node.Run({"EZY=" + node.ezy}, {"/Y", "/A"});
  // The same switches in small letters, and the directory with a slash at its end: neither may
  // change the listing.
  DoorRun synchronet = node.Run({"SBBSDATA=" + node.data + "/"}, {"/y", "/a"});
  ASSERT_EQ(ezycom.exitCode, 0);
  ASSERT_EQ(synchronet.exitCode, 0);
  EXPECT_EQ(synchronet.received, yesterday.AsSynchronet(ezycom.received));
  EXPECT_TRUE(synchronet.ScreenHas("Kesselflicker"));
  EXPECT_EQ(synchronet.errors, "");
}

TEST(SynchronetProgram, MissingDirectoryIsCallerFileNotFound) {
  Node node;
  // The Ezycom directory is there but holds no caller file, so this run gives the screen that the
  // missing Synchronet directory has to match byte for byte.
  DoorRun ezycom = node.Run({"EZY=" + node.ezy});
  DoorRun synchronet = node.Run({"VANTOBEL_CALLERS=synchronet:" + node.dir.path + "/nowhere"});
  ASSERT_EQ(synchronet.exitCode, 0);
  EXPECT_EQ(synchronet.received, ezycom.received);
  EXPECT_TRUE(synchronet.ScreenHas(" Caller file not found! Inform your sysop!"));
  // The reason goes to standard error and to the log in the same words, while the caller sees only
  // the general message. The exit code stays 0.
  const std::string text = "caller file not found (synchronet): " + node.dir.path + "/nowhere: no such directory";
  EXPECT_EQ(synchronet.errors, "vantobel: " + text + "\n");
  EXPECT_NE(ReadFile(node.dir.path + "/door.log").find("note text=\"" + text + "\""), std::string::npos);
}

}  // namespace
