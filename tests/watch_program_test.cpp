// Watching a node as a sysop does: the built door with a caller on a socket, `vantobel watch`
// in tmux panes, a second user, and watchers that misbehave while the caller is served.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/watch/codec.h"
#include "support/caller_file.h"
#include "support/door_run.h"
#include "support/private_tmp.h"
#include "support/shell.h"

namespace {

const char* kFooterPrompt = "r ]";  // the end of "[ press enter ]" as the caller receives it
const char* kPausePrompt = "d ]";   // the end of "[ paused ]"
const char* kChatBanner = "You are now in CHAT, ALT-C quits";

// A node with a header of CP437 line art in colour, a few callers (or many: pages of them),
// the watch sockets in a directory of the test's own.
struct Node {
  TempDir dir, watch;
  std::string bin = VANTOBEL_BIN;
  explicit Node(int callers = 3, const std::string& name = "Jonas Fairweather") {
    dir.Write("vantobel.cfg", "Test BBS\r\nMarta Ostrova\r\nDOOR.SYS\r\n38400\r\n");
    dir.Write("DOOR.SYS", Crlf({"COM2:", "19200", "8", "1", "19200", "Y", "Y", "Y", "Y", name, "Harbour Town, ME",
                               "207-555-0142", "207-555-0199", "secret", "50", "112", "12/21/26", "2700", "45", "GR"}));
    std::string header;
    for (int i = 1; i <= 16; ++i)
      header += "\x1b[1;3" + std::to_string(i % 8) + "m\xc9\xcd\xcd header \xb0\xb1\xb2 row " + std::to_string(i) + "\r\n";
    dir.Write("vantobel.dat", header);
    std::vector<CallerSpec> v;
    for (int i = 0; i < callers; ++i)
      v.push_back({static_cast<uint8_t>(i % 3 + 1), "Caller " + std::to_string(i + 1), "", "Town " + std::to_string(i + 1),
                   38400 + i, static_cast<uint8_t>(i % 2 ? 0x84 : 0x01)});
    dir.Write("ezycom/TODAY.BBS", CallerFileBytes(v));
  }
  DoorRun Prepared() const {
    DoorRun r;
    r.directory = dir.path;
    r.env = {"EZY=" + dir.path + "/ezycom", "DOOR_WATCH_DIR=" + watch.path};
    r.captureStderr = true;
    return r;
  }
  std::string Watch(const std::string& args) const { return "DOOR_WATCH_DIR=" + watch.path + " " + bin + " watch " + args; }
  std::string Socket(int node) const { return watch.path + "/node" + std::to_string(node) + ".sock"; }
};

// Two panes watch one call: the first names no node (the only door running), the second node 1.
// Their rows are the door's screen; ALT-C typed in one opens the chat, Ctrl-C does not end the
// call, Ctrl-] detaches and the door goes on; the other shows how the door ended.
TEST(WatchPanes, ShowTheScreenTakeTheKeysAndSeeTheEnd) {
  if (!Have("tmux")) GTEST_SKIP() << "tmux is not installed";
  Node node;
  Tmux tmux;
  std::string paneRows, afterDetach;
  DoorRunStep footer{kFooterPrompt, ""};
  footer.check = [&](pid_t) {
    tmux.Start("one", node.Watch("") + "; echo WATCH=$?; sleep 30");
    tmux.Start("two", node.Watch("1") + "; echo WATCH=$?; sleep 30");
    tmux.WaitFor("one", "press enter");
    tmux.WaitFor("two", "Ctrl-] detaches");
    tmux.Keys("one", "C-c");
    tmux.Keys("one", "M-c");
  };
  DoorRunStep chat{kChatBanner, ""};
  chat.check = [&](pid_t) { tmux.Keys("two", "'hi caller'"); };
  DoorRunStep typed{"hi caller", ""};
  typed.check = [&](pid_t) { tmux.Keys("one", "Escape"); };
  DoorRunStep later{"Chat with ya later..", "\r"};
  later.check = [&](pid_t) {
    paneRows = tmux.WaitFor("two", "Chat with ya later..");
    tmux.Keys("one", "C-]");
    afterDetach = tmux.WaitFor("one", "WATCH=");
  };
  DoorRun r = node.Prepared();
  r.steps = {footer, chat, typed, later};
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.errors, "");
  EXPECT_NE(r.received.find("hi caller"), std::string::npos) << "the sysop's keys reach the caller";

