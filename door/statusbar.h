// The time limit and the sysop's status bar on row 25.
#pragma once
#include <cstdint>

#include "door/state.h"

void ElapsedTime(int32_t hour1, int32_t minute1, int32_t second1, int32_t hour2, int32_t minute2, int32_t second2,
                 uint16_t& hours, uint16_t& minutes, uint16_t& seconds);
uint16_t MinutesUsed();
int16_t MinutesLeft();
void UpdateStatusBar();
// When the minutes left next change (on ClockMs): the bar's field and the time limit need
// UpdateStatusBar no sooner. A clock that reads before the start looks again in a second.
int64_t StatusBarDueMs();
void StatusWrite(uint8_t column, uint8_t row, const Text& text, uint8_t foreground, uint8_t background);
void RestoreCursorShape();
