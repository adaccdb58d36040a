#include "bulletin/callers.h"

bool showAlias = false;
int16_t newUsers = 0;
int16_t totalCalls = 0;

CallerRecord ReadCallerRecord(DosFile& file) {
  uint8_t raw[kCallerRecordSize];
  DosFileRead(file, raw, sizeof raw);
  return DecodeCallerRecord(raw);
}

CallerRecord DecodeCallerRecord(const uint8_t[kCallerRecordSize]) { return {}; }
void ShowCallerRow(const CallerRecord&) {}
bool BitIsSet(uint8_t bit, uint8_t value) { return (value & (1u << bit)) != 0; }
