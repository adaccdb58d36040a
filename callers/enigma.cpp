// ENiGMA½'s db/: the calls in system.sqlite3, the callers in user.sqlite3, read through
// SQLite. The host's files are only ever read: no file is made, removed, chowned or chmoded
// beside them (a -wal or -shm owned by the door's user could lock the host out of its own
// database), and only regular files are opened (a FIFO would hold the door for good): the
// file layer of enigma_files sees to both.
//
// A host that has run for years holds a million calls: the day is found through the host's
// own indexes on the time, and the rows are given as they are read. Open reads, in one
// transaction, the day's calls with their users and sessions (one pass over the day in the
// index on the time; call by call after a damaged page), and the events from the earliest
// session's beginning on (one pass over that stretch of the events' index); what it keeps is
// forty bytes a call. Next then looks each caller's name and properties up by their keys, in
// one statement, sixteen callers a transaction, so no lock of ours outlives a Next while a
// caller reads a page. A caller who called many times that day is looked up once a list: the
// list keeps what it read of its callers (a bounded table, so a busy day cannot grow it), as a
// read of the whole day in one transaction would show them.
#include "callers/enigma.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "callers/enigma_files.h"
#include "callers/hashids.h"
#include "callers/sources.h"
#include "door/text.h"
#include "platform/files/dosfile.h"
#include "platform/log.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kSystemFile[] = "/system.sqlite3";
constexpr char kUserFile[] = "/user.sqlite3";
constexpr char kSessionSalt[] =
    "ENiGMA\xC2\xBD"
    "ClientSession";
// A commit holds the host's lock for milliseconds, a host busy with many a while longer; a
// caller waits a couple of seconds at a BBS without harm, and a lock held past that is not one
// that will soon go.
constexpr auto kLockWait = std::chrono::seconds(2);
constexpr int kLockStepMs = 10;
// A sound day is read in milliseconds even at a million calls: a read that runs this long is a
// schema made to never end (a view over an endless query) and is given up.
constexpr auto kReadDeadline = std::chrono::seconds(5);
constexpr int kProgressSteps = 1000;  // virtual machine steps between looks at the clock
constexpr int kHighestNode = 999;     // the node column has room for three digits
// More calls than a day of any BBS: the rest of a table that yields more is not read.
constexpr std::size_t kMostCalls = 1000000;

// The day's calls from the index on (timestamp, log_name) alone: ?1 is the date, and every
// timestamp of that date sorts between it and it followed by the highest character.
constexpr char kDayCalls[] =
    "SELECT id, timestamp FROM system.system_event_log "
    "WHERE log_name = 'user_login_history' AND timestamp >= ?1 AND timestamp < ?1 || char(1114111) "
    "AND substr(timestamp, 1, 10) = ?1";
// The same from the table itself, for a damaged index.
constexpr char kDayCallsWhole[] =
    "SELECT id, timestamp FROM system.system_event_log NOT INDEXED "
    "WHERE log_name = 'user_login_history' AND substr(timestamp, 1, 10) = ?1";
// How many they are, from the index alone.
constexpr char kDayCount[] =
    "SELECT count(*) FROM system.system_event_log "
    "WHERE log_name = 'user_login_history' AND timestamp >= ?1 AND timestamp < ?1 || char(1114111) "
    "AND substr(timestamp, 1, 10) = ?1";
// The day's calls with their rows, in one pass over the index on the time.
constexpr char kDayRows[] =
    "SELECT id, timestamp, log_value, julianday(timestamp) FROM system.system_event_log "
    "WHERE log_name = 'user_login_history' AND timestamp >= ?1 AND timestamp < ?1 || char(1114111) "
    "AND substr(timestamp, 1, 10) = ?1";
// A call's row by its id: one whose log_value is not as ENiGMA writes it today, and every one
// when a damaged page ended that pass (the calls on it alone are then lost).
// Its user (the whole log_value in the rows of ENiGMA before mid-2018), session and moment.
constexpr char kCallOf[] = R"(
SELECT
  CASE WHEN json_valid(log_value) THEN
    CASE json_type(log_value)
      WHEN 'integer' THEN json_extract(log_value, '$')
      WHEN 'object' THEN iif(json_type(log_value, '$.userId') = 'integer', json_extract(log_value, '$.userId'), NULL)
    END
  END,
  CASE WHEN json_valid(log_value) AND json_type(log_value, '$.sessionId') = 'text'
    THEN json_extract(log_value, '$.sessionId') END,
  julianday(timestamp)
