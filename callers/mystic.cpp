// Mystic's data/callers.dat. Before it adds a call to a full file, Mystic moves every record
// down a place and cuts the file, locking nothing: the file is read until two reads agree,
// and a record that repeats the one before it is that move caught half done.
#include "callers/mystic.h"

#include <cstdint>

#include "door/text.h"

namespace {

// A Pascal string[capacity] at an offset: a length byte, then the characters.
struct Field {
  std::size_t at, capacity;
};

// Where a record keeps what the row shows.
struct Form {
  std::size_t size;
  std::size_t dateAt;  // DOS packed local date and time
  std::size_t nodeAt;  // a byte
  Field handle, city;
  int newUserAt;  // a boolean byte; -1: the form has none
  Field baud;     // capacity 0: the form has none
};

constexpr Form kForm110 = {kMysticRecordSize, 0, 72, {77, 30}, {108, 25}, 4, {0, 0}};
// Handle, City, Address, Baud, DateTime, Node, CallNum, EmailAddr, UserInfo, Option1-3.
constexpr Form kForm109 = {kMysticOldRecordSize, 95, 99, {0, 30}, {31, 25}, -1, {88, 6}};

// More than any Mystic keeps; what lies beyond is not read.
constexpr std::size_t kReadLimit = 1024 * 1024;

struct Call {
  CallerDate date;
  CallerRow row;
};

bool PascalText(std::string_view rec, Field f, std::string_view& text) {
  const std::size_t n = static_cast<uint8_t>(rec[f.at]);
  if (n > f.capacity) return false;
  text = rec.substr(f.at + 1, n);
  return true;
}

// High word (year - 1980) << 9 | month << 5 | day; low word hour << 11 | minute << 5 | second / 2.
bool DosDate(std::string_view rec, std::size_t at, CallerDate& date) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(rec[at + static_cast<std::size_t>(i)]);
  const int time = static_cast<int>(v & 0xFFFF), day = static_cast<int>(v >> 16);
  date = {1980 + (day >> 9), (day >> 5) & 15, day & 31};
  return DayIsReal(date.year, date.month, date.day) && TimeIsReal(time >> 11, (time >> 5) & 63, (time & 31) * 2);
}

bool IsLocal(const Text& baud) {
  if (baud.size() != 5) return false;
  for (std::size_t i = 0; i < 5; ++i)
    if ((baud[i] & ~0x20) != "LOCAL"[i]) return false;
  return true;
}

// One record as a call; false with the reason when it cannot be one.
bool Decode(std::string_view rec, const Form& form, Call& call, const char*& reason) {
  std::string_view handle, city, baud;
  if (!PascalText(rec, form.handle, handle) || !PascalText(rec, form.city, city) ||
      (form.baud.capacity > 0 && !PascalText(rec, form.baud, baud))) {
    reason = "a text longer than its field";
    return false;
  }
  if (!DosDate(rec, form.dateAt, call.date)) {
    reason = "a date or time that cannot be";
    return false;
  }
  CallerRow& row = call.row;
  row = {};
  row.node = std::to_string(static_cast<uint8_t>(rec[form.nodeAt]));
  row.name = row.alias = CallerText(handle, 35);
  row.location = CallerText(city, 25);
  const Text rate = TextTrimmed(baud);
  row.local = IsLocal(rate);
  if (!row.local) row.rate = CallerText(rate, 7);
  if (form.newUserAt >= 0 && rec[static_cast<std::size_t>(form.newUserAt)] != 0) row.flags = 0x01;
  return true;
}

// The old form only where the bytes can be nothing else: whole old records, not whole new
// ones, and every one of them a call.
const Form& FormOf(std::string_view bytes) {
  if (bytes.empty() || bytes.size() % kMysticRecordSize == 0 || bytes.size() % kMysticOldRecordSize != 0)
    return kForm110;
  Call call;
  const char* reason = nullptr;
  for (std::size_t at = 0; at < bytes.size(); at += kMysticOldRecordSize)
    if (!Decode(bytes.substr(at, kMysticOldRecordSize), kForm109, call, reason)) return kForm110;
  return kForm109;
}

// The whole file as it is now, up to the limit; `size` is its length.
int ReadAll(const std::string& path, std::string& bytes, int64_t& size) {
  static DosFile file;
  bytes.clear();
  if (int err = DosFileOpen(file, path, DosFrom::Host); err != DosOk) return err;
  size = DosFileSize(file);
  char buf[8192];
  while (bytes.size() < kReadLimit) {
    const std::size_t got = DosFileReadSome(file, buf, std::min(sizeof buf, kReadLimit - bytes.size()));
    if (got == 0) break;
    bytes.append(buf, got);
  }
  DosFileClose(file);
  return DosOk;
}

struct Mystic final : KeptCallsSource {
  std::string dir;

  bool Open(CallerDay day, std::string& why) override {
    Forget();
    const Text path = TextJoin(dir, "\\callers.dat");
    std::string bytes;
    int64_t size = 0;
    const auto read = [&](std::string& b) { return ReadAll(path, b, size); };
    if (SettledRead(bytes, read, [](const std::string&) { return true; }) != DosOk) {
      why = DosOpenFailure();
      return false;
    }
    MysticCallsOf(bytes, CallerDayDate(day), calls);
    if (size > static_cast<int64_t>(bytes.size()) && bytes.size() == kReadLimit) {
      calls.skipped +=
          static_cast<long>((size - static_cast<int64_t>(kReadLimit)) / static_cast<int64_t>(kMysticRecordSize));
      calls.Skip("records past the first megabyte");
    }
    CallersSkipped(DosFullPath(path), calls.skipped, calls.why);
    return true;
  }
};

Mystic source;

}  // namespace

void MysticCallsOf(std::string_view bytes, const CallerDate& day, KeptCalls& out) {
  const Form& form = FormOf(bytes);
  const std::size_t held = bytes.size() / form.size;
  if (bytes.size() % form.size != 0) out.Skip("a record cut short at the end");
  std::string_view before;
  bool anyCall = false;
  CallerDate oldest;
  Call call;
  for (std::size_t i = 0; i < held; ++i) {
    const std::string_view rec = bytes.substr(i * form.size, form.size);
    if (rec == before) {
      out.Skip("a record twice over, as the host moved them");
      continue;
    }
    before = rec;
    const char* reason = nullptr;
    if (!Decode(rec, form, call, reason)) {
      out.Skip(reason);
      continue;
    }
    if (!anyCall) oldest = call.date;
    anyCall = true;
    if (call.date == day) out.rows.push_back(call.row);
  }
  if (anyCall && KeptCallsCutShort(static_cast<long>(held), kMysticKept, oldest, day))
    out.note = KeptCallsNote(static_cast<long>(held));
}

CallerSource& MysticSource(const std::string& dir) {
  source.dir = dir;
  return source;
}
