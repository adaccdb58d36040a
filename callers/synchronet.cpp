// Synchronet's data/: logon.jsonl, one JSON object per call, and logon.0.jsonl, where the
// daily event moves it. Each line's time tells its day, whichever file holds it: the event
// runs some time after midnight, does nothing after a day without calls, and never runs where
// the sysop removed it, and then logon.jsonl holds every call since the host began.
//
// The host appends a line at each logon, so the day's calls are at the end: the files are
// read from their end back to where the day begins, then forward from there. Lines may stand
// a little out of order (two nodes' logons in the same moment, a clock set back): the reading
// back stops only at a run of kBeforeRun lines in a row that are all from before the day, and
// a call of the day further back than that is not listed.
#include "callers/synchronet.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

#include "callers/sources.h"
#include "platform/files/dosfile.h"
#include "platform/log.h"

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// A line holds a whole serialised user, about two kilobytes: one far longer is no call.
constexpr std::size_t kLineLimit = 64 * 1024;
constexpr int kBeforeRun = 16;
constexpr std::size_t kBackBlock = 64 * 1024;  // read back a block at a time
constexpr std::size_t kNameWidth = 35, kLocationWidth = 25, kRateWidth = 7;
constexpr int64_t kLastTime = 253402300799;  // 9999-12-31, UTC
constexpr int64_t kLastNode = 999;           // the row has three places for it

enum Skip { NotJson, NoTime, Impossible, TooLong, Unended, Endless, kSkips };
constexpr const char* kSkipWhy[kSkips] = {"not a JSON object", "no time",
                                          "impossible values", "longer than 64 KiB",
                                          "unended last line", "longer than 1 MiB: read no further"};

enum class Line { Call, OtherDay, Blank, Skipped };

// Lines hold the user base's own bytes (CP437), which are seldom UTF-8 and which the parser
// would refuse: each byte from 80h goes in as the character of the same number (U+0080 to
// U+00FF), and HostBytes turns it back.
std::unique_ptr<char[]> json;  // the line so made, with the parser's padding after it
simdjson::dom::parser parser;

std::size_t MakeValid(std::string_view line) {
  if (!json) json.reset(new char[2 * kLineLimit + simdjson::SIMDJSON_PADDING]);  // touched only as far as used
  char* out = json.get();
  const char* p = line.data();
  const char* const end = p + line.size();
  while (p < end) {
    // Eight bytes at a time while none is from 80h: most lines have no such byte at all.
    if (end - p >= 8) {
      uint64_t word = 0;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080u) == 0) {
        std::memcpy(out, p, 8);
        p += 8;
        out += 8;
        continue;
      }
    }
    const auto b = static_cast<unsigned char>(*p++);
    if (b < 0x80) {
      *out++ = static_cast<char>(b);
    } else {
      *out++ = static_cast<char>(0xC0 | (b >> 6));
      *out++ = static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  std::memset(out, 0, simdjson::SIMDJSON_PADDING);
  return static_cast<std::size_t>(out - json.get());
}

// A parsed text as the host's bytes, at most `width` of them: a character up to U+00FF is the
// byte of that number; one beyond (only a \u escape can write it) no CP437 byte is: "?".
std::string HostBytes(std::string_view utf8, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size() && out.size() < width;) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (b < 0xC4 && i + 1 < utf8.size()) {
      out.push_back(static_cast<char>(((b & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
      i += 2;
    } else {
      out.push_back('?');
      i += b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    }
  }
  return out;
}

// A text member: absent or null is empty; a value of another kind is none Synchronet writes.
bool TextMember(object o, const char* key, std::string_view& text) {
  text = {};
  element e;
  if (const auto error = o.at_key(key).get(e); error != simdjson::SUCCESS) return error == simdjson::NO_SUCH_FIELD;
  return e.is_null() || e.get_string().get(text) == simdjson::SUCCESS;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

// The rate column: the protocol as a word ("Telnet" TELNET, "RLogin" RLOGIN, "SSH" SSH). Only
// printable ASCII stays; the rest, and the bar of a colour code, would act on the row.
void SetRate(std::string_view protocol, CallerRow& row) {
  if (SameIgnoringCase(protocol, "local")) {
    row.local = true;
    return;
  }
  row.rate = HostBytes(protocol, kRateWidth);
  for (char& c : row.rate) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 32 || c > 126 || c == '|') c = '?';
  }
}

// Node: a number, or "Web" for a logon through the web server.
bool SetNode(object call, CallerRow& row, bool& web) {
  web = false;
  element e;
  if (const auto error = call.at_key("node").get(e); error != simdjson::SUCCESS)
    return error == simdjson::NO_SUCH_FIELD;
  int64_t n = 0;
  if (e.get_int64().get(n) == simdjson::SUCCESS) {
    if (n < 0 || n > kLastNode) return false;
    row.node = std::to_string(n);
    return true;
  }
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS || s != "Web") return false;
  row.node = "Web";
  web = true;
  return true;
}

