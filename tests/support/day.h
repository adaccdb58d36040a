// Test support: fixtures dated today and yesterday, for a door that tells the days apart by
// its own clock. A run that starts within a few seconds of local midnight waits until the new
// day has begun, so the fixture's "today" is still the door's.
#pragma once
#include <unistd.h>

#include <ctime>

inline void AwayFromMidnight(int seconds = 15) {
  for (;;) {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    const int left = 86400 - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    if (left > seconds) return;
    sleep(static_cast<unsigned>(left + 1));
  }
}

// Noon of the local day `daysBack` days before today: a moment safely inside that day.
inline time_t LocalNoon(int daysBack) {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  local.tm_hour = 12;
  local.tm_min = local.tm_sec = 0;
  local.tm_mday -= daysBack;
  local.tm_isdst = -1;
  return mktime(&local);
}

// A moment of the local time (TZ), the day's date and clock as given.
inline time_t LocalMoment(int year, int month, int day, int hour, int minute) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return mktime(&t);
}