  std::vector<std::string> pane = SplitLines(paneRows);
  ASSERT_GE(pane.size(), 26u) << paneRows;
  ASSERT_EQ(r.screen.size(), 25u);
  for (std::size_t row = 0; row < 25; ++row) EXPECT_EQ(TrimRight(pane[row]), TrimRight(r.screen[row])) << "row " << row + 1;
  EXPECT_EQ(pane[0].rfind("╔══ header ░▒▓ row ", 0), 0u) << pane[0];  // CP437 as the tty console draws it
  EXPECT_EQ(TrimRight(pane[25]), " Node 1: Jonas Fairweather   Ctrl-] detaches, Alt-H hangs up");

  EXPECT_NE(afterDetach.find("vantobel watch: detached from node 1; the door goes on"), std::string::npos) << afterDetach;
  EXPECT_NE(afterDetach.find("WATCH=0"), std::string::npos) << afterDetach;
  std::string two = tmux.WaitFor("two", "WATCH=");
  EXPECT_NE(two.find("vantobel watch: node 1 ended: exit=0 reason=normal"), std::string::npos) << two;
  EXPECT_NE(two.find("WATCH=0"), std::string::npos) << two;
}

// Another user reaches the socket (its directory opened to all to pass through, and the socket
// itself to connect to) and is turned away: by its own viewer, as the directory is not its own.
// The watcher runs from a copy of the program beside the watch directory: the build may sit in
// a directory of root's alone.
TEST(WatchAnotherUser, IsRefusedByItsOwnViewer) {
  if (geteuid() != 0 || !Have("setpriv")) GTEST_SKIP() << "needs root and setpriv (util-linux)";
  Node node;
  const std::string other = "timeout 20 setpriv --reuid=65534 --regid=65534 --clear-groups env ";
  TempDir copy;
  node.bin = copy.path + "/vantobel";
  std::filesystem::copy_file(VANTOBEL_BIN, node.bin);
  chmod(copy.path.c_str(), 0755);
  chmod(node.bin.c_str(), 0755);
  const Shelled runs = Shell(other + node.bin + " --version");
  if (runs.status != 0) GTEST_SKIP() << "user 65534 cannot run " << node.bin << ": " << runs.output;
  Shelled refusedList, refused, mine;
  DoorRunStep footer{kFooterPrompt, "\r"};
  footer.check = [&](pid_t) {
    chmod(node.watch.path.c_str(), 0711);
    chmod(node.Socket(1).c_str(), 0666);
    refusedList = Shell(other + node.Watch("--list"));
    refused = Shell(other + node.Watch("1"));
    mine = Shell(node.Watch("--list"));
  };
  DoorRun r = node.Prepared();
  r.steps = {footer};
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  // The viewer refuses first: the directory is not its user's (the door's check of the peer,
  // reached by a raw connection, is in watch_guard_test).
  const std::string why = "vantobel watch: watch directory " + node.watch.path + " belongs to user 0, not 65534; refused\n";
  EXPECT_EQ(refusedList.output, why);
  EXPECT_EQ(refusedList.status, 1);
  EXPECT_EQ(refused.output, why);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(std::regex_search(mine.output, std::regex(R"(\n   1  \d\d:\d\d    45         0  Jonas Fairweather\n)")))
      << mine.output;
}

// --list with no door to list says so and exits 1, in a directory that is there and one that
// is not: a script can tell none from some.
TEST(WatchList, ExitsOneWhenNoDoorRuns) {
  Node node;
  for (const std::string& dir : {node.watch.path, node.watch.path + "/none"}) {
    const Shelled list = Shell("DOOR_WATCH_DIR=" + dir + " " + node.bin + " watch --list");
    EXPECT_EQ(list.output, "vantobel watch: no door is running (" + dir + ")\n");
    EXPECT_EQ(list.status, 1) << dir;
  }
}

