// The built program listing an ENiGMA½ db/ (VANTOBEL_CALLERS=enigma:<dir>), run as a BBS runs
// it: the caller receives what the same calls given as an Ezycom TODAY.BBS give, but for the
// rate column, which ENiGMA½ has nothing for.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/caller_file.h"
#include "support/day.h"
#include "support/door_run.h"
#include "support/hosts/enigma.h"
#include "support/node_files.h"

namespace {

// The step lists below wait for this text and answer it with a carriage return. It spans a colour
// change, so it has to match the bytes sent, escapes included.
const std::string kFooterPrompt = "\x1b[0;36mte\x1b[1;30mr ]";

// Makes received bytes readable in a failed comparison and keeps their escapes from acting on the
// tester's own terminal. ESC becomes \e, and other control bytes and those from 127 up become hex,
// so 0x91 comes out as \x91.
std::string Printable(const std::string& s) {
  std::string out;
  // The bytes are taken as unsigned so that 0x91 is 145. As a signed char it would be negative and
  // print as ffffff91, too long for the buffer below.
  for (unsigned char c : s) {
    if (c == 0x1b) {
      out += "\\e";
    } else if (c < 32 || c >= 127) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The rate (or LOCAL) after the move to column 62, taken out.
std::string WithoutRates(const std::string& s) {
  // The cursor move is captured and put back, while the colour and the rate after it are dropped.
  // ESC[7;62H ESC[1;34m38400 becomes ESC[7;62H, which is how a row without a rate looks.
  static const std::regex rate("(\x1b\\[[0-9]+;62H)\x1b\\[(0;32mLOCAL|1;34m[0-9]+)");
  return std::regex_replace(s, rate, "$1");
}

// A call as ENiGMA½ keeps it and as its Ezycom record shows it.
struct Same {
  EnigmaUser user;
  int node;
  std::vector<std::string> events;
  bool newUser;
  CallerSpec shown;  // name, alias and location in CP437; the rate is any
};

// Builds the Ezycom flag byte that the same call would carry. Uploads, downloads and mail give
// 0x02 | 0x04 | 0x10 = 0x16; an event not named here, such as post_msg, adds no bit.
uint8_t FlagsOf(const Same& c) {
  uint8_t f = c.newUser ? 0x01 : 0;
  for (const std::string& e : c.events) {
    if (e == "ul_files") f |= 0x02;
    if (e == "dl_files") f |= 0x04;
    if (e == "send_mail") f |= 0x10;
    if (e == "run_door") f |= 0x20;
  }
  return f;
}

// Order and size matter: Write() uses the entry at index 8 by position, and the footer check puts
// a 0 before the count, so there must be fewer than ten. Two entries are new users, as the footer
// check expects. Letters CP437 lacks are shown by their base letter (ø as o), while æ has its own
// byte, 0x91. Some literals are split because a following letter such as d or b would be read as
// part of the hex escape.
const std::vector<Same> kToday = {
    {{1, "Tidewalker", "Jonas Fairweather", "Harbour Town, ME"}, 1, {"dl_files"}, false,
     {1, "Jonas Fairweather", "Tidewalker", "Harbour Town, ME", 38400}},
    {{2, "Kelpie", "Sunniva Brække", "Tromsø, NO"}, 2, {"run_door", "post_msg"}, false,
     {2, "Sunniva Br\x91kke", "Kelpie", "Tromso, NO", 0}},
    {{3, "Quillwright", "Łucja Wiśniewska", "Łódź, PL"}, 1, {"ul_files", "dl_files", "send_mail"}, false,
     {1, "Lucja Wisniewska", "Quillwright", "L\xa2" "dz, PL", 2400}},
    {{4, "Wirewren", "Hollis Crane", "Marrow Creek, OR"}, 3, {}, true, {3, "Hollis Crane", "Wirewren", "Marrow Creek, OR"}},
    {{5, "Ñandú", "Jürgen Åberg", "Kiel, DE"}, 4, {"send_mail", "run_door"}, false,
     {4, "J\x81rgen \x8f" "berg", "\xa5" "and\xa3", "Kiel, DE", 57600}},
    {{6, "Paperlantern", "Yuki Tanabe", "Minato Hills, JP"}, 2, {}, false, {2, "Yuki Tanabe", "Paperlantern", "Minato Hills, JP"}},
    {{7, "Frostbyte", "Theo Lindqvist", "Kiruna Sound, SE"}, 1, {"dl_files"}, false,
     {1, "Theo Lindqvist", "Frostbyte", "Kiruna Sound, SE", 33600}},
    {{8, "Lanternfish", "Paloma Reyes", "Puerto Vela, CA"}, 12, {"ul_files"}, false,
     {12, "Paloma Reyes", "Lanternfish", "Puerto Vela, CA", 14400}},
    {{9, "Moonrigger", "Emeka Hartwell", "Cinder Flats, NV"}, 3, {}, true, {3, "Emeka Hartwell", "Moonrigger", "Cinder Flats, NV"}},
};
// No new users here, so the footer must count 00. Both callers also call today, under the same
// ids.
const std::vector<Same> kYesterday = {
    {{1, "Tidewalker", "Jonas Fairweather", "Harbour Town, ME"}, 2, {"send_mail"}, false,
     {2, "Jonas Fairweather", "Tidewalker", "Harbour Town, ME", 9600}},
    {{6, "Paperlantern", "Yuki Tanabe", "Minato Hills, JP"}, 1, {"dl_files", "run_door"}, false,
     {1, "Yuki Tanabe", "Paperlantern", "Minato Hills, JP", 19200}},
};

struct Node {
  TempDir dir;
  // Members are initialised in the order declared, so dir has to stay above these two. Both are
  // just paths here; the constructor makes the ezycom directory but not db, which one test relies
  // on.
  std::string ezy = dir.path + "/ezycom", db = dir.path + "/enigma/db";
  Node() {
    WriteTestNode(dir);
    dir.Mkdir("ezycom");
  }
  // Both forms of the same two days; ENiGMA½'s with what its list leaves out besides.
  void Write() const {
    // The flags are worked out from the events instead of being written in the tables, so the two
    // forms of a call cannot drift apart.
    auto ezycom = [](const std::vector<Same>& calls) {
      std::vector<CallerSpec> rows;
      for (const Same& c : calls) {
        rows.push_back(c.shown);
        rows.back().flags = FlagsOf(c);
      }
      return rows;
    };
    WriteCallerFile(ezy + "/TODAY.BBS", ezycom(kToday));
    WriteCallerFile(ezy + "/YESTER.BBS", ezycom(kYesterday));

    EnigmaDb e(db);
    // Id 9 is held back because another user must own it first, make a call and be deleted.
    for (const Same& c : kToday)
      if (c.user.id != 9) e.AddUser(c.user);
    // This user exists to leave calls behind with no owner; neither expected list has a row for
    // them.
    e.AddUser({10, "Bogrunner", "Declan O'Rourke", "Kilvarra, IE"});
    e.AddUser({9, "Glasswing", "Beatrix Olumide", "Ashby Ferry, GA"});
    auto add = [&e](const Same& c, time_t at) {
      EnigmaCall call;
      call.userId = c.user.id;
      call.node = c.node;
      call.at = at;
      call.ms = 250;
      call.events = c.events;
      call.newUser = c.newUser;
      e.AddCall(call);
    };
    const time_t noon = LocalNoon(0), yesterday = LocalNoon(1);
    // Yesterday gets four calls, but the expected list has two: the ones by ids 9 and 10 must not
    // appear.
    add(kYesterday[0], yesterday - 600);
    add({{9, "", "", ""}, 1, {"dl_files"}, false, {}}, yesterday - 300);  // id 9's first owner
    add({{10, "", "", ""}, 2, {"run_door"}, false, {}}, yesterday);       // deleted below
    add(kYesterday[1], yesterday + 600);
    // The deletions have to follow the calls these users made and come before id 9 is given out
    // again.
    e.DeleteUser(10);
    e.DeleteUser(9);
    // Id 9 now belongs to Moonrigger. A list that matched calls to users by id alone would show
    // yesterday's call by Glasswing under this name.
    e.AddUser(kToday[8].user);
    for (std::size_t i = 0; i < kToday.size(); ++i) {
      if (i == 3) add({{10, "", "", ""}, 1, {}, false, {}}, noon - 3000);
      // Calls are a minute apart, from noon - 2000 for the first to noon - 1520 for the ninth, so
      // their order in time is the order of the table.
      add(kToday[i], noon - 2000 + static_cast<time_t>(i) * 60);
    }
  }
  // With callers empty, VANTOBEL_CALLERS is not set and the door lists the Ezycom files found
  // through EZY. Otherwise the same node, steps and arguments are used, so two runs differ by
  // their source alone.
  DoorRun Run(const std::string& callers, std::vector<DoorRunStep> steps, std::vector<std::string> args = {}) const {
    DoorRun r;
    r.directory = dir.path;
    r.args = std::move(args);
    r.env = {"EZY=" + ezy, "DOOR_LOG=" + dir.path + "/door.log"};
    if (!callers.empty()) r.env.push_back("VANTOBEL_CALLERS=" + callers);
    r.steps = std::move(steps);
    r.captureStderr = true;
    r.Run();
    return r;
  }
};

// Names without contents, enough to notice a side file such as a -wal or -shm that a run left
// behind or removed.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(EnigmaProgram, TheCallerSeesWhatTheSameEzycomFileShowsButTheRates) {
  // The calls are dated from this process's idea of today, and the door works out today for
  // itself, so both must fall on the same date.
  AwayFromMidnight();
  Node node;
  node.Write();
  const std::set<std::string> files = Entries(node.db);
  struct Case {
    std::vector<std::string> args;
    std::vector<DoorRunStep> steps;
    std::size_t rows;
  } cases[] = {
      {{}, {{"d ]", "\r"}, {kFooterPrompt, "\r"}}, kToday.size()},
      {{"/Y", "/A"}, {{kFooterPrompt, "\r"}}, kYesterday.size()},
  };
  // Today's nine rows stop at a pause prompt before the footer, while yesterday's two go straight
  // to it, hence the different steps.
  for (const Case& c : cases) {
    const DoorRun ezycom = node.Run("", c.steps, c.args);
    const DoorRun enigma = node.Run("enigma:" + node.db, c.steps, c.args);
    ASSERT_EQ(ezycom.exitCode, 0);
    ASSERT_EQ(enigma.exitCode, 0) << enigma.errors;
    // The rates are taken out of the Ezycom side alone. A rate invented on the ENiGMA½ side would
    // therefore show up as a difference.
    EXPECT_EQ(Printable(enigma.received), Printable(WithoutRates(ezycom.received)));
    EXPECT_NE(WithoutRates(ezycom.received), ezycom.received);  // the rates were there to take out
    EXPECT_NE(enigma.received.find(c.args.empty() ? "Newusers: [\x1b[1;36m02" : "Newusers: [\x1b[1;36m00"),
              std::string::npos);
    EXPECT_NE(enigma.received.find("Total Calls: [\x1b[1;36m0" + std::to_string(c.rows)), std::string::npos);
    EXPECT_EQ(enigma.errors, "");
  }
  EXPECT_EQ(Entries(node.db), files);
}

TEST(EnigmaProgram, AMissingDbDirectoryIsTheCallerFileNotFound) {
  // Write() is not called, so the db directory does not exist.
  Node node;
  for (bool yesterday : {false, true}) {
    const DoorRun r = node.Run("enigma:" + node.db, {{kFooterPrompt, "\r"}}, yesterday ? std::vector<std::string>{"/Y"}
                                                                                    : std::vector<std::string>{});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.received.find(yesterday ? "\x1b[1;35mCaller file not found! Inform your sysop!\r\n"
                                        : "\x1b[1;35m Caller file not found! Inform your sysop!\r\n"),
              std::string::npos);
    const std::string why = "caller file not found (enigma): " + node.db + ": no such directory";
    // An exact match: the reason is the one line on stderr, and the caller's screen gets the
    // general message checked above.
    EXPECT_EQ(r.errors, "vantobel: " + why + "\n");
    EXPECT_NE(ReadFile(node.dir.path + "/door.log").find(" note text=\"" + why + "\""), std::string::npos)
        << ReadFile(node.dir.path + "/door.log");
  }
}

// The host committing calls while callers list them: each caller gets whole rows, as many as
// the footer counts, and every commit of the host's goes through.
TEST(EnigmaProgram, BesideALiveWriterEveryRowIsWhole) {
  AwayFromMidnight();
  Node node;
  const EnigmaUser jonas = kToday[0].user, ilse{2, "Nightjar", "Ilse Marchetti", "Brindlecombe, UK"};
  {
    // The block ends this object before the fork, since an SQLite connection must not be carried
    // into a child process.
    EnigmaDb e(node.db);
    e.AddUser(jonas);
    e.AddUser(ilse);
  }
  const time_t noon = LocalNoon(0);
  const pid_t writer = fork();
  if (writer == 0) {
    try {
      EnigmaDb e(node.db);
      for (int i = 0; i < 400; ++i) {
        EnigmaCall c;
        // Users alternate between ids 1 and 2 and nodes go round 1 to 3, the values the row
        // pattern below accepts.
        c.userId = 1 + i % 2;
        c.node = 1 + i % 3;
        c.at = noon - 1000 + i;
        if (i % 4 == 0) c.events = {"ul_files"};
        e.AddCall(c);
        // With 2 ms after each call the 400 calls take at least 0.8 s, which leaves time for
        // several door runs alongside the writer.
        usleep(2000);
      }
    } catch (...) {
      _exit(1);
    }
    // _exit ends the child without running destructors, so it cannot clean up the parent's
    // temporary directory, and without returning into the test runner.
    _exit(0);
  }
  // One complete row. The back-reference \1 ties each later move to the row number of the first,
  // so pieces of two rows cannot pass as one. Nothing may stand between the moves to columns 62
  // and 70, and exactly eight flag letters must follow before the line end.
  static const std::regex row(
      "\x1b\\[([0-9]+);7H\x1b\\[0;36m[1-3]\x1b\\[\\1;12H\x1b\\[1;36m(Jonas Fairweather|Ilse Marchetti)"
      "\x1b\\[\\1;35H\x1b\\[0;36m(Harbour Town, ME|Brindlecombe, UK)\x1b\\[\\1;62H\x1b\\[\\1;70H"
      "(\x1b\\[[01];35m[NUDRSOCP]){8}\r\n");
  DoorRunStep pause{"d ]", "\r"};
  // The list grows from run to run, so the number of page prompts is not known beforehand.
  pause.repeat = true;
  const std::string counted = "Total Calls: [\x1b[1;36m";
  int runs = 0, status = 0;
  for (bool done = false; !done;) {
    // The writer is polled before the run, not after it, so the last run starts once all the
    // commits are over. WNOHANG gives 0 while the child still runs, and status is filled when it
    // is reaped.
    done = waitpid(writer, &status, WNOHANG) == writer;
    const DoorRun r = node.Run("enigma:" + node.db, {pause, {kFooterPrompt, "\r"}});
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(r.errors, "");
    const auto whole = static_cast<std::size_t>(std::distance(
        std::sregex_iterator(r.received.begin(), r.received.end(), row), std::sregex_iterator()));
    std::size_t moves = 0;
    // Counts the rows that got as far as their flags, complete or not. If one was cut short or
    // garbled, this exceeds the number of whole rows.
    for (std::size_t at = r.received.find(";70H"); at != std::string::npos; at = r.received.find(";70H", at + 1)) ++moves;
    EXPECT_EQ(whole, moves);
    const std::size_t total = r.received.find(counted);
    ASSERT_NE(total, std::string::npos);
    // An early run may come before the first commit and list nothing; its total is not compared.
    if (whole > 0) {
      // stoul reads decimal digits up to the first other character, so leading zeros do no harm:
      // 08 gives 8.
      EXPECT_EQ(std::stoul(r.received.substr(total + counted.size())), whole);
    }
    ++runs;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the host lost a commit";
  EXPECT_GT(runs, 2);
}

}  // namespace

namespace {

struct Owned {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owned&) const = default;
};

std::map<std::string, Owned> Owners(const std::string& dir) {
  std::map<std::string, Owned> owners;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    // lstat describes the entry itself, even if it is a symbolic link. The mode kept includes the
    // file type bits.
    lstat(e.path().c_str(), &st);
    owners[e.path().filename().string()] = {st.st_uid, st.st_gid, st.st_mode};
  }
  return owners;
}

