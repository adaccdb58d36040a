// The real console device on a pseudo-terminal: a child process makes the pty its controlling
// terminal, starts the screen with DOOR_LOCAL=tty and reports through a pipe; the test reads
// what the terminal was sent from the pty's master side.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "door/ansi.h"
#include "door/console.h"
#include "door/display.h"
#include "door/state.h"
#include "platform/idle.h"
#include "platform/process.h"
#include "platform/console/screen.h"
#include "platform/link/serial.h"
#include "support/temp_files.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(10);

void Say(int fd, const std::string& text) {
  std::string line = text + "\n";
  [[maybe_unused]] ssize_t n = write(fd, line.data(), line.size());
}

struct Session {
  int master = -1;
  int slave = -1;
  int report = -1;
  pid_t pid = -1;
  termios before{};
  std::string screen;  // what the terminal received
  std::string said;    // the child's reports
  int status = 0;
  bool exited = false;
};

struct ChildSetup {
  int columns = 80, rows = 25;
  const char* local = "tty";  // DOOR_LOCAL; nullptr: unset
  const char* com1 = nullptr;  // DOOR_COM1
  bool stdioOnPty = false;
  const char* term = "xterm-256color";
};

void Start(Session& s, const ChildSetup& setup, void (*body)(int say)) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(setup.columns);
  ws.ws_row = static_cast<unsigned short>(setup.rows);
  ASSERT_EQ(openpty(&s.master, &s.slave, nullptr, nullptr, &ws), 0);
  ASSERT_EQ(tcgetattr(s.slave, &s.before), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  s.pid = fork();
  ASSERT_GE(s.pid, 0);
  if (s.pid == 0) {
    close(s.master);
    close(p[0]);
    if (setsid() < 0 || ioctl(s.slave, TIOCSCTTY, 0) != 0) _exit(90);
    if (setup.stdioOnPty) {
      dup2(s.slave, 0);
      dup2(s.slave, 1);
    }
    setenv("TERM", setup.term, 1);
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    unsetenv("LANG");
    if (setup.local != nullptr)
      setenv("DOOR_LOCAL", setup.local, 1);
    else
      unsetenv("DOOR_LOCAL");
    if (setup.com1 != nullptr)
      setenv("DOOR_COM1", setup.com1, 1);
    else
      unsetenv("DOOR_COM1");
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    body(p[1]);
    _exit(0);
  }
  close(p[1]);
  s.report = p[0];
  fcntl(s.master, F_SETFL, O_NONBLOCK);
}

// Reads from both sides for at most waitMs; returns when something came or time is up.
void Pump(Session& s, int waitMs) {
  pollfd p[2] = {{s.master, POLLIN, 0}, {s.report, POLLIN, 0}};
  if (poll(p, 2, waitMs) <= 0) return;
  char buf[4096];
  if ((p[0].revents & POLLIN) != 0) {
    ssize_t n = read(s.master, buf, sizeof buf);
    if (n > 0) s.screen.append(buf, static_cast<size_t>(n));
  }
  if ((p[1].revents & (POLLIN | POLLHUP)) != 0) {
    ssize_t n = read(s.report, buf, sizeof buf);
    if (n > 0) s.said.append(buf, static_cast<size_t>(n));
  }
}

// Takes what the terminal has already been sent.
void Drain(Session& s) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(s.master, buf, sizeof buf);
    if (n <= 0) return;
    s.screen.append(buf, static_cast<size_t>(n));
  }
}

bool PumpUntilSaid(Session& s, const std::string& word) {
  auto end = Clock::now() + kLimit;
  while (s.said.find(word + "\n") == std::string::npos) {
    if (Clock::now() > end) return false;
    Pump(s, 20);
  }
  Drain(s);
  return true;
}

void Finish(Session& s) {
  auto end = Clock::now() + kLimit;
  while (!s.exited) {
    if (waitpid(s.pid, &s.status, WNOHANG) == s.pid) {
      s.exited = true;
      break;
    }
    if (Clock::now() > end) {
      kill(s.pid, SIGKILL);
      waitpid(s.pid, &s.status, 0);
      break;
    }
    Pump(s, 10);
  }
  Drain(s);
  for (int i = 0; i < 100; ++i) {
    char buf[4096];
    ssize_t n = read(s.report, buf, sizeof buf);
    if (n <= 0) break;
    s.said.append(buf, static_cast<size_t>(n));
  }
}