// A raw watcher in the test: attaches, then does as it is told.
struct RawWatcher {
  int fd = -1;
  explicit RawWatcher(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect " << path;
    std::string hello;
    WatchPutAttach(hello);
    Send(hello);
  }
  ~RawWatcher() { close(fd); }
  void Send(const std::string& s) const { (void)!send(fd, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }
};

// Pages of callers, the caller answering every prompt; the same run again with watchers that
// are killed mid-stream, send garbage, flood keys the bulletin does not take, and stop
// reading. The caller gets the same bytes either way.
TEST(WatchersThatMisbehave, LeaveTheCallersBytesAsTheyWere) {
  if (!Have("tmux")) GTEST_SKIP() << "tmux is not installed";
  Node node(60);
  auto steps = [](std::vector<DoorRunStep> first) {
    DoorRunStep pages{kPausePrompt, "\r"};
    pages.repeat = true;
    first.push_back(pages);
    first.push_back({kFooterPrompt, "\r"});
    return first;
  };
  DoorRun baseline = node.Prepared();
  baseline.steps = steps({});
  baseline.Run();
  ASSERT_EQ(baseline.exitCode, 0) << baseline.errors;

  Tmux tmux;
  std::vector<std::unique_ptr<RawWatcher>> raw;
  DoorRunStep firstPage{kPausePrompt, "\r"};
  firstPage.check = [&](pid_t) {
    tmux.Start("killed", "exec env " + node.Watch("1"));
    EXPECT_NE(tmux.WaitFor("killed", "Ctrl-] detaches").find("Ctrl-] detaches"), std::string::npos);
    for (int i = 0; i < 3; ++i) raw.push_back(std::make_unique<RawWatcher>(node.Socket(1)));
    raw[0]->Send(std::string("\x02\x05\x00", 3) + "cells");  // not a watcher's to send
    std::string flood;
    const uint8_t x = 'x';
    for (int i = 0; i < 20000; ++i) WatchPutKey(flood, &x, 1);
    raw[1]->Send(flood);
    // raw[2] never reads a byte.
  };
  DoorRunStep secondPage{kPausePrompt, "\r"};
  pid_t killed = 0;
  secondPage.check = [&](pid_t) {
    killed = tmux.Pid("killed");
    if (killed > 0) kill(killed, SIGKILL);
  };
  DoorRun watched = node.Prepared();
  watched.steps = steps({firstPage, secondPage});
  watched.Run();
  EXPECT_GT(killed, 0) << "the watcher was not there to kill";
  EXPECT_EQ(watched.exitCode, 0) << watched.errors;
  EXPECT_EQ(watched.errors, "");
  EXPECT_EQ(watched.matches, std::vector<int>({1, 1, static_cast<int>(baseline.matches[0]) - 2, 1}));
  EXPECT_TRUE(watched.received == baseline.received) << "the caller's bytes differ";
}

// The caller's name in the hello of the door serving the socket; empty when none greets.
std::string GreetedName(const std::string& socketPath) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  WatchDecoder in;
  WatchMessage m;
  bool greeted = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (int i = 0; i < 300 && !greeted && in.error == WatchError::None; ++i) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      uint8_t buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      WatchDecoderFeed(in, buf, static_cast<std::size_t>(n));
      greeted = WatchDecoderNext(in, m) && m.type == WatchType::Hello;
    }
  }
  close(fd);
  return greeted ? m.hello.name : std::string();
}

// One door per node: a second door on the node leaves the first one's socket as it is, while
// the first runs and after the second has ended.
TEST(WatchOneDoorPerNode, ASecondDoorCannotTakeTheNodesSocket) {
  Node first(3, "Jonas Fairweather"), second(3, "Ilse Marchetti");
  std::string duringSecond, afterSecond;
  DoorRun secondRun = second.Prepared();
  secondRun.env.back() = "DOOR_WATCH_DIR=" + first.watch.path;
  DoorRunStep secondFooter{kFooterPrompt, "\r"};
  secondFooter.check = [&](pid_t) { duringSecond = GreetedName(first.Socket(1)); };
  secondRun.steps = {secondFooter};
  DoorRunStep firstFooter{kFooterPrompt, "\r"};
  firstFooter.check = [&](pid_t) {
    secondRun.Run();
    afterSecond = GreetedName(first.Socket(1));
  };
  DoorRun firstRun = first.Prepared();
  firstRun.steps = {firstFooter};
  firstRun.Run();
  EXPECT_EQ(firstRun.exitCode, 0) << firstRun.errors;
  EXPECT_EQ(secondRun.exitCode, 0) << secondRun.errors;
  EXPECT_TRUE(firstRun.completedSteps);
  EXPECT_TRUE(secondRun.completedSteps);
  EXPECT_EQ(duringSecond, "Jonas Fairweather");
  EXPECT_EQ(afterSecond, "Jonas Fairweather");
}

