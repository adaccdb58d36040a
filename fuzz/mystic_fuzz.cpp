// Mystic's callers.dat as another program left it, into the rows: whatever the bytes, every
// row is a call of the day listed with its texts mended and cut to their columns, and nothing
// is counted twice. Byte 0: bit 0 lists yesterday, bits 1-2 pick the day the list is for,
// bit 3 reads the bytes from a file through the source, as the door does.
#include <ctime>
#include <string>

#include "callers/mystic.h"
#include "fuzz_support.h"

namespace {

const CallerDate kDays[4] = {{2027, 3, 10}, {2027, 1, 1}, {2028, 2, 29}, {2028, 3, 1}};

void CheckRows(const std::vector<CallerRow>& rows, std::size_t size) {
  FUZZ_ASSERT(rows.size() <= size / kMysticOldRecordSize);
  for (const CallerRow& r : rows) {
    FUZZ_ASSERT(!r.node.empty() && r.node.size() <= 3);
    for (char c : r.node) FUZZ_ASSERT(c >= '0' && c <= '9');
    FuzzCheckRecordText(r.name, 30);
    FUZZ_ASSERT(r.alias == r.name);
    FuzzCheckRecordText(r.location, 25);
    FuzzCheckRecordText(r.rate, 6);
    FUZZ_ASSERT(!(r.local && !r.rate.empty()));
    FUZZ_ASSERT(r.flags <= 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  FuzzReset();
  const CallerDay which = data[0] & 1 ? CallerDay::Yesterday : CallerDay::Today;
  const CallerDate today = kDays[(data[0] >> 1) & 3];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 8) {
    // Noon of the chosen day: its yesterday is the day before.
    tm noon{};
    noon.tm_year = today.year - 1900, noon.tm_mon = today.month - 1, noon.tm_mday = today.day, noon.tm_hour = 12;
    noon.tm_isdst = -1;
    CallersSetNow(mktime(&noon));
    FuzzTempFile("callers.dat", data + 1, size - 1);
    CallerSource& s = MysticSource(FuzzTempDir());
    std::string why;
    FUZZ_ASSERT(s.Open(which, why));
    std::vector<CallerRow> rows;
    CallerRow row;
    while (s.Next(row)) rows.push_back(row);
    s.Close();
    CheckRows(rows, bytes.size());
    CallersSetNow(0);
    return 0;
  }
  CallerDate day = today;
  if (which == CallerDay::Yesterday) day = {2027, 3, 9};  // any day will do for the parser
  KeptCalls k;
  MysticCallsOf(bytes, day, k);
  CheckRows(k.rows, bytes.size());
  const std::size_t records = bytes.size() / kMysticOldRecordSize;
  FUZZ_ASSERT(k.skipped >= 0 && static_cast<std::size_t>(k.skipped) + k.rows.size() <= records + 1);
  FUZZ_ASSERT((k.skipped == 0) == k.why.empty());
  FUZZ_ASSERT(k.note.empty() || k.note.starts_with("|03Only the last "));
  // Listed again, the same bytes give the same rows.
  KeptCalls again;
  MysticCallsOf(bytes, day, again);
  FUZZ_ASSERT(again.rows.size() == k.rows.size() && again.note == k.note && again.skipped == k.skipped);
  return 0;
}