void End(Session& s) {
  close(s.master);
  close(s.slave);
  close(s.report);
}

testing::AssertionResult SameModes(const termios& a, const termios& b) {
  if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag || a.c_lflag != b.c_lflag ||
      std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) != 0 || cfgetispeed(&a) != cfgetispeed(&b) ||
      cfgetospeed(&a) != cfgetospeed(&b))
    return testing::AssertionFailure() << "terminal modes differ: lflag " << std::hex << a.c_lflag << " vs "
                                       << b.c_lflag << ", iflag " << a.c_iflag << " vs " << b.c_iflag;
  return testing::AssertionSuccess();
}

std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += std::to_string(c) + " ";
  return out;
}

// Waits for count key bytes, or a few seconds.
std::string ReadKeys(size_t count) {
  std::string keys;
  auto end = Clock::now() + std::chrono::seconds(5);
  while (keys.size() < count && Clock::now() < end) {
    if (Screen().KeyReady())
      keys.push_back(static_cast<char>(Screen().ReadKey()));
    else
      IdleEmptyPoll();
  }
  return keys;
}

void DrawTypeAndRestore(int say) {
  ScreenStart();
  ScreenShow();
  ScreenCells[0][0] = {0xC4, 0x07};
  ScreenCells[0][1] = {'A', 0x1E};
  ScreenCells[0][2] = {0x1B, 0x07};  // a control byte is a glyph, never itself
  ScreenTouch();
  Screen().Present();
  int tty = open("/dev/tty", O_RDONLY | O_NOCTTY);
  termios running{};
  tcgetattr(tty, &running);
  close(tty);
  Say(say, std::string("raw=") + ((running.c_lflag & (ICANON | ECHO | ISIG)) == 0 ? "1" : "0"));
  Screen().SetTitle("Door \x01");
  Say(say, "ready");
  std::string keys = ReadKeys(6);
  Say(say, "keys=" + Hex(keys) + "break=" + (BreakPending() ? "1" : "0"));
  Screen().Restore();
  Screen().Restore();
}

TEST(TerminalTest, DrawsGlyphsReadsKeysAndGivesTheTerminalBack) {
  Session s;
  Start(s, {}, DrawTypeAndRestore);
  ASSERT_TRUE(PumpUntilSaid(s, "ready")) << s.said;
  const char keys[] = "\x1b[Ax\x1b" "c\x03\x1b";
  ASSERT_EQ(write(s.master, keys, sizeof keys - 1), static_cast<ssize_t>(sizeof keys - 1));
  Finish(s);
  ASSERT_TRUE(s.exited);
  EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << s.status;
  EXPECT_NE(s.said.find("raw=1\n"), std::string::npos) << s.said;
  EXPECT_NE(s.said.find("keys=0 72 120 0 46 27 break=1\n"), std::string::npos) << s.said;

  EXPECT_NE(s.screen.find("\xe2\x94\x80"), std::string::npos) << "0xC4 drawn as U+2500";
  EXPECT_NE(s.screen.find("\xe2\x86\x90"), std::string::npos) << "0x1B drawn as U+2190";
  size_t push = s.screen.find("\x1b[22;0t");
  size_t title = s.screen.find("\x1b]0;Door \xe2\x98\xba\x07");
  size_t pop = s.screen.rfind("\x1b[23;0t");
  ASSERT_NE(push, std::string::npos);
  ASSERT_NE(title, std::string::npos);
  ASSERT_NE(pop, std::string::npos);
  EXPECT_LT(push, title);
  EXPECT_LT(title, pop);
  EXPECT_NE(s.screen.find("\x1b[?1049l"), std::string::npos) << "left the alternate screen";

  termios after{};
  ASSERT_EQ(tcgetattr(s.slave, &after), 0);
  EXPECT_TRUE(SameModes(after, s.before));
  End(s);
}

