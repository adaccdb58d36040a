// ENiGMA½'s db/ as the caller source reads it: databases written by our own writer as the host
// writes them (support/hosts/enigma), the session ids' hashids, the way each file is opened,
// and the host's files left exactly as they were.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "callers/enigma.h"
#include "callers/hashids.h"
#include "callers/sources.h"
#include "platform/log.h"
#include "support/day.h"
#include "support/door_run.h"
#include "support/hosts/enigma.h"
#include "support/temp_files.h"

namespace {

const char* kSalt = "ENiGMA\xC2\xBD" "ClientSession";

// A row as "node|name|alias|location|flags", the flags as their letters or "-".
std::string Shown(const CallerRow& r) {
  std::string flags;
  for (int b = 0; b < 8; ++b) flags += (r.flags >> b) & 1 ? "NUDRSOCP"[b] : '-';
  return r.node + "|" + r.name + "|" + r.alias + "|" + r.location + "|" + flags + (r.local ? "|LOCAL" : "") + r.rate;
}

struct Listing {
  bool opened = false;
  std::string why;
  std::vector<std::string> rows;
};

Listing List(const std::string& dir, CallerDay day) {
  Listing l;
  CallerSource& s = EnigmaSource(dir);
  l.opened = s.Open(day, l.why);
  CallerRow row;
  if (l.opened)
    while (s.Next(row)) l.rows.push_back(Shown(row));
  s.Close();
  return l;
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Every test lists the days around a noon of its own: no midnight can come between.
struct Enigma : ::testing::Test {
  TempDir tmp;
  std::string db = tmp.path + "/db";
  time_t noon = LocalNoon(0);
  void SetUp() override { CallersSetNow(noon); }
  void TearDown() override { CallersSetNow(0); }

  EnigmaCall Call(int user, int node, time_t at, std::vector<std::string> events = {}, bool newUser = false) const {
    EnigmaCall c;
    c.userId = user;
    c.node = node;
    c.at = at;
    c.ms = static_cast<int>(at % 1000);
    c.events = std::move(events);
    c.newUser = newUser;
    return c;
  }
  // The door's log lines written from here on. One log serves the whole program: the log
  // is opened once, at the first look.
  std::size_t logMark = 0;
  static const std::string& LogPath() {
    static TempDir dir;
    static const std::string path = dir.path + "/door.log";
    return path;
  }
  void StartLog() {
    setenv("DOOR_LOG", LogPath().c_str(), 1);
    LogStart();
    logMark = ReadFile(LogPath()).size();
  }
  std::string LogLines() const { return ReadFile(LogPath()).substr(logMark); }
};

// --- hashids ---

TEST(Hashids, TheKnownSessionIdAndOursDecodeToTheirNumbers) {
  std::vector<uint64_t> n;
  ASSERT_TRUE(HashidsDecode("bNuQvM9pMBx", kSalt, n));
  EXPECT_EQ(n, (std::vector<uint64_t>{2, 1782815399500}));
  EXPECT_EQ(HashidsEncode({2, 1782815399500}, kSalt), "bNuQvM9pMBx");
  EXPECT_EQ(EnigmaSessionNode("bNuQvM9pMBx"), 2);
  // The highest node the column shows, at both ends of the moments a session can have.
  for (const int64_t ms : {int64_t{0}, int64_t{1782815399500}, int64_t{4102444799999}})
    EXPECT_EQ(EnigmaSessionNode(EnigmaSessionId(999, ms)), 999) << ms;

  const std::vector<std::vector<uint64_t>> lists = {
      {1, 1767225600000}, {999, 1799999999999}, {0, 0}, {17, 1}, {3}, {5, 6, 7}, {123456789012345ULL}};
  for (const auto& list : lists) {
    const std::string id = HashidsEncode(list, kSalt);
    ASSERT_TRUE(HashidsDecode(id, kSalt, n)) << id;
    EXPECT_EQ(n, list) << id;
    // Under another salt the same id stands for other numbers, or for none.
    if (HashidsDecode(id, "another salt", n)) {
      EXPECT_NE(n, list) << id;
    }
  }
}

TEST(Hashids, WhatNoListEncodesToIsRefused) {
  std::vector<uint64_t> n;
  for (const char* id : {"", "bNuQvM9pMBy", "bNuQvM9pMB", "XbNuQvM9pMBx", "bNuQ-M9pMBx", "b\xC3\xBCQvM9pMBx",
                         "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "c", "bNucQvM9pMBx",
                         "r1wr1wc5wnKPPwnKNn6Z"}) {
    EXPECT_FALSE(HashidsDecode(id, kSalt, n)) << id;
    EXPECT_TRUE(n.empty()) << id;
  }
  // A session id of some other form, or of a node the column cannot show.
  EXPECT_EQ(EnigmaSessionNode(HashidsEncode({7}, kSalt)), 0);
  EXPECT_EQ(EnigmaSessionNode(HashidsEncode({0, 1767225600000}, kSalt)), 0);
  EXPECT_EQ(EnigmaSessionNode(HashidsEncode({1000, 1767225600000}, kSalt)), 0);
  EXPECT_EQ(EnigmaSessionNode("4f8a0c3e-2b1d"), 0);
}

// --- the calls of a day ---

struct Fixture {
  const char* name;
  bool wal;
  std::function<void(EnigmaDb&, const Enigma&)> write;
  std::vector<std::string> today, yesterday;
};

const EnigmaUser kJonas{1, "Tidewalker", "Jonas Fairweather", "Harbour Town, ME"};
const EnigmaUser kIlse{2, "Nightjar", "Ilse Marchetti", "Brindlecombe, UK"};
const EnigmaUser kRavi{3, "Copperfox", "Ravi Oduya", "Saltmarsh Bay, FL"};

void TwoDays(EnigmaDb& e, const Enigma& t) {
  e.AddUser(kJonas);
  e.AddUser(kIlse);
  e.AddCall(t.Call(1, 1, t.noon - 86400 * 2));  // the day before yesterday
  e.AddCall(t.Call(1, 1, t.noon - 86400 - 3600, {"post_msg"}));
  e.AddCall(t.Call(2, 2, t.noon - 86400 + 3600, {"dl_files", "send_mail"}));
  e.AddCall(t.Call(2, 2, t.noon - 7200, {"dl_files"}));
  e.AddCall(t.Call(1, 3, t.noon - 60, {"ul_files", "run_door", "send_mail", "post_msg"}));
  // Other events of the host's on the same day are no calls.
  sqlite3_exec(e.system,
               ("INSERT INTO system_event_log (timestamp, log_name, log_value) VALUES ('" +
                EnigmaTimestamp(t.noon, 5) + "', 'user_added_rep', '3')")
                   .c_str(),
               nullptr, nullptr, nullptr);
}
const std::vector<std::string> kTwoDaysToday = {
    "2|Ilse Marchetti|Nightjar|Brindlecombe, UK|--D-----",
    "3|Jonas Fairweather|Tidewalker|Harbour Town, ME|-U--SO--",
};
const std::vector<std::string> kTwoDaysYesterday = {
    "1|Jonas Fairweather|Tidewalker|Harbour Town, ME|--------",
    "2|Ilse Marchetti|Nightjar|Brindlecombe, UK|--D-S---",
};

const Fixture kFixtures[] = {
    {"TodayAndYesterday", true, TwoDays, kTwoDaysToday, kTwoDaysYesterday},
    {"RollbackJournal", false, TwoDays, kTwoDaysToday, kTwoDaysYesterday},
    {"LettersCp437HasAndLacks", true,
     [](EnigmaDb& e, const Enigma& t) {
       e.AddUser({1, "Ñandú", "Jürgen Åberg-Müller", "Tromsø, NO"});
       e.AddUser({2, "Żbik", "Łukasz Wiśniewski", "Łódź, PL"});
       e.AddUser({3, "\xE9\x9B\xAA", "\xE7\x94\xB0\xE8\xBE\xBA \xE3\x82\x86\xE3\x81\x8D", "Minato \xF0\x9F\x8C\x8A"});
       e.AddUser({4, "Longname", "Bartholomew Maximilian Featherstonehaugh-Cholmondeley", "Llanfairpwllgwyngyll, Wales, UK"});
       e.AddUser({5, "Pipes", "Pipe|CR and|15colour", "Tab\there"});
       for (int u = 1; u <= 5; ++u) e.AddCall(t.Call(u, u, t.noon - 600 + u));
     },
     {"1|J\x81rgen \x8f" "berg-M\x81ller|\xa5" "and\xa3|Tromso, NO|--------",
      "2|Lukasz Wisniewski|Zbik|L\xa2" "dz, PL|--------",
      "3|?? ??|?|Minato ?|--------",
      "4|Bartholomew Maximilian Featherstone|Longname|Llanfairpwllgwyngyll, Wal|--------",
      "5|Pipe?CR and|15colour|Pipes|Tab?here|--------"},
     {}},
    {"NewUser", true,
     [](EnigmaDb& e, const Enigma& t) {
       e.AddUser(kJonas);
       e.AddUser(kIlse);
       e.AddCall(t.Call(2, 1, t.noon - 3000, {}, true));  // made in this session
       e.AddCall(t.Call(2, 2, t.noon - 2000));           // the same user again: not new now
       e.AddCall(t.Call(1, 1, t.noon - 1000, {"dl_files"}));
     },
     {"1|Ilse Marchetti|Nightjar|Brindlecombe, UK|N-------", "2|Ilse Marchetti|Nightjar|Brindlecombe, UK|--------",
      "1|Jonas Fairweather|Tidewalker|Harbour Town, ME|--D-----"},
     {}},
    {"DeletedUser", true,
     [](EnigmaDb& e, const Enigma& t) {
       e.AddUser(kJonas);
       e.AddUser(kIlse);
       e.AddUser(kRavi);
       e.AddCall(t.Call(1, 1, t.noon - 3000));
       e.AddCall(t.Call(3, 2, t.noon - 2000, {"ul_files"}));
       e.AddCall(t.Call(2, 1, t.noon - 1000));
       e.DeleteUser(3);  // its calls stay behind in system_event_log
     },
     {"1|Jonas Fairweather|Tidewalker|Harbour Town, ME|--------", "1|Ilse Marchetti|Nightjar|Brindlecombe, UK|--------"},
     {}},
    {"ReusedId", true,
     [](EnigmaDb& e, const Enigma& t) {
       e.AddUser(kJonas);
       e.AddUser(kRavi);
       e.AddCall(t.Call(3, 2, t.noon - 86400, {"dl_files"}));
       e.AddCall(t.Call(3, 2, t.noon - 5000, {"run_door"}));
       e.AddCall(t.Call(1, 1, t.noon - 4000));
       e.DeleteUser(3);
       // The highest id, free again, goes to the next new user; its account is made later.
       e.AddUser({3, "Moonrigger", "Emeka Hartwell", "Cinder Flats, NV"});
       e.AddCall(t.Call(3, 4, t.noon - 3000, {}, true));
       e.AddCall(t.Call(3, 4, t.noon - 1000, {"send_mail"}));
     },
     {"1|Jonas Fairweather|Tidewalker|Harbour Town, ME|--------", "4|Emeka Hartwell|Moonrigger|Cinder Flats, NV|N-------",
      "4|Emeka Hartwell|Moonrigger|Cinder Flats, NV|----S---"},
     {}},
    {"OldFormRowsAndDamagedOnes", true,
     [](EnigmaDb& e, const Enigma& t) {
       e.AddUser(kJonas);
       e.AddUser(kIlse);
       EnigmaCall old = t.Call(1, 1, t.noon - 5000);
       old.oldForm = true;  // "1": the user id alone, no session
       e.AddCall(old);
       const char* damaged[] = {"not json", "{\"userId\":\"2\",\"sessionId\":\"x\"}", "{\"sessionId\":\"bNuQvM9pMBx\"}",
                                "-4", "2.5", "[2]", "{\"userId\":2,\"sessionId\":17}"};
       int i = 0;
       for (const char* v : damaged) {
         EnigmaCall c = t.Call(2, 1, t.noon - 4000 + ++i);
         c.logValue = v;
         e.AddCall(c);
       }
       EnigmaCall noNode = t.Call(2, 1, t.noon - 1000);
       noNode.logValue = "{\"userId\":2,\"sessionId\":\"not-a-hashid\"}";
       e.AddCall(noNode);
     },
     {"|Jonas Fairweather|Tidewalker|Harbour Town, ME|--------", "|Ilse Marchetti|Nightjar|Brindlecombe, UK|--------",
      "|Ilse Marchetti|Nightjar|Brindlecombe, UK|--------"},
     {}},
    // Each log_value JSON reads as ENiGMA's own and one that is not JSON at all, each against
    // a reader of the plain form that would take what it should leave to a JSON reader.
    {"LogValuesNearlyAsEnigmaWritesThem", true,
     [](EnigmaDb& e, const Enigma& t) {
       e.AddUser(kJonas);
       e.AddUser(kIlse);
       const auto value = [](const EnigmaCall& c, const char* head, const char* tail, bool escapeFirst = false) {
         std::string session = EnigmaSessionId(c.node, c.at * 1000LL + c.ms - 30000);
         if (escapeFirst) {
           char hex[8];
           std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(session[0]));
           session = hex + session.substr(1);
         }
         return head + session + tail;
       };
       const struct {
         const char* head;
         const char* tail;
         bool escapeFirst;
       } kValues[] = {
           {"{\"userId\":2, \"sessionId\":\"", "\"}", false},          // a space: listed
           {"{\"userId\":2,\"sessionId\":\"", "\"} ", false},          // one after it: listed
           {"{\"userId\":2,\"sessionId\":\"", "\"}", true},            // an escape: the same session
           {"{\"userId\":02,\"sessionId\":\"", "\"}", false},          // no JSON: no user
           {"{\"userId\":2.0,\"sessionId\":\"", "\"}", false},         // a real: no user
           {"{\"userId\":-2,\"sessionId\":\"", "\"}", false},          // below 1: no user
           {"{\"userId\":4294967298,\"sessionId\":\"", "\"}", false},  // 2 in 32 bits: no one
           {"{\"userId\":1,\"sessionId\":\"", "\",\"userId\":2}", false},  // the first of two
       };
       int i = 0;
       for (const auto& v : kValues) {
         EnigmaCall c = t.Call(2, 3, t.noon - 4000 + 10 * ++i, {"dl_files"});
         c.logValue = value(c, v.head, v.tail, v.escapeFirst);
         e.AddCall(c);
       }
     },
     {"3|Ilse Marchetti|Nightjar|Brindlecombe, UK|--D-----", "3|Ilse Marchetti|Nightjar|Brindlecombe, UK|--D-----",
      "3|Ilse Marchetti|Nightjar|Brindlecombe, UK|--D-----", "3|Jonas Fairweather|Tidewalker|Harbour Town, ME|--------"},
     {}},
    {"HighestNode", true,
     [](EnigmaDb& e, const Enigma& t) {
       e.AddUser(kJonas);
       e.AddCall(t.Call(1, 999, t.noon - 200));
       e.AddCall(t.Call(1, 1000, t.noon - 100));  // past what the column shows: no node
     },
     {"999|Jonas Fairweather|Tidewalker|Harbour Town, ME|--------", "|Jonas Fairweather|Tidewalker|Harbour Town, ME|--------"},
     {}},
    {"UserWithoutProperties", true,
     [](EnigmaDb& e, const Enigma& t) {
       e.AddUser({1, "Quiet", "", ""});
       e.AddCall(t.Call(1, 2, t.noon - 100));
     },
     {"2||Quiet||--------"},
     {}},
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

struct EnigmaFixture : Enigma, ::testing::WithParamInterface<Fixture> {};

TEST_P(EnigmaFixture, ListsTheDaysCalls) {
  const Fixture& f = GetParam();
  {
    EnigmaDb e(db, f.wal);
    f.write(e, *this);
  }
  const std::set<std::string> before = Entries(db);
  for (CallerDay day : {CallerDay::Today, CallerDay::Yesterday}) {
    const Listing l = List(db, day);
    ASSERT_TRUE(l.opened) << l.why;
    EXPECT_EQ(l.rows, day == CallerDay::Today ? f.today : f.yesterday);
  }
  EXPECT_EQ(Entries(db), before);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EnigmaFixture, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Enigma, DamagedRowsAreCountedInOneLogLine) {
  StartLog();
  {
    EnigmaDb e(db);
    e.AddUser(kJonas);
    for (const char* v : {"not json", "{\"userId\":\"1\"}", "0"}) {
      EnigmaCall c = Call(1, 1, noon - 100 - static_cast<time_t>(std::string(v).size()));
      c.logValue = v;
      e.AddCall(c);
    }
    e.AddCall(Call(1, 1, noon));
  }
  EXPECT_EQ(List(db, CallerDay::Today).rows.size(), 1u);
  const std::string lines = LogLines();
  EXPECT_NE(lines.find("callers-skipped path=" + std::filesystem::canonical(db).string() +
                       " count=3 why=\"3 name no user\""),
            std::string::npos)
      << lines;
}

// --- how each file is opened, and the files left as they were ---

TEST_F(Enigma, EachFileIsOpenedByWhatLiesBesideIt) {
  { EnigmaDb(db, true).AddUser(kJonas); }
  std::string uri, why;
  const std::string file = db + "/user.sqlite3";
  ASSERT_TRUE(EnigmaFileUri(file, uri, why)) << why;
  EXPECT_EQ(uri, "file:" + file + "?immutable=1&vfs=vantobel-as-is");
  {
    EnigmaDb live(db, true);  // the host running: its -wal and -shm are there
    live.AddUser(kIlse);
    ASSERT_TRUE(EnigmaFileUri(file, uri, why)) << why;
    EXPECT_EQ(uri, "file:" + file + "?mode=ro&readonly_shm=1&vfs=vantobel-as-is");
  }
  // The older rollback-journal mode is read under SQLite's lock, running or not.
  const std::string older = tmp.path + "/old/user.sqlite3";
  { EnigmaDb(tmp.path + "/old", false).AddUser(kJonas); }
  ASSERT_TRUE(EnigmaFileUri(older, uri, why)) << why;
  EXPECT_EQ(uri, "file:" + older + "?mode=ro&readonly_shm=1&vfs=vantobel-as-is");
  // A path with the characters a URI gives a meaning to.
  const std::string odd = tmp.path + "/a?b#c%d e";
  { EnigmaDb(odd, true).AddUser(kJonas); }
  ASSERT_TRUE(EnigmaFileUri(odd + "/user.sqlite3", uri, why)) << why;
  EXPECT_EQ(uri, "file:" + tmp.path + "/a%3Fb%23c%25d%20e/user.sqlite3?immutable=1&vfs=vantobel-as-is");
  EXPECT_TRUE(List(odd, CallerDay::Today).opened);

  EXPECT_FALSE(EnigmaFileUri(db + "/message.sqlite3", uri, why));
  EXPECT_EQ(why, db + "/message.sqlite3: No such file or directory");
}

// A reader that made a -wal or -shm of its own, owned by the door's user, could keep the
// host from writing its database; here the door's user may write the directory.
TEST_F(Enigma, NothingAppearsBesideTheHostsFiles) {
  {
    EnigmaDb e(db, true);
    TwoDays(e, *this);
  }
  const std::set<std::string> stopped = Entries(db);
  ASSERT_EQ(stopped, (std::set<std::string>{"system.sqlite3", "user.sqlite3"}));
  EXPECT_EQ(List(db, CallerDay::Today).rows, kTwoDaysToday);
  EXPECT_EQ(Entries(db), stopped);

  {
    EnigmaDb live(db, true);
    live.AddCall(Call(1, 4, noon - 30));
    const std::set<std::string> running = Entries(db);
    EXPECT_EQ(running.size(), 6u);
    EXPECT_EQ(List(db, CallerDay::Today).rows.size(), 3u);  // the commit still in the WAL too
    EXPECT_EQ(Entries(db), running);
    // A host closing its database removes the -shm first, then the -wal: read in between,
    // the main file holds every commit, and no -shm is made.
    std::filesystem::copy_file(db + "/system.sqlite3-wal", tmp.path + "/kept-wal");
  }
  std::filesystem::copy_file(tmp.path + "/kept-wal", db + "/system.sqlite3-wal");
  EXPECT_EQ(List(db, CallerDay::Today).rows.size(), 3u);
  EXPECT_EQ(Entries(db), (std::set<std::string>{"system.sqlite3", "system.sqlite3-wal", "user.sqlite3"}));

  // The -wal gone between the look and the read: SQLite would make a new one (and a -shm)
  // for a WAL database opened with mode=ro; the door's file layer makes neither.
  std::filesystem::remove(db + "/system.sqlite3-wal");
  std::string uri, why;
  ASSERT_TRUE(EnigmaFileUri(db + "/system.sqlite3", uri, why));
  uri.replace(uri.find("immutable=1"), 11, "mode=ro&readonly_shm=1");
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &c, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(c, "SELECT count(*) FROM system_event_log", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(c);
  EXPECT_EQ(Entries(db), stopped);
  // Which SQLite's own file layer does.
  const std::string copy = tmp.path + "/copy";
  std::filesystem::copy(db, copy);
  uri.replace(uri.find(db), db.size(), copy);
  uri.erase(uri.find("&vfs="));
  ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &c, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
  sqlite3_exec(c, "SELECT count(*) FROM system_event_log", nullptr, nullptr, nullptr);
  sqlite3_close(c);
  EXPECT_TRUE(Entries(copy).count("system.sqlite3-wal"));
}

// --- bad or missing data ---

TEST_F(Enigma, WhatIsMissingIsNamed) {
  Listing l = List(db, CallerDay::Today);
  EXPECT_FALSE(l.opened);
  EXPECT_EQ(l.why, db + ": no such directory");

  { EnigmaDb(db, true).AddUser(kJonas); }
  std::filesystem::remove(db + "/user.sqlite3");
  l = List(db, CallerDay::Today);
  EXPECT_FALSE(l.opened);
  EXPECT_EQ(l.why, db + "/user.sqlite3: No such file or directory");

  std::filesystem::create_directory(db + "/user.sqlite3");
  l = List(db, CallerDay::Today);
  EXPECT_FALSE(l.opened);
  EXPECT_EQ(l.why, db + "/user.sqlite3: Is a directory");
}

TEST_F(Enigma, AFileThatIsNoDatabaseIsNamed) {
  { EnigmaDb(db, true).AddUser(kJonas); }
  const std::string noDatabase = db + "/system.sqlite3: file is not a database";
  const struct {
    std::string content, why;
  } cases[] = {
      {"This is the sysop's note, not a database.\n", noDatabase},
      {std::string("SQLite format 3") + std::string(1, '\0') + std::string(5000, '\xff'), noDatabase},
      {"", db + ": no such table: system.system_event_log"},  // an empty file is an empty database
  };
  for (const auto& c : cases) {
    tmp.Write("db/system.sqlite3", c.content);
    const Listing l = List(db, CallerDay::Today);
    EXPECT_FALSE(l.opened);
    EXPECT_EQ(l.why, c.why);
  }
}

// A page of the calls' table overwritten: the calls before it are listed, the rest counted.
TEST_F(Enigma, ACorruptDatabaseListsWhatCanBeRead) {
  StartLog();
  constexpr int kCalls = 400;
  {
    EnigmaDb e(db, true);
    e.AddUser(kJonas);
    e.Begin();
    for (int i = 0; i < kCalls; ++i) {
      EnigmaCall c = Call(1, 1, noon - kCalls + i);
      c.oldForm = true;  // no events: the table's pages follow one another
      e.AddCall(c);
    }
    e.Commit();
  }
  int page = 0, pageSize = 0;
  {
    sqlite3* c = nullptr;
    sqlite3_open((db + "/system.sqlite3").c_str(), &c);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(c,
                       "SELECT pageno, pgsize FROM dbstat WHERE name = 'system_event_log' AND pagetype = 'leaf' "
                       "ORDER BY path",
                       -1, &st, nullptr);
    std::vector<std::pair<int, int>> leaves;
    while (sqlite3_step(st) == SQLITE_ROW) leaves.emplace_back(sqlite3_column_int(st, 0), sqlite3_column_int(st, 1));
    sqlite3_finalize(st);
    sqlite3_close(c);
    ASSERT_GE(leaves.size(), 4u);
    page = leaves[leaves.size() / 2].first;
    pageSize = leaves[leaves.size() / 2].second;
  }
  {
    std::fstream f(db + "/system.sqlite3", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(page - 1) * pageSize);
    f << std::string(static_cast<std::size_t>(pageSize), '\xff');
  }
  const Listing l = List(db, CallerDay::Today);
  ASSERT_TRUE(l.opened) << l.why;
  EXPECT_GT(l.rows.size(), 10u);
  EXPECT_LT(l.rows.size(), static_cast<std::size_t>(kCalls));
  for (const std::string& r : l.rows) EXPECT_EQ(r, "|Jonas Fairweather|Tidewalker|Harbour Town, ME|--------");
  const std::string lines = LogLines();
  const std::string expected = "count=" + std::to_string(kCalls - static_cast<int>(l.rows.size())) +
                               " why=\"" + std::to_string(kCalls - static_cast<int>(l.rows.size())) +
                               " unread: database disk image is malformed\"";
  EXPECT_NE(lines.find(expected), std::string::npos) << lines;
}

// A host (or anything else) holding the database past the wait: the door waits a bounded
// while (a caller waits a couple of seconds at a BBS without harm), then says why.
TEST_F(Enigma, ALockedDatabaseIsNotWaitedForLong) {
  for (bool wal : {false, true}) {
    TempDir where;
    const std::string dir = where.path + "/db";
    {
      EnigmaDb e(dir, wal);
      TwoDays(e, *this);
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
      sqlite3* c = nullptr;
      sqlite3_open((dir + "/system.sqlite3").c_str(), &c);
      if (wal) sqlite3_exec(c, "PRAGMA locking_mode = EXCLUSIVE", nullptr, nullptr, nullptr);
      sqlite3_exec(c, "BEGIN EXCLUSIVE; DELETE FROM user_event_log;", nullptr, nullptr, nullptr);
      if (wal) sqlite3_exec(c, "COMMIT; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
      (void)!write(ready[1], "x", 1);
      pause();
      _exit(0);
    }
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    const auto t0 = std::chrono::steady_clock::now();
    const Listing l = List(dir, CallerDay::Today);
    const auto waited = std::chrono::steady_clock::now() - t0;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_FALSE(l.opened) << (wal ? "WAL" : "rollback journal");
    EXPECT_EQ(l.why, std::filesystem::canonical(dir).string() +
                         "/system.sqlite3: database is locked: another program held it for over 2 s");
    EXPECT_LT(waited, std::chrono::seconds(10));
  }
}

// --- the host writing while the door reads ---

// The host commits call after call (and checkpoints) while the door lists again and again:
// every commit of the host's succeeds, and every list is the host's calls up to some commit,
// each row whole.
TEST_F(Enigma, BesideALiveWriterNothingIsLostOrGarbled) {
  for (bool wal : {true, false}) {
    TempDir where;
    const std::string dir = where.path + "/db";
    constexpr int kCommits = 300;
    {
      EnigmaDb e(dir, wal);
      e.AddUser(kJonas);
      e.AddUser(kIlse);
    }
    // The writer says when its last commit is in, and closes its database when told.
    int committed[2], closing[2];
    ASSERT_EQ(pipe(committed), 0);
    ASSERT_EQ(pipe(closing), 0);
    const pid_t writer = fork();
    if (writer == 0) {
      int code = 0;
      {
        EnigmaDb e(dir, wal);
        sqlite3_exec(e.system, "PRAGMA wal_autocheckpoint = 8", nullptr, nullptr, nullptr);
        try {
          for (int i = 0; i < kCommits; ++i) {
            e.AddCall(Call(1 + i % 2, 1 + i % 4, noon - kCommits + i,
                           i % 3 == 0 ? std::vector<std::string>{"dl_files"} : std::vector<std::string>{}));
            if (i % 5 == 4) usleep(5000);  // time for the reader, however busy the machine
          }
        } catch (...) {
          code = 1;  // a commit of the host's failed
        }
        (void)!write(committed[1], "x", 1);
        char x;
        (void)!read(closing[0], &x, 1);
      }
      _exit(code);
    }
    ::close(committed[1]);
    // Call i: node 1 + i % 4, Jonas or Ilse by turns, a download in every third.
    auto expected = [](std::size_t i) {
      const EnigmaUser& u = i % 2 == 0 ? kJonas : kIlse;
      return std::to_string(1 + i % 4) + "|" + u.realName + "|" + u.handle + "|" + u.location + "|" +
             (i % 3 == 0 ? "--D-----" : "--------");
    };
    int midway = 0;
    std::size_t last = 0;
    for (bool done = false; !done;) {
      pollfd p{committed[0], POLLIN, 0};
      done = poll(&p, 1, 0) == 1;  // this list then sees every commit
      const Listing l = List(dir, CallerDay::Today);
      // A WAL reader never waits for the writer. In the rollback-journal mode the writer's
      // commit waits for a list's lock (up to its 1 s) and a list for the commit's (up to 250 ms):
      // on a busy machine a list can miss its turn.
      if (wal || done) {
        ASSERT_TRUE(l.opened) << (wal ? "WAL: " : "rollback journal: ") << l.why;
      }
      if (!l.opened) continue;
      if (!l.rows.empty() && l.rows.size() < static_cast<std::size_t>(kCommits)) ++midway;
      EXPECT_GE(l.rows.size(), last);
      last = l.rows.size();
      for (std::size_t i = 0; i < l.rows.size(); ++i)
        ASSERT_EQ(l.rows[i], expected(i)) << (wal ? "WAL" : "rollback journal") << ", row " << i;
    }
    (void)!write(closing[1], "x", 1);
    int status = 0;
    waitpid(writer, &status, 0);
    ::close(committed[0]);
    ::close(closing[0]);
    ::close(closing[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the host lost a commit";
    EXPECT_EQ(last, static_cast<std::size_t>(kCommits));
    EXPECT_GE(midway, 2) << (wal ? "WAL" : "rollback journal");
  }
}

}  // namespace

namespace {

// --- the host's schema, and how the day is found in it ---

// The tables with ENiGMA's constraints and index, each index by its name: the indexed read
// relies on them, and a database without them is not the one sysops have.
TEST_F(Enigma, TheWritersSchemaIsTheHosts) {
  { EnigmaDb(db, true).AddUser(kJonas); }
  struct Index {
    const char* file;
    const char* table;
    const char* name;
    bool unique;
    const char* columns;
  };
  const Index kIndexes[] = {
      {"system", "system_event_log", "sqlite_autoindex_system_event_log_1", true, "timestamp,log_name"},
      {"system", "user_event_log", "sqlite_autoindex_user_event_log_1", true, "timestamp,user_id,session_id,log_name"},
      {"user", "user", "sqlite_autoindex_user_1", true, "user_name"},
      {"user", "user_property", "sqlite_autoindex_user_property_1", true, "user_id,prop_name"},
      {"user", "user_property", "user_property_id_and_name_index0", false, "user_id,prop_name"},
  };
  std::map<std::string, std::string> seen, expected;
  for (const char* file : {"system", "user"}) {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open_v2((db + "/" + file + ".sqlite3").c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(c,
                       "SELECT m.tbl_name, l.name, l.\"unique\", (SELECT group_concat(name, ',') FROM "
                       "(SELECT name FROM pragma_index_info(l.name) ORDER BY seqno)) "
                       "FROM sqlite_schema m, pragma_index_list(m.name) l WHERE m.type = 'table'",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      seen[std::string(file) + "." + reinterpret_cast<const char*>(sqlite3_column_text(st, 1))] =
          std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "(" +
          reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + ")" + (sqlite3_column_int(st, 2) ? " unique" : "");
    sqlite3_finalize(st);
    sqlite3_close(c);
  }
  for (const Index& i : kIndexes)
    expected[std::string(i.file) + "." + i.name] = std::string(i.table) + "(" + i.columns + ")" + (i.unique ? " unique" : "");
  EXPECT_EQ(seen, expected);
}

// No statement of a list reads a whole table: a year of history costs what a day costs.
TEST_F(Enigma, NoStatementScansAWholeTable) {
  {
    EnigmaDb e(db, true);
    TwoDays(e, *this);
  }
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &c), SQLITE_OK);
  sqlite3_exec(c, ("ATTACH '" + db + "/system.sqlite3' AS system; ATTACH '" + db + "/user.sqlite3' AS user").c_str(),
               nullptr, nullptr, nullptr);
  const std::vector<std::string> statements = EnigmaStatements();
  EXPECT_GE(statements.size(), 5u);
  for (const std::string& sql : statements) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(c, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(c) << "\n" << sql;
    std::string plan;
    while (sqlite3_step(st) == SQLITE_ROW) plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "\n";
    sqlite3_finalize(st);
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << sql << "\n" << plan;
    EXPECT_NE(plan.find("SEARCH"), std::string::npos) << sql << "\n" << plan;
  }
  sqlite3_close(c);
}

// The day as a reader that knows no index finds it: every row of the day's date, by id, each
// session's events wherever they lie in time.
std::vector<std::string> WholeRead(const std::string& db, CallerDate d) {
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", d.year, d.month, d.day);
  sqlite3* c = nullptr;
  sqlite3_open(":memory:", &c);
  sqlite3_exec(c, ("ATTACH '" + db + "/system.sqlite3' AS s; ATTACH '" + db + "/user.sqlite3' AS u").c_str(), nullptr,
               nullptr, nullptr);
  const std::string sql = R"(
    SELECT json_extract(h.log_value, '$.sessionId'), usr.user_name,
      (SELECT prop_value FROM u.user_property p WHERE p.user_id = usr.id AND p.prop_name = 'real_name'),
      (SELECT prop_value FROM u.user_property p WHERE p.user_id = usr.id AND p.prop_name = 'location'),
      (SELECT group_concat(DISTINCT e.log_name) FROM s.user_event_log e
        WHERE e.user_id = json_extract(h.log_value, '$.userId') AND e.session_id = json_extract(h.log_value, '$.sessionId'))
    FROM s.system_event_log h LEFT JOIN u.user usr ON usr.id = json_extract(h.log_value, '$.userId')
    WHERE h.log_name = 'user_login_history' AND json_valid(h.log_value) AND json_type(h.log_value) = 'object'
      AND substr(h.timestamp, 1, 10) = ?1 AND usr.user_name IS NOT NULL
    ORDER BY h.id)";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr);
  sqlite3_bind_text(st, 1, date, -1, SQLITE_TRANSIENT);
  std::vector<std::string> rows;
  auto text = [st](int i) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return t != nullptr ? std::string(t) : std::string();
  };
  while (sqlite3_step(st) == SQLITE_ROW) {
    CallerRow r;
    const int node = EnigmaSessionNode(text(0));
    r.node = node != 0 ? std::to_string(node) : "";
    r.alias = CallerTextFromUtf8(text(1), 35);
    r.name = CallerTextFromUtf8(text(2), 35);
    r.location = CallerTextFromUtf8(text(3), 25);
    const std::string events = "," + text(4) + ",";
    const char* kNames[] = {"new_user", "ul_files", "dl_files", nullptr, "send_mail", "run_door"};
    for (int b = 0; b < 6; ++b)
      if (kNames[b] != nullptr && events.find(std::string(",") + kNames[b] + ",") != std::string::npos)
        r.flags = static_cast<uint8_t>(r.flags | 1 << b);
    rows.push_back(Shown(r));
  }
  sqlite3_finalize(st);
  sqlite3_close(c);
  return rows;
}

// Days whose edges an index on the time could get wrong: the first and last moment of a day,
// the hour a clock put back goes through twice (the times of the day then sort out of order),
// the hour a clock put forward skips, and sessions that begin before midnight or end after it.
struct Edge {
  const char* name;
  const char* zone;
  int year, month, day;  // the day listed as today
  std::function<void(EnigmaDb&, time_t midnight, time_t end)> write;  // end: the next midnight
};

EnigmaCall At(int user, int node, time_t t, int ms, std::vector<std::string> events = {}, bool newUser = false) {
  EnigmaCall c;
  c.userId = user;
  c.node = node;
  c.at = t;
  c.ms = ms;
  c.events = std::move(events);
  c.newUser = newUser;
  return c;
}

const Edge kEdges[] = {
    {"DayBoundary", "Europe/Berlin", 2026, 7, 1,
     [](EnigmaDb& e, time_t midnight, time_t end) {
       e.AddCall(At(1, 1, midnight - 1, 999, {"dl_files"}));  // the last moment of yesterday
       e.AddCall(At(2, 2, midnight, 0, {"ul_files"}));        // the first of today
       e.AddCall(At(3, 3, end - 1, 999, {"send_mail"}));
       e.AddCall(At(1, 4, end, 0));  // tomorrow's first
     }},
    {"ClockPutBack", "Europe/Berlin", 2026, 10, 25,
     [](EnigmaDb& e, time_t midnight, time_t end) {
       // 02:30 summer time, then 02:10 winter time 40 minutes later: the second sorts first.
       e.AddCall(At(1, 1, midnight + 3600 * 2 + 1800, 0, {"dl_files"}));
       e.AddCall(At(2, 2, midnight + 3600 * 3 + 600, 0, {"run_door"}));
       e.AddCall(At(3, 1, midnight + 3600 * 3 + 1200, 0));
       e.AddCall(At(1, 3, end - 3600 * 4, 0, {"ul_files"}));
     }},
    {"ClockPutForward", "America/New_York", 2026, 3, 8,
     [](EnigmaDb& e, time_t midnight, time_t) {
       e.AddCall(At(2, 1, midnight + 3600 + 3000, 0));  // 01:50, then 03:10 twenty minutes on
       e.AddCall(At(3, 2, midnight + 3600 * 2 + 600, 0, {"send_mail"}));
       e.AddCall(At(1, 2, midnight - 600, 0, {"dl_files"}));  // yesterday, written late
     }},
    {"SessionsOverMidnight", "Pacific/Auckland", 2026, 9, 27,
     [](EnigmaDb& e, time_t midnight, time_t end) {
       // The download and the door after midnight, in yesterday's session.
       EnigmaCall late = At(1, 1, midnight - 600, 0, {"ul_files", "dl_files", "run_door"});
       e.AddCall(late);
       // The account made before midnight (a second before the log-in), the log-in after it.
       e.AddCall(At(3, 2, midnight, 500, {}, true));
       // Today's last call, its events tomorrow.
       e.AddCall(At(2, 3, end - 30, 0, {"send_mail", "dl_files"}));
     }},
};

void PrintTo(const Edge& e, std::ostream* os) { *os << e.name; }

struct EnigmaEdge : Enigma, ::testing::WithParamInterface<Edge> {
  std::string zone;
  void SetUp() override {
    const char* tz = getenv("TZ");
    zone = tz != nullptr ? tz : "";
    setenv("TZ", GetParam().zone, 1);
    tzset();
  }
  void TearDown() override {
    if (zone.empty())
      unsetenv("TZ");
    else
      setenv("TZ", zone.c_str(), 1);
    tzset();
    CallersSetNow(0);
  }
};

TEST_P(EnigmaEdge, TheIndexedReadListsWhatAWholeReadDoes) {
  const Edge& edge = GetParam();
  tm t{};
  t.tm_year = edge.year - 1900;
  t.tm_mon = edge.month - 1;
  t.tm_mday = edge.day;
  t.tm_isdst = -1;
  const time_t midnight = mktime(&t);
  t.tm_mday += 1;
  t.tm_isdst = -1;
  const time_t end = mktime(&t);
  {
    EnigmaDb e(db, true);
    e.AddUser(kJonas);
    e.AddUser(kIlse);
    e.AddUser(kRavi);
    edge.write(e, midnight, end);
  }
  // Listed at the end of the day, and again the day after as yesterday.
  for (const auto& [now, day] : {std::pair{end - 2, CallerDay::Today}, std::pair{end + 43200, CallerDay::Yesterday}}) {
    CallersSetNow(now);
    SCOPED_TRACE(day == CallerDay::Today ? "today" : "yesterday");
    const Listing l = List(db, day);
    ASSERT_TRUE(l.opened) << l.why;
    const std::vector<std::string> whole = WholeRead(db, CallerDate{edge.year, edge.month, edge.day});
    EXPECT_EQ(l.rows, whole);
    EXPECT_GE(whole.size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, EnigmaEdge, ::testing::ValuesIn(kEdges),
                         [](const auto& info) { return std::string(info.param.name); });

// A list keeps the callers it has looked up, a bounded few: those who call again are shown as
// at first, each call with its own node and flags, whichever callers the bound pushes out.
struct KeptBound : Enigma, ::testing::WithParamInterface<std::size_t> {
  void TearDown() override {
    EnigmaSetCallersKept(0);
    Enigma::TearDown();
  }
};

TEST_P(KeptBound, CallersCallingAgainAreShownAsAtFirst) {
  EnigmaSetCallersKept(GetParam());
  {
    EnigmaDb e(db);
    e.AddUser(kJonas);
    e.AddUser(kIlse);
    e.AddUser(kRavi);
    // Texts past their widths, with letters CP437 lacks; a caller who says nothing of
    // themselves; ids that share a slot with others; a caller deleted since.
    e.AddUser({4, "Þorgrímur_the_Long_Handle_of_the_North_Sea", "Þorgrímur Ævarsson Hallgrímsson-Oddsson",
               "Vestmannaeyjar, Suðurland, Ísland"});
    e.AddUser({6, "Quietone", "", ""});
    e.AddUser({9, "Ninefold", "Nina Nine", "Ninetown"});
    e.AddUser({12, "Twelver", "Tobias Twelve", "Dozen Cove, WA"});
    e.AddUser({5, "Gone", "Gone Away", "Nowhere"});
    e.DeleteUser(5);
    const int who[] = {1, 9, 4, 5, 1, 12, 6, 4, 9, 1, 2, 3, 12, 5, 4, 4, 6, 9, 1, 12, 2, 3, 1};
    const std::vector<std::string> did[] = {{}, {"dl_files"}, {"ul_files", "run_door"}, {"send_mail"}};
    int i = 0;
    for (const int u : who) {
      e.AddCall(Call(u, 1 + i % 3, noon - 1000 + 10 * i, did[static_cast<std::size_t>(i) % 4]));
      ++i;
    }
  }
  const Listing l = List(db, CallerDay::Today);
  ASSERT_TRUE(l.opened) << l.why;
  EXPECT_EQ(l.rows, WholeRead(db, CallerDateOf(noon)));
  EXPECT_EQ(l.rows.size(), 21u);
}

INSTANTIATE_TEST_SUITE_P(Enigma, KeptBound, ::testing::Values(0u, 1u, 2u, 3u, 64u),
                         [](const auto& info) { return "Most" + std::to_string(info.param); });

}  // namespace

namespace {

// --- damaged, odd or hostile files ---

// The pages of one b-tree of a database file (dbstat), leaves only.
std::vector<int> LeafPages(const std::string& file, const std::string& tree, int& pageSize) {
  sqlite3* c = nullptr;
  sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(c, "SELECT pageno, pgsize FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY path", -1,
                     &st, nullptr);
  sqlite3_bind_text(st, 1, tree.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<int> pages;
  while (sqlite3_step(st) == SQLITE_ROW) {
    pages.push_back(sqlite3_column_int(st, 0));
    pageSize = sqlite3_column_int(st, 1);
  }
  sqlite3_finalize(st);
  sqlite3_close(c);
  return pages;
}

void Overwrite(const std::string& file, int page, int pageSize, char byte) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(page - 1) * pageSize);
  f << std::string(static_cast<std::size_t>(pageSize), byte);
}

// Calls of many users, one after another: their rows fill many pages of every table.
void ManyCalls(EnigmaDb& e, const Enigma& t, int users, int calls) {
  e.Begin();
  for (int u = 1; u <= users; ++u)
    e.AddUser({u, "Handle" + std::to_string(u), "Real Name " + std::to_string(u), "Town " + std::to_string(u)});
  for (int i = 0; i < calls; ++i) e.AddCall(t.Call(1 + i % users, 1 + i % 4, t.noon - calls + i));
  e.Commit();
}

struct Fault {
  const char* name;
  std::function<void(const std::string& db, const Enigma&)> make;
  std::size_t rows;         // listed today
  std::size_t nameless;     // of them without a real name
  const char* logged;       // a log line holds this
};

const Fault kFaults[] = {
    // The index the day is found by, one leaf zeroed: the table still holds every call.
    {"ZeroedIndexPage",
     [](const std::string& db, const Enigma& t) {
       { EnigmaDb e(db); ManyCalls(e, t, 5, 495); }
       int size = 0;
       const std::vector<int> leaves = LeafPages(db + "/system.sqlite3", "sqlite_autoindex_system_event_log_1", size);
       ASSERT_GE(leaves.size(), 4u);
       Overwrite(db + "/system.sqlite3", leaves[leaves.size() / 2], size, '\0');
     },
     495, 0, "the index on the calls' time is damaged"},
    // A host gone without its -shm (or a copy of its files without it): the -wal's commits
    // are read all the same.
    {"WalWithoutShm",
     [](const std::string& db, const Enigma& t) {
       const std::string live = db + ".live";
       EnigmaDb e(live);
       sqlite3_exec(e.system, "PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr);
       sqlite3_exec(e.users, "PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr);
       e.AddUser(kJonas);
       for (int i = 0; i < 7; ++i) e.AddCall(t.Call(1, 1, t.noon - 100 + i));
       sqlite3_wal_checkpoint_v2(e.system, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
       e.AddCall(t.Call(1, 2, t.noon - 10));  // in the -wal alone
       std::filesystem::create_directories(db);
       for (const char* f : {"system.sqlite3", "system.sqlite3-wal", "user.sqlite3", "user.sqlite3-wal"})
         std::filesystem::copy_file(live + "/" + f, db + "/" + f);
     },
     8, 0, nullptr},
    // Times no clock shows: skipped, and said so.
    {"ImpossibleTimes",
     [](const std::string& db, const Enigma& t) {
       EnigmaDb e(db);
       e.AddUser(kJonas);
       e.AddCall(t.Call(1, 1, t.noon - 100));
       const std::string date = EnigmaTimestamp(t.noon, 0).substr(0, 10);
       for (const char* tail : {" garbage", "T99:99:99.000+02:00", "T09:40:20.250+99:99", "T24:00:00.000Z",
                                "T09:40:20.250", "T09:40:20.250+02:00 and more"}) {
         sqlite3_stmt* st = nullptr;
         sqlite3_prepare_v2(e.system,
                            "INSERT INTO system_event_log (timestamp, log_name, log_value) VALUES "
                            "(?1, 'user_login_history', '{\"userId\":1,\"sessionId\":\"bNuQvM9pMBx\"}')",
                            -1, &st, nullptr);
         sqlite3_bind_text(st, 1, (date + tail).c_str(), -1, SQLITE_TRANSIENT);
         sqlite3_step(st);
         sqlite3_finalize(st);
       }
       e.AddCall(t.Call(1, 3, t.noon - 50));
     },
     2, 0, "count=6 why=\"6 have an impossible time\""},
    // A page of the users' properties unreadable: its callers are listed without them.
    {"UnreadablePropertyPage",
     [](const std::string& db, const Enigma& t) {
       { EnigmaDb e(db); ManyCalls(e, t, 300, 300); }
       int size = 0;
       const std::vector<int> leaves = LeafPages(db + "/user.sqlite3", "user_property", size);
       ASSERT_GE(leaves.size(), 3u);
       Overwrite(db + "/user.sqlite3", leaves[1], size, '\xff');
     },
     300, 1, "listed without their real name and location: database disk image is malformed"},
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

struct EnigmaFault : Enigma, ::testing::WithParamInterface<Fault> {};

TEST_P(EnigmaFault, NothingIsLostWithoutAWord) {
  const Fault& f = GetParam();
  StartLog();
  f.make(db, *this);
  if (HasFatalFailure()) return;
  const std::set<std::string> before = Entries(db);
  const Listing l = List(db, CallerDay::Today);
  ASSERT_TRUE(l.opened) << l.why;
  EXPECT_EQ(l.rows.size(), f.rows);
  std::size_t nameless = 0;
  for (const std::string& r : l.rows) nameless += r.find("||") != std::string::npos;
  if (f.nameless == 0) {
    EXPECT_EQ(nameless, 0u);
  } else {
    EXPECT_GE(nameless, f.nameless);
    EXPECT_LT(nameless, l.rows.size());
  }
  const std::string lines = LogLines();
  if (f.logged != nullptr) {
    EXPECT_NE(lines.find(f.logged), std::string::npos) << lines;
  } else {
    EXPECT_EQ(lines, "");
  }
  EXPECT_EQ(Entries(db), before);
}

INSTANTIATE_TEST_SUITE_P(Faults, EnigmaFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Callers whose properties lie on a page that cannot be read, each calling three times: every
// call is listed without them and counted, whether the list keeps its callers or not.
TEST_F(Enigma, ACallerUnreadIsUnreadAtEveryCall) {
  StartLog();
  { EnigmaDb e(db); ManyCalls(e, *this, 300, 900); }
  int size = 0;
  const std::vector<int> leaves = LeafPages(db + "/user.sqlite3", "user_property", size);
  ASSERT_GE(leaves.size(), 3u);
  Overwrite(db + "/user.sqlite3", leaves[1], size, '\xff');
  std::vector<std::vector<std::string>> lists;
  for (const std::size_t most : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(most);
    EnigmaSetCallersKept(most);
    const std::size_t mark = LogLines().size();
    const Listing l = List(db, CallerDay::Today);
    EnigmaSetCallersKept(0);
    ASSERT_TRUE(l.opened) << l.why;
    ASSERT_EQ(l.rows.size(), 900u);
    std::size_t nameless = 0;
    for (const std::string& r : l.rows) nameless += r.find("||") != std::string::npos;
    EXPECT_EQ(nameless % 3, 0u);
    EXPECT_GE(nameless, 3u);
    const std::string lines = LogLines().substr(mark);
    EXPECT_NE(lines.find(": " + std::to_string(nameless) + " listed without their real name and location"),
              std::string::npos)
        << lines;
    lists.push_back(l.rows);
  }
  EXPECT_EQ(lists[0], lists[1]);
}

}  // namespace

namespace {

// The list in a child of its own, given `seconds` to end: a list that waits for good fails
// the test rather than holding it. The child reports "opened rows why".
std::string ListInChild(const std::string& dir, int seconds) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    alarm(static_cast<unsigned>(seconds));
    const Listing l = List(dir, CallerDay::Today);
    const std::string said = std::string(l.opened ? "opened " : "failed ") + std::to_string(l.rows.size()) + " " + l.why;
    (void)!write(out[1], said.data(), said.size());
    _exit(0);
  }
  close(out[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return said;
}

// A FIFO where SQLite looks for a side file: it is never opened as one (an open of a FIFO
// waits for a writer that never comes, deaf to every signal).
TEST_F(Enigma, AFifoAtASideFileIsNeverWaitedOn) {
  struct Case {
    const char* side;
    bool wal;
  } cases[] = {{"-wal", true}, {"-shm", true}, {"-journal", false}};
  for (const Case& c : cases) {
    TempDir where;
    const std::string dir = where.path + "/db";
    {
      EnigmaDb e(dir, c.wal);
      TwoDays(e, *this);
      // A -shm is looked for only beside a -wal: one left by a host gone.
      if (std::string(c.side) == "-shm") std::filesystem::copy_file(dir + "/system.sqlite3-wal", where.path + "/wal");
    }
    if (std::string(c.side) == "-shm") std::filesystem::copy_file(where.path + "/wal", dir + "/system.sqlite3-wal");
    const std::string fifo = std::filesystem::canonical(dir).string() + "/system.sqlite3" + c.side;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string said = ListInChild(dir, 10);
    EXPECT_EQ(said, "failed 0 " + fifo + ": not a regular file") << c.side;
  }
}

// The host holding its rollback-journal lock for a while (a slow commit): the list waits
// for it rather than giving every caller "Caller file not found!".
TEST_F(Enigma, ALockHeldForAWhileIsWaitedFor) {
  {
    EnigmaDb e(db, false);
    TwoDays(e, *this);
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    sqlite3* c = nullptr;
    sqlite3_open((db + "/system.sqlite3").c_str(), &c);
    sqlite3_exec(c, "BEGIN EXCLUSIVE; UPDATE user_event_log SET log_value = log_value;", nullptr, nullptr, nullptr);
    (void)!write(ready[1], "x", 1);
    usleep(700 * 1000);
    sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
    _exit(0);
  }
  char x;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  const Listing l = List(db, CallerDay::Today);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_TRUE(l.opened) << l.why;
  EXPECT_EQ(l.rows, kTwoDaysToday);
}

// While a caller reads a page the list holds no lock: an older host (rollback journal) that
// will not wait commits to either file between two rows.
TEST_F(Enigma, NoLockIsHeldBetweenTwoRows) {
  {
    EnigmaDb e(db, false);
    e.AddUser(kJonas);
    for (int i = 0; i < 40; ++i) e.AddCall(Call(1, 1, noon - 100 + i));
  }
  CallerSource& source = EnigmaSource(db);
  std::string why;
  ASSERT_TRUE(source.Open(CallerDay::Today, why)) << why;
  CallerRow row;
  ASSERT_TRUE(source.Next(row));
  for (const char* file : {"/system.sqlite3", "/user.sqlite3"}) {
    const pid_t host = fork();
    if (host == 0) {
      sqlite3* c = nullptr;
      sqlite3_open((db + file).c_str(), &c);
      const char* sql = std::string(file) == "/user.sqlite3"
                            ? "BEGIN IMMEDIATE; UPDATE user SET user_name = user_name; COMMIT"
                            : "BEGIN IMMEDIATE; UPDATE user_event_log SET log_value = log_value; COMMIT";
      _exit(sqlite3_exec(c, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 1);
    }
    int status = -1;
    waitpid(host, &status, 0);
    EXPECT_EQ(status, 0) << file;
  }
  int rows = 1;
  while (source.Next(row)) ++rows;
  source.Close();
  EXPECT_EQ(rows, 40);
}

// An older host (rollback journal) committing call after call: every list gets its turn
// between the commits. A list that took the first "busy" for an answer would fail.
TEST_F(Enigma, AHostCommittingAllTheTimeDoesNotFailTheList) {
  {
    EnigmaDb e(db, false);
    e.AddUser(kJonas);
    e.AddUser(kIlse);
  }
  int stop[2], started[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(pipe(started), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    close(stop[1]);
    int code = 0;
    try {
      EnigmaDb e(db, false);
      for (int i = 0;; ++i) {
        e.AddCall(Call(1 + i % 2, 1 + i % 4, noon - 40000 + i, {"dl_files"}));
        if (i == 5) (void)!write(started[1], "x", 1);
        pollfd p{stop[0], POLLIN, 0};
        if (poll(&p, 1, 0) == 1) break;
      }
    } catch (...) {
      code = 1;
    }
    _exit(code);
  }
  close(stop[0]);
  char x;
  ASSERT_EQ(read(started[0], &x, 1), 1);
  int failed = 0;
  std::string why;
  std::size_t last = 0;
  for (int i = 0; i < 40; ++i) {
    const Listing l = List(db, CallerDay::Today);
    if (!l.opened) {
      ++failed;
      why = l.why;
    }
    EXPECT_GE(l.rows.size(), last);
    last = std::max(last, l.rows.size());
  }
  (void)!write(stop[1], "x", 1);
  int status = 0;
  waitpid(writer, &status, 0);
  close(stop[1]);
  close(started[0]);
  close(started[1]);
  EXPECT_EQ(failed, 0) << why;
  EXPECT_GT(last, 5u);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the host lost a commit";
}

}  // namespace
