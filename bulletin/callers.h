// Ezycom's caller file record and the list row it becomes.
#pragma once
#include <cstdint>

#include "door/state.h"
#include "platform/dosfile.h"

constexpr std::size_t kCallerRecordSize = 128;

struct CallerRecord {
  uint8_t node;
  Text name;      // at most 35
  Text alias;     // at most 35
  Text location;  // at most 25
  int32_t connectRate;
  uint8_t flags;
};

// The bulletin's state for the whole run.
extern bool showAlias;
extern int16_t newUsers;
extern int16_t totalCalls;

CallerRecord ReadCallerRecord(DosFile& file);
CallerRecord DecodeCallerRecord(const uint8_t raw[kCallerRecordSize]);
void ShowCallerRow(const CallerRecord& record);
bool BitIsSet(uint8_t bit, uint8_t value);
