// Watching a node from inside the door: the protocol's codec, the directory and the socket's
// rules, and watchers as the door serves them (updates, keys, the backlog, the ones that
// misbehave, the end, and at rest: deadlines and room that wake the door). The door's side runs
// in this process; the watchers are raw sockets.
#include "platform/watch/watch.h"
#include "platform/watch/directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "door/console.h"
#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/console/screen.h"
#include "platform/watch/codec.h"
#include "support/door_run.h"
#include "support/temp_files.h"

namespace {

using Screen25 = ScreenCell[kScreenRows][kScreenColumns];

// The character steps by 7 a row and 1 a column, modulo 256, and the attribute is the seed XORed
// with row plus column: seed 1 at row 12, column 40 gives 1+84+40 = 125 and 1^52 = 53. Two
// different seeds therefore differ in both bytes of every cell, which the full-screen and backlog
// tests depend on.
void Fill(Screen25& s, uint8_t seed) {
  for (int r = 0; r < kScreenRows; ++r)
    for (int c = 0; c < kScreenColumns; ++c)
      s[r][c] = {static_cast<uint8_t>(seed + r * 7 + c), static_cast<uint8_t>(seed ^ (r + c))};
}

// The parameters are references to arrays, so sizeof a is the whole screen; pointer parameters
// would compare only a pointer's worth of bytes.
bool Same(const Screen25& a, const Screen25& b) { return std::memcmp(a, b, sizeof a) == 0; }

// A decoder refuses any stream that does not start with a hello, so tests of the later messages
// put this one in front.
std::string DoorHello() {
  std::string out;
  WatchPutHello(out, WatchHello{kWatchVersion, 1, 0, 0, 0, ""});
  return out;
}

// Every message of a stream fed one byte at a time, as a peer on a slow line would send it.
std::vector<WatchMessage> DecodeByteByByte(WatchDecoder& d, const std::string& bytes, Screen25* apply = nullptr) {
  std::vector<WatchMessage> out;
  for (char c : bytes) {
    const uint8_t b = static_cast<uint8_t>(c);
    WatchDecoderFeed(d, &b, 1);
    WatchMessage m;
    // Drained after every byte, so a message comes out as soon as its last byte is in, and cells
    // are applied in the order they were sent.
    while (WatchDecoderNext(d, m)) {
      if (m.type == WatchType::Cells && apply != nullptr) WatchApplyCells(m.cells, *apply);
      out.push_back(m);
    }
  }
  return out;
}

// ---------------------------------------------------------------- the codec

struct ChangeCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*change)(Screen25&);
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// The changes go from one cell to all 2000. The XORs make sure that a cell really changes, some
// cases touch only the attribute, and the two striped cases leave gaps of one and two unchanged
// cells between changed ones. EveryThirdCell takes columns 1, 4 and so on to 79, which is 27 cells
// in each of the 25 rows.
const ChangeCase kChanges[] = {
    {"OneCell", [](Screen25& s) { s[12][40].ch ^= 1; }},
    {"LastCell", [](Screen25& s) { s[24][79].attr ^= 0x80; }},
    {"OneRow", [](Screen25& s) { for (auto& c : s[3]) c.ch = 'x'; }},
    {"EverySecondCell", [](Screen25& s) { for (int c = 0; c < 80; c += 2) s[5][c].ch ^= 0xFF; }},
    {"EveryThirdCell", [](Screen25& s) { for (int r = 0; r < 25; ++r) for (int c = 1; c < 80; c += 3) s[r][c].attr ^= 1; }},
    {"Everything", [](Screen25& s) { Fill(s, 99); }},
};

class WatchCells : public ::testing::TestWithParam<ChangeCase> {};

// What a watcher makes of the changes is the door's new screen, and the door's record of what
// the watchers have is too.
TEST_P(WatchCells, ChangesCarryTheNewScreen) {
  // Here seen is the door's record of what watchers already have, and watcher is the copy at the
  // far end. Both start as before, so a change the encoder leaves out shows up as a difference
  // from after.
  Screen25 before, after, seen, watcher;
  Fill(before, 1);
  std::memcpy(after, before, sizeof after);
  GetParam().change(after);
  std::memcpy(seen, before, sizeof seen);
  std::memcpy(watcher, before, sizeof watcher);
  std::string stream = DoorHello();
  ASSERT_TRUE(WatchPutCells(stream, after, seen, false));
  WatchDecoder d;
  DecodeByteByByte(d, stream, &watcher);
  EXPECT_EQ(d.error, WatchError::None);
  EXPECT_TRUE(Same(watcher, after));
  EXPECT_TRUE(Same(seen, after));
  // A second call with the same screen must return false and append nothing, which holds only if
  // the first call brought seen up to date.
  std::string again;
  EXPECT_FALSE(WatchPutCells(again, after, seen, false));
  EXPECT_TRUE(again.empty());
}

// The case name becomes part of the test's name, so it must be unique in the table and hold no
// spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Table, WatchCells, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

TEST(WatchCodec, AFullScreenFromBlankSeenIsTheWholeScreen) {
  // The watcher starts as all zeros and seed 7 gives no cell with both bytes zero, so any cell
  // missing from the stream would be noticed.
  Screen25 now, seen{}, watcher{};
  Fill(now, 7);
  std::memcpy(seen, now, sizeof seen);  // full: sent even where nothing changed
  std::string stream = DoorHello();
  ASSERT_TRUE(WatchPutCells(stream, now, seen, true));
  WatchDecoder d;
  DecodeByteByByte(d, stream, &watcher);
  EXPECT_TRUE(Same(watcher, now));
}

