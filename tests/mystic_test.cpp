// Mystic's callers.dat: its records as rows, the days, the old form, a file caught while
// Mystic moves its records, the note for a day that may have begun earlier; the whole program
// against the same calls from TODAY.BBS; the reader beside a Mystic that keeps writing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "callers/mystic.h"
#include "support/day.h"
#include "support/hosts/mystic.h"
#include "support/listing.h"
#include "support/live_writer.h"

namespace {

// The list is for 10 March 2027; yesterday is the 9th.
const time_t kNow = LocalMoment(2027, 3, 10, 15, 0);
// Both days are fixed beside kNow, so the parsing tests compare dates against constants and give
// the same result on whatever day they run.
const CallerDate kToday{2027, 3, 10}, kYesterday{2027, 3, 9};

// The number feeds three fields, so each call can be told apart: number 7 gives node 7 % 3 + 1 =
// 2, city "Town 7" and call number 7. Calls left at the default number differ in handle and time
// alone.
MysticCall Call(time_t when, const std::string& handle, uint32_t number = 1) {
  return {when, static_cast<uint8_t>(number % 3 + 1), handle, "Town " + std::to_string(number), false, number};
}

// n calls, an hour apart, the last at 14:00 on the 10th.
std::vector<MysticCall> Calls(int n) {
  // Call i is at kNow less n - i hours, oldest first as in the file. With n = 10 the first is at
  // 05:00. Fifteen calls still begin on the 10th, at 00:00; a sixteenth would put the first on the
  // 9th and change what the day filter returns.
  std::vector<MysticCall> v;
  for (int i = 0; i < n; ++i)
    v.push_back(Call(kNow - 3600 * (n - i), "Caller " + std::to_string(i + 1), static_cast<uint32_t>(i + 1)));
  return v;
}

// The file has no header and no separators: its bytes are the records back to back, in the order
// given.
std::string Records(const std::vector<MysticCall>& calls) {
  std::string s;
  for (const auto& c : calls) s += MysticRecord(c);
  return s;
}

std::vector<std::string> Names(const KeptCalls& k) {
  std::vector<std::string> v;
  for (const auto& r : k.rows) v.push_back(r.name);
  return v;
}

// The |03 in front is a colour code kept in the note's text; the program tests below see the same
// sentence sent to the caller after ESC[0;36m.
const std::string kNote10 = "|03Only the last 10 calls are kept by this BBS.";

TEST(MysticCallers, ARecordBecomesItsRow) {
  MysticCall c = Call(kNow - 600, "Zo\x89 Lindqvist", 7);
  c.node = 12;
  c.city = "Fjordheim, NO";
  c.newUser = true;
  // Two records go in together, so the test also shows that the second row starts at the right
  // byte and takes nothing from the first, such as its new-user flag.
  KeptCalls k;
  MysticCallsOf(MysticRecord(c) + MysticRecord(Call(kNow - 60, "Kelpie", 8)), kToday, k);
  ASSERT_EQ(k.rows.size(), 2u);
  const CallerRow& r = k.rows[0];
  EXPECT_EQ(r.node, "12");
  EXPECT_EQ(r.name, "Zo\x89 Lindqvist");  // the handle is both: Mystic keeps no real name
  EXPECT_EQ(r.alias, "Zo\x89 Lindqvist");
  EXPECT_EQ(r.location, "Fjordheim, NO");
  EXPECT_FALSE(r.local);
  EXPECT_EQ(r.rate, "");  // the record holds no rate
  EXPECT_EQ(r.flags, 0x01);
  EXPECT_EQ(k.rows[1].flags, 0x00);
  EXPECT_EQ(k.skipped, 0);
  EXPECT_EQ(k.note, "");
}

// One file image and what is expected of it for one day. The names are in file order, skipped
// counts records refused as damaged or repeated, and calls of another day are left out without
// being counted. An empty note means that nothing can have been lost.
struct Case {
  const char* what;
  std::string bytes;
  CallerDay day;
  std::vector<std::string> names;
  long skipped;
  std::string note;
};

// The record is taken by value, so r0 can be spoiled in one case and used whole in the next. The
// cases poke offsets 77 and 108, the length bytes of handle and city; they lie 31 apart, a length
// byte and 30 characters, so a length of 31 runs into the city.
std::string Poked(std::string rec, std::size_t at, char byte) {
  rec[at] = byte;
  return rec;
}

// A record with its DOS date and time as given, whatever they are.
std::string Dated(std::string rec, int year, int month, int day, int hour, int minute, int second = 0) {
  // Date in the high half, time in the low. 10 March 2027, 12:00 gives 47 << 9 | 3 << 5 | 10 =
  // 0x5E6A and 12 << 11 = 0x6000, so v is 0x5E6A6000. Nothing is masked: month 13, hour 24 and
  // minute 60 still fit their bits, but a wider value would spill into the field beside it.
  // Seconds are stored halved, so 60 becomes 30 and 58 becomes 29.
  const uint32_t v = static_cast<uint32_t>((year - 1980) << 9 | month << 5 | day) << 16 |
                     static_cast<uint32_t>(hour << 11 | minute << 5 | second / 2);
  // Lowest byte first, over the record's first four bytes: 0x5E6A6000 is written as 00 60 6A 5E.
  for (std::size_t i = 0; i < 4; ++i) rec[i] = static_cast<char>(v >> (8 * i));
  return rec;
}

// Each call its own number, as Mystic's counter gives them.
std::vector<MysticCall> Numbered(std::vector<MysticCall> calls) {
  // Without this the repeated calls would be identical byte for byte, and a record equal to the
  // one before it counts as one caught while being moved, so it would be skipped.
  for (std::size_t i = 0; i < calls.size(); ++i) calls[i].callNum = static_cast<uint32_t>(100 + i);
  return calls;
}

TEST(MysticCallers, Files) {
  const auto c = Calls(10);  // 05:00 to 14:00 on the 10th
  // One minute on each side of midnight: late belongs to the 9th and early to the 10th, so an
  // error in the day's limits shows at once.
  MysticCall late = Call(LocalMoment(2027, 3, 9, 23, 59), "Nightjar", 20), early = Call(LocalMoment(2027, 3, 10, 0, 0), "Copperfox", 21);
  MysticCall old = Call(LocalMoment(2027, 3, 8, 12, 0), "Glasswing", 22);
  std::vector<MysticCall> mixed = {old, late, early};
  // Ten records again, but the oldest two are of the 8th. Whatever was pushed out is older still,
  // so the three calls of the 9th are all there were and no note is due.
  const auto twoDays = Numbered({old, old, late, late, late, early, early, early, early, early});
  // Here the oldest record is itself of the 9th, so earlier calls of that day may have been pushed
  // out, and the note is due when yesterday is asked for.
  const auto fromYesterday = Numbered({late, late, late, late, late, early, early, early, early, early});
  MysticCall oldForm = Call(kNow - 60, "Tidewalker", 30);
  oldForm.baud = "TELNET";
  MysticCall oldLocal = Call(kNow - 30, "Sysop", 31);
  oldLocal.baud = "Local";
  MysticCall oldModem = Call(kNow - 20, "Bogrunner", 32);
  oldModem.baud = "38400";
  // Whole records at 05:00, 06:00 and 07:00 on the 10th, the building blocks for the damaged files
  // below.
  const std::string r0 = MysticRecord(c[0]), r1 = MysticRecord(c[1]), r2 = MysticRecord(c[2]);
  // The note depends on two things: ten records in the file, and an oldest one that is not before
  // the day asked for. Nine calls of today give none. In the bad-date case five of seven records
  // are refused; 29 February 2024 is a real date, so that record is merely another day's and does
  // not count as skipped.
  const std::vector<Case> cases = {
      {"today's calls, midnight on the right side", Records(mixed), CallerDay::Today, {"Copperfox"}, 0, ""},
      {"yesterday's", Records(mixed), CallerDay::Yesterday, {"Nightjar"}, 0, ""},
      {"an empty file", "", CallerDay::Today, {}, 0, ""},
      {"names with a control byte and a |CR", MysticRecord(Call(kNow, "Bell\x07 |CRx")), CallerDay::Today,
       {"Bell? ?CRx"}, 0, ""},
      {"a size between records: the whole ones", r0 + r1 + r2.substr(0, 500), CallerDay::Today,
       {"Caller 1", "Caller 2"}, 1, ""},
      {"a record Mystic is moving down, still in both places", r0 + r1 + r1 + r2, CallerDay::Today,
       {"Caller 1", "Caller 2", "Caller 3"}, 1, ""},
      {"a handle longer than its field", Poked(r0, 77, 31) + r1, CallerDay::Today, {"Caller 2"}, 1, ""},
      {"a city longer than its field", Poked(r0, 108, 26) + r1, CallerDay::Today, {"Caller 2"}, 1, ""},
      {"month 13, 31 April, 29 February 2027, 24:00, 12:60", Dated(r0, 2027, 13, 10, 12, 0) + Dated(r0, 2027, 4, 31, 12, 0) +
       Dated(r0, 2027, 2, 29, 12, 0) + Dated(r0, 2027, 3, 10, 24, 0) + Dated(r0, 2027, 3, 10, 12, 60) + Dated(r1, 2024, 2, 29, 12, 0) + r2,
       CallerDay::Today, {"Caller 3"}, 5, ""},
      {"second 60, and 58 the last there is", Dated(r0, 2027, 3, 10, 12, 0, 60) + Dated(r1, 2027, 3, 10, 12, 0, 58) + r2,
       CallerDay::Today, {"Caller 2", "Caller 3"}, 1, ""},
      {"nothing but zeros", std::string(2 * kMysticRecordSize, '\0'), CallerDay::Today, {}, 2, ""},
      {"ten of today: the day may have begun earlier", Records(c), CallerDay::Today,
       {"Caller 1", "Caller 2", "Caller 3", "Caller 4", "Caller 5", "Caller 6", "Caller 7", "Caller 8", "Caller 9",
        "Caller 10"},
       0, kNote10},
      {"nine of today: nothing lost", Records(Calls(9)), CallerDay::Today,
       {"Caller 1", "Caller 2", "Caller 3", "Caller 4", "Caller 5", "Caller 6", "Caller 7", "Caller 8", "Caller 9"},
       0, ""},
      {"ten of today, none of yesterday left", Records(c), CallerDay::Yesterday, {}, 0, kNote10},
      {"ten, the oldest the day before yesterday: both days whole", Records(twoDays), CallerDay::Yesterday,
       {"Nightjar", "Nightjar", "Nightjar"}, 0, ""},
      {"ten, the oldest yesterday: yesterday may have begun earlier", Records(fromYesterday), CallerDay::Yesterday,
       {"Nightjar", "Nightjar", "Nightjar", "Nightjar", "Nightjar"}, 0, kNote10},
      {"before 1.10: 279-byte records, the rate from Baud",
       MysticOldRecord(old) + MysticOldRecord(oldForm) + MysticOldRecord(oldLocal) + MysticOldRecord(oldModem),
       CallerDay::Today, {"Tidewalker", "Sysop", "Bogrunner"}, 0, ""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    // A fresh result for each case, so rows, skips and note cannot carry over from the one before.
    KeptCalls k;
    MysticCallsOf(t.bytes, t.day == CallerDay::Today ? kToday : kYesterday, k);
    EXPECT_EQ(Names(k), t.names);
    EXPECT_EQ(k.skipped, t.skipped) << k.why;
    EXPECT_EQ(k.note, t.note);
  }
}

// The old form has one field for both the rate and the local mark: a value of LOCAL in either
// spelling sets the row's local flag, and any other text is passed on as the rate.
TEST(MysticCallers, TheOldFormsRates) {
  MysticCall a = Call(kNow, "Tidewalker"), b = Call(kNow, "Sysop"), c = Call(kNow, "Bogrunner"), d = Call(kNow, "Kelpie");
  a.baud = "TELNET";
  b.baud = "LOCAL";
  c.baud = "38400";
  d.baud = "Local";  // as the Mystics before 1.10 spelled it
  a.node = 4;
  KeptCalls k;
  MysticCallsOf(MysticOldRecord(a) + MysticOldRecord(b) + MysticOldRecord(c) + MysticOldRecord(d), kToday, k);
  ASSERT_EQ(k.rows.size(), 4u);
  EXPECT_EQ(k.rows[0].rate, "TELNET");
  EXPECT_EQ(k.rows[0].node, "4");
  EXPECT_EQ(k.rows[0].location, a.city);
  EXPECT_TRUE(k.rows[1].local);
  EXPECT_EQ(k.rows[2].rate, "38400");
  EXPECT_TRUE(k.rows[3].local);
  EXPECT_EQ(k.rows[3].rate, "");
  // Old records one of which cannot be a call: the form is not told by the size alone, and
  // the bytes are read as Mystic 1.10's, which they cannot be either.
  KeptCalls bad;
  // Three old records are 837 bytes, less than a single record of 896, so the newer form finds not
  // even one whole call in them and no row may come out.
  MysticCallsOf(Poked(MysticOldRecord(a), 0, 40) + MysticOldRecord(b) + MysticOldRecord(c), kToday, bad);
  EXPECT_TRUE(bad.rows.empty());
}

// Tests on a real file through the CallerSource. The source works out today and yesterday itself,
// so the clock is pinned to kNow for each test and released afterwards, or the moment would leak
// into later tests of the same process.
struct MysticFile : testing::Test {
  TempDir dir;
  void SetUp() override { CallersSetNow(kNow); }
  void TearDown() override { CallersSetNow(0); }
  // Reads a day to its end the way a user of the source does. On failure names is empty, why holds
  // the reason and note keeps its old value, so look at note after a true result alone.
  bool Open(CallerDay day, std::vector<std::string>& names, std::string& why, Text& note) {
    CallerSource& s = MysticSource(dir.path + "/data");
    names.clear();
    if (!s.Open(day, why)) return false;
    CallerRow row;
    while (s.Next(row)) names.push_back(row.name);
    s.Close();
    // Asked for after Close: the note has to outlast the open file.
    note = s.CutShortNote();
    return true;
  }
};

TEST_F(MysticFile, MissingFileOrDirectoryNamesThePathAndTheReason) {
  std::vector<std::string> names;
  std::string why;
  Text note;
  EXPECT_FALSE(Open(CallerDay::Today, names, why, note));
  EXPECT_EQ(why, dir.path + "/data/callers.dat: No such file or directory");
  // The same path now exists but is a directory, so the reason must change from a missing file to
  // one that cannot be read.
  dir.Mkdir("data/callers.dat");
  EXPECT_FALSE(Open(CallerDay::Today, names, why, note));
  EXPECT_EQ(why, dir.path + "/data/callers.dat: Is a directory");
}

TEST_F(MysticFile, ReadsTheFileWhateverItsNamesCase) {
  // The file is written in capitals while the source is given the directory alone, so it has to
  // find the name on a file system that tells case apart.
  WriteMysticCallers(dir.path + "/data/CALLERS.DAT", Calls(3));
  std::vector<std::string> names;
  std::string why;
  Text note;
  ASSERT_TRUE(Open(CallerDay::Today, names, why, note)) << why;
  EXPECT_EQ(names, (std::vector<std::string>{"Caller 1", "Caller 2", "Caller 3"}));
  EXPECT_EQ(note, "");
}

// Mystic's way with a full file: every record down one place, the file cut, the new call
// appended; record by record, in place, with nothing locked.
struct Mystic {
  int fd;
  uint32_t next = 1;
  explicit Mystic(const std::string& path) : fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)) {
    // The file starts with ten records, so the very first Logon already has to move them.
    for (int i = 0; i < 10; ++i) Append(static_cast<off_t>(i));
  }
  ~Mystic() { close(fd); }
  // Everything in the record follows from n, so a reader can rebuild the expected call from the
  // number in its name. The node is n % 250 to stay within a byte.
  static MysticCall Numbered(uint32_t n) {
    char handle[32];
    snprintf(handle, sizeof handle, "Caller %06u", n);
    return {kNow - 60, static_cast<uint8_t>(n % 250), handle, "Town " + std::to_string(n), false, n};
  }
  // Here at is a record's place, not a byte offset: place 9 is written at 9 * 896 = 8064.
  void Append(off_t at) {
    const std::string rec = MysticRecord(Numbered(next++));
    ASSERT_EQ(pwrite(fd, rec.data(), rec.size(), at * 896), 896);
  }
  void Logon() {
    char rec[896];
    // Upwards from the second record, since each copy overwrites the place below, which has
    // already been moved. After each step one record stands in two places: calls 1 to 10 pass
    // through 2, 2, 3 to 10 and end as 2 to 10, 10.
    for (off_t i = 1; i < 10; ++i) {
      ASSERT_EQ(pread(fd, rec, sizeof rec, i * 896), 896);
      ASSERT_EQ(pwrite(fd, rec, sizeof rec, (i - 1) * 896), 896);
    }
    // Cutting drops the second copy of the last record. Until the append the file holds nine,
    // which is why a reader may rightly see nine calls.
    ASSERT_EQ(ftruncate(fd, 9 * 896), 0);
    Append(9);
  }
};