// U+2588 at column 50 and U+2592 on row 20 lie outside a 40x10 terminal; U+2591 at 40,10 fits.
void DrawOnSmallTerminal(int say) {
  ScreenStart();
  ScreenShow();
  ScreenCells[0][49] = {0xDB, 0x07};
  ScreenCells[19][0] = {0xB1, 0x07};
  ScreenCells[9][39] = {0xB0, 0x07};
  ScreenCursorColumn = 70;
  ScreenCursorRow = 20;
  ScreenTouch();
  Screen().Present();
  Say(say, "ready");
  std::string key = ReadKeys(1);
  Screen().Present();
  Say(say, "key=" + key);
  Screen().Restore();
}

TEST(TerminalTest, SmallTerminalShowsWhatFitsAndAResizeShowsTheRest) {
  Session s;
  Start(s, {40, 10}, DrawOnSmallTerminal);
  ASSERT_TRUE(PumpUntilSaid(s, "ready")) << s.said;
  std::string small = s.screen;
  EXPECT_NE(small.find("\xe2\x96\x91"), std::string::npos);
  EXPECT_EQ(small.find("\xe2\x96\x88"), std::string::npos);
  EXPECT_EQ(small.find("\xe2\x96\x92"), std::string::npos);
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 25;
  ASSERT_EQ(ioctl(s.master, TIOCSWINSZ, &ws), 0);
  ASSERT_EQ(write(s.master, "r", 1), 1);
  Finish(s);
  EXPECT_NE(s.said.find("key=r\n"), std::string::npos) << s.said;
  std::string grown = s.screen.substr(small.size());
  EXPECT_NE(grown.find("\xe2\x96\x88"), std::string::npos);
  EXPECT_NE(grown.find("\xe2\x96\x92"), std::string::npos);
  End(s);
}

void DieBadly(int) {
  static char name[] = "vantobel";
  static char* argv[] = {name, nullptr};
  ProcessStart(1, argv);
  ScreenStart();
  ScreenShow();
  Screen().SetTitle("x");
  Screen().Present();
  raise(SIGABRT);
}

TEST(TerminalTest, FatalSignalGivesTheTerminalBack) {
  Session s;
  Start(s, {}, DieBadly);
  Finish(s);
  ASSERT_TRUE(s.exited);
  EXPECT_TRUE(WIFSIGNALED(s.status) && WTERMSIG(s.status) == SIGABRT) << s.status;
  size_t title = s.screen.find("\x1b]0;x\x07");
  ASSERT_NE(title, std::string::npos);
  std::string tail = s.screen.substr(title);
  EXPECT_NE(tail.find("\x1b[23;0t"), std::string::npos);
  EXPECT_NE(tail.find("\x1b[?1049l"), std::string::npos);
  EXPECT_NE(tail.find("\x1b[?25h"), std::string::npos);
  termios after{};
  ASSERT_EQ(tcgetattr(s.slave, &after), 0);
  EXPECT_TRUE(SameModes(after, s.before));
  End(s);
}

void RingFiveTimes(int) {
  ScreenStart();
  ScreenShow();
  Screen().Present();
  for (int i = 0; i < 5; ++i) Screen().Bell();
  Screen().Restore();
}

// A caller who holds Ctrl-G in the chat must not make the sysop's terminal ring on and on.
// (No title is set: its sequence ends in a BEL too.)
TEST(TerminalTest, ABurstOfBellsRingsOnce) {
  Session s;
  Start(s, {}, RingFiveTimes);
  Finish(s);
  EXPECT_EQ(std::count(s.screen.begin(), s.screen.end(), '\a'), 1) << Hex(s.screen);
  End(s);
}

// Polls the keyboard for a while; the keys it got.
std::string PollKeys(int ms) {
  std::string keys;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (Screen().KeyReady())
      keys.push_back(static_cast<char>(Screen().ReadKey()));
    else
      IdleEmptyPoll();
  }
  return keys;
}

// The BBS gives the terminal to another process group while the door runs: the door must not
// stop, reads no key meanwhile (and the idle waiter no longer wakes for the keys that wait),
// and reads them once the terminal is its own again.
void MovedToTheBackground(int say) {
  static char name[] = "vantobel";
  static char* argv[] = {name, nullptr};
  ProcessStart(1, argv);  // SIGTTOU and SIGTTIN ignored
  ScreenStart();
  ScreenShow();
  pid_t other = fork();
  if (other == 0) {
    setpgid(0, 0);
    pause();
    _exit(0);
  }
  setpgid(other, other);
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
  tcsetpgrp(tty, other);
  Say(say, "background");
  std::string keys = PollKeys(300);
  Say(say, "keys=" + keys + " watching=" + std::to_string(IdleWatching(IdleSource::Keyboard)));
  tcsetpgrp(tty, getpgrp());
  keys = PollKeys(300);
  Say(say, "then=" + keys + " watching=" + (IdleWatching(IdleSource::Keyboard) >= 0 ? "yes" : "no"));
  kill(other, SIGKILL);
  Screen().Restore();
  close(tty);
}