FROM system.system_event_log WHERE id = ?1
)";
// What the sessions did, through the index on (timestamp, user_id, session_id, log_name): a
// session's events (its account made, the first of them, included) come after it began, and
// it ends within hours; a later account under a reused id is made the same day or the next.
// ?1 is an hour before the earliest session began, ?2 the day after the next.
constexpr char kSessionEvents[] =
    "SELECT user_id, session_id, log_name, iif(log_name = 'new_user', julianday(timestamp), NULL) "
    "FROM system.user_event_log "
    "WHERE timestamp >= ?1 AND timestamp < ?2 "
    "AND log_name IN ('new_user', 'ul_files', 'dl_files', 'send_mail', 'run_door')";
// A caller's name and properties in one look-up (the first of each that says anything, as
// kProperties reads them); when it fails, the two below tell which part is unreadable.
constexpr char kCaller[] =
    "SELECT user_name, "
    "(SELECT prop_value FROM user.user_property WHERE user_id = ?1 AND prop_name = 'real_name' "
    "AND CAST(prop_value AS BLOB) <> X''), "
    "(SELECT prop_value FROM user.user_property WHERE user_id = ?1 AND prop_name = 'location' "
    "AND CAST(prop_value AS BLOB) <> X'') "
    "FROM user.user WHERE id = ?1";
constexpr char kUserName[] = "SELECT user_name FROM user.user WHERE id = ?1";
constexpr char kProperties[] =
    "SELECT prop_name, prop_value FROM user.user_property "
    "WHERE user_id = ?1 AND prop_name IN ('real_name', 'location')";

constexpr const char* kStatements[] = {kDayCount,      kDayRows, kDayCalls, kCallOf,
                                       kSessionEvents, kCaller,  kUserName, kProperties};

// --- Reading the day ---

enum class GaveUp : uint8_t { No, Signal, Deadline, Locked };

struct Connection {
  sqlite3* db = nullptr;
  std::string error;  // the last failure, as SQLite says it
  GaveUp gaveUp = GaveUp::No;
  Clock::time_point deadline{}, lockedSince{};

  // A new read: its own deadline.
  void Arm() {
    deadline = Clock::now() + kReadDeadline;
    gaveUp = GaveUp::No;
  }
  bool Exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error = sqlite3_errmsg(db);
    return false;
  }
  void Close() {
    sqlite3_close_v2(db);
    db = nullptr;
  }
};

// Every few thousand steps of a statement: a signal (the door is to end) or the deadline
// gives the read up. A hostile schema's endless view is then what it costs, not the node.
int Progress(void* context) {
  Connection& c = *static_cast<Connection*>(context);
  if (HangupSignalled() || BreakPending())
    c.gaveUp = GaveUp::Signal;
  else if (Clock::now() >= c.deadline)
    c.gaveUp = GaveUp::Deadline;
  return c.gaveUp != GaveUp::No;
}

// A lock of the host's (a commit in the rollback-journal mode, a checkpoint's moment): tried
// again every few milliseconds, the signals heard meanwhile, for a bounded while.
int Busy(void* context, int tries) {
  Connection& c = *static_cast<Connection*>(context);
  const Clock::time_point now = Clock::now();
  if (tries == 0) c.lockedSince = now;
  if (HangupSignalled() || BreakPending())
    c.gaveUp = GaveUp::Signal;
  else if (now - c.lockedSince >= kLockWait)
    c.gaveUp = GaveUp::Locked;
  if (c.gaveUp != GaveUp::No) return 0;
  ProcessPoll(nullptr, 0, kLockStepMs);
  return 1;
}

// Why a read failed, after `what` (a path).
std::string Failure(const Connection& c, const std::string& what) {
  switch (c.gaveUp) {
    case GaveUp::Signal: return what + ": given up: a signal came while the day was read";
    case GaveUp::Deadline:
      return what + ": given up: the day's read was still running after 5 s (a view or query without end?)";
    case GaveUp::Locked: return what + ": database is locked: another program held it for over 2 s";
    case GaveUp::No: break;
  }
  return EnigmaRefused().empty() ? what + ": " + c.error : EnigmaRefused();
}

// ATTACH reads the file's schema at once, so that a file that is no database, or one that is
// locked, is told by its name. A file that SQLite cannot open as the live rule says (its -wal
// gone the moment before) is read as it stands: a host that closed its database cleanly left
// everything in the main file.
bool Attach(Connection& c, const std::string& path, const char* schema, std::string& why) {
  std::string uri;
  if (!EnigmaFileUri(path, uri, why)) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(c.db, "ATTACH DATABASE ?1 AS ?2", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(st, 1, uri.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, schema, -1, SQLITE_STATIC);
      rc = sqlite3_step(st);
    }
    sqlite3_finalize(st);
    if (rc == SQLITE_DONE) return true;
    c.error = sqlite3_errmsg(c.db);
    if (rc != SQLITE_CANTOPEN || !EnigmaRefused().empty() || uri.find("immutable=1") != std::string::npos) break;
    // With the -wal still there, its commits are not in what is listed: say so.
    if (DosFindFirst(path + "-wal")) LogNote(path + ": its -wal could not be read (" + c.error + "): read without it");
    uri = EnigmaStillUri(path);
  }
  why = Failure(c, path);
  return false;
}

