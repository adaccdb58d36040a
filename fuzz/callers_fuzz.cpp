// Caller records, as other callers left them, into the row writer: whatever a record holds,
// the row stays on its line on both sides, and the caller receives only the door's own
// colour and cursor sequences, never a control byte or sequence from a record.
#include <string>

#include "bulletin/row.h"
#include "callers/ezycom.h"
#include "door/console.h"
#include "door/state.h"
#include "fuzz_support.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  FuzzReset();
  const bool ansi = data[0] & 1;
  Door.ansiEnabled = ansi;
  Door.localMode = (data[0] >> 2) & 1;
  showAlias = (data[0] & 2) != 0;
  ConsoleWindow(1, 1, 80, 24);
  if (ansi) ConsoleGotoXY(1, 17);
  int32_t calls = totalCalls;
  for (std::size_t at = 1; at + kCallerRecordSize <= size; at += kCallerRecordSize) {
    CallerRecord r = DecodeCallerRecord(data + at);
    FUZZ_ASSERT(r.name.size() <= 35 && r.alias.size() <= 35 && r.location.size() <= 25);
    for (char c : r.name + r.alias + r.location) FUZZ_ASSERT(static_cast<uint8_t>(c) >= 32 && c != 127);

    const int row = ConsoleWhereY();
    FuzzCaller.sent.clear();
    ShowCallerRow(EzycomRow(r));
    FuzzCheckScreen();
    FUZZ_ASSERT(totalCalls == ++calls);
    FUZZ_ASSERT(ConsoleWhereX() == 1);
    if (ansi) FUZZ_ASSERT(ConsoleWhereY() == (row < 24 ? row + 1 : 24));  // one row, one line
    if (Door.localMode)
      FUZZ_ASSERT(FuzzCaller.sent.empty());
    else
      FUZZ_ASSERT(FuzzOnlyTheDoorsSequences(FuzzCaller.sent, ansi));
    if (!ansi && !Door.localMode) {
      // An ASCII caller's row: one line of at most 80 characters, no trailing blank.
      const std::string& line = FuzzCaller.sent;
      FUZZ_ASSERT(line.size() >= 2 && line.size() <= 82 && line.find_first_of("\r\n") == line.size() - 2);
      FUZZ_ASSERT(line.compare(line.size() - 2, 2, "\r\n") == 0 && (line.size() == 2 || line[line.size() - 3] != ' '));
    }
    if (ansi && ConsoleWhereY() == 24) ConsoleGotoXY(1, 17);  // as the page break leaves it
  }
  return 0;
}
