/*
 * Writes SQLite databases laid out as ENiGMA keeps them, with users, logins and per-session
 * events, for tests to read. EnigmaDb holds both files open and adds users and calls one at a
 * time, and WriteEnigmaSample uses it to tell a fixed two-day story. EnigmaWriteHistory fills
 * large files in bulk with prepared statements and relaxed durability. Both routes share the table
 * definitions, the timestamp format and the session ids computed by HashidsEncode. SQLite errors
 * passed to Check become exceptions carrying the database's own message.
 */
#include "support/hosts/enigma.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace {

// Serves prepare, exec and step alike, so the three codes that mean success for one of them all
// pass.
void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

void Exec(sqlite3* db, const char* sql) { Check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql); }

// Binds each value as text (or an integer) and runs the statement once.
struct Values {
  std::vector<std::string> text;
  std::vector<bool> integer;
  Values& T(const std::string& v) {
    text.push_back(v);
    integer.push_back(false);
    return *this;
  }
  Values& I(int64_t v) {
    text.push_back(std::to_string(v));
    integer.push_back(true);
    return *this;
  }
};

void Run(sqlite3* db, const char* sql, const Values& v) {
  sqlite3_stmt* st = nullptr;
  Check(db, sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr), sql);
  // SQLite numbers parameters from 1, so value 0 goes to the first question mark. Values must be
  // added in the order of the statement's columns.
  for (std::size_t i = 0; i < v.text.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    if (v.integer[i])
      sqlite3_bind_int64(st, at, std::stoll(v.text[i]));
    else
      sqlite3_bind_text(st, at, v.text[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  const int rc = sqlite3_step(st);
  // Finalized before the result is checked, so that a failing step throws without leaving the
  // statement behind.
  sqlite3_finalize(st);
  Check(db, rc, sql);
}

sqlite3* OpenDb(const std::string& path, bool wal) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
  // better-sqlite3 waits 5 s for a lock; node-sqlite3, of the rollback-journal years, 1 s.
  sqlite3_busy_timeout(db, wal ? 5000 : 1000);
  Exec(db, wal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE");
  return db;
}

// The tables as ENiGMA's database.js makes them, with their constraints and index: the
// host's reads (and ours) go through these, so a database without them is another database.
constexpr char kSystemTables[] =
    "CREATE TABLE IF NOT EXISTS system_event_log (id INTEGER PRIMARY KEY, timestamp DATETIME NOT NULL, "
    "log_name VARCHAR NOT NULL, log_value VARCHAR NOT NULL, UNIQUE(timestamp, log_name));"
    "CREATE TABLE IF NOT EXISTS user_event_log (id INTEGER PRIMARY KEY, timestamp DATETIME NOT NULL, "
    "user_id INTEGER NOT NULL, session_id VARCHAR NOT NULL, log_name VARCHAR NOT NULL, log_value VARCHAR NOT NULL, "
    "UNIQUE(timestamp, user_id, session_id, log_name));";
// The primary key makes a second user with the same id fail, and the unique pair allows one value
// per property. An id can be used again only after DeleteUser has removed its rows.
constexpr char kUserTables[] =
    "CREATE TABLE IF NOT EXISTS user (id INTEGER PRIMARY KEY, user_name VARCHAR NOT NULL, UNIQUE(user_name));"
    "CREATE TABLE IF NOT EXISTS user_property (user_id INTEGER NOT NULL, prop_name VARCHAR NOT NULL, "
    "prop_value VARCHAR, UNIQUE(user_id, prop_name));"
    "CREATE INDEX IF NOT EXISTS user_property_id_and_name_index0 ON user_property (user_id, prop_name);";

// The table's unique key covers time, user, session and name. Two events may share a moment if
// their names differ; the same name twice in one session at one moment throws.
void UserEvent(sqlite3* db, time_t t, int ms, int user, const std::string& session, const char* name,
               const std::string& value) {
  Run(db, "INSERT INTO user_event_log (timestamp, user_id, session_id, log_name, log_value) VALUES (?,?,?,?,?)",
      Values().T(EnigmaTimestamp(t, ms)).I(user).T(session).T(name).T(value));
}

// Events ENiGMA logs beside each one a test names.
struct Companion {
  const char* name;
  const char* value;
  const char* with;  // and its companion, or null
  const char* withValue;
};
constexpr Companion kCompanions[] = {
    {"ul_files", "2", "ul_file_bytes", "183402"},
    {"dl_files", "1", "dl_file_bytes", "50211"},
    {"run_door", "LORD", "run_door_minutes", "12"},
    {"send_mail", "1", nullptr, nullptr},
    {"post_msg", "1", nullptr, nullptr},
};

// --- hashids, version 2, written from its published algorithm ---

std::u32string Decode(const std::string& utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The mask strips the length bits of the first byte. For C2 BD, n is 2, C2 & 1F gives 2, and 2
    // * 64 + 3D hex gives BD hex, one character for two bytes. The input is expected to be valid
    // UTF-8.
    char32_t cp = n == 1 ? b : b & (0x3F >> (n - 1));
    for (int k = 1; k < n && i + static_cast<std::size_t>(k) < utf8.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// Reorders a by swaps that depend only on the salt, so equal input gives equal order. "abc" with
// salt "A" (65) first swaps places 2 and 0, since 130 % 2 is 0, then 1 and 0, giving "bca". a must
// not be empty, because size() - 1 would wrap round.
std::u32string Shuffle(std::u32string a, const std::u32string& salt) {
  if (salt.empty()) return a;
  uint64_t p = 0;
  std::size_t v = 0;
  for (std::size_t i = a.size() - 1; i > 0; --i, ++v) {
    v %= salt.size();
    p += salt[v];
    const std::size_t j = (salt[v] + v + p) % i;
    std::swap(a[i], a[j]);
  }
  return a;
}

}  // namespace

std::string HashidsEncode(const std::vector<uint64_t>& numbers, const std::string& saltUtf8) {
  const std::u32string salt = Decode(saltUtf8);
  const std::u32string all = U"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
  std::u32string seps = U"cfhistuCFHISTU", alphabet;
  // Taking the separators out of the alphabet keeps them from appearing among a number's letters,
  // so they can mark where one number stops.
  for (char32_t c : all)
    if (seps.find(c) == std::u32string::npos) alphabet += c;
  seps = Shuffle(seps, salt);
  // With 48 letters and 14 separators this compares 96 with 98, so no letters are moved for this
  // alphabet.
  if (seps.empty() || alphabet.size() * 2 > seps.size() * 7) {  // more than 3.5 letters a separator
    const std::size_t want = (alphabet.size() * 2 + 6) / 7;
    if (want > seps.size()) {
      const std::size_t diff = want - seps.size();
      seps += alphabet.substr(0, diff);
      alphabet.erase(0, diff);
    }
  }
  alphabet = Shuffle(alphabet, salt);
  // 48 letters give (48 + 11) / 12 = 4 guards, which leaves 44 letters as the number base below.
  alphabet.erase(0, (alphabet.size() + 11) / 12);  // the guards, unused without a minimum length

  uint64_t idInt = 0;
  // For the numbers 2 and 205 the sum is 2 % 100 + 205 % 101 = 5, so the result starts with letter
  // 5 of the shuffled alphabet, counted from 0.
  for (std::size_t i = 0; i < numbers.size(); ++i) idInt += numbers[i] % (i + 100);
  const char32_t lottery = alphabet[idInt % alphabet.size()];
  std::u32string out(1, lottery);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    std::u32string buffer = lottery + salt + alphabet;
    // The alphabet is shuffled again for each number, on top of the previous shuffle. The salt is
    // cut to the alphabet's length, so the order in which the first letter, salt and alphabet are
    // joined matters.
    alphabet = Shuffle(alphabet, buffer.substr(0, alphabet.size()));
    std::u32string last;
    uint64_t n = numbers[i];
    // Writes the number in base 44, highest digit first: 100 gives letters 2 and 12. Testing at
    // the end of the loop makes 0 one letter instead of none.
    do {
      last.insert(last.begin(), alphabet[n % alphabet.size()]);
      n /= alphabet.size();
    } while (n > 0);
    out += last;
    // Separators stand between numbers and not after the last. last[0] is the code of a letter or
    // digit, so the remainder is not taken by zero.
    if (i + 1 < numbers.size()) out += seps[numbers[i] % (last[0] + i) % seps.size()];
  }
  return std::string(out.begin(), out.end());  // the alphabet is ASCII
}

std::string EnigmaSessionId(int node, int64_t epochMs) {
  // The literal is split after \xBD because a hex escape swallows the hex digits that follow, and
  // the C of Client is one. Node and time become unsigned, so neither may be negative.
  return HashidsEncode({static_cast<uint64_t>(node), static_cast<uint64_t>(epochMs)}, "ENiGMA\xC2\xBD" "ClientSession");
}

// Gives local time with milliseconds and the zone's offset. ms must lie in 0 to 999 to fill
// exactly three digits.
std::string EnigmaTimestamp(time_t t, int ms) {
  tm local{};
  localtime_r(&t, &local);
  char text[40];
  const std::size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff / 60;
  // The sign is printed apart from the size, since dividing -30 minutes by 60 would give 0 hours
  // and lose it. An offset of -210 minutes becomes -03:30.
  const long off = offset < 0 ? -offset : offset;
  std::snprintf(text + n, sizeof text - n, ".%03d%c%02ld:%02ld", ms, offset < 0 ? '-' : '+', off / 60, off % 60);
  return text;
}

EnigmaDb::EnigmaDb(const std::string& dir, bool wal) {
  std::filesystem::create_directories(dir);
  system = OpenDb(dir + "/system.sqlite3", wal);
  users = OpenDb(dir + "/user.sqlite3", wal);
  // The tables are created only if absent, so opening a directory that already has these files
  // keeps their rows.
  Exec(system, kSystemTables);
  Exec(users, kUserTables);
}

// Closing rolls back an open transaction, so rows added after Begin are lost unless Commit comes
// first.
EnigmaDb::~EnigmaDb() {
  sqlite3_close_v2(system);
  sqlite3_close_v2(users);
}

// Two files mean two separate transactions. Commit ends them one after the other, so a reader can
// see the system rows before the user rows.
void EnigmaDb::Begin() {
  Exec(system, "BEGIN");
  Exec(users, "BEGIN");
}

void EnigmaDb::Commit() {
  Exec(system, "COMMIT");
  Exec(users, "COMMIT");
}

// An empty real name or location leaves no property row, while affiliation is always stored, as an
// empty string. A createdAt of 0 logs no new_user event.
void EnigmaDb::AddUser(const EnigmaUser& user, time_t createdAt) {
  Run(users, "INSERT INTO user (id, user_name) VALUES (?, ?)", Values().I(user.id).T(user.handle));
  const char* sql = "INSERT INTO user_property (user_id, prop_name, prop_value) VALUES (?, ?, ?)";
  if (!user.realName.empty()) Run(users, sql, Values().I(user.id).T("real_name").T(user.realName));
  if (!user.location.empty()) Run(users, sql, Values().I(user.id).T("location").T(user.location));
  Run(users, sql, Values().I(user.id).T("affiliation").T(""));
  if (createdAt != 0) UserEvent(system, createdAt, 0, user.id, EnigmaSessionId(1, createdAt * 1000LL), "new_user", "1");
}

void EnigmaDb::AddCall(const EnigmaCall& call) {
  // The session is dated 30 seconds before the login, since its id is made from the moment of
  // connecting.
  const std::string session = EnigmaSessionId(call.node, call.at * 1000LL + call.ms - 30000);
  std::string value = call.logValue;
  // A logValue from the test is stored as it stands. Otherwise user 7 becomes the bare text 7 in
  // the old form, and a JSON object with the user and session ids in the newer one.
  if (value.empty())
    value = call.oldForm ? std::to_string(call.userId)
                         : "{\"userId\":" + std::to_string(call.userId) + ",\"sessionId\":\"" + session + "\"}";
  Exec(system, "SAVEPOINT call");  // a commit of its own, or a part of Begin's
  if (call.newUser && !call.oldForm) UserEvent(system, call.at - 1, call.ms, call.userId, session, "new_user", "1");
  Run(system, "INSERT INTO system_event_log (timestamp, log_name, log_value) VALUES (?, 'user_login_history', ?)",
      Values().T(EnigmaTimestamp(call.at, call.ms)).T(value));
  if (!call.oldForm) {
    UserEvent(system, call.at, call.ms, call.userId, session, "login", "1");
    // Each known event moves the time on by 40 seconds, and its companion shares that moment. Two
    // events fall at 40 and 80 seconds and the logoff at 140. Names missing from kCompanions are
    // skipped.
    time_t t = call.at;
    for (const std::string& e : call.events)
      for (const Companion& c : kCompanions)
        if (e == c.name) {
          UserEvent(system, t += 40, call.ms, call.userId, session, c.name, c.value);
          if (c.with != nullptr) UserEvent(system, t, call.ms, call.userId, session, c.with, c.withValue);
        }
    UserEvent(system, t + 60, call.ms, call.userId, session, "logoff", "1");
  }
  Exec(system, "RELEASE call");
}

// The login history in system_event_log is left alone, so earlier calls still name an id that has
// no user.
void EnigmaDb::DeleteUser(int id) {
  const std::string n = std::to_string(id);
  Exec(users, ("DELETE FROM user_property WHERE user_id = " + n).c_str());
  Exec(users, ("DELETE FROM user WHERE id = " + n).c_str());
  Exec(system, ("DELETE FROM user_event_log WHERE user_id = " + n).c_str());
}

namespace {

// Prepared once and run for many rows. Reset keeps the old bindings, so a parameter not bound
// again repeats its last value. Copying is barred because two copies would finalize the same
// statement.
struct Statement {
  sqlite3* db;
  sqlite3_stmt* st = nullptr;
  Statement(sqlite3* d, const char* sql) : db(d) { Check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr), sql); }
  ~Statement() { sqlite3_finalize(st); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& Text(int at, const std::string& v) {
    sqlite3_bind_text(st, at, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Int(int at, int64_t v) {
    sqlite3_bind_int64(st, at, v);
    return *this;
  }
  void Step() {
    Check(db, sqlite3_step(st), sqlite3_sql(st));
    sqlite3_reset(st);
  }
};

}  // namespace

// Replaces both files. They are filled without a rollback journal or syncing, in one transaction
// each, so a failure part way can leave them unusable.
void EnigmaWriteHistory(const std::string& dir, const EnigmaHistory& h) {
  std::filesystem::create_directories(dir);
  sqlite3* files[2] = {};
  const char* names[2] = {"/system.sqlite3", "/user.sqlite3"};
  for (int i = 0; i < 2; ++i) {
    std::filesystem::remove(dir + names[i]);
    if (sqlite3_open((dir + names[i]).c_str(), &files[i]) != SQLITE_OK) throw std::runtime_error(dir + names[i]);
    Exec(files[i], "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -65536");
    Exec(files[i], i == 0 ? kSystemTables : kUserTables);
    Exec(files[i], "BEGIN");
  }
  sqlite3* system = files[0];
  sqlite3* users = files[1];
  {
    Statement user(users, "INSERT INTO user (id, user_name) VALUES (?1, ?2)");
    Statement prop(users, "INSERT INTO user_property (user_id, prop_name, prop_value) VALUES (?1, ?2, ?3)");
    for (int u = 1; u <= h.users; ++u) {
      const std::string n = std::to_string(u);
      user.Int(1, u).Text(2, "Caller" + n).Step();
      prop.Int(1, u).Text(2, "real_name").Text(3, "Real Name " + n).Step();
      prop.Int(1, u).Text(2, "location").Text(3, "Town " + std::to_string(u % 700) + ", ST").Step();
      prop.Int(1, u).Text(2, "affiliation").Text(3, "").Step();
    }
  }
  const time_t now = h.now != 0 ? h.now : time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  // -1 lets mktime work out whether summer time held at midnight, which may differ from the
  // present moment.
  local.tm_isdst = -1;
  const int64_t midnightMs = static_cast<int64_t>(mktime(&local)) * 1000;
  {
    Statement call(system,
                   "INSERT INTO system_event_log (timestamp, log_name, log_value) VALUES (?1, 'user_login_history', ?2)");
    Statement event(system,
                    "INSERT INTO user_event_log (timestamp, user_id, session_id, log_name, log_value) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)");
    const int64_t historyMs = static_cast<int64_t>(h.days) * 86400000;
    const int64_t todayMs = static_cast<int64_t>(now) * 1000 - midnightMs;
    const int total = h.calls + h.today;
    auto stamp = [](int64_t ms) { return EnigmaTimestamp(static_cast<time_t>(ms / 1000), static_cast<int>(ms % 1000)); };
    for (int i = 0; i < total; ++i) {
      // Multiplying before dividing spreads the calls evenly: 4 calls over 2 days fall 12 hours
      // apart, starting 48 hours before midnight. Today's calls start 1 ms after midnight and stay
      // within the time gone by. Two logins must not share a millisecond, as the log's unique key
      // would refuse the second.
      const int64_t at = i < h.calls ? midnightMs - historyMs + historyMs * i / std::max(h.calls, 1)
                                     : midnightMs + todayMs * (i - h.calls) / std::max(h.today, 1) + 1;
      // Users take turns: with 3 of them the calls go to 1, 2, 3, then 1 again. Nodes cycle
      // through 1 to 4 in the same way.
      const int userId = 1 + i % std::max(h.users, 1);
      const std::string session = EnigmaSessionId(1 + i % 4, at - 30000);
      call.Text(1, stamp(at))
          .Text(2, "{\"userId\":" + std::to_string(userId) + ",\"sessionId\":\"" + session + "\"}")
          .Step();
      auto log = [&](int64_t when, const char* name, const char* value) {
        event.Text(1, stamp(when)).Int(2, userId).Text(3, session).Text(4, name).Text(5, value).Step();
      };
      log(at, "login", "1");
      // The different divisors mix the activities: call 0 has every kind, and call 35 has a
      // download and a door run but no upload or mail.
      if (i % 5 == 0) {
        log(at + 40000, "dl_files", "1");
        log(at + 40000, "dl_file_bytes", "50211");
      }
      if (i % 11 == 0) {
        log(at + 80000, "ul_files", "2");
        log(at + 80000, "ul_file_bytes", "183402");
      }
      if (i % 7 == 0) {
        log(at + 120000, "run_door", "LORD");
        log(at + 120000, "run_door_minutes", "12");
      }
      if (i % 13 == 0) log(at + 160000, "send_mail", "1");
      log(at + 200000, "logoff", "1");
    }
  }
  for (sqlite3* db : files) {
    Exec(db, "COMMIT");
    // The journal mode can be switched to WAL only outside a transaction, hence after COMMIT. The
    // statements went out of scope above, as sqlite3_close refuses a connection that still has
    // some.
    Exec(db, h.wal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE");
    sqlite3_close(db);
  }
}

void WriteEnigmaSample(const std::string& dir) {
  const std::string db = dir + "/db";
  // Starting from an empty directory lets the sample be written again without its fixed user ids
  // colliding with old rows.
  std::filesystem::remove_all(db);
  EnigmaDb e(db);
  // Local midnight of today, and the moment now: today's calls fall between them.
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  const time_t midnight = mktime(&local);
  // mktime turns day 0 into the last day of the month before. Taking off 86400 seconds instead
  // would miss midnight when the clocks change.
  local.tm_mday -= 1;
  local.tm_isdst = -1;
  const time_t yesterday = mktime(&local);

  const EnigmaUser users[] = {
      {1, "Sysop", "Marta Ostrova", "The Ember Lounge"},
      {2, "Tidewalker", "Jonas Fairweather", "Harbour Town, ME"},
      {3, "Nightjar", "Ilse Marchetti", "Brindlecombe, UK"},
      {4, "Copperfox", "Ravi Oduya", "Saltmarsh Bay, FL"},
      {5, "Frostbyte", "Theo Lindqvist", "Kiruna Sound, SE"},
      {6, "Kelpie", "Sunniva Brække", "Tromsø, NO"},           // æ is in CP437, ø is not
      {7, "Quillwright", "Nadia Kowalczyk", "Łódź, PL"},       // ó is, Ł and ź are not
      {8, "Lanternfish", "Paloma Reyes", "Puerto Vela, CA"},
      {9, "Bogrunner", "Declan O'Rourke", "Kilvarra, IE"},    // deleted after yesterday
      {10, "Glasswing", "Beatrix Olumide", "Ashby Ferry, GA"},  // deleted; the id goes to a new user
      {11, "Paperlantern", "Yuki Tanabe", "Minato Hills, JP"},
  };
  for (const EnigmaUser& u : users) e.AddUser(u);

  struct Plan {
    int user, node;
    std::vector<std::string> events;
    bool newUser = false;
  };
  auto add = [&e](const Plan& p, time_t at, int ms) {
    EnigmaCall call;
    call.userId = p.user;
    call.node = p.node;
    call.at = at;
    call.ms = ms;
    call.events = p.events;
    call.newUser = p.newUser;
    e.AddCall(call);
  };
  const std::vector<Plan> yesterdays = {
      {3, 1, {"dl_files"}}, {9, 2, {"run_door"}}, {2, 1, {"dl_files", "send_mail"}},
      {1, 3, {"post_msg"}}, {10, 2, {"ul_files"}}, {5, 1, {}},
  };
  for (std::size_t i = 0; i < yesterdays.size(); ++i) {
    const Plan& p = yesterdays[i];
    // Calls run from 8:00 in steps of 2.5 hours, so the sixth comes at 20:30 on an ordinary day.
    add(p, yesterday + 8 * 3600 + static_cast<time_t>(i) * 9000, static_cast<int>(i * 37 % 1000));
  }
  // The order matters: yesterday's calls need the old users, and id 10 must be free before it is
  // added again. Its login from yesterday remains and now points to the new user.
  e.DeleteUser(9);
  e.DeleteUser(10);
  e.AddUser({10, "Wirewren", "Hollis Crane", "Marrow Creek, OR"});

  const std::vector<Plan> todays = {
      {2, 1, {"dl_files", "ul_files"}}, {3, 2, {}},           {4, 1, {"dl_files", "send_mail"}},
      {1, 3, {"send_mail", "run_door"}}, {10, 2, {}, true},   {8, 1, {}},
      {7, 2, {"dl_files", "ul_files", "run_door"}},          {5, 1, {"ul_files"}},
      {6, 4, {"run_door"}},                                   {11, 1, {"dl_files", "send_mail"}},
  };
  // Spread over the day so far.
  const time_t step = (now - midnight) / static_cast<time_t>(todays.size() + 1);
  for (std::size_t i = 0; i < todays.size(); ++i) {
    const Plan& p = todays[i];
    const time_t at = midnight + static_cast<time_t>(i + 1) * step;
    // The milliseconds differ for all ten calls (7, 138, 269 and so on). Just after midnight step
    // is 0 and the calls share one second, yet the log's unique key still holds.
    add(p, at, static_cast<int>((i * 131 + 7) % 1000));
  }
}