// The main schema is an empty in-memory database; both files are attached, each by its own
// URI, so that each is opened by the same rule. A table missing from one is named by the
// first query ("no such table: user.user").
bool Connect(Connection& c, const std::string& system, const std::string& users, std::string& why) {
  EnigmaFilesRegister();
  if (sqlite3_open_v2(":memory:", &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    why = std::string("SQLite: ") + (c.db != nullptr ? sqlite3_errmsg(c.db) : "out of memory");
    return false;
  }
  sqlite3_db_config(c.db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(c.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(c.db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_handler(c.db, Busy, &c);
  sqlite3_progress_handler(c.db, kProgressSteps, Progress, &c);
  // Whatever a statement sorts stays in memory: no file of ours is made anywhere. The day's
  // pages of system.sqlite3 are each read once, in order: its cache need hold little more than
  // the indexes' upper pages. A caller is looked up once a list (the list keeps those it has
  // shown), all over user.sqlite3: a larger cache of it was no faster.
  // No mmap: every page it maps counts in the door's memory, and SQLite's copies are few.
  return c.Exec("PRAGMA temp_store = MEMORY") && Attach(c, system, "system", why) && Attach(c, users, "user", why) &&
         c.Exec("PRAGMA system.cache_size = -128") && c.Exec("PRAGMA user.cache_size = -128");
}

// Runs one statement with its texts bound; each row to `row`, until it answers false. The
// error, if any, stays in c.error.
template <typename Row>
bool Each(Connection& c, const char* sql, std::initializer_list<const std::string*> texts, Row row) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(c.db, sql, -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    int at = 0;
    for (const std::string* t : texts) sqlite3_bind_text(st, ++at, t->c_str(), -1, SQLITE_TRANSIENT);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
      if (!row(st)) {
        rc = SQLITE_DONE;
        break;
      }
  }
  if (rc != SQLITE_DONE) c.error = sqlite3_errmsg(c.db);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

std::string Column(sqlite3_stmt* st, int i) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string();
}

// A text column as it stands in SQLite's row, until the statement steps on.
std::string_view ColumnView(sqlite3_stmt* st, int i) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return text != nullptr ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
                         : std::string_view();
}

std::string DateText(CallerDate d, int daysLater = 0) {
  tm noon{};
  noon.tm_year = d.year - 1900;
  noon.tm_mon = d.month - 1;
  noon.tm_mday = d.day + daysLater;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  timegm(&noon);  // only the calendar is wanted: no zone can move the date
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", noon.tm_year + 1900, noon.tm_mon + 1, noon.tm_mday);
  return text;
}

bool Digits(std::string_view t, std::size_t at, std::size_t n, int& value) {
  if (at + n > t.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    value = value * 10 + (t[i] - '0');
  }
  return true;
}

// ENiGMA writes moment's "YYYY-MM-DDTHH:mm:ss.SSS±HH:mm". A time that is no moment (an hour
// 99, an offset of 99 hours, words after the date) is a damaged row, not one of the day's.
bool PlausibleTimestamp(std::string_view t) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(t, 0, 4, year) || t[4] != '-' || !Digits(t, 5, 2, month) || t[7] != '-' || !Digits(t, 8, 2, day) ||
      t.size() < 19 || (t[10] != 'T' && t[10] != ' ') || !Digits(t, 11, 2, hour) || t[13] != ':' ||
      !Digits(t, 14, 2, minute) || t[16] != ':' || !Digits(t, 17, 2, second))
    return false;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) || hour > 23 ||
      minute > 59 || second > 59)
    return false;
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    const std::size_t digits = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == digits) return false;
  }
  if (t.substr(at) == "Z") return true;
  int offHours = 0, offMinutes = 0;
  return t.size() == at + 6 && (t[at] == '+' || t[at] == '-') && Digits(t, at + 1, 2, offHours) && t[at + 3] == ':' &&
         Digits(t, at + 4, 2, offMinutes) && offHours <= 14 && offMinutes <= 59;
}

