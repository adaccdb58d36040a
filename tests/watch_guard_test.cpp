// Watching held against other users and made plain for the sysop: the viewer trusts only its
// own user's directory and doors (or those of the user --user names, for root), a door refuses
// a directory others can write, Alt-H ends a call from a watcher or the door's own keyboard, a
// watcher smaller than the screen says so and follows the cursor, and a full door, a door that
// greets twice and a bad command line each get their own message. The second user is uid 65534
// (through setpriv, with root).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/watch/watch.h"
#include "platform/watch/directory.h"
#include "platform/watch/codec.h"
#include "support/caller_file.h"
#include "support/door_run.h"
#include "support/private_tmp.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;
const char* kFooterPrompt = "r ]";  // the end of "[ press enter ]" as the caller receives it
const std::string kAsOther = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
const std::string kUsageLine = "vantobel watch: usage: vantobel watch [--dir DIR] [--user NAME] [--list] [NODE]\n";

bool CanBeTheOtherUser() { return geteuid() == 0 && Have("setpriv"); }

// The program where the second user can run it: the build's own, or a copy beside the test
// when the checkout lies in a directory that user cannot enter (/root is 0700 on Debian).
struct OtherUsersProgram {
  TempDir place;
  std::string path = VANTOBEL_BIN;
  bool usable = false;
  OtherUsersProgram() {
    usable = Shell(kAsOther + "test -x " + path).status == 0;
    if (usable) return;
    chmod(place.path.c_str(), 0755);
    path = place.path + "/vantobel";
    std::error_code ec;
    fs::copy_file(VANTOBEL_BIN, path, ec);
    chmod(path.c_str(), 0755);
    usable = !ec && Shell(kAsOther + "test -x " + path).status == 0;
  }
};

// A node with a header of sixteen rows and a few callers; the watch sockets in a directory of
// the test's own.
struct Node {
  TempDir dir, watch;
  std::string bin = VANTOBEL_BIN;
  Node() {
    dir.Write("vantobel.cfg", "Test BBS\r\nMarta Ostrova\r\nDOOR.SYS\r\n38400\r\n");
    dir.Write("DOOR.SYS", Crlf({"COM2:", "19200", "8", "1", "19200", "Y", "Y", "Y", "Y", "Jonas Fairweather",
                               "Harbour Town, ME", "207-555-0142", "207-555-0199", "secret", "50", "112", "12/21/26",
                               "2700", "45", "GR"}));
    std::string header;
    for (int i = 1; i <= 16; ++i) header += "\x1b[1;3" + std::to_string(i % 8) + "mheader row " + std::to_string(i) + "\r\n";
    dir.Write("vantobel.dat", header);
    std::vector<CallerSpec> v;
    for (int i = 0; i < 3; ++i)
      v.push_back({static_cast<uint8_t>(i + 1), "Caller " + std::to_string(i + 1), "", "Town", 38400, 1});
    dir.Write("ezycom/TODAY.BBS", CallerFileBytes(v));
  }
  DoorRun Prepared() const {
    DoorRun r;
    r.directory = dir.path;
    r.env = {"EZY=" + dir.path + "/ezycom", "DOOR_WATCH_DIR=" + watch.path, "DOOR_LOG=" + dir.path + "/door.log"};
    r.captureStderr = true;
    return r;
  }
  std::string Watch(const std::string& args) const { return "DOOR_WATCH_DIR=" + watch.path + " " + bin + " watch " + args; }
  std::string Socket(int node) const { return watch.path + "/node" + std::to_string(node) + ".sock"; }
  std::vector<std::string> Log() const { return SplitLines(ReadFile(dir.path + "/door.log")); }
};

int ConnectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits up to ms for bytes (true) or the end of the stream.
bool ReadSome(int fd, std::string& into, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) into.append(buf, static_cast<std::size_t>(n));
  return n > 0;
}

// A door of another kind: a process (of the second user, or root) listening on a socket, which
// greets whoever connects as a door would (twice, if told to: at once, or once the watcher has
// said its hello) and counts the connections and the bytes it is sent.
enum class Greeting { Once, TwiceAtOnce, TwiceAfterTheAttach };

volatile std::sig_atomic_t fakeStop = 0;
void OnFakeStop(int) { fakeStop = 1; }

struct FakeDoor {
  pid_t pid = -1;
  int report = -1;
  long connections = -1, bytes = -1;

