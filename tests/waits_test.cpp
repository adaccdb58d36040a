// A waiting door sleeps until something happens, as whole-program runs: at a prompt the door
// wakes no more than twice in a quiet second (it used to poll 50 times a second), and each kind
// of event still ends the wait: a key from the caller, the sysop or a watcher, a hang-up on
// every kind of link, a signal, the inactivity limit at its second, a watcher who attaches.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/watch/codec.h"
#include "support/caller_file.h"
#include "support/door_run.h"
#include "support/node_files.h"
#include "support/shell.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* kPausePrompt = "d ]";   // the end of "[ paused ]" as the caller receives it
const char* kFooterPrompt = "r ]";  // the end of "[ press enter ]"
const std::string kHungUp = "User Hung up!  Returning to BBS!";
const std::string kIdle = "Inactivity time-out!  Returning to BBS!";

// Times the process has gone to sleep (in the kernel: each wait that blocks is one).
long Sleeps(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == "voluntary_ctxt_switches:") {
      in >> value;
      break;
    }
  }
  return value;
}

// Nanoseconds the process has run on a CPU (/proc/<pid>/schedstat): a loop that never
// sleeps (a poll with a deadline of now) makes no wake-ups, but runs all the while.
long long CpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = -1;
  in >> ns;
  return ns;
}

long long lastQuietCpuNs = -1;  // the CPU time of the last quiet second measured