// A log_value as ENiGMA writes it today, {"userId":<n>,"sessionId":"<letters, digits>"}, read
// here; any other (spaces, another order, escapes, a user id of ten digits) is left to
// SQLite's JSON functions, whose reading of these this is.
bool PlainLogValue(std::string_view v, int32_t& user, std::string_view& session) {
  constexpr std::string_view kHead = "{\"userId\":", kMiddle = ",\"sessionId\":\"", kTail = "\"}";
  if (v.substr(0, kHead.size()) != kHead) return false;
  v.remove_prefix(kHead.size());
  std::size_t digits = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
  if (digits == 0 || digits > 9 || (digits > 1 && v[0] == '0') || !TextReadInt(v.substr(0, digits), false, user))
    return false;
  v.remove_prefix(digits);
  if (v.substr(0, kMiddle.size()) != kMiddle) return false;
  v.remove_prefix(kMiddle.size());
  std::size_t letters = 0;
  while (letters < v.size() && ((v[letters] >= '0' && v[letters] <= '9') || (v[letters] >= 'a' && v[letters] <= 'z') ||
                                (v[letters] >= 'A' && v[letters] <= 'Z')))
    ++letters;
  if (v.substr(letters) != kTail) return false;
  session = v.substr(0, letters);
  return true;
}

// A session as the day's calls and the events name it: the user and the session id, hashed
// (64 bits: two of a day's sessions alike by chance are not to be met).
uint64_t SessionKey(int64_t user, std::string_view session) {
  uint64_t h = 0xcbf29ce484222325ULL ^ (static_cast<uint64_t>(user) * 0x9E3779B97F4A7C15ULL);
  for (const char c : session) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h ^ (h >> 31);
}

constexpr double kUnixEpochJulian = 2440587.5;

// The node of a session id (0: none the column shows) and the moment the session began
// (0 when the id is not ENiGMA's).
int SessionOf(std::string_view sessionId, int64_t& began) {
  static std::vector<uint64_t> numbers;  // kept: a day of calls is not a day of allocations
  began = 0;
  if (!HashidsDecode(sessionId, kSessionSalt, numbers) || numbers.size() != 2 || numbers[1] > INT64_MAX) return 0;
  began = static_cast<int64_t>(numbers[1]);
  return numbers[0] >= 1 && numbers[0] <= kHighestNode ? static_cast<int>(numbers[0]) : 0;
}

// The offset from UTC, in seconds, a plausible timestamp ends with.
long OffsetOf(std::string_view t) {
  if (t.empty() || t.back() == 'Z' || t.size() < 6) return 0;
  const std::string_view o = t.substr(t.size() - 6);
  const long seconds = ((o[1] - '0') * 10 + (o[2] - '0')) * 3600L + ((o[4] - '0') * 10 + (o[5] - '0')) * 60L;
  return o[0] == '-' ? -seconds : seconds;
}

// A moment as the host writes its timestamps (its local time, at its offset), to the second.
std::string HostText(time_t t, long offset) {
  const time_t there = t + offset;
  tm clock{};
  gmtime_r(&there, &clock);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &clock);
  return text;
}

// A call of the day as its row says, and as Open leaves it for Next: who, on which node, what
// the session did.
struct Call {
  int64_t id = 0;
  int64_t user = 0;
  uint64_t session = 0;  // SessionKey
  double at = 0;         // julian day
  uint16_t node = 0;
  uint8_t flags = 0;
};

// A caller as the list showed them: the three texts in their widths, one after another at
// `at` in the list's kept texts.
struct Seen {
  int64_t user = 0;
  uint32_t at = 0;
  uint8_t nameBytes = 0, aliasBytes = 0, locationBytes = 0;
  uint8_t state = 0;  // kUnseen, kKnown, kDeleted
};
constexpr uint8_t kUnseen = 0, kKnown = 1, kDeleted = 2;
// A slot a user id: a day's users are mostly ids near each other, so the table rarely loses
// one to another while it has room for the day's; a day of more users than this still lists
// right, only more of them are looked up again.
constexpr std::size_t kSeenMost = 8192;
std::size_t seenMost = kSeenMost;
// The kept texts' room, a slot: a name, a handle and a town take about this much. When it is
// used up, the texts of the callers pushed out are dropped; if that frees less than half, the
// list starts keeping anew.
constexpr std::size_t kSeenBytes = 48;

struct Enigma final : CallerSource {
  std::string dir, path;
  Connection c;
  sqlite3_stmt* caller = nullptr;
  sqlite3_stmt* userName = nullptr;
  sqlite3_stmt* properties = nullptr;
  std::vector<Call> calls;
  std::size_t next = 0;
  std::vector<CallerRow> ahead;  // looked up together, not yet given
  std::size_t dayUsers = 0;
  std::vector<Seen> shown;  // by user id, modulo its size; empty while no caller came twice
  std::string shownTexts;
  std::size_t given = 0;
  // What Next could not read, logged at Close.
  long namesUnread = 0, propertiesUnread = 0;
  std::string namesWhy, propertiesWhy, stoppedWhy;