  FakeDoor(const std::string& path, uid_t uid, Greeting greeting) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      Serve(path, uid, greeting, fds[1]);
    }
    close(fds[1]);
    report = fds[0];
    char ready = 0;
    if (read(report, &ready, 1) != 1) ADD_FAILURE() << "the fake door did not start at " << path;
  }
  ~FakeDoor() { Stop(); }

  // The counts, once it has stopped.
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    char buf[64] = {};
    ssize_t n = read(report, buf, sizeof buf - 1);
    if (n > 0) std::sscanf(buf, "%ld %ld", &connections, &bytes);
    close(report);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  [[noreturn]] static void Serve(const std::string& path, uid_t uid, Greeting greeting, int out) {
    std::signal(SIGTERM, OnFakeStop);
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(3);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) _exit(4);
    (void)!write(out, "r", 1);
    std::string hello;
    WatchHello h;
    h.node = 1;
    h.name = "Sysop, type your password";
    WatchPutHello(hello, h);
    std::vector<pollfd> fds = {{fd, POLLIN, 0}};
    std::vector<bool> greetedTwice = {false};
    long connections = 0, bytes = 0;
    while (fakeStop == 0) {
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (i == 0) {
          int peer = accept(fd, nullptr, nullptr);
          if (peer < 0) continue;
          ++connections;
          std::string greet = greeting == Greeting::TwiceAtOnce ? hello + hello : hello;
          (void)!send(peer, greet.data(), greet.size(), MSG_NOSIGNAL);
          fds.push_back({peer, POLLIN, 0});
          greetedTwice.push_back(greeting != Greeting::TwiceAfterTheAttach);
          continue;
        }
        char buf[4096];
        ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0) {
          bytes += n;
          if (!greetedTwice[i]) {
            (void)!send(fds[i].fd, hello.data(), hello.size(), MSG_NOSIGNAL);
            greetedTwice[i] = true;
          }
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;  // poll passes it by from now on
        }
      }
    }
    char line[64];
    int n = std::snprintf(line, sizeof line, "%ld %ld\n", connections, bytes);
    (void)!write(out, line, static_cast<std::size_t>(n));
    _exit(0);
  }
};

// A directory of the test's own that the second user may pass through, and in it one of the
// given owner and mode.
struct Place {
  TempDir base;
  Place() { chmod(base.path.c_str(), 0711); }
  std::string Dir(const std::string& name, uid_t owner, mode_t mode, gid_t group = 0) const {
    const std::string d = base.Mkdir(name);
    EXPECT_EQ(chown(d.c_str(), owner, group != 0 ? group : owner), 0);
    EXPECT_EQ(chmod(d.c_str(), mode), 0);
    return d;
  }
};

// ---------------------------------------------------------------- whom the viewer trusts

// Another user's door draws a screen that asks for a password: root's viewer neither enters its
// directory nor, with the socket moved into root's own, says a word to it.
TEST(WatchTrust, RootsViewerRefusesAnotherUsersDirectoryAndDoorAndSendsNothing) {
  if (!CanBeTheOtherUser()) GTEST_SKIP() << "needs root and setpriv (util-linux)";
  Place place;
  const std::string theirs = place.Dir("theirs", kOther, 0700);
  const std::string mine = place.Dir("mine", 0, 0700);
  FakeDoor fake(theirs + "/node1.sock", kOther, Greeting::Once);
  const std::string bin = VANTOBEL_BIN;
  const std::string refusedDir = "vantobel watch: watch directory " + theirs + " belongs to user 65534, not 0; refused\n";
  for (const std::string& args : {"--dir " + theirs + " 1", "--dir=" + theirs + " --list"}) {
    Shelled r = Shell(bin + " watch " + args);
    EXPECT_EQ(r.output, refusedDir) << args;
    EXPECT_EQ(r.status, 1) << args;
  }
  Shelled byEnvironment = Shell("DOOR_WATCH_DIR=" + theirs + " " + bin + " watch");
  EXPECT_EQ(byEnvironment.output, refusedDir);

  ASSERT_EQ(rename((theirs + "/node1.sock").c_str(), (mine + "/node1.sock").c_str()), 0);
  const std::string refusedDoor =
      "vantobel watch: node 1 (" + mine + "/node1.sock) is served by user 65534, not 0; refused\n";
  Shelled attach = Shell(bin + " watch --dir " + mine + " 1");
  EXPECT_EQ(attach.output, refusedDoor);
  EXPECT_EQ(attach.status, 1);
  Shelled list = Shell(bin + " watch --dir " + mine + " --list");
  EXPECT_EQ(list.output, refusedDoor);
  EXPECT_EQ(list.status, 1) << "a script can tell that a node was left out";
  fake.Stop();
  EXPECT_EQ(fake.connections, 2) << "the socket in root's directory was tried, the other never";
  EXPECT_EQ(fake.bytes, 0) << "nothing was sent to it";
}

