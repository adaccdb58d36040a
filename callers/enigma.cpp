// ENiGMA½'s db/: the calls in system.sqlite3, the callers in user.sqlite3, read through
// SQLite. The host's files are only ever read: no file is made or removed beside them (a
// -wal or -shm owned by the door's user could lock the host out of its own database), and
// the day is read in one go, so no lock of ours outlives a few milliseconds.
#include "callers/enigma.h"

#include <sqlite3.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "callers/hashids.h"
#include "callers/sources.h"
#include "platform/files/dosfile.h"

namespace {

constexpr char kSystemFile[] = "/system.sqlite3";
constexpr char kUserFile[] = "/user.sqlite3";
constexpr char kSessionSalt[] =
    "ENiGMA\xC2\xBD"
    "ClientSession";
constexpr char kVfsName[] = "vantobel-as-is";
// A commit of the host holds its lock for a few milliseconds; a caller waits for the list
// meanwhile, and a lock held longer than this is not one that will soon go.
constexpr int kBusyTimeoutMs = 250;
constexpr int kHighestNode = 999;  // the node column has room for three digits

// The day's calls, in the order of the host's index on the time: a damaged page of the table
// ends the read where it lies, with the calls before it read. The user id is the whole
// log_value in the rows of ENiGMA before mid-2018.
constexpr char kCallsQuery[] = R"(
SELECT h.id, h.timestamp,
  CASE WHEN json_valid(h.log_value) THEN
    CASE json_type(h.log_value)
      WHEN 'integer' THEN json_extract(h.log_value, '$')
      WHEN 'object' THEN iif(json_type(h.log_value, '$.userId') = 'integer', json_extract(h.log_value, '$.userId'), NULL)
    END
  END,
  CASE WHEN json_valid(h.log_value) AND json_type(h.log_value, '$.sessionId') = 'text'
    THEN json_extract(h.log_value, '$.sessionId') END
FROM system.system_event_log h
WHERE h.log_name = 'user_login_history' AND h.timestamp >= ?1 AND h.timestamp < ?1 || '~'
  AND substr(h.timestamp, 1, 10) = ?1
ORDER BY h.timestamp
)";

constexpr char kCountQuery[] =
    "SELECT count(*) FROM system.system_event_log WHERE log_name = 'user_login_history' "
    "AND timestamp >= ?1 AND timestamp < ?1 || '~' AND substr(timestamp, 1, 10) = ?1";

// The calls read (in main.day) with their users and what each session did, in one pass over
// each table. A user whose account was made after the call has an id used anew (ENiGMA gives
// a deleted highest id to its next user): the call was someone else's.
constexpr char kDayQuery[] = R"(
WITH acts AS (
  SELECT e.user_id, e.session_id, max(e.log_name = 'new_user') AS n,
    max(e.log_name = 'ul_files') AS u, max(e.log_name = 'dl_files') AS d,
    max(e.log_name = 'send_mail') AS s, max(e.log_name = 'run_door') AS o,
    max(iif(e.log_name = 'new_user', julianday(e.timestamp), NULL)) AS made
  FROM system.user_event_log e
  WHERE e.log_name IN ('new_user', 'ul_files', 'dl_files', 'send_mail', 'run_door')
    AND (e.session_id IN (SELECT sid FROM main.day) OR (e.log_name = 'new_user' AND e.user_id IN (SELECT uid FROM main.day)))
  GROUP BY e.user_id, e.session_id
),
made AS (SELECT user_id, max(made) AS at FROM acts WHERE made IS NOT NULL GROUP BY user_id),
props AS (
  SELECT p.user_id, max(iif(p.prop_name = 'real_name', p.prop_value, NULL)) AS real_name,
    max(iif(p.prop_name = 'location', p.prop_value, NULL)) AS location
  FROM user.user_property p
  WHERE p.prop_name IN ('real_name', 'location') AND p.user_id IN (SELECT uid FROM main.day)
  GROUP BY p.user_id
)
SELECT d.sid, usr.user_name, pr.real_name, pr.location,
  coalesce(a.n + 2 * a.u + 4 * a.d + 16 * a.s + 32 * a.o, 0),
  coalesce(made.at > julianday(d.ts) AND coalesce(a.n, 0) = 0, 0)
FROM main.day d
LEFT JOIN user.user usr ON usr.id = d.uid
LEFT JOIN props pr ON pr.user_id = d.uid
LEFT JOIN acts a ON a.user_id = d.uid AND a.session_id = d.sid
LEFT JOIN made ON made.user_id = d.uid
ORDER BY d.id
)";

// --- The host's files as they are ---
// SQLite's own file layer, but every file beside the database opened for reading only and
// never made (a WAL the host removed a moment ago is then missing, not made anew), and
// nothing removed.