  bool Open(CallerDay day, std::string& why) override;
  bool Next(CallerRow& row) override;
  bool LookUp(CallerRow& row);
  void Remember(Seen& s, int64_t user, const CallerRow* row);
  void Close() override;
  bool ReadDay(CallerDate day, std::string& why);
};

Enigma source;

void Enigma::Close() {
  if (!path.empty()) {
    CallersSkipped(path, namesUnread, std::to_string(namesUnread) + " unread: " + namesWhy);
    if (propertiesUnread > 0)
      LogNote(path + ": " + std::to_string(propertiesUnread) +
              " listed without their real name and location: " + propertiesWhy);
    if (!stoppedWhy.empty()) LogNote("the list was cut short: " + stoppedWhy);
  }
  namesUnread = propertiesUnread = 0;
  namesWhy.clear();
  propertiesWhy.clear();
  stoppedWhy.clear();
  path.clear();
  EnigmaReading r;
  sqlite3_finalize(caller);
  sqlite3_finalize(userName);
  sqlite3_finalize(properties);
  caller = userName = properties = nullptr;
  c.Close();
  calls.clear();
  calls.shrink_to_fit();
  next = 0;
  ahead.clear();
  given = 0;
  dayUsers = 0;
  shown.clear();
  shown.shrink_to_fit();
  shownTexts.clear();
  shownTexts.shrink_to_fit();
}

