// What every caller source shares: the mends of a record's text, UTF-8 to CP437, the days of
// the door's local time, and the choice of the source from the environment.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "callers/sources.h"
#include "support/caller_file.h"
#include "support/door_run.h"
#include "support/day.h"
#include "support/hosts/enigma.h"
#include "support/hosts/mystic.h"
#include "support/hosts/synchronet.h"
#include "support/hosts/wwiv.h"
#include "support/shell.h"
#include "support/temp_files.h"

namespace {

TEST(CallerText, ControlBytesAndLineEndCodesAreMendedAndTheFieldIsCut) {
  struct Case {
    std::string in;
    std::size_t width;
    std::string out;
  } cases[] = {
      {"Jonas", 35, "Jonas"},
      {"a\x1b[2Jb", 35, "a?[2Jb"},     // no sequence of a caller's reaches the next caller
      {"x|CRy|crz|03w", 35, "x?CRy|crz|03w"},  // a local line end would break the row; colours stay
      {std::string("\x00\x7f\x84", 3), 35, "??\x84"},
      {"abcdef", 3, "abc"},
      {"ab|CR", 3, "ab|"},  // cut first: what is left is no code
  };
  for (const Case& c : cases) EXPECT_EQ(CallerText(c.in, c.width), c.out) << c.in;
}

TEST(CallerText, Utf8BecomesCp437OrItsNearestLetterAndAQuestionMarkWhereNoneFits) {
  struct Case {
    std::string in;
    std::size_t width;
    std::string out;
  } cases[] = {
      {"J\xc3\xbcrgen Wei\xc3\x9f", 35, "J\x81rgen Wei\xe1"},  // ü and ß are CP437's
      {"\xc5\x81\xc3\xb3" "d\xc5\xba", 35, "L\xa2" "dz"},      // Ł and ź are not: their base letters
      {"\xc3\x98rjan \xc3\x98vreb\xc3\xb8", 35, "Orjan Ovrebo"},
      {"\xc5\xbc\xc4\x87\xc5\xa0\xc3\x83\xc3\xbd\xc3\x9e", 35, "zcSAyT"},
      {"\xc5\x90\xc5\x91\xc5\xb0\xc5\xb1", 35, "\x99\x94\x9a\x81"},  // Hungarian's double acute: CP437's umlaut
      {"\xc8\x98tef\xc4\x83nescu", 35, "Stefanescu"},                      // Romanian's comma below
      {"O\xe2\x80\x99" "Brien \xe2\x80\x93 \xe2\x80\x9cOB\xe2\x80\x9d", 35, "O'Brien - \"OB\""},
      {"Mu\xcc\x88ller", 35, "Muller"},  // a combining mark: the letter before it alone
      {"\xd0\x96\xe7\x94\xb0\xce\xb1", 35, "??\xe0"},  // Cyrillic and CJK have no near letter; α is CP437's
      {"\xe2\x94\x80\xe2\x98\xba", 35, "\xc4?"},               // a box line; the smiley's byte is a control
      {"a\xff" "b\xc3", 35, "a?b?"},                             // not UTF-8, and cut inside a character
      {"\xc3\xa4\xc3\xa4\xc3\xa4", 2, "\x84\x84"},
  };
  for (const Case& c : cases) EXPECT_EQ(CallerTextFromUtf8(c.in, c.width), c.out) << c.in;
}

TEST(CallerDays, AreDaysOfTheLocalTime) {
  setenv("TZ", "Pacific/Auckland", 1);
  tzset();
  // 2027-01-01 10:30 UTC is 23:30 on the 1st in Auckland (UTC+13 in summer).
  CallersSetNow(1798799400);
  EXPECT_EQ(CallerDayDate(CallerDay::Today), (CallerDate{2027, 1, 1}));
  EXPECT_EQ(CallerDayDate(CallerDay::Yesterday), (CallerDate{2026, 12, 31}));
  EXPECT_EQ(CallerDateOf(1798799400 + 3600), (CallerDate{2027, 1, 2}));
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(CallerDayDate(CallerDay::Today), (CallerDate{2027, 1, 1}));
  // After a day of 23 hours, yesterday is that day, not the one before it.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  CallersSetNow(1806273000);  // 2027-03-29 00:30 CEST; the clocks went forward on the 28th
  EXPECT_EQ(CallerDayDate(CallerDay::Yesterday), (CallerDate{2027, 3, 28}));
  CallersSetNow(0);
  unsetenv("TZ");
  tzset();
}

TEST(CallerChoice, FollowsTheSettingThenEzyThenSynchronetsOwn) {
  struct Case {
    const char* callers;
    const char* ezy;
    const char* sbbs;
    const char* kind;
    const char* dir;
  } cases[] = {
      {"mystic:/mystic/data", "/ezy", "/sbbs/data", "mystic", "/mystic/data"},
      {"ezycom:/srv/a:b", nullptr, nullptr, "ezycom", "/srv/a:b"},  // the first colon ends the kind
      {nullptr, "/ezy", "/sbbs/data", "ezycom", "/ezy"},             // EZY set: the sysop's choice
      {nullptr, nullptr, "/sbbs/data", "synchronet", "/sbbs/data"},
      {nullptr, nullptr, nullptr, "ezycom", ""},                     // the EZY message
  };
  for (const Case& c : cases) {
    auto set = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
    set("VANTOBEL_CALLERS", c.callers);
    set("EZY", c.ezy);
    set("SBBSDATA", c.sbbs);
    const CallerChoice choice = CallerSourceChoose();
    EXPECT_STREQ(choice.kind, c.kind);
    EXPECT_EQ(choice.dir, c.dir);
    EXPECT_NE(choice.source, nullptr);
  }
  unsetenv("VANTOBEL_CALLERS");
  unsetenv("EZY");
  unsetenv("SBBSDATA");
}

// A door run as root reads the files of a host whose directory is another user's: that user
// may put a link there in place of the host's file. It is followed only to a file of theirs
// (or anywhere when the directory is root's own); a link to a file only root may read is the
// bulletin's "not found", the sysop told why.
TEST(HostFiles, RootFollowsALinkOnlyToAFileOfTheDirectorysOwner) {
  if (geteuid() != 0 || !Have("setpriv")) GTEST_SKIP() << "needs root and setpriv (util-linux)";
  constexpr uid_t kOther = 65534;
  const time_t now = LocalNoon(0);
  // ENiGMA's day is in two databases: the link stands in for the calls', the users' is beside it.
  static const auto enigma = [](time_t t) {
    static TempDir made;
    static bool written = false;
    if (!written) {
      written = true;
      EnigmaDb e(made.path + "/db");
      e.AddUser({1, "Tidewalker", "Jonas Fairweather", "Harbour Town"});
      EnigmaCall c;
      c.userId = 1;
      c.at = t;
      e.AddCall(c);
    }
    return made.path + "/db/";
  };
  struct Host {
    const char* kind;
    const char* file;  // the host's file the link stands in for
    std::string (*bytes)(time_t now);
    void (*beside)(const std::string& host, time_t now) = nullptr;  // the host's other files
  } hosts[] = {
      {"ezycom", "TODAY.BBS", [](time_t) { return CallerFileBytes({{1, "Jonas Fairweather", "Tidewalker", "Harbour Town", 2400, 0}}); }},
      {"synchronet", "logon.jsonl",
       [](time_t t) {
         SynchronetCall c;
         c.time = t;
         c.name = "Jonas Fairweather";
         c.alias = "Tidewalker";
         return SynchronetLines({c});
       }},
      {"mystic", "callers.dat",
       [](time_t t) {
         MysticCall c;
         c.when = t;
         c.handle = "Tidewalker";
         return MysticCallers({c});
       }},
      {"wwiv", "laston.txt",
       [](time_t t) {
         WwivLogon c;
         c.when = t;
         c.number = 7;
         c.name = "Tidewalker";
         return WwivLastOnFile({c}, false);
       }},
      {"enigma", "system.sqlite3", [](time_t t) { return ReadFile(enigma(t) + "system.sqlite3"); },
       [](const std::string& host, time_t t) {
         std::ofstream(host + "/user.sqlite3", std::ios::binary) << ReadFile(enigma(t) + "user.sqlite3");
       }},
  };
  struct Case {
    const char* what;
    bool theirsDirectory;  // else root's
    bool theirsFile;       // the file the link leads to; else root's, in a directory only root may enter
    bool listed;
  } cases[] = {
      {"their directory, a link to root's file", true, false, false},
      {"their directory, a link to their own file", true, true, true},
      {"root's directory, a link to root's file", false, false, true},
      {"root's directory, a link to their file", false, true, true},
  };
  CallersSetNow(now);
  for (const Host& h : hosts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(h.kind) + ": " + c.what);
      TempDir place;
      ASSERT_EQ(chmod(place.path.c_str(), 0755), 0);
      const std::string host = place.Mkdir("host"), secret = place.Mkdir("secret"), theirs = place.Mkdir("theirs");
      ASSERT_EQ(chmod(secret.c_str(), 0700), 0);
      const std::string target = (c.theirsFile ? theirs : secret) + "/" + h.file;
      place.Write(c.theirsFile ? std::string("theirs/") + h.file : std::string("secret/") + h.file, h.bytes(now));
      ASSERT_EQ(chmod(target.c_str(), 0600), 0);
      if (c.theirsFile) {
        ASSERT_EQ(chown(target.c_str(), kOther, kOther), 0);
      }
      if (c.theirsDirectory) {
        ASSERT_EQ(chown(host.c_str(), kOther, kOther), 0);
      }
      if (h.beside != nullptr) h.beside(host, now);
      const std::string link = host + "/" + h.file;
      // The link made by whoever owns the directory.
      const Shelled made = Shell((c.theirsDirectory ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                                 std::string("ln -s ") + target + " " + link);
      ASSERT_EQ(made.status, 0) << made.output;
      setenv("VANTOBEL_CALLERS", (std::string(h.kind) + ":" + host).c_str(), 1);
      const CallerChoice choice = CallerSourceChoose();
      unsetenv("VANTOBEL_CALLERS");
      std::string why;
      const bool opened = choice.source->Open(CallerDay::Today, why);
      CallerRow row;
      const bool one = opened && choice.source->Next(row);
      if (opened) choice.source->Close();
      EXPECT_EQ(opened, c.listed) << why;
      EXPECT_EQ(one, c.listed);
      if (!c.listed) {
        EXPECT_NE(why.find(link + ": a link to a file of user 0 in a directory of user 65534: not followed"),
                  std::string::npos)
            << why;
        EXPECT_EQ(row.alias, "");
      } else {
        EXPECT_EQ(row.alias, "Tidewalker");
      }
    }
  }
  CallersSetNow(0);
}

}  // namespace