sqlite3_vfs* platformVfs = nullptr;
sqlite3_vfs asIsVfs;

int OpenAsIs(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  if ((flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0)
    flags =
        (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE)) |
        SQLITE_OPEN_READONLY;
  return platformVfs->xOpen(platformVfs, name, file, flags, outFlags);
}

int DeleteNothing(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

void RegisterAsIs() {
  if (platformVfs != nullptr) return;
  platformVfs = sqlite3_vfs_find(nullptr);
  asIsVfs = *platformVfs;
  asIsVfs.pNext = nullptr;
  asIsVfs.zName = kVfsName;
  asIsVfs.xOpen = OpenAsIs;
  asIsVfs.xDelete = DeleteNothing;
  sqlite3_vfs_register(&asIsVfs, 0);
}

std::string UriPath(const std::string& path) {
  std::string out = "file:";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A file in the rollback-journal mode says so in its header (bytes 18 and 19 are 1; 2 is
// WAL). Its writer changes pages in place, so it is read under SQLite's shared lock, which
// the host's commit waits for; without a lock a read could meet a page half committed.
// -1 when the file cannot be opened (`why` says so).
int RollbackHeader(const std::string& path, std::string& why) {
  DosFile f;
  if (DosFileOpen(f, path) != DosOk) {
    why = DosOpenFailure();
    return -1;
  }
  unsigned char header[20] = {};
  const std::size_t got = DosFileReadSome(f, header, sizeof header);
  DosFileClose(f);
  return got == sizeof header &&
         std::string_view(reinterpret_cast<const char*>(header), 16) == std::string_view("SQLite format 3\0", 16) &&
         header[18] == 1 && header[19] == 1;
}

std::string StillUri(const std::string& path) { return UriPath(path) + "?immutable=1&vfs=" + kVfsName; }

// --- Reading the day ---

struct Call {
  std::string texts;  // name, alias and location, one after the other
  uint8_t nameLength = 0, aliasLength = 0;
  uint8_t flags = 0;
  uint16_t node = 0;
};

struct Connection {
  sqlite3* db = nullptr;
  std::string error;  // the last failure, as SQLite says it
  ~Connection() { sqlite3_close(db); }
  bool Exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error = sqlite3_errmsg(db);
    return false;
  }
};

// ATTACH reads the file's schema at once, so that a file that is no database, or one that is
// locked, is told by its name. A file that SQLite cannot open as the live rule says (a -wal
// left without its -shm, or gone the moment before) is read as it stands: a host that closed
// its database cleanly left everything in the main file.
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
    if (rc != SQLITE_CANTOPEN || uri.find("immutable=1") != std::string::npos) break;
    uri = StillUri(path);
  }
  why = path + ": " + c.error;
  return false;
}

