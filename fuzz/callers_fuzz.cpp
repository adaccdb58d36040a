// Caller records, as other callers left them, into the row writer.
#include "bulletin/callers.h"
#include "door/state.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzReset();
  Door.ansiEnabled = size > 0 && (data[0] & 1);
  for (std::size_t at = 1; at + kCallerRecordSize <= size; at += kCallerRecordSize) {
    CallerRecord r = DecodeCallerRecord(data + at);
    FUZZ_ASSERT(r.name.size() <= 35 && r.alias.size() <= 35 && r.location.size() <= 25);
    for (char c : r.name + r.alias + r.location) FUZZ_ASSERT(static_cast<uint8_t>(c) >= 32 && c != 127);
    showAlias = (data[0] & 2) != 0;
    ShowCallerRow(r);
    FuzzCheckScreen();
  }
  return 0;
}
