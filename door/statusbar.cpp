#include "door/statusbar.h"

#include "door/console.h"
#include "door/multitask.h"
#include "door/output.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace {

constexpr uint8_t kStatusRow = 25;
constexpr uint8_t kSeparatorColour = 3;
constexpr uint8_t kMinutesColumn = 73;
constexpr std::size_t kMinutesWidth = 7;  // columns 73 to 79
const Text kDot = "\xFA";
const Text kSpacedDot = " \xFA ";

void DrawFrame() {
  const uint8_t fg = Door.statusForeground;
  const uint8_t bg = Door.statusBackground;
  // Later fields cover earlier ones where they meet (a long name runs under the hint).
  StatusWrite(1, kStatusRow, Text(80, ' '), fg, bg);
  StatusWrite(1, kStatusRow, TextJoin(" Node #", WordToText(Door.nodeNumber)), fg, bg);
  StatusWrite(10, kStatusRow, kDot, kSeparatorColour, bg);
  StatusWrite(12, kStatusRow, Door.userFullName, fg, bg);
  StatusWrite(43, kStatusRow, kSpacedDot, kSeparatorColour, bg);
  StatusWrite(46, kStatusRow, "ALT-C to Chat", fg, bg);
  StatusWrite(59, kStatusRow, kSpacedDot, kSeparatorColour, bg);
  StatusWrite(62, kStatusRow, "Time Left:", fg, bg);
}

void DrawMinutes() {
  // Up to 99 the word has a leading space and from 100 it has none, so "99 mins" and "100mins"
  // both fill seven columns.
  const int16_t m = MinutesLeft();
  Text field = TextJoin(IntToText(m), m <= 99 ? " mins" : "mins");
  // The field is never cleared, so a text shorter than the one before it would leave that
  // one's last character behind (10 mins, then "9 mins" shows "9 minss"); a blank pads it.
  if (field.size() < kMinutesWidth) field.resize(kMinutesWidth, ' ');
  StatusWrite(kMinutesColumn, kStatusRow, field, Door.statusForeground, Door.statusBackground);
}

}  // namespace

void ElapsedTime(int32_t hour1, int32_t minute1, int32_t second1, int32_t hour2, int32_t minute2, int32_t second2,
                 uint16_t& hours, uint16_t& minutes, uint16_t& seconds) {
  if (hour1 < hour2) hour1 += 24;  // past midnight
  int32_t d = (hour1 * 3600 + minute1 * 60 + second1) - (hour2 * 3600 + minute2 * 60 + second2);
  hours = static_cast<uint16_t>(d >= 3600 ? d / 3600 : 0);
  d -= (d / 3600) * 3600;
  minutes = static_cast<uint16_t>(d >= 60 ? d / 60 : 0);
  d -= (d / 60) * 60;
  seconds = static_cast<uint16_t>(d);
}

// Leftover seconds are dropped: 59 seconds after the start still counts as 0 minutes used.
uint16_t MinutesUsed() {
  uint16_t hour, minute, second, hundredths;
  ClockGetTime(hour, minute, second, hundredths);
  uint16_t h, m, s;
  ElapsedTime(hour, minute, second, Door.startHour, Door.startMinute, Door.startSecond, h, m, s);
  return static_cast<uint16_t>(h * 60 + m);
}

// Goes negative once the limit is passed: 10 minutes allowed and 12 used gives -2.
int16_t MinutesLeft() { return static_cast<int16_t>(Door.timeLeftMinutes - MinutesUsed()); }

int64_t StatusBarDueMs() {
  uint16_t hour, minute, second, hundredths;
  ClockGetTime(hour, minute, second, hundredths);
  const int64_t now = ClockMs();
  uint16_t h, m, s;
  ElapsedTime(hour, minute, second, Door.startHour, Door.startMinute, Door.startSecond, h, m, s);
  if (s >= 60) return now + 1000;
  // The next whole minute since the start, and a little after it, so the clock has turned.
  constexpr int64_t kPastTheMinuteMs = 20;
  return now + (59 - s) * 1000 + (100 - hundredths) * 10 + kPastTheMinuteMs;
}

void UpdateStatusBar() {
  // The frame is painted once per request, so a later change to the name, node or colours needs
  // statusFramePending set again to show fully.
  if (Door.statusFramePending) {
    DrawFrame();
    Door.statusFramePending = 0;
  }
  DrawMinutes();
  // With the minimum of 1 that DoorOpen sets, a 30-minute caller goes on at 29 minutes used and is
  // ended at 30.
  if (MinutesLeft() < Door.minMinutesLeft && Door.timeCheckEnabled) {
    RestoreCursorShape();
    if (Door.outOfTimeMessage.empty())
      ConsoleWriteLine("Your ran outta time!");
    else
      WritePipeLine(Door.outOfTimeMessage);
    NewLine();
    ProcessSetEndReason(EndReason::Timeup);
    ProcessExit(0);
  }
  ReleaseTimeSlice();
}

void StatusWrite(uint8_t column, uint8_t row, const Text& text, uint8_t foreground, uint8_t background) {
  ConsolePutCells(column, row, text, foreground, background);
}

void RestoreCursorShape() { ConsoleSetCursorShape(6, 7); }