TEST(WatchCodec, MessagesOfBothSidesComeBackAsSent) {
  std::string door;
  // Values at the edges of their fields: the time needs more than 32 bits, the minutes are
  // negative, and the name is 45 characters longer than the 255 that come back.
  WatchHello hello{kWatchVersion, 255, 1798000000123LL, -7, 3, std::string(300, '\x81')};
  WatchPutHello(door, hello);
  WatchPutCursor(door, 80, 25);
  WatchPutEnd(door, 255, "error", "I/O error 5 (access denied): the door has ended.");
  WatchDecoder d;
  std::vector<WatchMessage> m = DecodeByteByByte(d, door);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].hello.node, 255);
  EXPECT_EQ(m[0].hello.since, 1798000000123LL);
  EXPECT_EQ(m[0].hello.minutesLeft, -7);
  EXPECT_EQ(m[0].hello.watchers, 3);
  EXPECT_EQ(m[0].hello.name, std::string(255, '\x81'));  // a name is at most 255 characters
  EXPECT_EQ(m[1].column, 80);
  EXPECT_EQ(m[1].row, 25);
  EXPECT_EQ(m[2].exitCode, 255);
  EXPECT_EQ(m[2].reason, "error");
  EXPECT_EQ(m[2].message, "I/O error 5 (access denied): the door has ended.");

  std::string watcher;
  WatchPutAttach(watcher);
  // An extended key is two bytes, 0 and then its scan code, and travels in one message; an
  // ordinary key is one byte that is not 0.
  const uint8_t altC[2] = {0, 46}, enter = 13;
  WatchPutKey(watcher, altC, 2);
  WatchPutKey(watcher, &enter, 1);
  WatchDecoder w;
  // The decoder has to know which side is speaking, because the sides may send different messages:
  // a key is garbage from the door, cells are garbage from a watcher. Left alone, it expects the
  // door.
  w.from = WatchSide::Watcher;
  m = DecodeByteByByte(w, watcher);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].type, WatchType::Hello);
  EXPECT_EQ(m[1].keyLength, 2);
  EXPECT_EQ(m[1].key[1], 46);
  EXPECT_EQ(m[2].keyLength, 1);
  EXPECT_EQ(m[2].key[0], 13);
}

struct GarbageCase {
  const char* name;
  WatchSide from;
  std::string bytes;  // after the side's hello, unless it starts with a hello of its own
  WatchError error;
};

void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }

// Builds a raw frame without checks, so that tests can send what the real encoders would not:
// type, payload length in two bytes with the low one first, then the payload. Msg(3, Str({1, 1}))
// is the bytes 3, 2, 0, 1, 1.
std::string Msg(uint8_t type, const std::string& payload) {
  std::string s(1, static_cast<char>(type));
  s.push_back(static_cast<char>(payload.size() & 0xFF));
  s.push_back(static_cast<char>(payload.size() >> 8));
  return s + payload;
}
// Takes numbers rather than a literal because a string made from a literal would end at the first
// zero byte.
std::string Str(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Each case breaks one rule and keeps the rest right. A run of cells is row, column, count, then a
// character and attribute for each cell, counted from 0: column 70 with 11 cells ends one past
// column 79, and its 22 bytes are the correct length. Cursor positions count from 1, so 81 and 0
// are both off the screen. CellsTooLong announces 0x2001 = 8193 bytes that never come, so the
// length must be refused from the header alone.
const GarbageCase kGarbage[] = {
    {"NoHelloFirst", WatchSide::Door, "!" + Msg(3, Str({1, 1})), WatchError::Garbage},
    {"HelloTwice", WatchSide::Door, DoorHello(), WatchError::Garbage},
    {"UnknownType", WatchSide::Door, Msg(9, ""), WatchError::Garbage},
    {"KeyFromTheDoor", WatchSide::Door, Msg(5, "x"), WatchError::Garbage},
    {"RunPastTheRowsEnd", WatchSide::Door, Msg(2, Str({0, 70, 11}) + std::string(22, 'a')), WatchError::Garbage},
    {"RowBelowTheScreen", WatchSide::Door, Msg(2, Str({25, 0, 1, 'a', 7})), WatchError::Garbage},
    {"EmptyRun", WatchSide::Door, Msg(2, Str({0, 0, 0})), WatchError::Garbage},
    {"RunCutShort", WatchSide::Door, Msg(2, Str({0, 0, 2, 'a', 7, 'b'})), WatchError::Garbage},
    {"NoRuns", WatchSide::Door, Msg(2, ""), WatchError::Garbage},
    {"CellsTooLong", WatchSide::Door, Str({2, 0x01, 0x20}), WatchError::Garbage},
    {"CursorOffTheScreen", WatchSide::Door, Msg(3, Str({81, 1})), WatchError::Garbage},
    {"CursorAtZero", WatchSide::Door, Msg(3, Str({1, 0})), WatchError::Garbage},
    {"EndReasonPastItsEnd", WatchSide::Door, Msg(4, Str({0, 9, 'n', 'o'})), WatchError::Garbage},
    {"AnotherVersion", WatchSide::Door, "!" + Msg(1, Str({2})), WatchError::Version},
    {"LoneZeroKey", WatchSide::Watcher, Msg(5, Str({0})), WatchError::Garbage},
    {"ZeroScanCode", WatchSide::Watcher, Msg(5, Str({0, 0})), WatchError::Garbage},
    {"ThreeKeyBytes", WatchSide::Watcher, Msg(5, "abc"), WatchError::Garbage},
    {"CellsFromAWatcher", WatchSide::Watcher, Msg(2, Str({0, 0, 1, 'a', 7})), WatchError::Garbage},
    {"LongWatcherHello", WatchSide::Watcher, "!" + Msg(1, Str({1, 0})), WatchError::Garbage},
};

class WatchGarbage : public ::testing::TestWithParam<GarbageCase> {};

// A peer that breaks a rule is refused, and nothing it sends after is taken.
TEST_P(WatchGarbage, IsRefusedForGood) {
  const GarbageCase& c = GetParam();
  std::string hello;
  if (c.from == WatchSide::Door)
    hello = DoorHello();
  else
    WatchPutAttach(hello);
  // A leading '!' is a mark for this test and is not sent: the rest is then the entire stream,
  // with no hello put in front.
  std::string stream = c.bytes[0] == '!' ? c.bytes.substr(1) : hello + c.bytes;
  // A valid message from the same side follows the bad one. If the decoder picked itself up after
  // the error, this message would appear in m and fail the check below.
  std::string fine;
  WatchPutCursor(fine, 1, 1);
  const uint8_t key = 'k';
  if (c.from == WatchSide::Watcher) {
    fine.clear();
    WatchPutKey(fine, &key, 1);
  }
  WatchDecoder d;
  d.from = c.from;
  std::vector<WatchMessage> m = DecodeByteByByte(d, stream + fine);
  EXPECT_EQ(d.error, c.error);
  for (const WatchMessage& got : m) EXPECT_EQ(got.type, WatchType::Hello) << "taken after the fault";
  // The version 2 hello carries nothing after its version byte and must still count as a version
  // error, so the version is judged before the rest of the hello.
  if (c.error == WatchError::Version) {
    EXPECT_EQ(d.peerVersion, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WatchGarbage, ::testing::ValuesIn(kGarbage),
                         [](const ::testing::TestParamInfo<GarbageCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the door's side

// What the door writes to standard error while it lives.
struct StderrCapture {
  TempDir dir;
  // Members are set up in the order they are declared, so the real standard error is saved before
  // the constructor's body replaces it, and dir exists before path is built from it.
  int saved = dup(2);
  std::string path = dir.path + "/stderr";
  StderrCapture() {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The swap is made on the descriptor itself, so it catches output however it is written.
    // Descriptor 2 keeps the file open after fd is closed.
    dup2(fd, 2);
    close(fd);
  }
  std::string Text() const { return ReadFile(path); }
  // Standard error is put back before the members, and with them the directory holding the file,
  // are destroyed.
  ~StderrCapture() {
    dup2(saved, 2);
    close(saved);
  }
};

// A watcher as a raw socket: connects, attaches, keeps its own copy of the screen.
struct Watcher {
  int fd = -1;
  WatchDecoder in;
  WatchHello hello;
  bool greeted = false, ended = false, closed = false;
  WatchMessage end;
  Screen25 screen{};
  int column = 0, row = 0;
  // All bytes received so far, which lets a test measure how much the door sent over a stretch of
  // time.
  std::size_t bytes = 0;

  explicit Watcher(const std::string& path, int receiveBuffer = 0) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect " << path;
    // The door runs in this same thread, so a blocking recv would wait for data that nobody is
    // free to send. The connect above can finish before the door accepts, since the kernel queues
    // the connection.
    fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  ~Watcher() {
    if (fd >= 0) close(fd);
  }
  // Without MSG_NOSIGNAL, writing to a watcher connection the door has closed would raise SIGPIPE
  // and end the whole test program.
  void Send(const std::string& s) const { (void)!send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  void Attach() const {
    std::string s;
    WatchPutAttach(s);
    Send(s);
  }
  // One call makes one message, so Key({0, 46}) is a single extended key; two calls with one byte
  // each would not be.
  void Key(std::initializer_list<uint8_t> key) const {
    std::string s;
    std::vector<uint8_t> k(key);
    WatchPutKey(s, k.data(), static_cast<int>(k.size()));
    Send(s);
  }
  // Takes in everything that has arrived and returns when recv has no more. A result of 0 means
  // the door closed the connection; a negative one, usually just an empty socket, leaves closed as
  // it was.
  void Read() {
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0) closed = true;
      if (n <= 0) return;
      bytes += static_cast<std::size_t>(n);
      WatchDecoderFeed(in, buf, static_cast<std::size_t>(n));
      WatchMessage m;
      while (WatchDecoderNext(in, m)) {
        if (m.type == WatchType::Hello) {
          hello = m.hello;
          greeted = true;
        } else if (m.type == WatchType::Cells) {
          WatchApplyCells(m.cells, screen);
        } else if (m.type == WatchType::Cursor) {
          column = m.column;
          row = m.row;
        } else if (m.type == WatchType::End) {
          end = m;
          ended = true;
        }
      }
      // Checked after each chunk, so every test that reads through a Watcher also proves that the
      // door's stream obeys the protocol.
      EXPECT_EQ(in.error, WatchError::None);
    }
  }
  // Compares with the door's own globals, which is possible because the door's side runs in this
  // process. The cursor has to agree as well as the cells.
  bool SeesTheDoorsScreen() const {
    return Same(screen, ScreenCells) && column == ScreenCursorColumn && row == ScreenCursorRow;
  }
};

// The door at a wait: the idle waiter sleeps (briefly, or until a watcher has something), then
// the door looks for a key.
void Serve() {
  IdleSleep(2);
  Screen().KeyReady();
}

// Door and watchers take turns in one thread: the door serves, the listed watchers read, then done
// is asked. A watcher left off the list is not read at all, which is how a test keeps one stalled.
// As done runs once a round, it may also do work, such as collecting keys.
bool Until(const std::function<bool()>& done, const std::vector<Watcher*>& watchers, int ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    Serve();
    for (Watcher* w : watchers) w->Read();
    if (done()) return true;
  }
  return false;
}

// Removes the keys it returns, so a caller waiting for several must gather them over the rounds of
// Until.
std::vector<uint8_t> KeysTaken() {
  std::vector<uint8_t> keys;
  while (ConsoleKeyPressed()) keys.push_back(ConsoleReadKey());
  return keys;
}

class WatchServeTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string socketPath = dir.path + "/" + WatchSocketName(3);

  void SetUp() override {
    setenv("DOOR_WATCH_DIR", dir.path.c_str(), 1);
    unsetenv("DOOR_WATCH");
    WatchConfigure();
    ScreenInstall(nullptr);
    ScreenBlank();
    ConsoleStart();
  }
  // Also runs after tests that have already finished the watch or never got to serve, so
  // WatchFinish must bear being called again.
  void TearDown() override {
    WatchFinish(0);
    WatchSetStallLimitMs(0);
    // A device installed by a test is a local of the test's body and no longer exists here, so the
    // console must let go of it.
    ScreenInstall(nullptr);
    // The environment and the watch settings belong to the whole process; this is the state the
    // next test finds.
    setenv("DOOR_WATCH", "off", 1);
    WatchConfigure();
    unsetenv("DOOR_WATCH_DIR");
  }
  void Serve3() { WatchServe(3, "Ilse Marchetti", 45); }
};

TEST_F(WatchServeTest, WatchersGetTheScreenAndEveryChangeAndTheirKeysReachTheDoor) {
  // Written before the door serves, so it can reach the watchers only as part of the first screen
  // they are sent.
  ConsoleWrite(Text("before anyone looks"));
  Serve3();
  ASSERT_TRUE(WatchServing());
  struct stat st {};
  ASSERT_EQ(stat(socketPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Watcher a(socketPath), b(socketPath);
  ASSERT_TRUE(Until([&] { return a.greeted && b.greeted; }, {&a, &b}));
  EXPECT_EQ(a.hello.node, 3);
  EXPECT_EQ(a.hello.name, "Ilse Marchetti");
  EXPECT_EQ(a.hello.minutesLeft, 45);
  // The hello goes out on connecting, before either side has attached, and the count covers
  // attached watchers only.
  EXPECT_EQ(a.hello.watchers, 0);
  EXPECT_FALSE(ConsoleHasKeyboard()) << "no watcher has attached yet";
  a.Attach();
  b.Attach();
  ASSERT_TRUE(Until([&] { return a.SeesTheDoorsScreen() && b.SeesTheDoorsScreen(); }, {&a, &b}));
  EXPECT_EQ(WatchAttached(), 2);
  EXPECT_TRUE(ConsoleHasKeyboard());

  ConsoleGotoXY(10, 12);
  ConsoleWrite(Text("and now"));
  ConsolePutCells(1, 25, "status", 14, 5);
  ASSERT_TRUE(Until([&] { return a.SeesTheDoorsScreen() && b.SeesTheDoorsScreen(); }, {&a, &b}));

  // Keys of either count, whole: ALT-C is 0 and its scan code in one piece.
  a.Key({'x'});
  std::vector<uint8_t> keys;
  // Here n is the total gathered since the start, not the number still to come: 1 after 'x', 3
  // after the two bytes of ALT-C, 4 after Enter.
  auto take = [&](std::size_t n) {
    return Until([&] {
      for (uint8_t k : KeysTaken()) keys.push_back(k);
      return keys.size() >= n;
    }, {&a, &b});
  };
  // Each key is waited for before the next is sent, because nothing orders the keys of two
  // separate sockets.
  ASSERT_TRUE(take(1));
  b.Key({0, 46});
  ASSERT_TRUE(take(3));
  a.Key({13});
  ASSERT_TRUE(take(4));
  EXPECT_EQ(keys, (std::vector<uint8_t>{'x', 0, 46, 13}));
}

// The door's own keyboard and screen stay as they are behind the watchers: it is still drawn,
// its keys still count, and an extended key of either side arrives whole between the other's.
struct OwnKeyboard final : ConsoleDevice {
  std::vector<uint8_t> keys;
  std::size_t at = 0;
  int presents = 0;
  bool HasKeyboard() override { return true; }
  bool KeyReady() override { return at < keys.size(); }
  // Does not check for an empty list, so it may be called only after KeyReady has returned true.
  uint8_t ReadKey() override { return keys[at++]; }
  void Present() override { ++presents; }
  void Bell() override {}
  void CursorNormal() override {}
  void Restore() override {}
};

TEST_F(WatchServeTest, TheDoorsOwnKeyboardAndScreenStayAsTheyAre) {
  OwnKeyboard own;
  ScreenInstall(&own);
  Serve3();
  Watcher w(socketPath);
  w.Attach();
  ASSERT_TRUE(Until([&] { return w.SeesTheDoorsScreen(); }, {&w}));
  w.Key({0, 46});
  w.Key({'w'});
  // The own keyboard is still empty, so a ready key can only be the watcher's. Both sides then
  // have keys waiting, and the door's own come out first.
  ASSERT_TRUE(Until([&] { return Screen().KeyReady(); }, {&w}));
  own.keys = {0, 59, 'o'};  // F1 and 'o' at the door's own keyboard
  std::vector<uint8_t> keys = KeysTaken();
  EXPECT_EQ(keys, (std::vector<uint8_t>{0, 59, 'o', 0, 46, 'w'}));
  const int before = own.presents;
  ConsoleDelay(0);  // the console device draws the screen
  EXPECT_GT(own.presents, before);
  w.Key({0, 68});
  ASSERT_TRUE(Until([&] { return Screen().KeyReady(); }, {&w}));
  // The 0 of the watcher's F10 is read; the door's keyboard has a key meanwhile: the scan code
  // still comes from the watcher.
  EXPECT_EQ(ConsoleReadKey(), 0);
  own.keys.push_back('x');
  EXPECT_EQ(ConsoleReadKey(), 68);
  EXPECT_EQ(ConsoleReadKey(), 'x');
  WatchFinish(0);
  EXPECT_EQ(&Screen(), &own) << "the door's own device is in front again";
}

// A watcher that takes nothing never costs the door more than 64 KiB; when it reads again it
// is sent one full screen, not the backlog, and ends up with the door's screen.
TEST_F(WatchServeTest, AStalledWatcherIsSentOneFullScreenInsteadOfItsBacklog) {
  Serve3();
  Watcher w(socketPath, 4096);
  w.Attach();
  ASSERT_TRUE(Until([&] { return w.SeesTheDoorsScreen(); }, {&w}));
  const std::size_t before = w.bytes;
  constexpr int kScreens = 400;  // some 1.6 MB of updates
  for (int i = 0; i < kScreens; ++i) {
    Fill(ScreenCells, static_cast<uint8_t>(i));
    // The cells are written directly and not through the console functions, so the screen has to
    // be told that they changed before Present.
    ScreenTouch();
    Screen().Present();
  }
  EXPECT_LE(WatchLargestBacklog(), 64u * 1024);
  EXPECT_EQ(WatchAttached(), 1);
  ASSERT_TRUE(Until([&] { return w.SeesTheDoorsScreen(); }, {&w}));
  // Every cell changes in each round, 2000 cells of 2 bytes, so sending it all would take at least
  // 400 * 4000 = 1,600,000 bytes. The limit is half of that, 800,000.
  EXPECT_LT(w.bytes - before, kScreens * 4000u / 2) << "the backlog was sent after all";
}

// What the watcher was not sent while it stalled is in the full screen it gets instead, though
// the updates after it touch other rows only: here the top half changes once, while the
// updates wait in the door, and never again.
TEST_F(WatchServeTest, TheFullScreenAfterAStallHoldsWhatChangedMeanwhile) {
  Serve3();
  Watcher w(socketPath, 4096);
  w.Attach();
  ASSERT_TRUE(Until([&] { return w.SeesTheDoorsScreen(); }, {&w}));
  auto present = [] {
    ScreenTouch();
    Screen().Present();
  };
  for (int i = 0; i < 2000 && WatchLargestBacklog() == 0; ++i) {  // until the socket takes no more
    Fill(ScreenCells, static_cast<uint8_t>(i));
    present();
  }
  ASSERT_GT(WatchLargestBacklog(), 0u);
  for (int r = 0; r < 12; ++r)
    for (ScreenCell& c : ScreenCells[r]) c = {'T', 0x1E};
  present();
  for (int i = 0; i < 200; ++i) {  // far more than the door keeps for a watcher
    for (int r = 12; r < 24; ++r)
      for (ScreenCell& c : ScreenCells[r]) c = {static_cast<uint8_t>('a' + i % 26), 0x07};
    present();
  }
  EXPECT_EQ(WatchAttached(), 1);
  int statusUpdates = 0;
  ASSERT_TRUE(Until([&] {
    if (statusUpdates == 20) return w.SeesTheDoorsScreen();
    ConsolePutCells(1, 25, std::to_string(++statusUpdates), 14, 5);
    return false;
  }, {&w}));
}

// The stall limit is for a watcher that never says hello or stops reading: one that keeps up
// stays however long it watches, through updates and quiet stretches alike.
TEST_F(WatchServeTest, AWatcherThatKeepsUpIsNeverDropped) {
  WatchSetStallLimitMs(200);
  Serve3();
  Watcher w(socketPath);
  w.Attach();
  ASSERT_TRUE(Until([&] { return w.SeesTheDoorsScreen(); }, {&w}));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500); ++i) {
    const auto now = std::chrono::steady_clock::now() - start;
    if (now % std::chrono::milliseconds(500) < std::chrono::milliseconds(200))  // then 300 ms quiet
      ConsolePutCells(1, 25, std::to_string(i), 14, 5);
    Serve();
    w.Read();
  }
  EXPECT_EQ(WatchAttached(), 1);
  EXPECT_FALSE(w.closed);
  ConsoleWrite(Text("still watched"));
  ASSERT_TRUE(Until([&] { return w.SeesTheDoorsScreen(); }, {&w}));
}

TEST_F(WatchServeTest, AWatcherThatBreaksTheRulesOrFloodsKeysChangesNothingForTheOthers) {
  Serve3();
  Watcher good(socketPath), rude(socketPath), flood(socketPath);
  good.Attach();
  flood.Attach();
  rude.Attach();
  // All three must be attached first; only then does the count of 2 at the end show that the rude
  // one alone was dropped.
  ASSERT_TRUE(Until([&] { return good.SeesTheDoorsScreen() && WatchAttached() == 3; }, {&good, &rude, &flood}));
  rude.Send(Msg(2, Str({0, 0, 1, 'a', 7})));  // cells are the door's to send
  ASSERT_TRUE(Until([&] { return rude.closed; }, {&rude}));
  // A flood of F1 and 'a': at most a queue's worth is kept, and never half of an F1.
  std::string keys;
  const uint8_t f1[2] = {0, 59}, a = 'a';
  // Even rounds add 'a' and odd ones F1, so the flood is 2000 * 1 + 2000 * 2 = 6000 key bytes.
  // Fewer than 6000 arriving proves that some were dropped.
  for (int i = 0; i < 4000; ++i) WatchPutKey(keys, i % 2 ? f1 : &a, i % 2 ? 2 : 1);
  flood.Send(keys);
  std::vector<uint8_t> got;
  // The condition is never true, so this simply runs the door for 300 ms and gathers what it lets
  // through.
  Until([&] {
    for (uint8_t k : KeysTaken()) got.push_back(k);
    return false;
  }, {&good, &flood}, 300);
  ASSERT_FALSE(got.empty());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] == 0) {
      ASSERT_LT(i + 1, got.size());
      EXPECT_EQ(got[++i], 59);
    } else {
      EXPECT_EQ(got[i], 'a');
    }
  }
  EXPECT_LT(got.size(), 6000u);
  good.Key({'g'});
  ASSERT_TRUE(Until([&] { return KeysTaken() == std::vector<uint8_t>{'g'}; }, {&good}));
  ConsoleWrite(Text("still here"));
  ASSERT_TRUE(Until([&] { return good.SeesTheDoorsScreen(); }, {&good}));
  EXPECT_EQ(WatchAttached(), 2);
}