// The day's calls into `calls`, in the order the host made them (by id: the times of a day
// with a clock put back sort wrongly), less those of no user now known.
bool Enigma::ReadDay(CallerDate day, std::string& why) {
  const std::string date = DateText(day);
  long impossible = 0, notAUser = 0, unread = 0;
  std::string unreadWhy, damage;
  bool tooMany = false;
  long offset = 0;  // the host's offset from UTC on the day, as its first call says
  std::vector<Call>& found = calls;
  int64_t earliest = INT64_MAX;  // the earliest session's beginning, ms since 1970
  bool sessionsUnknown = false;
  // A call's user (0: none), session and moment, as its row says.
  auto keep = [&](int64_t id, int64_t user, std::string_view session, double when) {
    if (user < 1) {
      ++notAUser;
      return;
    }
    int64_t began = 0;
    const int node = SessionOf(session, began);
    // A session begins before its log-in, within a day; one of which that cannot be said
    // may have begun at any time the day before.
    const auto loggedIn = static_cast<int64_t>((when - kUnixEpochJulian) * 86400000.0);
    if (began > loggedIn || began < loggedIn - 86400000) sessionsUnknown = true;
    earliest = std::min(earliest, began);
    found.push_back({id, user, SessionKey(user, session), when, static_cast<uint16_t>(node), 0});
  };
  // The same from kCallOf's row.
  auto keepRow = [&](sqlite3_stmt* st, int64_t id) {
    const bool isUser = sqlite3_column_type(st, 0) == SQLITE_INTEGER;
    keep(id, isUser ? sqlite3_column_int64(st, 0) : 0, ColumnView(st, 1), sqlite3_column_double(st, 2));
  };
  sqlite3_stmt* byId = nullptr;
  if (sqlite3_prepare_v2(c.db, kCallOf, -1, &byId, nullptr) != SQLITE_OK)
    return why = path + ": " + sqlite3_errmsg(c.db), false;
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalizeById(byId, sqlite3_finalize);

  // Counted first, so that the day's calls are held once, not twice while they grow.
  // (A count that fails leaves the pass below to tell why.)
  Each(c, kDayCount, {&date}, [&](sqlite3_stmt* st) {
    found.reserve(std::min<std::size_t>(static_cast<std::size_t>(sqlite3_column_int64(st, 0)), kMostCalls));
    return true;
  });
  std::size_t seen = 0;
  bool byIdFailed = false;
  const bool onePass = Each(c, kDayRows, {&date}, [&](sqlite3_stmt* st) {
    if (seen++ >= kMostCalls) {
      tooMany = true;
      return false;
    }
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    if (t == nullptr || !PlausibleTimestamp(t)) {
      ++impossible;
      return true;
    }
    if (seen == static_cast<std::size_t>(impossible) + 1) offset = OffsetOf(t);
    const int64_t id = sqlite3_column_int64(st, 0);
    int32_t user = 0;
    std::string_view session;
    if (PlainLogValue(ColumnView(st, 2), user, session)) {
      keep(id, user, session, sqlite3_column_double(st, 3));
      return true;
    }
    sqlite3_bind_int64(byId, 1, id);
    const int rc = sqlite3_step(byId);
    if (rc == SQLITE_ROW) keepRow(byId, id);
    sqlite3_reset(byId);
    if (rc == SQLITE_ROW) return true;
    byIdFailed = true;  // the day is then read the slower way
    return false;
  });
  if (!onePass || byIdFailed) {
    if (c.gaveUp != GaveUp::No) return why = Failure(c, path), false;
    impossible = notAUser = 0;
    offset = 0;
    tooMany = sessionsUnknown = false;
    earliest = INT64_MAX;
    found.clear();
    std::vector<int64_t> ids, bad;
    auto take = [&](sqlite3_stmt* st) {
      if (ids.size() + bad.size() >= kMostCalls) {
        tooMany = true;
        return false;
      }
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      const bool plausible = t != nullptr && PlausibleTimestamp(t);
      if (plausible && ids.empty()) offset = OffsetOf(t);
      (plausible ? ids : bad).push_back(sqlite3_column_int64(st, 0));
      return true;
    };
    if (!Each(c, kDayCalls, {&date}, take)) {
      if (c.gaveUp != GaveUp::No) return why = Failure(c, path), false;
      // The index is damaged where the day lies: the table itself still has every call.
      damage = "the index on the calls' time is damaged (" + c.error + "): the day was read from the table";
      if (!Each(c, kDayCallsWhole, {&date}, take)) {
        if (c.gaveUp != GaveUp::No) return why = Failure(c, path), false;
        damage += ", and the table too, which ended the read: calls of the day may be missing (" + c.error + ")";
      }
    }
    for (std::vector<int64_t>* v : {&ids, &bad}) {
      std::sort(v->begin(), v->end());
      v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    impossible = static_cast<long>(bad.size());
    bad = {};

    found.reserve(ids.size());
    for (const int64_t id : ids) {
      sqlite3_bind_int64(byId, 1, id);
      const int rc = sqlite3_step(byId);
      if (rc == SQLITE_ROW) {
        keepRow(byId, id);
      } else if (rc != SQLITE_DONE) {
        if (c.gaveUp != GaveUp::No) return why = Failure(c, path), false;
        ++unread;  // a damaged page of the table: this call alone is lost
        unreadWhy = sqlite3_errmsg(c.db);
      }
      sqlite3_reset(byId);
    }
  }
  if (tooMany)
    damage += (damage.empty() ? "" : "; ") + std::string("more calls than a day has: the first million listed");

  // The day's users, each with its latest account, and the calls by session, each with what
  // the events say of it.
  std::vector<std::pair<int64_t, double>> made;  // a user's latest account, as a julian day
  const auto distinct = [&made] {
    std::sort(made.begin(), made.end());
    made.erase(std::unique(made.begin(), made.end()), made.end());
  };
  made.reserve(1024);
  for (const Call& f : found) {
    if (made.size() == made.capacity()) {  // a day's callers are fewer than its calls
      distinct();
      if (made.size() * 2 > made.capacity()) made.reserve(made.capacity() * 2);
    }
    made.emplace_back(f.user, 0);
  }
  distinct();
  dayUsers = made.size();
  const auto bySession = [](const Call& x, const Call& y) { return x.session < y.session; };
  std::sort(found.begin(), found.end(), bySession);
  // From an hour before the earliest session began, at the host's offset (a clock put back or
  // forward that day moves it by an hour), else from noon of the day before.
  const std::string after =
      sessionsUnknown || found.empty() ? DateText(day, -1) + "T12" : HostText(earliest / 1000 - 3600, offset);
  const std::string until = DateText(day, 2);
  const bool events = Each(c, kSessionEvents, {&after, &until}, [&](sqlite3_stmt* e) {
    const int64_t user = sqlite3_column_int64(e, 0);
    const std::string_view name = ColumnView(e, 2);
    if (name == "new_user") {
      const auto u = std::lower_bound(made.begin(), made.end(), std::make_pair(user, 0.0));
      if (u != made.end() && u->first == user) u->second = std::max(u->second, sqlite3_column_double(e, 3));
    }
    Call key;
    key.session = SessionKey(user, ColumnView(e, 1));
    const auto [from, to] = std::equal_range(found.begin(), found.end(), key, bySession);
    if (from == to) return true;
    static constexpr std::pair<const char*, uint8_t> kFlags[] = {
        {"new_user", 0x01}, {"ul_files", 0x02}, {"dl_files", 0x04}, {"send_mail", 0x10}, {"run_door", 0x20}};
    for (const auto& [event, bit] : kFlags)
      if (name == event)
        for (auto s = from; s != to; ++s) s->flags = static_cast<uint8_t>(s->flags | bit);
    return true;
  });
  if (!events) {
    if (c.gaveUp != GaveUp::No) return why = Failure(c, path), false;
    damage += (damage.empty() ? "" : "; ") + std::string("the sessions' events could not all be read (") + c.error +
              "): flags may be missing";
  }
  std::sort(found.begin(), found.end(), [](const Call& x, const Call& y) { return x.id < y.id; });

  // A user whose account was made after the call has an id used anew (ENiGMA gives a deleted
  // highest id to its next user): the call was someone else's.
  found.erase(std::remove_if(found.begin(), found.end(),
                             [&](const Call& f) {
                               const auto u = std::lower_bound(made.begin(), made.end(), std::make_pair(f.user, 0.0));
                               return u->second > f.at && (f.flags & 0x01) == 0;
                             }),
              found.end());

  std::string reasons;
  auto reason = [&reasons](long n, const std::string& what) {
    if (n > 0) reasons += (reasons.empty() ? "" : "; ") + std::to_string(n) + " " + what;
  };
  reason(notAUser, "name no user");
  reason(impossible, "have an impossible time");
  reason(unread, "unread: " + unreadWhy);
  CallersSkipped(path, notAUser + impossible + unread, reasons);
  if (!damage.empty()) LogNote(path + ": " + damage);
  return true;
}

bool Enigma::Open(CallerDay day, std::string& why) {
  Close();
  const std::string full = DosFullPath(dir);
  if (!DosFindFirst(dir)) {
    why = full + ": no such directory";
    return false;
  }
  EnigmaReading r;
  c.Arm();
  if (!Connect(c, full + kSystemFile, full + kUserFile, why) ||
      sqlite3_prepare_v2(c.db, kCaller, -1, &caller, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(c.db, kUserName, -1, &userName, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(c.db, kProperties, -1, &properties, nullptr) != SQLITE_OK) {
    if (why.empty()) why = Failure(c, full);
    Close();
    return false;
  }
  path = full;
  // One snapshot for the calls and their sessions: what the host commits meanwhile waits
  // for the next list.
  const bool read = c.Exec("BEGIN") && ReadDay(CallerDayDate(day), why);
  if (why.empty() && !read) why = Failure(c, full);
  c.Exec("COMMIT");
  if (!read) {
    path.clear();
    Close();
  }
  return read;
}

// The row of a call whose caller is known, its texts in the column widths.
void RowOf(CallerRow& row, const Call& call, std::string_view name, std::string_view alias, std::string_view location) {
  row = CallerRow{};
  row.node = call.node != 0 ? std::to_string(call.node) : std::string();
  row.name = CallerTextFromUtf8(name, 35);
  row.alias = CallerTextFromUtf8(alias, 35);
  row.location = CallerTextFromUtf8(location, 25);
  row.flags = call.flags;
}

// The row of a call whose caller the list has already shown.
void RowOf(CallerRow& row, const Call& call, const Seen& s, std::string_view texts) {
  row = CallerRow{};
  row.node = call.node != 0 ? std::to_string(call.node) : std::string();
  const std::string_view t = texts.substr(s.at, std::size_t{s.nameBytes} + s.aliasBytes + s.locationBytes);
  row.name = Text(t.substr(0, s.nameBytes));
  row.alias = Text(t.substr(s.nameBytes, s.aliasBytes));
  row.location = Text(t.substr(std::size_t{s.nameBytes} + s.aliasBytes));
  row.flags = call.flags;
}

void Enigma::Remember(Seen& s, int64_t user, const CallerRow* row) {
  const std::size_t bytes = row != nullptr ? row->name.size() + row->alias.size() + row->location.size() : 0;
  const std::size_t room = shown.size() * kSeenBytes;
  if (shownTexts.size() + bytes > room) {
    s = Seen{};
    std::string kept;
    kept.reserve(room);
    for (Seen& k : shown)
      if (k.state == kKnown) {
        const std::size_t n = std::size_t{k.nameBytes} + k.aliasBytes + k.locationBytes;
        const std::size_t at = kept.size();
        kept.append(shownTexts, k.at, n);
        k.at = static_cast<uint32_t>(at);
      }
    shownTexts.swap(kept);
    if (shownTexts.size() + bytes > room / 2) {
      std::fill(shown.begin(), shown.end(), Seen{});
      shownTexts.clear();
    }
  }
  s = Seen{};
  s.user = user;
  s.state = row != nullptr ? kKnown : kDeleted;
  if (row == nullptr) return;
  s.at = static_cast<uint32_t>(shownTexts.size());
  s.nameBytes = static_cast<uint8_t>(row->name.size());
  s.aliasBytes = static_cast<uint8_t>(row->alias.size());
  s.locationBytes = static_cast<uint8_t>(row->location.size());
  shownTexts.append(row->name).append(row->alias).append(row->location);
}

// A few callers are looked up at once, in one transaction: a host in WAL mode then has its
// -shm's read lock taken once for them rather than once a caller, and the lock still ends
// before the first of them is shown.
constexpr std::size_t kAhead = 16;

bool Enigma::Next(CallerRow& row) {
  if (given == ahead.size()) {
    ahead.clear();
    given = 0;
    if (next == calls.size()) return false;
    EnigmaReading r;
    const bool begun = c.Exec("BEGIN");
    CallerRow one;
    while (ahead.size() < kAhead && LookUp(one)) ahead.push_back(std::move(one));
    if (begun) c.Exec("COMMIT");
    if (ahead.empty()) return false;
  }
  row = std::move(ahead[given++]);
  return true;
}

// The next call whose caller is known, with what the host says of the caller.
bool Enigma::LookUp(CallerRow& row) {
  if (shown.empty() && dayUsers < calls.size()) {  // someone called twice
    shown.resize(std::min(std::bit_ceil(std::max<std::size_t>(dayUsers, 1)), std::bit_ceil(seenMost)));
    shownTexts.reserve(shown.size() * kSeenBytes);  // its pages are taken as written
  }
  while (next < calls.size()) {
    const Call& call = calls[next++];
    Seen* s = shown.empty() ? nullptr : &shown[static_cast<uint64_t>(call.user) & (shown.size() - 1)];
    if (s != nullptr && s->state != kUnseen && s->user == call.user) {
      if (s->state == kDeleted) continue;
      RowOf(row, call, *s, shownTexts);
      return true;
    }
    c.Arm();
    sqlite3_bind_int64(caller, 1, call.user);
    const int crc = sqlite3_step(caller);
    if (crc == SQLITE_ROW || crc == SQLITE_DONE) {
      const bool known = crc == SQLITE_ROW && sqlite3_column_type(caller, 0) != SQLITE_NULL;
      if (known) RowOf(row, call, ColumnView(caller, 1), ColumnView(caller, 0), ColumnView(caller, 2));
      sqlite3_reset(caller);
      // Only what was read whole is kept: a damaged page is tried again at the next call.
      if (s != nullptr) Remember(*s, call.user, known ? &row : nullptr);
      if (known) return true;
      continue;  // a deleted user's call
    }
    sqlite3_reset(caller);
    if (c.gaveUp != GaveUp::No) break;
    // A page that cannot be read: the name and the properties each on their own, to tell a
    // caller unread from one listed without what the properties say.
    sqlite3_bind_int64(userName, 1, call.user);
    const int rc = sqlite3_step(userName);
    const std::string alias = rc == SQLITE_ROW ? Column(userName, 0) : std::string();
    const bool named = rc == SQLITE_ROW && sqlite3_column_type(userName, 0) != SQLITE_NULL;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE && c.gaveUp == GaveUp::No) {
      ++namesUnread;
      namesWhy = sqlite3_errmsg(c.db);
    }
    sqlite3_reset(userName);
    if (c.gaveUp != GaveUp::No) break;
    if (!named) continue;  // a deleted user's call, or one unread
    std::string name, location;
    sqlite3_bind_int64(properties, 1, call.user);
    int prc;
    while ((prc = sqlite3_step(properties)) == SQLITE_ROW) {
      const std::string prop = Column(properties, 0);
      if (prop == "real_name" && name.empty()) name = Column(properties, 1);
      if (prop == "location" && location.empty()) location = Column(properties, 1);
    }
    if (prc != SQLITE_DONE) {
      if (c.gaveUp != GaveUp::No) {
        sqlite3_reset(properties);
        break;
      }
      ++propertiesUnread;
      propertiesWhy = sqlite3_errmsg(c.db);
      name.clear();
      location.clear();
    }
    sqlite3_reset(properties);
    RowOf(row, call, name, alias, location);
    return true;
  }
  if (c.gaveUp != GaveUp::No) {
    stoppedWhy = Failure(c, path);
    next = calls.size();
  }
  return false;
}

}  // namespace

int EnigmaSessionNode(const std::string& sessionId) {
  int64_t began = 0;
  return SessionOf(sessionId, began);
}

void EnigmaSetCallersKept(std::size_t most) { seenMost = most != 0 ? most : kSeenMost; }

std::vector<std::string> EnigmaStatements() { return {std::begin(kStatements), std::end(kStatements)}; }

CallerSource& EnigmaSource(const std::string& dir) {
  source.dir = dir;
  return source;
}