// The door's own check of its peer: another user who reaches the socket (its directory opened
// to all after the door's start) is closed on with nothing sent.
TEST(WatchTrust, TheDoorTurnsAnotherUsersConnectionAwayWithNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Node node;
  std::string got;
  bool closed = false;
  DoorRunStep footer{kFooterPrompt, "\r"};
  footer.check = [&](pid_t) {
    chmod(node.watch.path.c_str(), 0711);
    chmod(node.Socket(1).c_str(), 0666);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kOther) != 0 || setuid(kOther) != 0) _exit(3);
      int fd = ConnectTo(node.Socket(1));
      if (fd < 0) _exit(4);
      std::string in;
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) _exit(5);  // never closed on
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      (void)!write(fds[1], in.data(), in.size());
      _exit(0);
    }
    close(fds[1]);
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    closed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  DoorRun r = node.Prepared();
  r.steps = {footer};
  r.Run();
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(closed) << "the other user connected and was closed on";
  EXPECT_EQ(got, "") << "and was sent nothing";
}

struct WritableCase {
  const char* name;
  mode_t mode;
  const char* shown;
};

void PrintTo(const WritableCase& c, std::ostream* os) { *os << c.name; }

class WatchWritableDirectory : public ::testing::TestWithParam<WritableCase> {};

// A directory others can write is refused by both sides; the second user's socket in it (put
// there first) is left alone and sent nothing.
TEST_P(WatchWritableDirectory, IsRefusedByTheDoorAndTheViewer) {
  if (!CanBeTheOtherUser()) GTEST_SKIP() << "needs root and setpriv (util-linux)";
  const WritableCase& c = GetParam();
  Place place;
  const std::string shared = place.Dir("shared", 0, c.mode, kOther);  // the group the second user is of
  FakeDoor fake(shared + "/node1.sock", kOther, Greeting::Once);
  Node node;
  Shelled viewer;
  DoorRunStep footer{kFooterPrompt, "\r"};
  footer.check = [&](pid_t) { viewer = Shell(std::string(VANTOBEL_BIN) + " watch --dir " + shared + " 1"); };
  DoorRun r = node.Prepared();
  r.env[1] = "DOOR_WATCH_DIR=" + shared;
  r.steps = {footer};
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0);
  const std::string why = "watch directory " + shared + " of user 0 can be written by others (mode " + c.shown + ")";
  EXPECT_EQ(r.errors, "vantobel: " + why + "; the door runs without a watch socket\n");
  EXPECT_EQ(viewer.output, "vantobel watch: " + why + "; refused\n");
  EXPECT_EQ(viewer.status, 1);
  struct stat st {};
  EXPECT_EQ(lstat((shared + "/node1.lock").c_str(), &st), -1) << "the door took no lock there";
  fake.Stop();
  EXPECT_EQ(fake.connections, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, WatchWritableDirectory,
                         ::testing::Values(WritableCase{"WorldWritable", 0777, "0777"},
                                           WritableCase{"Sticky", 01777, "1777"},
                                           WritableCase{"GroupWritable", 0770, "0770"}),
                         [](const ::testing::TestParamInfo<WritableCase>& info) { return std::string(info.param.name); });