TEST_F(MysticFile, BesideAMysticThatKeepsWritingNothingIsLostOrGarbled) {
  dir.Mkdir("data");
  Mystic mystic(dir.path + "/data/callers.dat");
  // Declared after mystic and so destroyed before it: the writer's function refers to mystic and
  // needs its descriptor open.
  LiveWriter host([&] { mystic.Logon(); });
  int reads = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The loop ends after 200 log-ons; the 20 seconds keep a stuck writer from hanging the test, and
  // the check on rounds after the loop then fails.
  for (; host.rounds < 200 && std::chrono::steady_clock::now() < until; ++reads) {
    std::vector<std::string> names;
    std::string why;
    Text note;
    CallerSource& s = MysticSource(dir.path + "/data");
    ASSERT_TRUE(s.Open(CallerDay::Today, why)) << why;
    CallerRow row;
    std::vector<CallerRow> rows;
    while (s.Next(row)) rows.push_back(row);
    s.Close();
    // Nine or ten calls that followed one another, each whole.
    std::string seen;
    for (const auto& r : rows) seen += r.node + " " + r.name + " " + r.location + "; ";
    ASSERT_GE(rows.size(), 9u) << seen;
    ASSERT_LE(rows.size(), 10u) << seen;
    // The digits start after the seven characters of "Caller ". They are read as decimal in spite
    // of the leading zeros, so "000012" is 12.
    const uint32_t first = static_cast<uint32_t>(std::stoul(rows[0].name.substr(7)));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Each row must be the successor of the one before. A lost or doubled call breaks the run of
      // numbers, and a record mixed from two calls shows as a city or node that does not fit its
      // name.
      const MysticCall want = Mystic::Numbered(first + static_cast<uint32_t>(i));
      ASSERT_EQ(rows[i].name, want.handle) << "read " << reads << ": " << seen;
      ASSERT_EQ(rows[i].location, want.city) << "read " << reads << ": " << seen;
      ASSERT_EQ(rows[i].node, std::to_string(want.node)) << "read " << reads << ": " << seen;
    }
  }
  EXPECT_GE(host.rounds, 200);  // the host wrote all the while
}