// Two doors at their footers: the list names both, and a watch that names no node lists them.
TEST(WatchList, NamesEveryRunningDoorAndWhoIsWatching) {
  Node nodes[2] = {Node(3, "Jonas Fairweather"), Node(3, "Ilse Marchetti")};
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  Shelled list, bare;
  DoorRun runs[2];
  for (int i = 0; i < 2; ++i) {
    runs[i] = nodes[i].Prepared();
    runs[i].env.back() = "DOOR_WATCH_DIR=" + nodes[0].watch.path;
    runs[i].args = {"/N" + std::to_string(i + 1)};
    DoorRunStep footer{kFooterPrompt, "\r"};
    footer.check = [&, i](pid_t) {
      std::unique_lock<std::mutex> lock(m);
      ++waiting;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting >= 2; });
      if (i == 0) {
        RawWatcher one(nodes[0].Socket(2));  // someone watches node 2
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        list = Shell(nodes[0].Watch("--list"));
        bare = Shell(nodes[0].Watch(""));
      }
      ++waiting;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting >= 4; });
    };
    runs[i].steps = {footer};
  }
  std::thread other([&] { runs[1].Run(); });
  runs[0].Run();
  other.join();
  for (const DoorRun& r : runs) EXPECT_EQ(r.exitCode, 0) << r.errors;
  const std::regex table(
      R"(NODE  SINCE  LEFT  WATCHERS  CALLER\n)"
      R"(   1  \d\d:\d\d    45         0  Jonas Fairweather\n)"
      R"(   2  \d\d:\d\d    45         1  Ilse Marchetti\n)");
  EXPECT_TRUE(std::regex_match(list.output, table)) << list.output;
  EXPECT_EQ(list.status, 0);
  EXPECT_TRUE(std::regex_search(bare.output, table)) << bare.output;
  EXPECT_NE(bare.output.find("vantobel watch: name the node to watch: vantobel watch NODE\n"), std::string::npos);
  EXPECT_EQ(bare.status, 1);
}

// ---------------------------------------------------------------- login sessions come and go

struct RuntimeCase {
  const char* name;
  bool atStart;   // /run/user/0 is there when the door starts (a login session of its user)
  bool atViewer;  // and when the viewer starts: the last log-out removed it, or a log-in made it
};

void PrintTo(const RuntimeCase& c, std::ostream* os) { *os << c.name; }

const RuntimeCase kRuntimes[] = {
    {"GoneBeforeTheViewer", true, false},
    {"MadeBeforeTheViewer", false, true},
};

class WatchRuntime : public ::testing::TestWithParam<RuntimeCase> {};

// The door and the viewer find each other through the default directory, whatever login
// sessions of their user come and go between the door's start and the viewer's. Both run in a
// mount namespace of the test's own, with a /tmp and a /run of their own: the machine's are
// never touched. The node's files are kept outside /tmp for it.
TEST_P(WatchRuntime, TheDoorIsFoundWhateverSessionsComeAndGo) {
  const RuntimeCase& c = GetParam();
  PrivateTmp own;
  if (!own.usable) GTEST_SKIP() << "needs root, unshare and nsenter, and mount namespaces";
  Node node;
  Shelled list;
  DoorRunStep footer{kFooterPrompt, "\r"};
  footer.check = [&](pid_t door) {
    const std::string in = PrivateTmp::In(door);
    Shell(in + (c.atViewer ? "mkdir -m 0700 /run/user/0" : "rm -rf /run/user/0"));
    list = Shell(in + "env -u DOOR_WATCH_DIR " + (c.atViewer ? "XDG_RUNTIME_DIR=/run/user/0 " : "-u XDG_RUNTIME_DIR ") +
                 node.bin + " watch --list");
  };
  DoorRun r = node.Prepared();
  r.env[1] = "DOOR_WATCH_DIR=";  // the default directory
  if (c.atStart) r.env.push_back("XDG_RUNTIME_DIR=/run/user/0");
  r.wrapper = PrivateTmp::Wrapper(c.atStart ? "mkdir -m 0700 /run/user/0" : "");
  r.steps = {footer};
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.errors, "");
  EXPECT_TRUE(std::regex_match(list.output, std::regex(R"(NODE  SINCE  LEFT  WATCHERS  CALLER\n)"
                                                       R"(   1  \d\d:\d\d    45         0  Jonas Fairweather\n)")))
      << list.output;
  EXPECT_EQ(list.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, WatchRuntime, ::testing::ValuesIn(kRuntimes),
                         [](const ::testing::TestParamInfo<RuntimeCase>& info) { return std::string(info.param.name); });

}  // namespace