TEST_F(WatchServeTest, AWatcherThatTakesNothingOrNeverSaysHelloIsDropped) {
  WatchSetStallLimitMs(300);
  Serve3();
  Watcher stuck(socketPath, 4096), silent(socketPath);
  stuck.Attach();
  // Neither watcher is listed here or in the wait for the count to reach 0: reading from the stuck
  // one would relieve the stall this test needs.
  ASSERT_TRUE(Until([&] { return WatchAttached() == 1; }, {}));
  for (int i = 0; i < 200; ++i) {  // more than the socket holds
    Fill(ScreenCells, static_cast<uint8_t>(i));
    ScreenTouch();
    Screen().Present();
  }
  ASSERT_TRUE(Until([&] { return WatchAttached() == 0; }, {}));
  ASSERT_TRUE(Until([&] { return silent.closed; }, {&silent}));
}

// ---------------------------------------------------------------- at rest

// Wakes a door asleep at rest from another thread, by a connection to its socket: when told to
// (Now), or once ms have passed without that (fired: the door did not wake by itself).
struct Waker {
  std::string path;
  std::mutex m;
  std::condition_variable cv;
  bool told = false, stopped = false;
  std::atomic<bool> fired{false};
  std::thread t;
  Waker(const std::string& socketPath, int ms) : path(socketPath) {
    t = std::thread([this, ms] {
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return told || stopped; })) fired = true;
      if (stopped && !told) return;
      lock.unlock();
      Watcher knock(path);
    });
  }
  void Now() {
    std::lock_guard<std::mutex> lock(m);
    told = true;
    cv.notify_all();
  }
  ~Waker() {
    {
      std::lock_guard<std::mutex> lock(m);
      stopped = true;
      cv.notify_all();
    }
    t.join();
  }
};