// N: the call that made total_logons one (the count grows before the line is written).
bool SetFlags(object user, CallerRow& row) {
  element stats, logons;
  if (const auto error = user.at_key("stats").get(stats); error != simdjson::SUCCESS)
    return error == simdjson::NO_SUCH_FIELD;
  if (const auto error = stats.at_key("total_logons").get(logons); error != simdjson::SUCCESS)
    return error == simdjson::NO_SUCH_FIELD;
  int64_t n = 0;
  if (logons.get_int64().get(n) != simdjson::SUCCESS) return false;
  row.flags = n == 1 ? 0x01 : 0;
  return true;
}

// The user: real name, alias, location and, before the protocol was written (v3.20), the
// connection in its place.
bool SetUser(object call, object user, bool web, CallerRow& row) {
  std::string_view name, alias, location, protocol;
  if (!TextMember(user, "name", name) || !TextMember(user, "alias", alias) || !TextMember(user, "location", location))
    return false;
  row.name = CallerText(HostBytes(name, kNameWidth), kNameWidth);
  row.alias = CallerText(HostBytes(alias, kNameWidth), kNameWidth);
  row.location = CallerText(HostBytes(location, kLocationWidth), kLocationWidth);
  element e;
  if (call.at_key("protocol").get(e) == simdjson::SUCCESS) {
    if (!TextMember(call, "protocol", protocol)) return false;
  } else if (!TextMember(user, "connection", protocol)) {
    return false;
  }
  if (web)
    row.rate = "WEB";
  else
    SetRate(protocol, row);
  return SetFlags(user, row);
}

bool IsBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// Editors of other systems put a UTF-8 byte-order mark first: it is no part of the first call.
std::string_view WithoutMark(std::string_view line) {
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  return line;
}

// The line as an object with a time that can be; false with the reason.
bool TimedCall(std::string_view line, object& call, int64_t& t, Skip& why) {
  element doc, time;
  why = NotJson;
  const std::size_t length = MakeValid(line);
  if (parser.parse(json.get(), length, false).get(doc) != simdjson::SUCCESS ||
      doc.get_object().get(call) != simdjson::SUCCESS)
    return false;
  why = NoTime;
  if (call.at_key("time").get(time) != simdjson::SUCCESS) return false;
  why = Impossible;
  return time.get_int64().get(t) == simdjson::SUCCESS && t >= 0 && t <= kLastTime;
}

Line Decode(std::string_view line, const CallerDate& day, CallerRow& row, Skip& why) {
  if (IsBlank(line)) return Line::Blank;
  object call, user;
  int64_t t = 0;
  if (!TimedCall(line, call, t, why)) return Line::Skipped;
  if (CallerDateOf(static_cast<time_t>(t)) != day) return Line::OtherDay;
  row = CallerRow{};
  bool web = false;
  if (!SetNode(call, row, web) || call.at_key("user").get_object().get(user) != simdjson::SUCCESS ||
      !SetUser(call, user, web, row))
    return Line::Skipped;
  return Line::Call;
}

enum class When { Before, Day, Other };

long DayNumber(const CallerDate& d) { return d.year * 10000L + d.month * 100L + d.day; }

