// The time of day.
#pragma once
#include <cstdint>

void ClockGetTime(uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& hundredths);

// Tests: a fixed clock (hour < 0 gives the real one back).
void ClockSet(int hour, int minute, int second);

// Nanoseconds on the system's monotonic clock, never fixed by tests: the one reader of it.
int64_t ClockSteadyNs();

// Milliseconds on a clock that only goes forward, for measuring waits.
int64_t ClockMs();
// Tests: a fixed reading (below 0 gives the real clock back).
void ClockSetMs(int64_t ms);

// Sleeps; tests and fuzzing can turn sleeping off. A SIGHUP or SIGTERM (or any signal that ends
// the door) cuts the sleep short: the door is about to end and nothing should hold it up.
void ClockSleep(uint16_t milliseconds);
void ClockSetSleeping(bool on);
