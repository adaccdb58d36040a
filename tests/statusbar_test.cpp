/*
 * Checks the status bar on screen row 25 and the minutes it counts down, against a clock that the
 * tests set themselves. The fixture puts both the start and the present time at 10:00, so
 * timeLeftMinutes is the very figure the bar shows until a test moves the clock. UpdateStatusBar
 * draws the frame while statusFramePending is set, later rewrites the minutes alone, and ends the
 * process when the time check is on and too few minutes remain. The tests of that ending therefore
 * run it in a child process.
 */
#include "door/statusbar.h"

#include <ostream>

#include "door/console.h"
#include "platform/clock.h"
#include "support/door_test.h"
#include "support/exit_report.h"

namespace {

class StatusBarTest : public DoorTest {
 protected:
  void SetUp() override {
    DoorTest::SetUp();
    Door.statusForeground = 14;
    Door.statusBackground = 5;
    // Pending, so the first UpdateStatusBar of a test draws the whole frame and not just the
    // minutes.
    Door.statusFramePending = 1;
    Door.statusBarEnabled = 1;
    Door.timeCheckEnabled = 1;
    Door.minMinutesLeft = 1;
    Door.startHour = 10;
    ClockSet(10, 0, 0);
  }
  void TearDown() override {
    // The set time belongs to the process, not the fixture, so it is given up here; -1 is no hour
    // of the day.
    ClockSet(-1, 0, 0);
    DoorTest::TearDown();
  }
  // The string counts from 0 and the screen from 1: offset 72, length 7 is columns 73 to 79.
  static std::string Minutes() { return Row(25).substr(72, 7); }
};

struct UsedCase {
  int startH, startM, startS, nowH, nowM, nowS;
  uint16_t used;
};

void PrintTo(const UsedCase& c, std::ostream* os) {
  *os << c.startH << ":" << c.startM << ":" << c.startS << " to " << c.nowH << ":" << c.nowM << ":" << c.nowS;
}

class MinutesUsedTest : public StatusBarTest, public ::testing::WithParamInterface<UsedCase> {};

TEST_P(MinutesUsedTest, CountsWholeMinutesSinceTheStart) {
  const UsedCase& c = GetParam();
  Door.startHour = static_cast<uint16_t>(c.startH);
  Door.startMinute = static_cast<uint16_t>(c.startM);
  Door.startSecond = static_cast<uint16_t>(c.startS);
  ClockSet(c.nowH, c.nowM, c.nowS);
  EXPECT_EQ(MinutesUsed(), c.used);
  Door.timeLeftMinutes = 30;
  // The result is signed: 125 minutes used of 30 must give -95, not wrap round.
  EXPECT_EQ(MinutesLeft(), 30 - c.used);
}

// An earlier hour counts as past midnight (22:00 to 1:30 is 210), but 10:30 to 10:10 gives 0, not
// the 1420 minutes of a wrapped day.
INSTANTIATE_TEST_SUITE_P(Clock, MinutesUsedTest,
                         ::testing::Values(UsedCase{23, 50, 0, 0, 10, 0, 20},     // past midnight
                                           UsedCase{10, 0, 59, 10, 1, 58, 0},     // 59 seconds
                                           UsedCase{10, 30, 0, 10, 10, 0, 0},     // clock went back
                                           UsedCase{9, 15, 30, 11, 20, 45, 125},  // hours count
                                           UsedCase{22, 0, 0, 1, 30, 0, 210}));

TEST_F(StatusBarTest, ElapsedTimeSplitsHoursMinutesSeconds) {
  uint16_t h, m, s;
  // The later time goes first, then the start; the results come back through the last three
  // arguments.
  ElapsedTime(11, 20, 45, 9, 15, 30, h, m, s);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(m, 5);
  EXPECT_EQ(s, 15);
  ElapsedTime(0, 10, 0, 23, 50, 0, h, m, s);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(m, 20);
  EXPECT_EQ(s, 0);
}

TEST_F(StatusBarTest, FrameFieldsCoverEachOtherInTableOrder) {
  Door.nodeNumber = 123;
  // From column 12 the 40 letters would reach column 51; the text put at column 43 leaves 31 of
  // them, up to "e".
  Door.userFullName = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";  // 40: runs under column 43
  Door.timeLeftMinutes = 45;
  UpdateStatusBar();

  std::string want(80, ' ');
  auto put = [&](int column, const std::string& s) { want.replace(column - 1, s.size(), s); };
  put(1, " Node #12");  // the third digit lies under the separator
  put(10, "\xFA");
  put(12, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde");
  put(43, " \xFA ALT-C to Chat \xFA Time Left:");
  put(73, "45 mins");
  EXPECT_EQ(Row(25), want);
  for (int column = 1; column <= 80; ++column) {
    // The separators keep the background 5 but take the foreground 3, hence 0x53 beside 0x5E for
    // the rest.
    bool separator = column == 10 || (column >= 43 && column <= 45) || (column >= 59 && column <= 61);
    EXPECT_EQ(Attr(column, 25), separator ? 0x53 : 0x5E) << "column " << column;
  }
  EXPECT_EQ(ScreenCursorColumn, 1);
  EXPECT_EQ(ScreenCursorRow, 1);
  EXPECT_EQ(Row(1), std::string(80, ' '));
  EXPECT_TRUE(link.sent.empty());
  EXPECT_EQ(Door.statusFramePending, 0);

  // Later calls rewrite the minutes only.
  Door.userFullName = "Someone Else";
  // The new name must not show: the frame is no longer pending, so the expected row changes in its
  // minutes alone.
  Door.timeLeftMinutes = 44;
  UpdateStatusBar();
  put(73, "44 mins");
  EXPECT_EQ(Row(25), want);
}

struct MinutesCase {
  int16_t left;
  uint8_t timeCheck;
  const char* field;  // columns 73 to 79
};

void PrintTo(const MinutesCase& c, std::ostream* os) { *os << c.left << " left"; }

class MinutesFieldTest : public StatusBarTest, public ::testing::WithParamInterface<MinutesCase> {};

TEST_P(MinutesFieldTest, FillsColumns73To79) {
  // Without padding, "5 mins" written over "10 mins" would read "5 minss".
  Door.timeLeftMinutes = 10;  // a two-digit text stands there first
  UpdateStatusBar();
  Door.timeLeftMinutes = GetParam().left;
  Door.timeCheckEnabled = GetParam().timeCheck;
  UpdateStatusBar();
  EXPECT_EQ(Minutes(), GetParam().field);
  EXPECT_EQ(Char(80, 25), ' ');
}

// "100 mins" would need eight columns, so three digits lose the space. The negative case turns the
// time check off, since -5 is below the limit of 1 and would end the process.
INSTANTIATE_TEST_SUITE_P(Texts, MinutesFieldTest,
                         ::testing::Values(MinutesCase{100, 1, "100mins"}, MinutesCase{99, 1, "99 mins"},
                                           MinutesCase{5, 1, "5 mins "},  // nothing stale
                                           MinutesCase{-5, 0, "-5 mins"}));

struct OutOfTimeCase {
  int16_t left;
  uint8_t minLeft;
  const char* message;
  const char* report;  // regex over the child's exit report
};

void PrintTo(const OutOfTimeCase& c, std::ostream* os) {
  *os << c.left << " left, at least " << int{c.minLeft} << ", message \"" << c.message << "\"";
}

class OutOfTimeTest : public StatusBarTest, public ::testing::WithParamInterface<OutOfTimeCase> {};

TEST_P(OutOfTimeTest, EndsTheDoorWithCodeZero) {
  const OutOfTimeCase& c = GetParam();
  Door.timeLeftMinutes = c.left;
  Door.minMinutesLeft = c.minLeft;
  Door.outOfTimeMessage = c.message;
  // The report is registered before the update because UpdateStatusBar does not return here; the
  // pattern is matched against what the child writes to stderr.
  EXPECT_EXIT(
      {
        ReportAtExit(link);
        UpdateStatusBar();
      },
      ::testing::ExitedWithCode(0), c.report);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, OutOfTimeTest,
    ::testing::Values(
        // The built-in text stays local: the caller gets only the last line end.
        OutOfTimeCase{0, 1, "", "sent=<CR><LF>; screen=1:Your ran outta time!/25: Node"},
        OutOfTimeCase{4, 5, "", "sent=<CR><LF>; screen=1:Your ran outta time!/25: Node"},
        OutOfTimeCase{-2, 1, "|12Bye", "sent=<ESC>\\[1;31mBye<CR><LF><CR><LF>; screen=1:Bye/25: Node"}));

// The limit itself is still allowed: 5 left with a minimum of 5 goes on, while 4 ends the door.
TEST_F(StatusBarTest, TimeLeftAtTheLimitOrWithTheCheckOffGoesOn) {
  Door.timeLeftMinutes = 5;
  Door.minMinutesLeft = 5;
  UpdateStatusBar();
  Door.timeLeftMinutes = -30;
  Door.timeCheckEnabled = 0;
  UpdateStatusBar();
  EXPECT_EQ(Row(25).substr(72), "-30 mins");  // one column past the field, into the bar's last
  EXPECT_TRUE(link.sent.empty());
}

// The minutes left change at the next whole minute since the start: that is when a sleeping
// wait looks at the bar (and the time limit) again, a little past the turn of the second.
struct DueCase {
  int nowM, nowS;
  int64_t inMs;  // after now
};

void PrintTo(const DueCase& c, std::ostream* os) { *os << "10:" << c.nowM << ":" << c.nowS; }

class StatusDueTest : public StatusBarTest, public ::testing::WithParamInterface<DueCase> {};

TEST_P(StatusDueTest, IsTheNextWholeMinuteSinceTheStart) {
  Door.startSecond = 20;  // 10:00:20
  ClockSet(10, GetParam().nowM, GetParam().nowS);
  // The wall clock places the next minute, while the answer is a moment on this separate
  // millisecond clock.
  ClockSetMs(500000);
  EXPECT_EQ(StatusBarDueMs(), 500000 + GetParam().inMs);
  ClockSetMs(-1);
}

// At 10:00:50 the next whole minute is 10:01:20, 30 seconds off, plus 20 ms so the wait ends after
// the second has turned.
INSTANTIATE_TEST_SUITE_P(Clock, StatusDueTest,
                         ::testing::Values(DueCase{0, 20, 60020},   // at the start
                                           DueCase{0, 50, 30020},
                                           DueCase{1, 19, 1020},    // the last second of a minute
                                           DueCase{1, 20, 60020},
                                           DueCase{0, 10, 1000}));  // a clock before the start: soon again

}  // namespace