// The door at rest: asleep in its one wait, with no deadline of its own, until something it
// watches happens or a source's deadline comes; then a look for a key. A Waker ends a wait
// that nothing else would.
void AtRest(const std::function<bool()>& done, const std::vector<Watcher*>& watchers, int waits = 40) {
  for (int i = 0; i < waits; ++i) {
    IdleWait(kIdleNever);
    Screen().KeyReady();
    for (Watcher* w : watchers) w->Read();
    if (done()) return;
  }
}

// Every slot taken by a connection that never says hello: at rest they are dropped when their
// time is up, and a viewer that comes later is greeted.
TEST_F(WatchServeTest, AtRestSilentConnectionsGoAtTheirTimeAndFreeTheirSlots) {
  WatchSetStallLimitMs(200);
  Serve3();
  std::vector<std::unique_ptr<Watcher>> silent;
  std::vector<Watcher*> all;
  for (int i = 0; i < 16; ++i) {
    silent.push_back(std::make_unique<Watcher>(socketPath));
    all.push_back(silent.back().get());
  }
  auto every = [&](bool Watcher::*flag) {
    for (Watcher* w : all)
      if (!(w->*flag)) return false;
    return true;
  };
  ASSERT_TRUE(Until([&] { return every(&Watcher::greeted); }, all));
  Watcher early(socketPath);
  ASSERT_TRUE(Until([&] { return early.closed; }, {&early}));
  EXPECT_FALSE(early.greeted) << "no slot is free yet";
  {
    Waker waker(socketPath, 5000);
    AtRest([&] { return every(&Watcher::closed) || waker.fired; }, all);
    EXPECT_FALSE(waker.fired) << "the door slept past their time";
  }
  EXPECT_TRUE(every(&Watcher::closed));
  Watcher later(socketPath);
  ASSERT_TRUE(Until([&] { return later.greeted; }, {&later}));
  EXPECT_EQ(later.hello.node, 3);
}

