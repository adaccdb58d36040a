// What the readers of Mystic's and WWIV's files share: both hosts keep only their last few
// calls, in a file they rewrite in place while the door may be reading it, and lock nothing.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "callers/sources.h"
#include "platform/clock.h"
#include "platform/files/dosfile.h"

// The day's calls, found once at Open and handed out one by one.
struct KeptCalls {
  std::vector<CallerRow> rows;
  Text note;         // CutShortNote's line, or empty
  long skipped = 0;  // records or lines with impossible values
  std::string why;   // their reasons, each once: "a date that cannot be, a name cut short"
  void Skip(const char* reason);
};

// A source whose day is read whole at Open into `calls` and handed out from there.
struct KeptCallsSource : CallerSource {
  KeptCalls calls;
  std::size_t next = 0;
  void Forget() {
    calls = {};
    next = 0;
  }
  bool Next(CallerRow& row) override {
    if (next == calls.rows.size()) return false;
    row = calls.rows[next++];
    return true;
  }
  void Close() override {}
  Text CutShortNote() override { return calls.note; }
};

// A day as a number that orders days: 20270101.
inline long DayNumber(const CallerDate& d) { return d.year * 10000L + d.month * 100L + d.day; }
bool DayIsReal(int year, int month, int day);
bool TimeIsReal(int hour, int minute, int second);

// "|03Only the last 10 calls are kept by this BBS.": after the rows of a day that may have
// begun before the oldest call the host still keeps.
Text KeptCallsNote(long kept);
// When to say so: the host keeps no more than `kept` calls and holds that many (or more), and
// the oldest it holds is from the day listed or later, so calls before it may be gone.
bool KeptCallsCutShort(long held, long kept, const CallerDate& oldest, const CallerDate& day);

// Reads a file the host may be rewriting: two reads back to back that agree saw it between
// two of the host's writes. read(T&) gives DosOk or the open's error; steady(const T&) says
// whether a value can be the file at rest (a file the host empties and fills again is never
// at rest empty). Between tries the host gets a longer and longer while to finish (2 ms, then
// 4, ... 62 ms in all); after the last, the latest read that could be the file at rest is
// taken as it stands.
constexpr int kSettleTries = 6;
template <typename T, typename Read, typename Steady>
int SettledRead(T& value, Read read, Steady steady) {
  T again, atRest;
  bool anyAtRest = false;
  for (int tries = 1;; ++tries) {
    if (int err = read(value); err != DosOk) return err;
    if (steady(value)) {
      atRest = value;
      anyAtRest = true;
    }
    if (tries == kSettleTries) {
      if (!steady(value) && anyAtRest) value = std::move(atRest);
      return DosOk;
    }
    if (int err = read(again); err != DosOk) return err;
    if (steady(again)) {
      if (again == value) return DosOk;
      atRest = again;
      anyAtRest = true;
    }
    ClockSleep(static_cast<uint16_t>(1u << tries));
  }
}