// Root's door serves from a directory of its own inside another user's; that user swaps it for
// a link to a directory of their choosing while the door runs. The door goes on in the
// directory it checked: its end removes its own socket, never a file of that name elsewhere,
// and the viewer refuses the link.
TEST(WatchTrust, ADirectorySwappedForALinkWhileTheDoorRunsSendsNothingElsewhere) {
  if (!CanBeTheOtherUser()) GTEST_SKIP() << "needs root and setpriv (util-linux)";
  Place place;
  const std::string theirs = place.Dir("theirs", kOther, 0755);
  const std::string chosen = place.Dir("chosen", 0, 0700);
  const std::string planted = chosen + "/node1.sock";
  std::ofstream(planted) << "root's own file\n";
  const std::string dir = theirs + "/w";
  Node node;
  Shelled swapped, viewer;
  DoorRunStep footer{kFooterPrompt, "\r"};
  footer.check = [&](pid_t) {
    swapped = Shell(kAsOther + "sh -c 'mv " + dir + " " + dir + ".old && ln -s " + chosen + " " + dir + "'");
    viewer = Shell(std::string(VANTOBEL_BIN) + " watch --dir " + dir + " --list");
  };
  DoorRun r = node.Prepared();
  r.env[1] = "DOOR_WATCH_DIR=" + dir;
  r.steps = {footer};
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(swapped.status, 0) << swapped.output;
  EXPECT_EQ(viewer.output, "vantobel watch: watch directory " + dir + " is a symbolic link; refused\n");
  EXPECT_EQ(ReadFile(planted), "root's own file\n") << "the file in the chosen directory is left alone";
  struct stat st {};
  EXPECT_NE(lstat((chosen + "/node1.lock").c_str(), &st), 0) << "no lock was made there";
  EXPECT_NE(lstat((dir + ".old/node1.sock").c_str(), &st), 0) << "the door removed its own socket";
  EXPECT_EQ(lstat((dir + ".old/node1.lock").c_str(), &st), 0);
}

// A BBS that runs its doors as a user of its own: root finds them with --user, in that user's
// default directory; the user cannot ask for root's. The door and the viewers run with a /tmp
// of their own, where that default directory is: never the machine's, which another program
// of that user may be using.
TEST(WatchUser, RootListsTheDoorsOfABbsUser) {
  if (!CanBeTheOtherUser()) GTEST_SKIP() << "needs root and setpriv (util-linux)";
  const passwd* pw = getpwuid(kOther);
  if (pw == nullptr) GTEST_SKIP() << "no user 65534";
  const std::string name = pw->pw_name;
  PrivateTmp own;
  if (!own.usable) GTEST_SKIP() << "needs unshare and nsenter, and mount namespaces";
  OtherUsersProgram program;
  if (!program.usable) GTEST_SKIP() << "user 65534 cannot run " << program.path << " nor a copy of it";

  Node node;
  chmod(node.dir.path.c_str(), 0755);
  TempDir theirs;  // the snapshot, where the door's user can write it
  ASSERT_EQ(chown(theirs.path.c_str(), kOther, kOther), 0);
  Shelled list, mineOnly, asThem, where;
  DoorRunStep footer{kFooterPrompt, "\r"};
  footer.check = [&](pid_t door) {
    const std::string in = PrivateTmp::In(door);
    const std::string root = in + "env -u DOOR_WATCH_DIR " + program.path + " watch ";
    list = Shell(root + "--user " + name + " --list");
    mineOnly = Shell(root + "--user=" + name + " --dir " + node.watch.path + " --list");
    asThem = Shell(in + kAsOther + "env -u DOOR_WATCH_DIR " + program.path + " watch --user root --list");
    where = Shell(in + "ls " + WatchDefaultDirectory(kOther));
  };
  DoorRun r = node.Prepared();
  r.env[1] = "DOOR_WATCH_DIR=";  // the default directory
  r.env.pop_back();               // no log: the door's user cannot write in the node
  r.wrapper = PrivateTmp::Wrapper("", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  r.snapshot = theirs.path + "/screen";
  r.steps = {footer};
  setenv("VANTOBEL_BIN", program.path.c_str(), 1);
  r.Run();
  unsetenv("VANTOBEL_BIN");
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(where.output, "node1.lock\nnode1.sock\n") << "the door served from the default directory";
  EXPECT_TRUE(std::regex_match(list.output, std::regex(R"(NODE  SINCE  LEFT  WATCHERS  CALLER\n)"
                                                        R"(   1  \d\d:\d\d    45         0  Jonas Fairweather\n)")))
      << list.output;
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(mineOnly.output, "vantobel watch: watch directory " + node.watch.path + " belongs to user 0, not 65534; refused\n");
  EXPECT_EQ(asThem.output, "vantobel watch: --user \"root\": only root watches the doors of another user\n");
  EXPECT_EQ(asThem.status, 1);
}

// ---------------------------------------------------------------- the hang-up key

// Alt-H in an 80x25 watcher (no row to spare: the question takes the last one): no goes on,
// yes ends the call as the sysop's hang-up.
TEST(WatchHangUp, FromAWatcherIsAskedOnItsStatusLine) {
  if (!Have("tmux")) GTEST_SKIP() << "tmux is not installed";
  Node node;
  Tmux tmux;
  std::string asked, afterNo, ended;
  DoorRunStep footer{kFooterPrompt, ""};
  footer.check = [&](pid_t) {
    tmux.Start("w", node.Watch("1") + "; echo WATCH=$?; sleep 30", 80, 25);
    tmux.WaitFor("w", "press enter");
    tmux.Keys("w", "M-h");
    asked = tmux.WaitFor("w", "(y/N)");
    tmux.Keys("w", "n");
    afterNo = tmux.WaitGone("w", "(y/N)");
    tmux.Keys("w", "M-h");
    tmux.WaitFor("w", "(y/N)");
    tmux.Keys("w", "y");
  };
  DoorRun r = node.Prepared();
  r.steps = {footer};
  r.Run();
  ended = tmux.WaitFor("w", "WATCH=");
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.errors, "");
  std::vector<std::string> pane = SplitLines(asked);
  ASSERT_EQ(pane.size(), 25u) << asked;
  EXPECT_EQ(TrimRight(pane[24]), " Hang up node 1? (y/N)");
  pane = SplitLines(afterNo);
  ASSERT_EQ(pane.size(), 25u) << afterNo;
  EXPECT_EQ(TrimRight(pane[0]), "header row 1");
  EXPECT_EQ(TrimRight(pane[24]), "") << "no: the screen's last row again";
  EXPECT_TRUE(r.ScreenHas("Hung up by the sysop.  Returning to BBS!"));
  EXPECT_EQ(r.received.substr(r.received.size() - 4), "\x1b[0m") << "the caller's colours reset last";
  EXPECT_EQ(r.received.find("Hang up"), std::string::npos);
  std::vector<std::string> log = node.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find(" end exit=0 reason=sysop"), std::string::npos) << log[1];
  EXPECT_NE(ended.find("vantobel watch: node 1 ended: exit=0 reason=sysop\nWATCH=0"), std::string::npos) << ended;
}

