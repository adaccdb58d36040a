/*
 * Wall time and a monotonic millisecond count come from the system unless a fixed value has been
 * stored, which then wins. The two overrides are independent: fixing the time of day leaves
 * ClockMs running. ClockSleep waits in slices and asks HangupSignalled before each one, so a long
 * wait can be given up partway.
 */
#include "platform/clock.h"

#include <sys/time.h>

#include <ctime>

#include "platform/process.h"

namespace {
int fixedHour = -1, fixedMinute = 0, fixedSecond = 0;
int64_t fixedMs = -1;
bool sleeping = true;
constexpr long kSleepSliceMs = 50;  // how late a signal that lands just before a slice is seen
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

int64_t ClockMs() {
  if (fixedMs >= 0) return fixedMs;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void ClockSetMs(int64_t ms) { fixedMs = ms; }

void ClockSleep(uint16_t milliseconds) {
  if (!sleeping) return;
  long left = milliseconds;
  while (left > 0 && !HangupSignalled()) {
    long slice = left < kSleepSliceMs ? left : kSleepSliceMs;
    timespec ts{0, slice * 1000000L};
    // A signal ends the slice early; the loop looks at the flag and sleeps on with what is left.
    timespec rest{};
    // Only the time really slept is taken off: a 50 ms slice broken with 20 ms to go counts as 30.
    if (nanosleep(&ts, &rest) != 0) slice -= rest.tv_sec * 1000 + rest.tv_nsec / 1000000;
    left -= slice;
  }
}

void ClockSetSleeping(bool on) { sleeping = on; }
