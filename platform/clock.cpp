#include "platform/clock.h"

#include <sys/time.h>

#include <ctime>

namespace {
int fixedHour = -1, fixedMinute = 0, fixedSecond = 0;
bool sleeping = true;
}

void ClockGetTime(uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& hundredths) {
  if (fixedHour >= 0) {
    hour = static_cast<uint16_t>(fixedHour);
    minute = static_cast<uint16_t>(fixedMinute);
    second = static_cast<uint16_t>(fixedSecond);
    hundredths = 0;
    return;
  }
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  hour = static_cast<uint16_t>(local.tm_hour);
  minute = static_cast<uint16_t>(local.tm_min);
  second = static_cast<uint16_t>(local.tm_sec);
  hundredths = static_cast<uint16_t>(tv.tv_usec / 10000);
}

void ClockSet(int hour, int minute, int second) {
  fixedHour = hour;
  fixedMinute = minute;
  fixedSecond = second;
}

void ClockSleep(uint16_t milliseconds) {
  if (!sleeping) return;
  timespec ts{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void ClockSetSleeping(bool on) { sleeping = on; }