// A line's place against the day, for the reading back. The host writes the time first, so
// its own lines are told without the parser; a line that is no call counts for nothing.
When WhenOf(std::string_view line, long day) {
  if (line.size() > kLineLimit) return When::Other;  // no call, as the forward reading finds it
  int64_t t = 0;
  constexpr std::string_view kHead = "{\"time\":";
  std::size_t at = kHead.size(), digits = 0;
  if (line.starts_with(kHead)) {
    for (; at < line.size() && digits < 12 && line[at] >= '0' && line[at] <= '9'; ++at, ++digits)
      t = t * 10 + (line[at] - '0');
  }
  if (digits == 0 || digits == 12 || at == line.size() || (line[at] != ',' && line[at] != '}')) {
    object call;
    Skip why = NotJson;
    if (IsBlank(line) || !TimedCall(line, call, t, why)) return When::Other;
  }
  if (t > kLastTime) return When::Other;
  const long d = DayNumber(CallerDateOf(static_cast<time_t>(t)));
  return d < day ? When::Before : d == day ? When::Day : When::Other;
}

void Add(std::string& list, const std::string& item, const char* between = "; ") {
  if (!list.empty()) list += between;
  list += item;
}

struct LogonFile {
  const char* name;
  std::string path;  // full, for the sysop
  DosFile file;
  int64_t from = 0;   // where the forward reading starts
  bool first = true;  // the next line read is the file's first
  long skipped[kSkips] = {};
};

bool readWhole = false;

// The reading back, newest line first, over the files newest first.
struct Back {
  long day;
  int run = 0;                   // lines in a row from before the day
  LogonFile* runFile = nullptr;  // where that run's newest line ends
  int64_t runEnd = 0;
  bool stopped = false;
};

// Reads one file back from its end. Its last line, if unended, is the forward reading's to
// count. Stops at the end of a run (the forward reading starts after the run's newest line)
// or at a line too long to read past (after that line).
void ReadBack(LogonFile& f, Back& b) {
  std::string window;  // the bytes from `at` to the end of the line being looked for
  int64_t at = f.file.size, lineEnd = f.file.size;
  bool tail = true;  // the bytes after the last LF
  for (;;) {
    const std::size_t inWindow = static_cast<std::size_t>(lineEnd - at);
    const void* lf = inWindow == 0 ? nullptr : memrchr(window.data(), '\n', inWindow);
    if (lf == nullptr && at > 0 && inWindow <= kDosLineReadLimit) {
      const int64_t from = std::max<int64_t>(0, at - static_cast<int64_t>(kBackBlock));
      std::string block(static_cast<std::size_t>(at - from), '\0');
      block.resize(DosFileReadAt(f.file, from, block.data(), block.size()));
      window = block + window.substr(0, inWindow);
      at = from;
      continue;
    }
    if (lf == nullptr && at > 0) {
      // No line end for more than a line may hold: nothing before it is read.
      ++f.skipped[Endless];
      f.from = lineEnd == f.file.size ? lineEnd : lineEnd + 1;
      b.stopped = true;
      return;
    }
    const std::size_t start =
        lf == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(lf) - window.data()) + 1;
    const int64_t lineStart = at + static_cast<int64_t>(start);
    std::string_view line(window.data() + start, inWindow - start);
    if (lineStart == 0) line = WithoutMark(line);
    if (!tail) {
      const When when = WhenOf(line, b.day);
      if (when == When::Day) b.run = 0;
      if (when == When::Before && b.run++ == 0) {
        b.runFile = &f;
        b.runEnd = lineEnd + 1;
      }
      if (b.run == kBeforeRun) {
        b.stopped = true;
        return;
      }
    }
    tail = false;
    if (lf == nullptr) return;  // the file's first line
    lineEnd = lineStart - 1;
    window.resize(static_cast<std::size_t>(lineEnd - at));
  }
}