// A door run as root over a host of another user's, its -wal and -shm left by the host:
// SQLite as root gives every side file it opens the database's owner, and an empty one the
// database's mode; the door's file layer keeps both as they are (the host could no longer
// write its own -shm).
TEST(EnigmaProgram, RootChangesNoOwnerOrModeOfTheHostsFiles) {
  // Giving files to another user further down needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  AwayFromMidnight();
  Node node;
  const time_t noon = LocalNoon(0);
  {
    const std::string live = node.dir.path + "/live";
    EnigmaDb e(live);
    // Without automatic checkpoints the calls added below stay in the -wal instead of being moved
    // into the database file.
    sqlite3_exec(e.system, "PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr);
    e.AddUser(kToday[0].user);
    // Moves the user into user.sqlite3 itself, because that database is copied without its -wal.
    sqlite3_wal_checkpoint_v2(e.users, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    for (int i = 0; i < 8; ++i) {
      EnigmaCall c;
      c.userId = 1;
      c.node = 1 + i % 3;
      c.at = noon - 1000 + i * 10;
      e.AddCall(c);
    }
    std::filesystem::create_directories(node.db);
    // Copied while the connection is still open: closing the last one would normally checkpoint
    // and delete the -wal and -shm this test needs.
    for (const char* f : {"system.sqlite3", "system.sqlite3-wal", "system.sqlite3-shm", "user.sqlite3"})
      std::filesystem::copy_file(live + "/" + f, node.db + "/" + f);
  }
  node.dir.Write("enigma/db/user.sqlite3-wal", "");  // a host's -wal just made, still empty
  // Each side file differs from its database in owner and mode, so a change would be visible:
  // 65534 would turn into 0, or 0600 into 0644.
  const struct {
    const char* file;
    uid_t uid;
    mode_t mode;
  } kOwners[] = {{"system.sqlite3", 0, 0644},        {"user.sqlite3", 0, 0644},
                 {"system.sqlite3-wal", 65534, 0640}, {"system.sqlite3-shm", 65534, 0660},
                 {"user.sqlite3-wal", 65534, 0600}};
  for (const auto& o : kOwners) {
    const std::string path = node.db + "/" + o.file;
    ASSERT_EQ(chown(path.c_str(), o.uid, o.uid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), o.mode), 0) << path;
  }
  const std::map<std::string, Owned> before = Owners(node.db);
  const DoorRun r = node.Run("enigma:" + node.db, {{"d ]", "\r"}, {kFooterPrompt, "\r"}});
  ASSERT_EQ(r.exitCode, 0) << r.errors << Printable(r.received);
  // The eight calls were left in the -wal, so this total shows that the door read it and did not
  // just open the main file.
  EXPECT_NE(r.received.find("Total Calls: [\x1b[1;36m08"), std::string::npos) << Printable(r.received);
  EXPECT_EQ(r.errors, "");
  const std::map<std::string, Owned> after = Owners(node.db);
  // Equal sizes, together with each earlier name being found again below, mean that no file was
  // added or removed.
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [name, owned] : before) {
    ASSERT_TRUE(after.count(name)) << name;
    EXPECT_EQ(after.at(name).uid, owned.uid) << name;
    EXPECT_EQ(after.at(name).gid, owned.gid) << name;
    EXPECT_EQ(after.at(name).mode, owned.mode) << name;
  }
}