// The whole program: the same calls as TODAY.BBS give the same bytes, but for the rate column.
TEST(MysticProgram, ListsAsEzycomListsTheSameCalls) {
  AwayFromMidnight();
  struct Day {
    bool yesterday;
    int calls;
  };
  // Three calls are too few for the note. Nine of yesterday with the older one added below make a
  // full file of ten that must still give no note, as TODAY.BBS has none.
  for (const Day d : {Day{false, 3}, Day{true, 9}}) {
    SCOPED_TRACE(d.yesterday ? "yesterday" : "today");
    ListingNode node;
    std::vector<MysticCall> mystic;
    std::vector<CallerSpec> ezycom;
    const time_t noon = LocalNoon(d.yesterday ? 1 : 0);
    const char* names[] = {"Zo\x89 Lindqvist", "?ukasz", "Kelpie"};
    for (int i = 0; i < d.calls; ++i) {
      MysticCall c{noon - 3600 + 60 * i, static_cast<uint8_t>(i % 4 + 1), names[i % 3], "Town " + std::to_string(i),
                   i % 4 == 1, static_cast<uint32_t>(i)};
      mystic.push_back(c);
      // The handle stands for both name and alias, as Mystic's row has it, and 1 is the new-user
      // flag. The 38400 has no match in Mystic's record, hence the comparison without rates.
      ezycom.push_back({c.node, c.handle, c.handle, c.city, 38400, static_cast<uint8_t>(c.newUser ? 1 : 0)});
    }
    if (d.yesterday) mystic.insert(mystic.begin(), Call(LocalNoon(2), "Older"));  // ten in all, yesterday whole
    WriteMysticCallers(node.dir.path + "/data/callers.dat", mystic);
    const DoorRun m = node.Run({"VANTOBEL_CALLERS=mystic:" + node.dir.path + "/data"}, d.yesterday);
    const DoorRun e = node.RunEzycom(ezycom, d.yesterday);
    ASSERT_EQ(m.exitCode, 0);
    ASSERT_EQ(e.exitCode, 0);
    EXPECT_EQ(WithoutRates(m.received), WithoutRates(e.received));
    // Guards the comparison above: two lists that were both empty would be equal too.
    EXPECT_NE(m.received.find("Zo\x89 Lindqvist"), std::string::npos);
  }
}