bool BeginsWithTheDay(LogonFile& f, long day) {
  std::string head(static_cast<std::size_t>(std::min<int64_t>(f.file.size, static_cast<int64_t>(kLineLimit))), '\0');
  head.resize(DosFileReadAt(f.file, 0, head.data(), head.size()));
  const std::size_t lf = head.find('\n');
  return lf != std::string::npos && WhenOf(WithoutMark(std::string_view(head).substr(0, lf)), day) == When::Day;
}

struct Synchronet final : CallerSource {
  std::string dir;
  LogonFile files[2] = {{"logon.0.jsonl", {}, {}, 0, true, {}}, {"logon.jsonl", {}, {}, 0, true, {}}};  // oldest first
  std::size_t current = 0;
  CallerDate day;
  std::string line;

  bool Open(CallerDay which, std::string& why) override {
    day = CallerDayDate(which);
    current = 0;
    std::string failures, notes, base = dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    int opened = 0;
    for (LogonFile& f : files) {
      const std::string path = base + "/" + f.name;
      f.path = DosFullPath(path);
      std::fill(std::begin(f.skipped), std::end(f.skipped), 0);
      f.from = 0;
      f.first = true;
      if (DosFileOpen(f.file, path, DosFrom::Host) == DosOk) {
        ++opened;
        continue;
      }
      Add(failures, DosOpenFailure());
      if (!DosOpenFoundNothing()) Add(notes, DosOpenFailure());
    }
    if (opened == 0) {
      why = DosFindFirst(dir) ? failures : DosFullPath(dir) + ": no such directory";
      return false;
    }
    if (!notes.empty()) LogNote("callers (synchronet): " + notes);
    if (!readWhole) FindTheDay();
    for (LogonFile& f : files)
      if (f.file.fd >= 0) DosFileSeek(f.file, f.from);
    return true;
  }

  // Where each file's forward reading starts: the newest file is read back first.
  void FindTheDay() {
    Back b{DayNumber(day)};
    for (std::size_t i = std::size(files); i-- > 0;) {
      LogonFile& f = files[i];
      if (f.file.fd < 0) continue;
      if (b.stopped) {
        f.from = f.file.size;
        continue;
      }
      // A file that begins with the day (all of it today, as a rotated one is) is read
      // whole: reading it back would find no more.
      if (BeginsWithTheDay(f, b.day)) {
        b.run = 0;
        continue;
      }
      ReadBack(f, b);
      if (b.stopped && b.run == kBeforeRun) {
        for (LogonFile* older = files; older != b.runFile; ++older) older->from = older->file.size;
        b.runFile->from = b.runEnd;
      }
    }
  }

  bool Next(CallerRow& row) override {
    for (; current < std::size(files); ++current) {
      LogonFile& f = files[current];
      if (f.file.fd < 0) continue;
      for (;;) {
        const DosLine got = DosFileReadLine(f.file, line, kLineLimit);
        if (got == DosLine::None) break;
        const bool first = f.first && f.from == 0;
        f.first = false;
        if (got != DosLine::Whole) {
          ++f.skipped[got == DosLine::TooLong ? TooLong : got == DosLine::Endless ? Endless : Unended];
          continue;
        }
        Skip why = NotJson;
        const Line kind = Decode(first ? WithoutMark(line) : std::string_view(line), day, row, why);
        if (kind == Line::Call) return true;
        if (kind == Line::Skipped) ++f.skipped[why];
      }
    }
    return false;
  }

  void Close() override {
    for (LogonFile& f : files) {
      DosFileClose(f.file);
      long count = 0;
      std::string why;
      for (int s = 0; s < kSkips; ++s) {
        if (f.skipped[s] == 0) continue;
        count += f.skipped[s];
        Add(why, std::to_string(f.skipped[s]) + " " + kSkipWhy[s], ", ");
      }
      CallersSkipped(f.path, count, why);
      std::fill(std::begin(f.skipped), std::end(f.skipped), 0);
    }
  }
};

Synchronet source;

}  // namespace

void SynchronetReadWhole(bool whole) { readWhole = whole; }

CallerSource& SynchronetSource(const std::string& dir) {
  source.dir = dir;
  return source;
}