// A schema made to never end: the calls' table a view over an endless recursive query, or
// over a cross join of a trillion rows. SIGTERM while the door reads it ends the read and
// the door, and the note says why the list was given up.
TEST(EnigmaProgram, AnEndlessViewIsEndedBySigterm) {
  // The first and third views date their rows in 2000, so the door finds nothing for today however
  // long it reads; the second keeps giving it matching rows. The third has an end, but 10000 *
  // 10000 * 10000 rows away.
  const char* kViews[] = {
      "CREATE VIEW system_event_log AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
      "SELECT i AS id, '2000-01-01T00:00:00.' || printf('%03d', i % 1000) || '+00:00' AS timestamp, "
      "'user_login_history' AS log_name, '{}' AS log_value FROM n",
      // Rows of today's date without end.
      "CREATE VIEW system_event_log AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
      "SELECT i AS id, strftime('%Y-%m-%dT12:00:00.', 'now', 'localtime') || printf('%03d', i % 1000) || '+00:00' "
      "AS timestamp, 'user_login_history' AS log_name, '{\"userId\":1}' AS log_value FROM n",
      "CREATE TABLE t (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 10000) "
      "INSERT INTO t SELECT i FROM n; "
      "CREATE VIEW system_event_log AS SELECT a.x AS id, '2000-01-01T00:00:00.' || printf('%03d', (a.x + b.x + c.x) % 1000) || "
      "'+00:00' AS timestamp, "
      "'user_login_history' AS log_name, '{}' AS log_value FROM t a, t b, t c",
  };
  for (const char* view : kViews) {
    Node node;
    {
      EnigmaDb e(node.db);
      e.AddUser(kToday[0].user);
    }
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open((node.db + "/system.sqlite3").c_str(), &c), SQLITE_OK);
    // The table is dropped first because the view takes over its name.
    ASSERT_EQ(sqlite3_exec(c, (std::string("DROP TABLE system_event_log; ") + view).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(c);
    sqlite3_close(c);
    // Once the door has spun a while (its header costs it a few milliseconds), it is inside
    // the read: what it sent meanwhile may wait in its buffer.
    DoorRunStep term{"", ""};
    term.check = [](pid_t door) {
      // The first number in schedstat is the CPU time used, in nanoseconds. If the file cannot be
      // read, ns stays 0.
      auto ran = [door] {
        std::ifstream in("/proc/" + std::to_string(door) + "/schedstat");
        unsigned long long ns = 0;
        in >> ns;
        return ns;
      };
      const unsigned long long start = ran();
      // Waits for 0.3 s of CPU time rather than elapsed time, so a busy machine does not bring the
      // signal too early. The loop gives up after 400 sleeps of 10 ms, about 4 s, and sends the
      // signal anyway.
      for (int i = 0; i < 400 && ran() - start < 300000000ULL; ++i) usleep(10000);
      kill(door, SIGTERM);
    };
    const DoorRun r = node.Run("enigma:" + node.db, {term});
    EXPECT_EQ(r.exitCode, 0) << view;
    const std::string log = ReadFile(node.dir.path + "/door.log");
    // The note gives the resolved path here, so the expected text is made canonical too. The
    // missing directory in the earlier test is reported as it was given.
    EXPECT_NE(log.find("caller file not found (enigma): " + std::filesystem::canonical(node.db).string() +
                       ": given up: a signal came while the day was read"),
              std::string::npos)
        << view << "\n" << log;
    // The exit code is 0 as in a normal run, so the reason in the log is what tells the two apart.
    EXPECT_NE(log.find(" end exit=0 reason=signal"), std::string::npos) << log;
  }
}

}  // namespace
