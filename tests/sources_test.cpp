// What every caller source shares: the mends of a record's text, UTF-8 to CP437, the days of
// the door's local time, and the choice of the source from the environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "callers/sources.h"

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

}  // namespace