// The same key at the door's own terminal: the question on the status row, no, then yes.
TEST(WatchHangUp, AtTheDoorsOwnKeyboardIsAskedOnTheStatusRow) {
  Node node;
  DoorRun r = node.Prepared();
  r.localPty = true;
  auto local = [](const char* wait, const char* reply, bool waitLocal) {
    DoorRunStep s{wait, reply};
    s.local = true;
    s.waitLocal = waitLocal;
    return s;
  };
  DoorRunStep again = local("", "\x1bh", true);
  again.check = [](pid_t) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  r.steps = {local(kFooterPrompt, "\x1bh", false), local("Hang up node 1? (y/N)", "n", true), again,
             local("Hang up node 1? (y/N)", "y", true)};
  r.Run();
  EXPECT_TRUE(r.completedSteps) << r.localReceived;
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.errors, "");
  EXPECT_TRUE(r.ScreenHas("Hung up by the sysop.  Returning to BBS!"));
  ASSERT_EQ(r.screen.size(), 25u);
  EXPECT_EQ(TrimRight(r.screen[24]), "") << "the status row as it was";
  EXPECT_EQ(r.received.find("Hang up"), std::string::npos) << "the question is the sysop's alone";
  EXPECT_EQ(r.received.substr(r.received.size() - 4), "\x1b[0m");
  std::vector<std::string> log = node.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find(" end exit=0 reason=sysop"), std::string::npos) << log[1];
  EXPECT_TRUE(r.LocalModesKept());
}

// ---------------------------------------------------------------- a watcher as it is seen