// At rest, a watcher that stopped taking what it is sent is dropped after the stall limit.
TEST_F(WatchServeTest, AtRestAWatcherThatTakesNothingIsDroppedAtItsLimit) {
  WatchSetStallLimitMs(300);
  Serve3();
  Watcher stuck(socketPath, 4096);
  stuck.Attach();
  ASSERT_TRUE(Until([&] { return WatchAttached() == 1; }, {}));
  for (int i = 0; i < 200; ++i) {  // more than the socket holds
    Fill(ScreenCells, static_cast<uint8_t>(i));
    ScreenTouch();
    Screen().Present();
  }
  ASSERT_GT(WatchLargestBacklog(), 0u);
  Waker waker(socketPath, 5000);
  AtRest([&] { return WatchAttached() == 0 || waker.fired; }, {});
  EXPECT_FALSE(waker.fired) << "the door slept past the watcher's limit";
  EXPECT_EQ(WatchAttached(), 0);
}

// A watcher that fell behind while the door worked reads again once the door is at rest (the
// caller does nothing: a page prompt): each bit of room it makes wakes the door, and it
// catches up with the screen the door stopped at. It reads on a thread of its own, as a
// viewer does, and wakes the door once it has that screen.
TEST_F(WatchServeTest, AtRestAWatcherThatFellBehindCatchesUpWhenItReadsAgain) {
  Serve3();
  Watcher w(socketPath, 4096);
  w.Attach();
  ASSERT_TRUE(Until([&] { return w.SeesTheDoorsScreen(); }, {&w}));
  for (int i = 0; i < 400; ++i) {  // some 1.6 MB of updates, never read
    Fill(ScreenCells, static_cast<uint8_t>(i));
    ScreenTouch();
    Screen().Present();
  }
  ConsoleGotoXY(1, 25);
  ConsoleWrite(Text("[ paused ]"));
  Screen().Present();
  ASSERT_GT(WatchLargestBacklog(), 0u);
  Screen25 atTheWait;
  std::memcpy(atTheWait, ScreenCells, sizeof atTheWait);
  std::atomic<bool> caughtUp{false};
  {
    Waker waker(socketPath, 5000);
    std::thread reader([&] {
      while (!caughtUp && !waker.fired) {
        pollfd p{w.fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        w.Read();
        if (Same(w.screen, atTheWait)) {
          caughtUp = true;
          waker.Now();
        }
      }
    });
    AtRest([&] { return caughtUp || waker.fired; }, {});
    reader.join();
    EXPECT_FALSE(waker.fired) << "the door slept while the watcher waited for its screen";
  }
  EXPECT_TRUE(caughtUp);
  EXPECT_EQ(WatchAttached(), 1);
}

// A viewer that comes when the door has no descriptor left for it is closed on, as one past
// the slots is, and the door sleeps on: a connection left waiting would keep the wait awake.
// The descriptors run out by the limit on them being lowered to the lowest free one.
TEST_F(WatchServeTest, AtRestAViewerBeyondTheDescriptorsIsClosedOnAndTheDoorSleepsOn) {
  Serve3();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  const int viewer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), knock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(knock, 0);
  const int lowestFree = fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  // The thread that connects a second viewer later runs before the descriptors run out (the
  // sanitizer's checks of a new thread need some).
  std::mutex m;
  std::condition_variable cv;
  bool go = false, running = false;
  std::thread later([&] {
    std::unique_lock<std::mutex> lock(m);
    running = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)!connect(knock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    lock.lock();
    cv.wait(lock, [&] { return !go; });  // and ends only once there are descriptors again
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return running; });
  }
  // One look at rest while descriptors remain: the sanitizer's first check of each call made
  // through the console device needs some too.
  IdleWait(ClockMs());
  Screen().KeyReady();
  rlimit before{};
  EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit few = before;
  few.rlim_cur = static_cast<rlim_t>(lowestFree);
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  EXPECT_EQ(connect(viewer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto closedOn = [](int fd) {
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  int waits = 0;
  for (; waits < 50 && !closedOn(viewer); ++waits) {
    IdleWait(ClockMs() + 1000);
    Screen().KeyReady();
  }
  // Asleep now: only the second connection, from the other thread a while later, wakes it.
  {
    std::lock_guard<std::mutex> lock(m);
    go = true;
  }
  cv.notify_all();
  int asleep = 0;
  for (; asleep < 1000 && !closedOn(knock); ++asleep) {
    IdleWait(ClockMs() + 1000);
    Screen().KeyReady();
  }
  setrlimit(RLIMIT_NOFILE, &before);
  {
    std::lock_guard<std::mutex> lock(m);
    go = false;
  }
  cv.notify_all();
  later.join();
  EXPECT_TRUE(closedOn(viewer));
  EXPECT_LT(waits, 50);
  EXPECT_TRUE(closedOn(knock));
  EXPECT_LE(asleep, 3) << "the waits woke for the connection left waiting";
  close(viewer);
  close(knock);
  Watcher after(socketPath);
  EXPECT_TRUE(Until([&] { return after.greeted; }, {&after})) << "with descriptors again, a viewer is let in";
}

TEST_F(WatchServeTest, TheEndReachesEveryWatcherAndTheNameIsFreedForTheNextDoor) {
  Serve3();
  Watcher w(socketPath);
  w.Attach();
  ASSERT_TRUE(Until([&] { return w.SeesTheDoorsScreen(); }, {&w}));
  ConsoleWrite(Text("the last words"));
  // Nothing serves the watcher between the last write and this call, so WatchFinish itself must
  // send the final screen ahead of the end message.
  WatchFinish(0);
  EXPECT_FALSE(WatchServing());
  for (int i = 0; i < 100 && !w.closed; ++i) {
    w.Read();
    usleep(1000);
  }
  EXPECT_TRUE(w.SeesTheDoorsScreen());
  ASSERT_TRUE(w.ended);
  EXPECT_EQ(w.end.exitCode, 0);
  EXPECT_EQ(w.end.reason, "normal");
  EXPECT_TRUE(w.closed);
  struct stat st {};
  EXPECT_NE(lstat(socketPath.c_str(), &st), 0) << "the socket is gone";
  // Opened without O_CREAT, so the lock file must still be there although the socket is gone.
  // LOCK_NB makes a lock still held fail at once instead of hanging the test.
  int lock = open((dir.path + "/node3.lock").c_str(), O_RDWR);
  EXPECT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0) << "and the lock let go";
  close(lock);
}

// The lock decides: a live door keeps its node's socket; a socket a dead door left is taken over.
TEST_F(WatchServeTest, OneDoorPerNodeAndAStaleSocketIsReplaced) {
  // A flock belongs to the open file, not the process, so this separate open keeps the door out
  // just as another door would.
  int lock = open((dir.path + "/node3.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  {
    StderrCapture err;
    Serve3();
    EXPECT_FALSE(WatchServing());
    EXPECT_EQ(err.Text(), "vantobel: another door serves node 3 (" + socketPath +
                              "); the door runs without a watch socket\n");
  }
  close(lock);
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(stale);  // the file stays, as a killed door leaves it
  // Binding to a path that already exists fails, so the door must remove the old socket file
  // first. The free lock is what tells it that no live door is using it.
  Serve3();
  ASSERT_TRUE(WatchServing());
  Watcher w(socketPath);
  EXPECT_TRUE(Until([&] { return w.greeted; }, {&w}));
}

struct PlaceCase {
  const char* name;
  // An empty result means that the place could not be prepared, and the test is skipped.
  std::string (*setUp)(const TempDir&);  // the DOOR_WATCH_DIR to use
  // Each '@' stands for the test's own directory, whose path is known only when the test runs.
  const char* why;                       // the note after "vantobel: "
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

const PlaceCase kPlaces[] = {
    {"SymbolicLink",
     [](const TempDir& d) {
       // The link leads to a real directory that would do, so only the link itself can be the
       // reason for refusal.
       std::string link = d.path + "/link";
       EXPECT_EQ(symlink(d.Mkdir("real").c_str(), link.c_str()), 0);
       return link;
     },
     "watch directory @/link is a symbolic link"},
    {"AFile", [](const TempDir& d) { return d.Write("file", ""); }, "watch directory @/file is not a directory"},
    {"NoParent", [](const TempDir& d) { return d.path + "/no/such"; },
     "watch directory @/no/such: No such file or directory"},
    {"AnotherUsers",
     [](const TempDir& d) {
       std::string other = d.Mkdir("other");
       if (chown(other.c_str(), 65534, 65534) != 0) return std::string();
       return other;
     },
     "watch directory @/other belongs to user 65534, not 0"},
    {"LinkOnTheWayOfAnotherUser",
     [](const TempDir& d) {
       std::string theirs = d.Mkdir("theirs"), link = theirs + "/link";
       EXPECT_EQ(symlink(d.Mkdir("real").c_str(), link.c_str()), 0);
       if (chown(theirs.c_str(), 65534, 65534) != 0 || lchown(link.c_str(), 65534, 65534) != 0) return std::string();
       return link + "/w";
     },
     "watch directory @/theirs/link/w: @/theirs/link is a symbolic link another user can change"},
    {"TooLongForASocket", [](const TempDir& d) { return d.Mkdir(std::string(100, 'd')); },
     "watch socket @/" "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
     "/node3.sock is too long for a socket address"},
};

class WatchPlace : public WatchServeTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(WatchPlace, ThatCannotBeUsedIsANoteAndTheDoorGoesOn) {
  const PlaceCase& c = GetParam();
  const std::string place = c.setUp(dir);
  if (place.empty()) GTEST_SKIP() << "giving a directory away takes root";
  // SetUp has already configured the watch with a good directory, so this takes effect only
  // because the variable is read again when serving starts.
  setenv("DOOR_WATCH_DIR", place.c_str(), 1);
  StderrCapture err;
  Serve3();
  EXPECT_FALSE(WatchServing());
  std::string why;
  for (const char* p = c.why; *p != '\0'; ++p) why += *p == '@' ? dir.path : std::string(1, *p);
  EXPECT_EQ(err.Text(), "vantobel: " + why + "; the door runs without a watch socket\n");
}

INSTANTIATE_TEST_SUITE_P(Table, WatchPlace, ::testing::ValuesIn(kPlaces),
                         [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

TEST_F(WatchServeTest, AMissingDirectoryIsMadeForTheUserAlone) {
  const std::string made = dir.path + "/made";
  setenv("DOOR_WATCH_DIR", made.c_str(), 1);
  // With the mask at 0, the mode found below is exactly what the door asked for and owes nothing
  // to the user's mask. The mask is process-wide, so it is put back right after serving starts.
  const mode_t mask = umask(0);
  Serve3();
  umask(mask);
  ASSERT_TRUE(WatchServing());
  struct stat st {};
  ASSERT_EQ(lstat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