// The door's wake-ups over a quiet second, a moment after it reached the wait (and its CPU
// time then, in lastQuietCpuNs). -1 when it cannot be told (a wrapper such as valgrind runs
// threads of its own).
long WakeUpsInAQuietSecond(pid_t pid) {
  lastQuietCpuNs = -1;
  if (std::getenv("VANTOBEL_WRAPPER") != nullptr) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const long before = Sleeps(pid);
  const long long cpuBefore = CpuNs(pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long long cpuAfter = CpuNs(pid);
  if (cpuBefore >= 0 && cpuAfter >= 0) lastQuietCpuNs = cpuAfter - cpuBefore;
  return Sleeps(pid) - before;
}

constexpr long kMostWakeUps = 2;            // in a quiet second
constexpr long long kMostQuietCpuNs = 1e8;  // a tenth of that second: a spinning door takes all of it

// A node with a page of callers and more: the door waits first at the page prompt.
struct Node {
  TempDir dir, watch;
  Node() {
    WriteTestNode(dir);
    std::vector<CallerSpec> v;
    for (int i = 0; i < 9; ++i)
      v.push_back({static_cast<uint8_t>(i % 3 + 1), "Caller " + std::to_string(i + 1), "", "Town " + std::to_string(i + 1),
                   38400, static_cast<uint8_t>(i % 2 ? 0x84 : 0x01)});
    dir.Write("ezycom/TODAY.BBS", CallerFileBytes(v));
  }
  std::string Log() const { return ReadFile(dir.path + "/door.log"); }
  std::string Socket() const { return watch.path + "/node1.sock"; }
};

// A watcher speaking the protocol: attaches, keeps the screen it is sent, types keys.
struct Watcher {
  int fd = -1;
  WatchDecoder in;
  ScreenCell screen[25][80] = {};
  explicit Watcher(const std::string& path) {
    in.from = WatchSide::Door;
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect " << path;
    std::string hello;
    WatchPutAttach(hello);
    Send(hello);
  }
  ~Watcher() { close(fd); }
  void Send(const std::string& s) const { (void)!send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  void Key(uint8_t k) const {
    std::string s;
    WatchPutKey(s, &k, 1);
    Send(s);
  }
  std::string Row(int row) const {
    std::string t;
    for (const ScreenCell& c : screen[row - 1]) t.push_back(static_cast<char>(c.ch));
    return t;
  }
  // Takes what the door sends until a row holds the text; false after ms.
  bool Sees(const std::string& text, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (int r = 1; r <= 25; ++r)
        if (Row(r).find(text) != std::string::npos) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      uint8_t buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      WatchDecoderFeed(in, buf, static_cast<std::size_t>(n));
      WatchMessage m;
      while (WatchDecoderNext(in, m))
        if (m.type == WatchType::Cells) WatchApplyCells(m.cells, screen);
    }
  }
};

// ---------------------------------------------------------------- a wait ends on each event

struct WakeCase {
  std::string name;
  std::function<void(DoorRun&)> link;  // the caller's link and the sysop's side
  DoorRunStep event;                   // what happens at the page prompt, once the door sleeps
  std::string reason;                  // the log's end reason
  std::string screen;                  // on the local screen at the end ("": not asked)
};

void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

DoorRunStep Key(const std::string& k, bool local = false) {
  DoorRunStep s;
  s.reply = k;
  s.local = local;
  return s;
}

DoorRunStep HangUp() {
  DoorRunStep s;
  s.hangUp = true;
  return s;
}

DoorRunStep Signal(int sig) {
  DoorRunStep s;
  s.signal = sig;
  return s;
}

void Socket(DoorRun&) {}
void Tcp(DoorRun& r) { r.listen = true; }
void Pipes(DoorRun& r) { r.callerPipes = true; }
void CallerPty(DoorRun& r) {
  r.callerPty = true;
  r.env.push_back("DOOR_COM2=stdio");
  r.captureStderr = true;  // its line does not land on the caller's terminal
}
void SerialDevice(DoorRun& r) { r.callerDevice = true; }
void SysopTerminal(DoorRun& r) { r.localPty = true; }
// With the inactivity limit off the wait has no deadline of its own: it sleeps all the same.
void SocketLimitOff(DoorRun& r) { r.env.push_back("DOOR_IDLE_LIMIT=0"); }
void CallerPtyLimitOff(DoorRun& r) {
  CallerPty(r);
  r.env.push_back("DOOR_IDLE_LIMIT=0");
}

const WakeCase kWakeCases[] = {
    {"KeyFromTheCaller", Socket, Key("\r"), "normal", ""},
    {"KeyFromTheSysop", SysopTerminal, Key("\r", true), "normal", ""},
    {"HangUpOnASocket", Socket, HangUp(), "hangup", kHungUp},
    {"HangUpOnATcpLink", Tcp, HangUp(), "hangup", kHungUp},
    {"HangUpOnPipes", Pipes, HangUp(), "hangup", kHungUp},
    // Its hang-up comes as SIGHUP too: that is the caller's, not a signal from the BBS.
    {"HangUpOnAPseudoTerminal", CallerPty, HangUp(), "hangup", kHungUp},
    {"SighupOfAPseudoTerminalHost", CallerPty, Signal(SIGHUP), "hangup", kHungUp},
    {"CarrierOfASerialLine", SerialDevice, HangUp(), "hangup", kHungUp},
    {"Sigterm", Socket, Signal(SIGTERM), "signal", kHungUp},
    {"Sighup", Socket, Signal(SIGHUP), "signal", kHungUp},
    {"SighupWithTheSysopsTerminal", SysopTerminal, Signal(SIGHUP), "signal", kHungUp},
    // The BBS's SIGTERM is no hang-up, whatever the link.
    {"SigtermOfAPseudoTerminalHost", CallerPty, Signal(SIGTERM), "signal", kHungUp},
    {"KeyFromTheCallerWithTheLimitOff", SocketLimitOff, Key("\r"), "normal", ""},
    {"HangUpOnASocketWithTheLimitOff", SocketLimitOff, HangUp(), "hangup", kHungUp},
    {"HangUpOnAPseudoTerminalWithTheLimitOff", CallerPtyLimitOff, HangUp(), "hangup", kHungUp},
};

class WaitEnds : public ::testing::TestWithParam<WakeCase> {};

TEST_P(WaitEnds, OnItsEventWithTheDoorAsleepBefore) {
  const WakeCase& c = GetParam();
  Node node;
  DoorRun r;
  r.directory = node.dir.path;
  r.env = {"EZY=" + node.dir.path + "/ezycom", "DOOR_LOG=" + node.dir.path + "/door.log"};
  r.timeoutMs = 15000;
  c.link(r);
  long wakeUps = -1;
  DoorRunStep page = c.event;
  page.waitFor = kPausePrompt;
  long long cpuNs = -1;
  page.check = [&](pid_t door) {
    wakeUps = WakeUpsInAQuietSecond(door);
    cpuNs = lastQuietCpuNs;
  };
  r.steps = {page};
  if (c.reason == "normal") r.steps.push_back({kFooterPrompt, "\r"});
  r.Run();
  EXPECT_TRUE(r.completedSteps) << r.received.substr(0, 2000);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  if (wakeUps >= 0) {
    EXPECT_LE(wakeUps, kMostWakeUps) << "the door polls at its prompt";
  }
  if (cpuNs >= 0) {
    EXPECT_LT(cpuNs, kMostQuietCpuNs) << "the door spins at its prompt";
  }
  EXPECT_NE(node.Log().find(" end exit=0 reason=" + c.reason), std::string::npos) << node.Log();
  if (!c.screen.empty()) {
    EXPECT_TRUE(r.ScreenHas(c.screen));
  }
  if (c.reason == "signal" || c.reason == "normal") {
    EXPECT_TRUE(r.received.size() >= 4 && r.received.compare(r.received.size() - 4, 4, "\x1b[0m") == 0) << "the caller's colours are reset";
  }
}

INSTANTIATE_TEST_SUITE_P(AtThePagePrompt, WaitEnds, ::testing::ValuesIn(kWakeCases),
                         [](const ::testing::TestParamInfo<WakeCase>& i) { return i.param.name; });

// A hang-up and the BBS's SIGTERM behind it, both waiting when the door next runs: the first
// one is why the door ends (on a pseudo-terminal host SIGHUP is the caller's hang-up).
TEST(WaitEndsOnTwoSignals, TheFirstOneIsTheReason) {
  Node node;
  DoorRun r;
  r.directory = node.dir.path;
  r.env = {"EZY=" + node.dir.path + "/ezycom", "DOOR_LOG=" + node.dir.path + "/door.log"};
  r.timeoutMs = 15000;
  CallerPty(r);
  DoorRunStep page{kPausePrompt, ""};
  page.check = [](pid_t door) {
    kill(door, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(door, SIGHUP);
    kill(door, SIGTERM);
    kill(door, SIGCONT);
  };
  r.steps = {page};
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_NE(node.Log().find(" end exit=0 reason=hangup"), std::string::npos) << node.Log();
}

// ---------------------------------------------------------------- a real telnet client

// Debian's telnet behind a plain listener (socat ... EXEC, the door on the connection as its
// standard I/O with DOOR_COM2=stdio,telnet): the door's offer puts it in character mode, so a
// key goes as it is typed and the door echoes.
TEST(TelnetClient, BehindSocatExecReachesCharacterModeOnStdioTelnet) {
  if (!Have("telnet") || !Have("socat") || !Have("tmux")) GTEST_SKIP() << "telnet, socat or tmux is not installed";
  Node node;
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  close(probe);  // a port free a moment ago, for the listener
  node.dir.Write("door.sh", "#!/bin/sh\ncd " + node.dir.path + "\nexport EZY=" + node.dir.path +
                                "/ezycom DOOR_COM2=stdio,telnet DOOR_LOCAL=none DOOR_WATCH=off DOOR_LOG=" + node.dir.path +
                                "/door.log\nexec " + VANTOBEL_BIN + " /D" + node.dir.path + " 2>>" + node.dir.path + "/err.log\n");
  chmod((node.dir.path + "/door.sh").c_str(), 0755);
  Tmux tmux;
  tmux.Start("bbs", "socat TCP-LISTEN:" + port + ",reuseaddr,bind=127.0.0.1 EXEC:" + node.dir.path + "/door.sh,nofork 2>" + node.dir.path + "/socat.log");
  tmux.Start("caller", "sleep 0.5; telnet 127.0.0.1 " + port + "; sleep 30");
  EXPECT_NE(tmux.WaitFor("caller", "paused").find("paused"), std::string::npos) << tmux.Capture("caller");
  tmux.Keys("caller", "C-]");
  tmux.WaitFor("caller", "telnet>");
  tmux.Keys("caller", "status Enter");
  const std::string status = tmux.WaitFor("caller", "mode");
  EXPECT_NE(status.find("Operating in single character mode"), std::string::npos) << status.substr(status.size() > 900 ? status.size() - 900 : 0);
  EXPECT_NE(status.find("Remote character echo"), std::string::npos) << status;
  tmux.Keys("caller", "Enter");  // back to the call: Enter pages on
  tmux.Keys("caller", "Enter");
  EXPECT_NE(tmux.WaitFor("caller", "closed").find("closed"), std::string::npos) << tmux.Capture("caller");
  EXPECT_NE(node.Log().find(" end exit=0 reason=normal"), std::string::npos) << node.Log();
}

// ---------------------------------------------------------------- the inactivity limit

// Asleep all the while, the door ends at the limit's second, not at a later wake-up.
TEST(WaitIdle, EndsAtTheLimitsSecond) {
  Node node;
  DoorRun r;
  r.directory = node.dir.path;
  r.env = {"EZY=" + node.dir.path + "/ezycom", "DOOR_LOG=" + node.dir.path + "/door.log", "DOOR_IDLE_LIMIT=2"};
  r.timeoutMs = 15000;
  Clock::time_point prompted, ended;
  long wakeUps = -1;
  DoorRunStep page{kPausePrompt, ""};
  page.check = [&](pid_t door) {
    prompted = Clock::now();
    wakeUps = WakeUpsInAQuietSecond(door);
  };
  DoorRunStep idle{kIdle, ""};
  idle.check = [&](pid_t) { ended = Clock::now(); };
  r.steps = {page, idle};
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_NE(node.Log().find(" end exit=0 reason=idle"), std::string::npos) << node.Log();
  if (wakeUps >= 0) {
    EXPECT_LE(wakeUps, kMostWakeUps);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ended - prompted).count();
  EXPECT_GE(ms, 1900);
  if (std::getenv("VANTOBEL_WRAPPER") == nullptr) {
    EXPECT_LT(ms, 3000) << "the limit is 2 s";
  }
}

// ---------------------------------------------------------------- watchers

// A watcher attaches while the door sleeps at its footer and is sent the screen at once; with
// the watcher there the door sleeps on, and the watcher's key ends the wait.
TEST(WaitWatched, AWatcherAttachesSeesTheScreenAndItsKeyEndsTheWait) {
  Node node;
  DoorRun r;
  r.directory = node.dir.path;
  r.env = {"EZY=" + node.dir.path + "/ezycom", "DOOR_LOG=" + node.dir.path + "/door.log",
           "DOOR_WATCH_DIR=" + node.watch.path};
  r.timeoutMs = 15000;
  std::unique_ptr<Watcher> watcher;
  long alone = -1, watched = -1;
  bool sawPage = false, sawFooter = false;
  DoorRunStep page{kPausePrompt, ""};
  page.check = [&](pid_t door) {
    alone = WakeUpsInAQuietSecond(door);
    watcher = std::make_unique<Watcher>(node.Socket());
    sawPage = watcher->Sees("paused", 2000);
    watched = WakeUpsInAQuietSecond(door);
    watcher->Key('\r');
  };
  DoorRunStep footer{kFooterPrompt, "\r"};
  footer.check = [&](pid_t) { sawFooter = watcher->Sees("press enter", 2000); };
  r.steps = {page, footer};
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(sawPage) << "the screen at the prompt";
  EXPECT_TRUE(sawFooter) << "the screen after the watcher's key";
  if (alone >= 0) {
    EXPECT_LE(alone, kMostWakeUps);
  }
  if (watched >= 0) {
    EXPECT_LE(watched, kMostWakeUps) << "an idle watcher wakes the door";
  }
  EXPECT_NE(node.Log().find(" end exit=0 reason=normal"), std::string::npos) << node.Log();
}

// ---------------------------------------------------------------- the sysop hangs up

// Alt-H at the page prompt, from a watcher (asked already) or at the door's own keyboard (y or
// Y to its question): the caller is told, and the link is hung up where it can be: a socket
// the BBS still holds is shut down, the door's own tcp: call closed.
struct SysopHangUpCase {
  std::string name;
  std::function<void(DoorRun&)> link;
  std::string answer;  // at the door's own keyboard; "": a watcher's Alt-H
};

void PrintTo(const SysopHangUpCase& c, std::ostream* os) { *os << c.name; }

void SocketTheBbsHolds(DoorRun& r) { r.bbsKeepsLink = true; }
void SysopTerminalOnASocketTheBbsHolds(DoorRun& r) {
  r.localPty = true;
  r.bbsKeepsLink = true;
}

const SysopHangUpCase kSysopHangUps[] = {
    {"WatcherOnASocket", SocketTheBbsHolds, ""},
    {"WatcherOnATcpLink", Tcp, ""},
    {"OwnKeyboardSmallY", SysopTerminalOnASocketTheBbsHolds, "y"},
    {"OwnKeyboardCapitalY", SysopTerminalOnASocketTheBbsHolds, "Y"},
};

class SysopHangsUp : public ::testing::TestWithParam<SysopHangUpCase> {};

TEST_P(SysopHangsUp, TheCallerIsToldAndTheLinkHungUp) {
  const SysopHangUpCase& c = GetParam();
  Node node;
  DoorRun r;
  r.directory = node.dir.path;
  r.env = {"EZY=" + node.dir.path + "/ezycom", "DOOR_LOG=" + node.dir.path + "/door.log",
           "DOOR_WATCH_DIR=" + node.watch.path, "DOOR_IDLE_LIMIT=0"};
  r.timeoutMs = 15000;
  c.link(r);
  std::unique_ptr<Watcher> watcher;
  DoorRunStep page{kPausePrompt, ""};
  if (c.answer.empty()) {
    page.check = [&](pid_t) {
      watcher = std::make_unique<Watcher>(node.Socket());
      watcher->Sees("paused", 2000);
      const uint8_t altH[] = {0, 35};
      std::string key;
      WatchPutKey(key, altH, 2);
      watcher->Send(key);
    };
    r.steps = {page};
  } else {
    page.reply = "\x1bh";  // the terminal's ESC h: Alt-H
    page.local = true;
    DoorRunStep asked{"(y/N)", c.answer};
    asked.waitLocal = true;
    asked.local = true;
    r.steps = {page, asked};
  }
  r.steps.push_back({"The sysop has ended your call.", ""});
  r.Run();
  EXPECT_TRUE(r.completedSteps) << r.received.substr(r.received.size() > 600 ? r.received.size() - 600 : 0);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_NE(node.Log().find(" end exit=0 reason=sysop"), std::string::npos) << node.Log();
  EXPECT_TRUE(r.linkEnded) << "the caller is still connected";
  EXPECT_TRUE(r.ScreenHas("Hung up by the sysop."));
}

INSTANTIATE_TEST_SUITE_P(AtThePagePrompt, SysopHangsUp, ::testing::ValuesIn(kSysopHangUps),
                         [](const ::testing::TestParamInfo<SysopHangUpCase>& i) { return i.param.name; });

// The caller presses Enter while the sysop's hang-up question waits, and the sysop says no:
// the Enter the link took meanwhile is the page prompt's key (the door slept on it, deaf to
// the caller, when the wait that asked went back to sleep).
// A link the door is run on, by name: the rows of the tables on a real link below.
struct LinkCase {
  std::string name;
  std::function<void(DoorRun&)> link;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

void TcpWithTheSysopsTerminal(DoorRun& r) {
  r.listen = true;
  r.localPty = true;
}

const LinkCase kKeptKeys[] = {{"Socket", SysopTerminal}, {"TcpLink", TcpWithTheSysopsTerminal}};

class KeyTakenDuringTheQuestion : public ::testing::TestWithParam<LinkCase> {};

TEST_P(KeyTakenDuringTheQuestion, IsTheNextWaitsKeyAfterANo) {
  Node node;
  DoorRun r;
  r.directory = node.dir.path;
  r.env = {"EZY=" + node.dir.path + "/ezycom", "DOOR_LOG=" + node.dir.path + "/door.log", "DOOR_IDLE_LIMIT=0"};
  r.timeoutMs = 15000;
  GetParam().link(r);
  DoorRunStep altH{kPausePrompt, "\x1bh"};
  altH.local = true;
  DoorRunStep enter{"(y/N)", "\r"};
  enter.waitLocal = true;
  DoorRunStep no{"", "n"};
  no.local = true;
  // The door looks at the line while it waits for the answer: the Enter is in the link by then.
  no.check = [](pid_t) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  r.steps = {altH, enter, no, {kFooterPrompt, "\r"}};
  r.Run();
  EXPECT_TRUE(r.completedSteps) << r.received.substr(r.received.size() > 600 ? r.received.size() - 600 : 0);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_NE(node.Log().find(" end exit=0 reason=normal"), std::string::npos) << node.Log();
}

INSTANTIATE_TEST_SUITE_P(AtThePagePrompt, KeyTakenDuringTheQuestion, ::testing::ValuesIn(kKeptKeys),
                         [](const ::testing::TestParamInfo<LinkCase>& i) { return i.param.name; });

// ---------------------------------------------------------------- the chat on a real link

// The sysop opens the chat (a watcher's ALT-C) at the page prompt; the caller presses a cursor
// key, types, and ends the chat with ESC alone; the caller's Enters then page on and end the
// call. On a real link the keys behind the chat's end were left in the link unread while the
// door slept.
const LinkCase kChatLinks[] = {
    {"Socket", Socket},
    {"TcpLink", Tcp},
    {"PseudoTerminal", CallerPty},
};

class ChatOnALink : public ::testing::TestWithParam<LinkCase> {};

DoorRun ChatRun(const Node& node, const LinkCase& link) {
  DoorRun r;
  r.directory = node.dir.path;
  r.env = {"EZY=" + node.dir.path + "/ezycom", "DOOR_LOG=" + node.dir.path + "/door.log",
           "DOOR_WATCH_DIR=" + node.watch.path, "DOOR_IDLE_LIMIT=0"};
  r.timeoutMs = 15000;
  link.link(r);
  return r;
}

// At the page prompt a watcher attaches and opens the chat (its ALT-C).
DoorRunStep WatcherOpensTheChat(const Node& node, std::unique_ptr<Watcher>& watcher) {
  DoorRunStep page{kPausePrompt, ""};
  page.check = [&node, &watcher](pid_t) {
    watcher = std::make_unique<Watcher>(node.Socket());
    watcher->Sees("paused", 2000);
    const uint8_t altC[] = {0, 46};
    std::string key;
    WatchPutKey(key, altC, 2);
    watcher->Send(key);
  };
  return page;
}

TEST_P(ChatOnALink, ACursorKeyKeepsItAndTheCallerIsHeardAfter) {
  Node node;
  DoorRun r = ChatRun(node, GetParam());
  std::unique_ptr<Watcher> watcher;
  const DoorRunStep page = WatcherOpensTheChat(node, watcher);
  r.steps = {page,
             {"ALT-C quits", "\x1b[A"},
             {"", "hi"},
             {"hi", "\x1b"},
             {"Chat with ya later", "\r"},
             {kFooterPrompt, "\r"}};
  r.Run();
  EXPECT_TRUE(r.completedSteps) << r.received.substr(r.received.size() > 600 ? r.received.size() - 600 : 0);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_NE(node.Log().find(" end exit=0 reason=normal"), std::string::npos) << node.Log();
  const std::size_t chat = r.received.find("ALT-C quits");
  ASSERT_NE(chat, std::string::npos);
  EXPECT_EQ(r.received.find("[A", chat), std::string::npos) << "the cursor key is not echoed";
}

// A probe of the caller's charset that got no answer watches on for one; a lone ESC the
// caller types later is still taken within a moment: it ends the chat with nothing behind it.
TEST_P(ChatOnALink, AfterAnUnansweredProbeALoneEscEndsIt) {
  Node node;
  DoorRun r = ChatRun(node, GetParam());
  r.linkOptions = ",autoutf8";
  for (std::string& e : r.env)
    if (e == "DOOR_COM2=stdio") e += ",autoutf8";
  std::unique_ptr<Watcher> watcher;
  const DoorRunStep page = WatcherOpensTheChat(node, watcher);
  r.steps = {page, {"ALT-C quits", "\x1b"}, {"Chat with ya later", "\r"}, {kFooterPrompt, "\r"}};
  r.Run();
  EXPECT_TRUE(r.completedSteps) << r.received.substr(r.received.size() > 600 ? r.received.size() - 600 : 0);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_NE(node.Log().find(" end exit=0 reason=normal"), std::string::npos) << node.Log();
}

INSTANTIATE_TEST_SUITE_P(CallersKeys, ChatOnALink, ::testing::ValuesIn(kChatLinks),
                         [](const ::testing::TestParamInfo<LinkCase>& i) { return i.param.name; });

}  // namespace
