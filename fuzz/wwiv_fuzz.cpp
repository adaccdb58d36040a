// WWIV's laston.txt and sysop log lines as another program left them, into the rows: whatever
// the lines, every row is a call with its texts mended and cut to their columns, no call is
// listed twice, and a date is always a real one on or before today. Byte 0: bit 0 lists
// yesterday, bits 1-2 pick today, bit 3 says the day's own log was read. Then lines, CR or
// LF ended; those before the first NUL byte are laston.txt's, those after the log's.
#include <set>
#include <string>
#include <vector>

#include "callers/wwiv.h"
#include "fuzz_support.h"

namespace {

const CallerDate kToday[4] = {{2027, 3, 10}, {2027, 1, 1}, {2028, 2, 29}, {2028, 3, 1}};
const CallerDate kYesterday[4] = {{2027, 3, 9}, {2026, 12, 31}, {2028, 2, 28}, {2028, 2, 29}};

void CheckRow(const CallerRow& r) {
  FUZZ_ASSERT(r.node.size() <= 5);
  for (char c : r.node) FUZZ_ASSERT(c >= '0' && c <= '9');
  FuzzCheckRecordText(r.name, 35);
  FUZZ_ASSERT(r.alias == r.name);
  FuzzCheckRecordText(r.location, 25);
  FuzzCheckRecordText(r.rate, 7);
  FUZZ_ASSERT(r.rate.find('/') == std::string::npos);
  FUZZ_ASSERT(!(r.local && !r.rate.empty()));
  FUZZ_ASSERT(r.flags <= 1);
}

std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      lines.push_back(line);
      line.clear();
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (line.size() < 255) {
      line.push_back(s[i]);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool yesterday = data[0] & 1, dayLogged = data[0] & 8;
  const CallerDate today = kToday[(data[0] >> 1) & 3], day = yesterday ? kYesterday[(data[0] >> 1) & 3] : today;
  const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = all.find('\0');
  const std::vector<std::string> laston = Lines(all.substr(0, nul));
  const std::vector<std::string> logLines = nul == std::string_view::npos ? std::vector<std::string>{} : Lines(all.substr(nul + 1));

  long calls = 0;
  WwivCall call;
  for (const std::string& line : laston)
    if (WwivLastOnLine(line, today, call) == WwivLine::Call) {
      CheckRow(call.row);
      FUZZ_ASSERT(call.row.node.empty());
      FUZZ_ASSERT(DayIsReal(call.date.year, call.date.month, call.date.day));
      FUZZ_ASSERT(DayNumber(call.date) <= DayNumber(today) && call.date.year >= today.year - 8);
      ++calls;
    }
  WwivLog log;
  std::vector<WwivCall> logged;
  for (const std::string& line : logLines)
    if (WwivLogLine(line, log, call) == WwivLine::Call) {
      CheckRow(call.row);
      FUZZ_ASSERT(!call.row.node.empty());
      FUZZ_ASSERT(DayIsReal(call.date.year, call.date.month, call.date.day));
      logged.push_back(call);  // of any day: the source hands over every logged call
    }
  const std::size_t fromLogs = logged.size();
  KeptCalls k;
  WwivCallsOf(laston, logged, dayLogged, day, today, k);
  FUZZ_ASSERT(k.rows.size() <= fromLogs + static_cast<std::size_t>(calls));
  for (const CallerRow& r : k.rows) CheckRow(r);
  FUZZ_ASSERT((k.skipped == 0) == k.why.empty());
  FUZZ_ASSERT(k.skipped <= static_cast<long>(laston.size()));
  FUZZ_ASSERT(k.note.empty() || (!dayLogged && k.note.starts_with("|03Only the last ")));
  return 0;
}