// The main schema is an empty in-memory database that holds the day's calls as they are
// read; both files are attached, each by its own URI, so that each is opened by the same
// rule. A table missing from one is named by the first query ("no such table: user.user").
bool Connect(Connection& c, const std::string& system, const std::string& users, std::string& why) {
  RegisterAsIs();
  if (sqlite3_open_v2(":memory:", &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    why = std::string("SQLite: ") + (c.db != nullptr ? sqlite3_errmsg(c.db) : "out of memory");
    return false;
  }
  sqlite3_db_config(c.db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(c.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(c.db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(c.db, kBusyTimeoutMs);
  return c.Exec("PRAGMA temp_store = MEMORY") && Attach(c, system, "system", why) && Attach(c, users, "user", why);
}

struct Enigma final : CallerSource {
  std::string dir;
  std::vector<Call> calls;
  std::size_t next = 0;

  bool Open(CallerDay day, std::string& why) override;
  bool Next(CallerRow& row) override;
  void Close() override {
    calls.clear();
    calls.shrink_to_fit();
    next = 0;
  }
};

Enigma source;

std::string Column(sqlite3_stmt* st, int i) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string();
}

Call CallOf(sqlite3_stmt* st) {
  Call call;
  const Text name = CallerTextFromUtf8(Column(st, 2), 35), alias = CallerTextFromUtf8(Column(st, 1), 35);
  call.texts = name + alias + CallerTextFromUtf8(Column(st, 3), 25);
  call.nameLength = static_cast<uint8_t>(name.size());
  call.aliasLength = static_cast<uint8_t>(alias.size());
  call.flags = static_cast<uint8_t>(sqlite3_column_int(st, 4));
  call.node = static_cast<uint16_t>(EnigmaSessionNode(Column(st, 0)));
  return call;
}

// Runs one statement, the date bound to ?1; each row to `row`. The error, if any, stays in
// c.error.
template <typename Row>
bool Each(Connection& c, const char* sql, const std::string& date, Row row) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(c.db, sql, -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(st, 1, date.c_str(), -1, SQLITE_TRANSIENT);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
  }
  if (rc != SQLITE_DONE) c.error = sqlite3_errmsg(c.db);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

std::string DateText(const CallerDate& d) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
  return text;
}

// The day's calls into main.day, as far as they can be read; `seen` counts them, `notAUser`
// those whose log_value names no user (left out).
bool ReadCalls(Connection& c, const std::string& date, long& seen, long& notAUser) {
  sqlite3_stmt* put = nullptr;
  if (!c.Exec("CREATE TABLE main.day (id INTEGER PRIMARY KEY, ts TEXT, uid INTEGER, sid TEXT)") ||
      sqlite3_prepare_v2(c.db, "INSERT INTO main.day VALUES (?1, ?2, ?3, ?4)", -1, &put, nullptr) != SQLITE_OK)
    return false;
  const bool read = Each(c, kCallsQuery, date, [&](sqlite3_stmt* st) {
    ++seen;
    if (sqlite3_column_type(st, 2) != SQLITE_INTEGER || sqlite3_column_int64(st, 2) < 1) {
      ++notAUser;
      return;
    }
    for (int i = 0; i < 4; ++i) sqlite3_bind_value(put, i + 1, sqlite3_column_value(st, i));
    sqlite3_step(put);
    sqlite3_reset(put);
  });
  sqlite3_finalize(put);
  return read;
}

bool Enigma::Open(CallerDay day, std::string& why) {
  Close();
  const std::string full = DosFullPath(dir);
  if (!DosFindFirst(dir)) {
    why = full + ": no such directory";
    return false;
  }
  Connection c;
  if (!Connect(c, full + kSystemFile, full + kUserFile, why)) return false;
  // One snapshot for the calls and their users: what the host commits meanwhile waits for
  // the next list.
  const std::string date = DateText(CallerDayDate(day));
  long total = 0, seen = 0, notAUser = 0;
  const bool began = c.Exec("BEGIN");
  const bool complete = began && ReadCalls(c, date, seen, notAUser);
  const std::string callsError = c.error;
  // How many a damaged table kept from being read: its index on the time still counts them.
  if (began && !complete) Each(c, kCountQuery, date, [&](sqlite3_stmt* st) { total = sqlite3_column_int(st, 0); });
  // A deleted user's calls (no user now) and those of an id's older owner are left out.
  const bool joined = (complete || seen > 0) && Each(c, kDayQuery, date, [&](sqlite3_stmt* st) {
                        if (sqlite3_column_type(st, 1) != SQLITE_NULL && sqlite3_column_int(st, 5) == 0)
                          calls.push_back(CallOf(st));
                      });
  c.Exec("COMMIT");
  if (!joined) {
    calls.clear();
    why = full + ": " + (complete ? c.error : callsError);
    return false;
  }
  const long unread = complete || total <= seen ? 0 : total - seen;
  std::string reasons;
  if (notAUser > 0) reasons = std::to_string(notAUser) + " name no user";
  if (unread > 0) reasons += (reasons.empty() ? "" : "; ") + std::to_string(unread) + " unread: " + callsError;
  CallersSkipped(full, notAUser + unread, reasons);
  return true;
}

bool Enigma::Next(CallerRow& row) {
  if (next >= calls.size()) return false;
  const Call& call = calls[next++];
  row = CallerRow{};
  row.node = call.node != 0 ? std::to_string(call.node) : std::string();
  row.name = call.texts.substr(0, call.nameLength);
  row.alias = call.texts.substr(call.nameLength, call.aliasLength);
  row.location = call.texts.substr(call.nameLength + call.aliasLength);
  row.flags = call.flags;
  return true;
}

}  // namespace

bool EnigmaFileUri(const std::string& path, std::string& uri, std::string& why) {
  const int rollback = RollbackHeader(path, why);
  if (rollback < 0) return false;
  // mode=ro reads the newest commits through the host's -shm, and readonly_shm keeps SQLite
  // from making one where there is none.
  if (rollback == 1 || DosFindFirst(path + "-wal"))
    uri = UriPath(path) + "?mode=ro&readonly_shm=1&vfs=" + kVfsName;
  else
    uri = StillUri(path);
  return true;
}

int EnigmaSessionNode(const std::string& sessionId) {
  std::vector<uint64_t> numbers;
  if (!HashidsDecode(sessionId, kSessionSalt, numbers) || numbers.size() != 2) return 0;
  return numbers[0] >= 1 && numbers[0] <= kHighestNode ? static_cast<int>(numbers[0]) : 0;
}

CallerSource& EnigmaSource(const std::string& dir) {
  source.dir = dir;
  return source;
}