TEST(MysticProgram, TheNoteAfterTheRowsAndAfterNoCallers) {
  AwayFromMidnight();
  ListingNode node;
  std::vector<MysticCall> calls;
  // Ten minutes apart, from 10:20 to 11:50 today, so the file is full and its oldest record is of
  // the day listed.
  for (int i = 0; i < 10; ++i) calls.push_back(Call(LocalNoon(0) - 600 * (10 - i), "Caller " + std::to_string(i)));
  WriteMysticCallers(node.dir.path + "/data/callers.dat", calls);
  const std::string env = "VANTOBEL_CALLERS=mystic:" + node.dir.path + "/data";
  const DoorRun today = node.Run({env}, false);
  ASSERT_EQ(today.exitCode, 0);
  // The tenth row at row 19 of the second page, the note on the next, in the list's cyan.
  EXPECT_NE(today.received.find("P\r\n\x1b[20;7H\x1b[0;36mOnly the last 10 calls are kept by this BBS.\r\n\x1b[1;30m\xc4"),
            std::string::npos);
  // The same file holds nothing of yesterday, but ten calls of today may have pushed yesterday's
  // out, so the note must follow the message that there were none.
  const DoorRun yesterday = node.Run({env}, true);
  ASSERT_EQ(yesterday.exitCode, 0);
  EXPECT_NE(yesterday.received.find("No Callers Yesterday!\r\n\x1b[18;7H\x1b[0;36mOnly the last 10 calls"),
            std::string::npos);
}

TEST(MysticProgram, MissingAndUnreadableRecordsAreToldToTheSysop) {
  ListingNode node;
  const std::string env = "VANTOBEL_CALLERS=mystic:" + node.dir.path + "/data";
  // Nothing has been written yet. The program still ends with 0: the caller gets a general
  // message, while the path and the system's reason go to the log.
  DoorRun r = node.Run({env}, false);
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_NE(r.received.find(" Caller file not found! Inform your sysop!"), std::string::npos);
  EXPECT_NE(node.Log().find("caller file not found (mystic): " + node.dir.path + "/data/callers.dat: No such file"),
            std::string::npos)
      << node.Log();
  // Zeros decode to month 0 and day 0, so all three records are refused. The caller sees an
  // ordinary empty day, and the count in the log is what tells the sysop that the file is damaged.
  node.dir.Write("data/callers.dat", std::string(3 * kMysticRecordSize, '\0'));
  r = node.Run({env}, false);
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_NE(r.received.find("No Callers Today!"), std::string::npos);
  EXPECT_NE(node.Log().find("callers-skipped path=" + node.dir.path + "/data/callers.dat count=3 why=\"a date or time"),
            std::string::npos)
      << node.Log();
}

}  // namespace
