// Ezycom's caller files: TODAY.BBS and YESTER.BBS, 128-byte records, one per call.
#pragma once
#include <cstdint>

#include "callers/sources.h"
#include "door/state.h"
#include "platform/files/dosfile.h"

constexpr std::size_t kCallerRecordSize = 128;

struct CallerRecord {
  uint8_t node;
  Text name;      // at most 35
  Text alias;     // at most 35
  Text location;  // at most 25
  int32_t connectRate;
  uint8_t flags;
};

CallerRecord ReadCallerRecord(DosFile& file);
CallerRecord DecodeCallerRecord(const uint8_t raw[kCallerRecordSize]);
CallerRow EzycomRow(const CallerRecord& record);