// 60x20: the last row says the terminal is too small, and the rows above show the part of the
// screen where the cursor is, rows of the door's screen in their order.
TEST(WatchSmallTerminal, SaysSoAndShowsTheCursorsRows) {
  if (!Have("tmux")) GTEST_SKIP() << "tmux is not installed";
  Node node;
  Tmux tmux;
  std::string shown;
  DoorRunStep footer{kFooterPrompt, "\r"};
  footer.check = [&](pid_t) {
    tmux.Start("w", "exec env " + node.Watch("1"), 60, 20);
    shown = tmux.WaitFor("w", "press enter");
  };
  DoorRun r = node.Prepared();
  r.steps = {footer};
  r.Run();
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  std::vector<std::string> pane = SplitLines(shown);
  ASSERT_EQ(pane.size(), 20u) << shown;
  EXPECT_EQ(pane[19], " Node 1: 60x20 is smaller than 80x25   Ctrl-] detaches, Alt-");
  ASSERT_EQ(r.screen.size(), 25u);
  int top = -1;
  for (int k = 0; k + 19 <= 25 && top < 0; ++k) {
    bool all = true;
    for (int i = 0; i < 19 && all; ++i) all = r.screen[static_cast<std::size_t>(k + i)].rfind(TrimRight(pane[static_cast<std::size_t>(i)]), 0) == 0;
    if (all) top = k;
  }
  EXPECT_GT(top, 0) << "rows of the screen, scrolled down:\n" << shown;
  bool prompt = false;
  for (int i = 0; i < 19; ++i) prompt = prompt || pane[static_cast<std::size_t>(i)].find("press enter") != std::string::npos;
  EXPECT_TRUE(prompt) << "the cursor's row is in sight";
}

// ---------------------------------------------------------------- what the viewer says

// Every slot of the door taken: said so, not that the door closed the connection.
TEST(WatchMessages, AFullSlotTableIsSaid) {
  Node node;
  Shelled full, after;
  DoorRunStep footer{kFooterPrompt, "\r"};
  footer.check = [&](pid_t) {
    std::vector<int> taken;
    for (int i = 0; i < 16; ++i) {
      int fd = ConnectTo(node.Socket(1));
      std::string hello;
      if (fd >= 0 && ReadSome(fd, hello, 5000)) taken.push_back(fd);  // accepted: greeted
    }
    ASSERT_EQ(taken.size(), 16u);
    full = Shell(node.Watch("1"));
    for (int fd : taken) close(fd);
  };
  DoorRun r = node.Prepared();
  r.steps = {footer};
  r.Run();
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(full.output, "vantobel watch: node 1: all watch slots in use\n");
  EXPECT_EQ(full.status, 1);
}

struct TwiceCase {
  const char* name;
  Greeting greeting;
};

void PrintTo(const TwiceCase& c, std::ostream* os) { *os << c.name; }

class WatchGreetsTwice : public ::testing::TestWithParam<TwiceCase> {};

TEST_P(WatchGreetsTwice, IsAProtocolErrorOfItsOwn) {
  if (!Have("tmux")) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  FakeDoor fake(dir.path + "/node1.sock", geteuid(), GetParam().greeting);
  Tmux tmux;
  tmux.Start("w", "DOOR_WATCH_DIR=" + dir.path + " " + VANTOBEL_BIN + " watch 1; echo WATCH=$?; sleep 30", 80, 26);
  std::string shown = tmux.WaitFor("w", "WATCH=");
  EXPECT_NE(shown.find("vantobel watch: node 1 broke the watch protocol: it greeted twice\nWATCH=1"), std::string::npos)
      << shown;
}

INSTANTIATE_TEST_SUITE_P(When, WatchGreetsTwice,
                         ::testing::Values(TwiceCase{"AtOnce", Greeting::TwiceAtOnce},
                                           TwiceCase{"AfterTheAttach", Greeting::TwiceAfterTheAttach}),
                         [](const ::testing::TestParamInfo<TwiceCase>& info) { return std::string(info.param.name); });

struct CommandCase {
  const char* args;
  std::string output;
  int status;
};

// A command line it does not understand is exit 2; a user that is not there, 1.
TEST(WatchMessages, ABadCommandLineIsAUsageError) {
  const CommandCase cases[] = {
      {"--list 1", kUsageLine, 2},  {"1 --list", kUsageLine, 2}, {"0", kUsageLine, 2},
      {"65536", kUsageLine, 2},     {"1 2", kUsageLine, 2},      {"--user", kUsageLine, 2},
      {"--user= --list", kUsageLine, 2}, {"--dir", kUsageLine, 2}, {"--bogus", kUsageLine, 2},
      {"--user no-such-user-here --list", "vantobel watch: no user \"no-such-user-here\"\n", 1},
  };
  TempDir empty;
  for (const CommandCase& c : cases) {
    Shelled r = Shell("DOOR_WATCH_DIR=" + empty.path + " " + VANTOBEL_BIN + " watch " + c.args);
    EXPECT_EQ(r.output, c.output) << c.args;
    EXPECT_EQ(r.status, c.status) << c.args;
  }
}

}  // namespace
