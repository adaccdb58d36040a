// The list row: one call, from whichever source, on one line of the list.
#pragma once
#include <cstdint>

#include "callers/sources.h"

// The bulletin's state for the whole run.
extern bool showAlias;
extern int32_t newUsers;  // a day of a large host passes 32,767
extern int32_t totalCalls;

void ShowCallerRow(const CallerRow& row);
bool BitIsSet(uint8_t bit, uint8_t value);
