#include "platform/clock.h"

#include <sys/time.h>

#include <ctime>

#include "platform/process.h"

namespace {
int fixedHour = -1, fixedMinute = 0, fixedSecond = 0;
int64_t fixedMs = -1;
bool sleeping = true;

int64_t SteadyMs() { return ClockSteadyNs() / 1000000; }
}  // namespace

int64_t ClockSteadyNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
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
  // Microseconds cut down to hundredths: 987654 gives 98, so the result stays within 0 to 99.
  hundredths = static_cast<uint16_t>(tv.tv_usec / 10000);
}

void ClockSet(int hour, int minute, int second) {
  fixedHour = hour;
  fixedMinute = minute;
  fixedSecond = second;
}

int64_t ClockMs() { return fixedMs >= 0 ? fixedMs : SteadyMs(); }

void ClockSetMs(int64_t ms) { fixedMs = ms; }

void ClockSleep(uint16_t milliseconds) {
  if (!sleeping) return;
  // One wait on the signal pipe: SIGHUP or SIGTERM ends it at once, any other signal of ours
  // (a resize, Ctrl-Break) only wakes it, and it sleeps on for what is left.
  const int64_t end = SteadyMs() + milliseconds;
  for (int64_t left = milliseconds; left > 0 && !HangupSignalled(); left = end - SteadyMs())
    if (ProcessPoll(nullptr, 0, static_cast<int>(left)) < 0) break;
}

void ClockSetSleeping(bool on) { sleeping = on; }