TEST(TerminalTest, ADoorMovedToTheBackgroundReadsNoKeyAndGoesOn) {
  Session s;
  Start(s, {}, MovedToTheBackground);
  ASSERT_TRUE(PumpUntilSaid(s, "background")) << s.said;
  ASSERT_EQ(write(s.master, "x", 1), 1);
  Finish(s);
  EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << s.status;
  EXPECT_NE(s.said.find("keys= watching=-1\n"), std::string::npos) << s.said;
  EXPECT_NE(s.said.find("then=x watching=yes\n"), std::string::npos) << s.said;
  termios after{};
  ASSERT_EQ(tcgetattr(s.slave, &after), 0);
  EXPECT_TRUE(SameModes(after, s.before));
  End(s);
}

// ---- a key at a wait that sleeps

// The keyboard is in the wait's poll set: a key wakes it and is read, and a lone ESC, which
// nothing more follows, becomes the Esc key at its time without another key to wake the wait.
void WaitAsleepForKeys(int say) {
  ScreenStart();
  ScreenShow();
  Say(say, "ready");
  std::string keys;
  int waits = 0;
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (keys.size() < 2 && Clock::now() < end) {
    IdleWait(kIdleNever);
    ++waits;
    while (Screen().KeyReady()) keys.push_back(static_cast<char>(Screen().ReadKey()));
  }
  Say(say, "keys=" + Hex(keys) + "waits=" + std::to_string(waits));
  Screen().Restore();
}

TEST(TerminalTest, AWaitThatSleepsWakesForAKeyAndALoneEsc) {
  Session s;
  Start(s, {}, WaitAsleepForKeys);
  ASSERT_TRUE(PumpUntilSaid(s, "ready")) << s.said;
  ASSERT_EQ(write(s.master, "x", 1), 1);
  Pump(s, 100);
  ASSERT_EQ(write(s.master, "\x1b", 1), 1);
  Finish(s);
  ASSERT_TRUE(s.exited);
  const std::size_t at = s.said.find("keys=120 27 waits=");
  ASSERT_NE(at, std::string::npos) << s.said;
  // A wake-up for each key, its signal's, and the Esc's time; not a sleep every 20 ms.
  EXPECT_LE(std::stoi(s.said.substr(at + 18)), 6) << s.said;
  End(s);
}

// ---- a key during a display

std::string displayPath;  // the child's file to show, set before it starts

// The caller's side of a display: counts what is sent, and once 100,000 bytes have gone out
// the sysop types a space. The count is taken when the space is in the keyboard's input queue
// and its SIGIO has been delivered, so what follows is the display's doing alone.
struct TypingLink final : SerialDriver {
  int say = -1;
  std::size_t sent = 0, typedAt = 0;
  uint16_t Initialise() override { return kFossilSignature; }
  void SetRate(uint8_t) override {}
  SerialStatus Status() override { return {0, kModemCarrier}; }
  uint8_t Receive() override { return 0; }
  void Transmit(uint8_t) override { Count(1); }
  void TransmitBlock(const uint8_t*, std::size_t length) override { Count(length); }
  void FlushOutput() override {}
  void Deinitialise() override {}

  void Count(std::size_t n) {
    sent += n;
    if (typedAt != 0 || sent < 100000) return;
    sigset_t io, old;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    sigprocmask(SIG_BLOCK, &io, &old);
    Say(say, "type");
    int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK);
    pollfd p{tty, POLLIN, 0};
    poll(&p, 1, 10000);
    for (int i = 0; i < 10000; ++i) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGIO)) break;
      usleep(1000);
    }
    close(tty);
    typedAt = sent;
    sigprocmask(SIG_SETMASK, &old, nullptr);  // the signal is taken here
  }
};

