// Synchronet's logon.0.jsonl and logon.jsonl, as whatever wrote them left them, through the
// source and the row writer: every row holds texts cut to their columns with no control byte,
// a node and a rate the columns can hold, only the N flag, and the caller receives only the
// door's own colour and cursor sequences. No line gives more than one row.
//
// Byte 0: 1 ANSI, 2 aliases, 4 local mode, 8 yesterday. Byte 1: where the rest is cut in two,
// logon.0.jsonl before and logon.jsonl after (byte 1 / 256 of it). The door's day is
// 2027-01-15 in UTC: a seed's "time":1800000000 is that day's, 1799913600 the day before.
#include <cstdlib>
#include <ctime>
#include <string>

#include "bulletin/row.h"
#include "callers/sources.h"
#include "door/console.h"
#include "door/state.h"
#include "fuzz_support.h"

namespace {

constexpr time_t kNow = 1800000000 + 3600;

bool Node(const Text& n) {
  if (n == "Web") return true;
  if (n.size() > 3) return false;
  for (char c : n)
    if (c < '0' || c > '9') return false;
  return true;
}

bool Rate(const CallerRow& r) {
  if (r.local) return r.rate.empty();
  if (r.rate.size() > 7) return false;
  for (char c : r.rate)
    if (c < 32 || c > 126 || c == '|' || (c >= 'a' && c <= 'z')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  FuzzReset();
  const bool ansi = data[0] & 1;
  Door.ansiEnabled = ansi;
  showAlias = (data[0] & 2) != 0;
  Door.localMode = (data[0] & 4) != 0;
  const CallerDay day = (data[0] & 8) != 0 ? CallerDay::Yesterday : CallerDay::Today;
  const uint8_t* rest = data + 2;
  const std::size_t n = size - 2, cut = n * data[1] / 256;
  FuzzTempFile("logon.0.jsonl", rest, cut);
  FuzzTempFile("logon.jsonl", rest + cut, n - cut);
  std::size_t lines = 0;
  for (std::size_t i = 0; i < n; ++i) lines += rest[i] == '\n';

  ConsoleWindow(1, 1, 80, 24);
  if (ansi) ConsoleGotoXY(1, 17);
  CallersSetNow(kNow);
  CallerSource& source = SynchronetSource(FuzzTempDir());
  std::string why;
  FUZZ_ASSERT(source.Open(day, why));
  CallerRow row;
  std::size_t rows = 0;
  int32_t calls = totalCalls;
  while (source.Next(row)) {
    FUZZ_ASSERT(++rows <= lines);
    FUZZ_ASSERT(Node(row.node) && Rate(row) && (row.flags & ~1) == 0);
    FuzzCheckRecordText(row.name, 35);
    FuzzCheckRecordText(row.alias, 35);
    FuzzCheckRecordText(row.location, 25);
    const int y = ConsoleWhereY();
    FuzzCaller.sent.clear();
    ShowCallerRow(row);
    FuzzCheckScreen();
    FUZZ_ASSERT(totalCalls == ++calls);
    FUZZ_ASSERT(ConsoleWhereX() == 1);
    if (ansi) FUZZ_ASSERT(ConsoleWhereY() == (y < 24 ? y + 1 : 24));
    if (Door.localMode)
      FUZZ_ASSERT(FuzzCaller.sent.empty());
    else
      FUZZ_ASSERT(FuzzOnlyTheDoorsSequences(FuzzCaller.sent, ansi));
    if (ansi && ConsoleWhereY() == 24) ConsoleGotoXY(1, 17);
  }
  source.Close();
  return 0;
}
