// The time of day.
#pragma once
#include <cstdint>

void ClockGetTime(uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& hundredths);

// Tests: a fixed clock (hour < 0 gives the real one back).
void ClockSet(int hour, int minute, int second);

// Sleeps; tests and fuzzing can turn sleeping off.
void ClockSleep(uint16_t milliseconds);
void ClockSetSleeping(bool on);