void DisplayWhileTyped(int say) {
  ScreenStart();
  ScreenShow();
  DoorStateReset();
  AnsiReset();
  ConsoleStart();
  ConsoleWindow(1, 1, 80, 24);
  TypingLink link;
  link.say = say;
  SerialInstall(0, &link);
  Door.commPort = 0;
  Door.localMode = 0;
  DisplayFile(displayPath, false);
  Say(say, "after=" + std::to_string(link.typedAt == 0 ? -1 : static_cast<long>(link.sent - link.typedAt)));
  Screen().Restore();
}

// The display looks at the keyboard once per run of at most 255 characters, and the terminal
// reads it when its signal says a key came: no read per run, and still a space stops the
// display within a run. (The colour restore, 12 bytes, follows the last run.)
TEST(TerminalTest, SpaceStopsALargeDisplayWithinARun) {
  TempDir dir;
  std::string text;
  while (text.size() < (4u << 20)) text += "\x1b[1;33mSome text of a large screen, \xDB\xDB\xB0 and more.\r\n";
  displayPath = dir.Write("big.ans", text);
  Session s;
  Start(s, {}, DisplayWhileTyped);
  ASSERT_TRUE(PumpUntilSaid(s, "type")) << s.said;
  ASSERT_EQ(write(s.master, " ", 1), 1);
  Finish(s);
  ASSERT_TRUE(s.exited);
  std::size_t at = s.said.find("after=");
  ASSERT_NE(at, std::string::npos) << s.said;
  long after = std::stol(s.said.substr(at + 6));
  EXPECT_GE(after, 0);
  EXPECT_LE(after, 255 + 12) << s.said;
  End(s);
}

void ReportDevice(int say) {
  ScreenStart();
  Say(say, Screen().HasKeyboard() ? "device=tty" : "device=none");
  Screen().Restore();
}

struct SelectionCase {
  const char* name;
  ChildSetup setup;
  const char* expect;  // the device, or "exit1"
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class TerminalSelection : public testing::TestWithParam<SelectionCase> {};

TEST_P(TerminalSelection, ChoosesTheDevice) {
  const SelectionCase& c = GetParam();
  Session s;
  Start(s, c.setup, ReportDevice);
  Finish(s);
  ASSERT_TRUE(s.exited);
  if (std::string(c.expect) == "exit1") {
    EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 1) << s.status;
    EXPECT_EQ(s.said, "");
  } else {
    EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << s.status;
    EXPECT_EQ(s.said, std::string("device=") + c.expect + "\n");
  }
  termios after{};
  ASSERT_EQ(tcgetattr(s.slave, &after), 0);
  EXPECT_TRUE(SameModes(after, s.before));
  End(s);
}

const SelectionCase kSelection[] = {
    {"UnsetTakesTheTerminalOnStdin", {80, 25, nullptr, nullptr, true}, "tty"},
    {"UnsetLeavesAControllingTerminalNotOnStdin", {80, 25, nullptr, nullptr, false}, "none"},
    {"UnsetLeavesTheCallersStdioTerminal", {80, 25, nullptr, "stdio", true}, "none"},
    {"UnsetLeavesStdioWithOptions", {80, 25, nullptr, "stdio,telnet", true}, "none"},
    {"TtyTakesAControllingTerminalNotOnStdin", {80, 25, "tty", nullptr, false}, "tty"},
    {"NoneNeverDraws", {80, 25, "none", nullptr, true}, "none"},
    {"TtyOnTheCallersTerminalIsAnError", {80, 25, "tty", "stdio", true}, "exit1"},
    {"UnknownTermFallsBackToNone", {80, 25, nullptr, nullptr, true, "no-such-terminal"}, "none"},
    {"TtyWithUnknownTermIsAnError", {80, 25, "tty", nullptr, false, "no-such-terminal"}, "exit1"},
    {"DumbTermFallsBackToNone", {80, 25, nullptr, nullptr, true, "dumb"}, "none"},
    {"TtyWithDumbTermIsAnError", {80, 25, "tty", nullptr, true, "dumb"}, "exit1"},
};

INSTANTIATE_TEST_SUITE_P(Table, TerminalSelection, testing::ValuesIn(kSelection),
                         [](const testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

}  // namespace
