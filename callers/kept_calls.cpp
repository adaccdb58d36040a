/*
 * Tallies skipped records, checks dates and times, and judges whether a day's first calls may be
 * gone.
 */
#include "callers/kept_calls.h"

void KeptCalls::Skip(const char* reason) {
  ++skipped;
  // A substring match: a reason contained in the text so far is counted but not added.
  if (why.find(reason) != std::string::npos) return;
  if (!why.empty()) why += ", ";
  why += reason;
}

bool DayIsReal(int year, int month, int day) {
  static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The table lets February have 29 days; this takes the 29th back in 2100 but not in 2000.
  return month != 2 || day < 29 || leap;
}

bool TimeIsReal(int hour, int minute, int second) {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60;
}

Text KeptCallsNote(long kept) {
  return TextJoin("|03Only the last ", std::to_string(kept), " calls are kept by this BBS.");
}

bool KeptCallsCutShort(long held, long kept, const CallerDate& oldest, const CallerDate& day) {
  // An oldest call from before the day means the day's start is still held.
  return held >= kept && DayNumber(oldest) >= DayNumber(day);
}
