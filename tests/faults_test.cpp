// Faults as whole-program runs: the caller hangs up (or the link resets) at every wait, signals
// arrive at a prompt, the files from outside are unreadable, cut short, huge or garbage, the
// link names nothing. Each run ends within its bound with its own exit code and message, the
// sysop's terminal modes come back, and the door leaves every file as it found it.
//
// The Reliability tests (a million caller records, a 100 MB header) run only when
// VANTOBEL_RELIABILITY is set: scripts/reliability runs them, and these tests under valgrind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/caller_file.h"
#include "support/door_run.h"
#include "support/shell.h"

namespace {

const std::string kHungUp = "User Hung up!  Returning to BBS!";
const std::string kSysopEnded = "Hung up by the sysop.  Returning to BBS!";
// The steps wait for the tails of the prompts because colour codes are sent inside the words: the
// footer's "enter" arrives as "te", an escape sequence, then "r ]". The whole prompt text would
// not match the caller's bytes.
const char* kPausePrompt = "d ]";   // the end of "[ paused ]" as the caller receives it
const char* kFooterPrompt = "r ]";  // the end of "[ press enter ]"
const char* kChatBanner = "You are now in CHAT, ALT-C quits";

// The last line gets its CR LF too, so a test can append raw text after the result and have it
// stand as one more line without an end.
std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// Tests replace entries by index, so the order must stay: 0 is the port, 5 to 18 take the overlong
// lines, and 19 is "GR", which EndlessHeader turns into "NG" for a caller without ANSI.
std::vector<std::string> DoorSysLines() {
  return {"COM2:", "19200", "8", "1", "19200", "Y", "Y", "Y", "Y", "Jonas Fairweather", "Harbour Town, ME",
          "207-555-0142", "207-555-0199", "secret", "50", "112", "12/21/26", "2700", "45", "GR"};
}

// The overlong-line case replaces entries 0, 1, 2 and 5 to 8 by index and leaves the port, the
// speed line and the last three numbers as they are. An entry inserted here would shift that
// choice.
std::vector<std::string> DorinfoLines() {
  return {"Test BBS", "MARTA", "OSTROVA", "COM2", "19200 BAUD,N,8,1", "0", "JONAS", "FAIRWEATHER", "Harbour Town",
          "1", "50", "45"};
}

// The default of 16 rows puts the first caller on screen row 17, which is index 16 in
// DoorRun::screen. Larger counts make a stream long enough to interrupt: 20000 rows come to about
// 349 kB, 200000 rows to about 3.7 MB.
std::string Header(int rows = 16) {
  std::string h = "\x1b[0;34m";
  for (int i = 1; i <= rows; ++i) h += "header row " + std::to_string(i) + "\r\n";
  return h;
}

// The list breaks after every seventh caller, so n decides which prompts a run meets: 3 callers go
// straight to the footer, 7 give one page break and then the footer, and 9 give one page break
// with two callers after it. Names count from 1, so "Caller 7" is the last of Callers(7).
std::vector<CallerSpec> Callers(int n) {
  std::vector<CallerSpec> v;
  for (int i = 0; i < n; ++i)
    v.push_back({static_cast<uint8_t>(i % 3 + 1), "Caller " + std::to_string(i + 1), "Alias" + std::to_string(i + 1),
                 "Town " + std::to_string(i + 1), 38400, static_cast<uint8_t>(i == 0 ? 0x01 : 0x84)});
  return v;
}

// Bytes of no shape, the same every run.
std::string Garbage(std::size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    // Unsigned 32-bit arithmetic wraps by definition, so a given seed yields the same bytes on
    // every platform and a failing case can be repeated.
    seed = seed * 1103515245u + 12345u;
    // The byte comes from bits 23 to 30, because the low bits of a generator that wraps at a power
    // of two repeat after very short cycles.
    c = static_cast<char>(seed >> 23);
  }
  return s;
}

// A node directory with its configuration, drop file and header, and an Ezycom directory.
struct Node {
  TempDir dir;
  std::string ezy;
  // Three callers fit on one page, so a run on an untouched Node meets no page break. Tests that
  // need one, or another file, overwrite these files after construction and before the door
  // starts.
  Node() {
    dir.Write("vantobel.cfg", Lines({"Test BBS", "Marta Ostrova", "DOOR.SYS", "38400"}));
    dir.Write("DOOR.SYS", Lines(DoorSysLines()));
    dir.Write("vantobel.dat", Header());
    ezy = dir.path + "/ezycom";
    dir.Write("ezycom/TODAY.BBS", CallerFileBytes(Callers(3)));
  }
  std::string Path(const std::string& name) const { return dir.path + "/" + name; }
  // Builds the run without starting it, so a test can still change the link, the terminal, the
  // environment or the snapshot. More variables are appended to env; replacing it would lose EZY.
  // Standard error is captured because many failure messages print it.
  DoorRun Prepared(std::vector<DoorRunStep> steps) const {
    DoorRun r;
    r.directory = dir.path;
    r.env = {"EZY=" + ezy};
    r.steps = std::move(steps);
    r.captureStderr = true;
    return r;
  }
  DoorRun Run(std::vector<DoorRunStep> steps) const {
    DoorRun r = Prepared(std::move(steps));
    r.Run();
    return r;
  }
};

// The size is compared first: with a shorter s the subtraction would wrap round and compare would
// throw out_of_range instead of returning false.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Screen(const DoorRun& r) {
  std::string s;
  for (const auto& row : r.screen) s += row + "\n";
  return s;
}

// The files a door process holds open, by the paths they lead to.
std::vector<std::string> OpenFiles(pid_t pid) {
  std::vector<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  // An empty result means the directory could not be read, not that the process holds nothing. A
  // test that expects a file to be absent has to rule this out first, as
  // TheCallerFileIsClosedBeforeTheFooter does.
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    char target[4096];
    // readlink writes no terminating NUL, so the string is built from the returned length. The
    // entries "." and ".." are not links; readlink returns -1 for them and the test below skips
    // them.
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0) out.emplace_back(target, static_cast<std::size_t>(n));
  }
  closedir(d);
  return out;
}

// The comparison is exact, so path must be absolute and free of symbolic links, the form in which
// the kernel reports an open file.
bool Holds(const std::vector<std::string>& open, const std::string& path) {
  for (const auto& p : open)
    if (p == path) return true;
  return false;
}

// ---------------------------------------------------------------- the caller goes away

struct HangUpCase {
  std::string name;
  int callers;
  std::size_t headerRows;  // a long header: the caller goes while it is still being sent
  std::vector<DoorRunStep> steps;
  // Sets both the reset flag of the last step and DoorRun::tcp, which belong together: a reset
  // exists on a TCP connection and not on a socket pair.
  bool tcpReset;
  bool localPty;
};

// Takes the steps by value and returns them with the hang-up added last, so a case can list the
// prompts to answer before the caller goes. No reply is sent at the wait named by at.
std::vector<DoorRunStep> HangUpAt(std::vector<DoorRunStep> before, const std::string& at, bool reset) {
  DoorRunStep last;
  last.waitFor = at;
  last.hangUp = true;
  last.reset = reset;
  before.push_back(last);
  return before;
}

// The step waits on the caller's side of the link but types on the sysop's terminal, so the run
// needs localPty. The callers of this helper may change waitFor to press the key at another
// prompt.
DoorRunStep SysopPressesAltC() {
  DoorRunStep s;
  s.waitFor = kFooterPrompt;
  // The literal is split because c is a hex digit: written in one piece, the escape would be read
  // as \x1bc, a value too large for a char.
  s.reply = "\x1b" "c";  // the terminal's ESC c: ALT-C on the PC keyboard
  s.local = true;
  return s;
}

std::vector<HangUpCase> HangUpCases() {
  std::vector<HangUpCase> cases;
  for (bool reset : {false, true}) {
    std::string how = reset ? "Reset" : "Close";
    // Nine callers give a page break after the seventh row. This case hangs up there, and the
    // Footer case answers it and hangs up at the prompt after the last two.
    cases.push_back({"PageBreak", 9, 16, HangUpAt({}, kPausePrompt, reset), reset, false});
    cases.push_back({"Footer", 9, 16, HangUpAt({{kPausePrompt, "\r"}}, kFooterPrompt, reset), reset, false});
    // With three callers the footer is the first prompt, and that is where the sysop's key opens
    // the chat. The hang-up then waits for the chat banner, so the door is known to be in the chat
    // when the line drops.
    cases.push_back({"Chat", 3, 16, HangUpAt({SysopPressesAltC()}, kChatBanner, reset), reset, true});
    // The display looks at the carrier too: the door ends in the header.
    cases.push_back({"Header", 9, 200000, HangUpAt({}, "header row 1\r\n", reset), reset, false});
  }
  return cases;
}

// GoogleTest finds this by argument-dependent lookup and prints the name in its reports. Without
// it a failing parameter would be shown as a dump of the struct's bytes.
void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.name; }

class HangUp : public ::testing::TestWithParam<HangUpCase> {};

TEST_P(HangUp, EndsWithExitZeroAndTheMessage) {
  const HangUpCase& c = GetParam();
  Node node;
  node.dir.Write("ezycom/TODAY.BBS", CallerFileBytes(Callers(c.callers)));
  const std::string header = Header(static_cast<int>(c.headerRows));
  node.dir.Write("vantobel.dat", header);
  DoorRun r = node.Prepared(c.steps);
  r.tcp = c.tcpReset;
  r.localPty = c.localPty;
  r.Run();
  EXPECT_TRUE(r.completedSteps) << r.received.substr(0, 2000);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(r.ScreenHas(kHungUp)) << Screen(r);
  // A door that kept sending after the line dropped would go past the header by more than the 4096
  // bytes allowed here for the list and the prompts.
  EXPECT_LT(r.receivedBytes, header.size() + 4096);
  // For 200000 rows the row looked for is 199990. It lies ten rows above the end of the header, so
  // it would still be on the 25-row screen if the door had drawn the header to its end.
  if (c.headerRows > 16) {
    // The caller went early in the header, and the rest of it was not gone through.
    EXPECT_FALSE(r.ScreenHas("header row " + std::to_string(c.headerRows - 10))) << Screen(r);
    EXPECT_LT(r.receivedBytes, header.size() / 2);
  }
  if (c.localPty) {
    EXPECT_TRUE(r.LocalModesKept());
  }
}

INSTANTIATE_TEST_SUITE_P(AtEveryWait, HangUp, ::testing::ValuesIn(HangUpCases()),
                         [](const ::testing::TestParamInfo<HangUpCase>& info) {
                           // The same four names occur once for a close and once for a reset, and
                           // GoogleTest wants unique names of letters, digits and underscores, so
                           // the kind of hang-up is added.
                           return info.param.name + (info.param.tcpReset ? "Reset" : "Close");
                         });

// Enter at a page break and a reset right behind it: the key read meets the reset after the
// wait looked at the carrier. However the two fall, the door ends as at a hang-up, with the
// inactivity limit off (nothing else would end it).
TEST(HangUpRace, EnterThenAResetAtThePageBreakEndsTheDoorEveryTime) {
  constexpr int kTries = 40;
  int held = 0;
  for (int i = 0; i < kTries; ++i) {
    Node node;
    node.dir.Write("ezycom/TODAY.BBS", CallerFileBytes(Callers(9)));
    DoorRunStep reset;
    reset.hangUp = true;
    reset.reset = true;
    DoorRun r = node.Prepared({{kPausePrompt, "\r"}, reset});
    r.env.push_back("DOOR_IDLE_LIMIT=0");
    r.tcp = true;
    r.timeoutMs = 5000;
    r.Run();
    if (r.exitCode != 0) ++held;
  }
  EXPECT_EQ(held, 0) << "of " << kTries << " calls, the door held the node";
}

// Ctrl-C while the door still calls a loopback BBS that has not taken the call (its queue of
// calls is full, so the connect waits): the door ends as a break at once, not when the
// connect gives up.
TEST(TcpConnect, ABreakWhileTheCallWaitsEndsTheDoorAsABreak) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t length = sizeof at;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
  const int queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);  // the one call it holds
  Node node;
  const std::string port = std::to_string(ntohs(at.sin_port));
  const std::vector<std::string> env = {"VANTOBEL_CONF=", "EZY=" + node.ezy, "DOOR_LOCAL=none", "DOOR_WATCH=off",
                                        "DOOR_COM2=tcp:" + port, "DOOR_LOG=" + node.Path("door.log")};
  const pid_t door = fork();
  if (door == 0) {
    if (chdir(node.dir.path.c_str()) != 0) _exit(126);
    const int null = open("/dev/null", O_RDWR);
    const int errors = open(node.Path("errors.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 0);
    dup2(null, 1);
    dup2(errors, 2);
    std::vector<char*> argv = {const_cast<char*>(VANTOBEL_BIN), nullptr}, envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(VANTOBEL_BIN, argv.data(), envp.data());
    _exit(127);
  }
  usleep(300000);  // into its connect, which the full queue holds
  kill(door, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(door, &status, 0), door);
  close(queued);
  close(listener);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255) << "a break, not the link's failure";
  // Taken as a call begun and ended by the break (its start and end lines), not a link that
  // failed when the connect gave up (which logs no start).
  const std::string log = ReadFile(node.Path("door.log"));
  EXPECT_NE(log.find(" start "), std::string::npos) << log;
  EXPECT_NE(log.find("reason=break"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(node.Path("errors.txt")), "vantobel: ended by Ctrl-Break\n");
}

// The sysop's terminal goes away while the local log-in asks for a name: the name is what was
// typed so far, and with no keyboard left the door ends at its first wait.
TEST(LocalTerminal, GoingAwayAtTheNamePromptEndsTheDoor) {
  Node node;
  node.dir.Write("vantobel.cfg", Lines({"Test BBS", "Marta Ostrova", "LOCAL", "0"}));
  DoorRun r = node.Prepared({});
  DoorRunStep type;
  type.waitFor = "Enter your name";
  type.waitLocal = true;
  type.local = true;
  type.reply = "Mar";
  DoorRunStep close;
  // The second step waits until the sysop's terminal shows the typed letters, so the terminal
  // closes after the door has taken them and not before. No Enter is sent: the name prompt has to
  // end by the loss of the terminal itself.
  close.waitFor = "Mar";
  close.waitLocal = true;
  close.local = true;
  close.hangUp = true;
  r.steps = {type, close};
  r.link = false;
  r.localPty = true;
  r.Run();
  EXPECT_TRUE(r.completedSteps) << r.localReceived;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.ScreenHas(kHungUp)) << Screen(r);
}

// ---------------------------------------------------------------- signals the door was started with ignored

// A BBS that starts its doors with a signal ignored means it: the door runs on through it.
TEST(IgnoredSignal, StaysIgnored) {
  for (int sig : {SIGUSR1, SIGALRM}) {
    SCOPED_TRACE(sig);
    Node node;
    node.dir.Write("ezycom/TODAY.BBS", CallerFileBytes(Callers(9)));
    DoorRunStep page{kPausePrompt, "\r"};
    page.check = [sig](pid_t door) {
      kill(door, sig);
      usleep(200000);  // time enough for a door that would end on it
    };
    DoorRun r = node.Prepared({page, {kFooterPrompt, "\r"}});
    r.env.push_back("DOOR_LOG=" + node.Path("door.log"));
    r.wrapper = {"sh", "-c", "trap '' USR1 ALRM; exec \"$0\" \"$@\""};
    r.Run();
    EXPECT_TRUE(r.completedSteps);
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_NE(ReadFile(node.Path("door.log")).find(" end exit=0 reason=normal"), std::string::npos)
        << ReadFile(node.Path("door.log"));
  }
}

// ---------------------------------------------------------------- signals at a prompt

struct SignalCase {
  const char* name;
  int signal;
  int exitCode;
  std::string screen;
  std::string reason;  // the log's end reason
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class Signals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Signals, RunTheExitHandlerAndGiveTheTerminalBack) {
  const SignalCase& c = GetParam();
  Node node;
  DoorRun r = node.Prepared({});
  DoorRunStep at;
  at.waitFor = kFooterPrompt;
  at.signal = c.signal;
  r.steps = {at};
  r.localPty = true;
  r.env.push_back("DOOR_LOG=" + node.Path("door.log"));
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.errors;
  EXPECT_TRUE(r.ScreenHas(c.screen)) << Screen(r);
  EXPECT_NE(ReadFile(node.Path("door.log")).find(" end exit=" + std::to_string(c.exitCode) + " reason=" + c.reason),
            std::string::npos)
      << ReadFile(node.Path("door.log"));
  EXPECT_TRUE(EndsWith(r.received, "\x1b[0m")) << "the exit handler's reset is the caller's last bytes";
  EXPECT_TRUE(r.LocalModesKept()) << "the sysop's terminal modes are not as they were";
  EXPECT_GT(r.localReceived.rfind("\x1b[?1049l"), r.localReceived.rfind("\x1b[?1049h"))
      << "the terminal is left on its own screen, not the door's";
}

INSTANTIATE_TEST_SUITE_P(AtTheFooter, Signals,
                         ::testing::Values(SignalCase{"Hangup", SIGHUP, 0, kHungUp, "signal"},
                                           SignalCase{"Term", SIGTERM, 0, kHungUp, "signal"},
                                           SignalCase{"Interrupt", SIGINT, 255, "^C", "break"},
                                           // Each would end the process at once by default.
                                           SignalCase{"User1", SIGUSR1, 0, kHungUp, "signal"},
                                           SignalCase{"User2", SIGUSR2, 0, kHungUp, "signal"},
                                           SignalCase{"Alarm", SIGALRM, 0, kHungUp, "signal"},
                                           SignalCase{"Profiling", SIGPROF, 0, kHungUp, "signal"},
                                           SignalCase{"RealTime", SIGRTMIN + 2, 0, kHungUp, "signal"}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- bad input

void MakeFifo(Node& n, const char* name) {
  // The Node has already written a regular file of this name, and mkfifo fails when the name
  // exists. The same holds for symlink in LinkTo. A failed ASSERT in these helpers marks the test
  // as failed but returns from the helper alone.
  std::remove(n.Path(name).c_str());
  ASSERT_EQ(mkfifo(n.Path(name).c_str(), 0644), 0);
}

void LinkTo(Node& n, const char* name, const char* target) {
  std::remove(n.Path(name).c_str());
  ASSERT_EQ(symlink(target, n.Path(name).c_str()), 0);
}

enum class Unreadable { None, Directory, NoPermission };

struct BadInputCase {
  std::string name;
  std::function<void(Node&)> setUp;
  std::vector<DoorRunStep> steps;
  int exitCode;
  std::string screen = "";      // on the local screen at the end ("" none asked)
  std::string sent = "";        // among the caller's bytes ("" none asked)
  Unreadable unreadable = Unreadable::None;
  const char* file = nullptr;   // the file made unreadable
  std::vector<std::string> env = {};  // replaces the link's DOOR_COM2 (no link then)
  std::string errors = "";      // on standard error
  std::vector<std::string> moreEnv = {};  // added to the environment, the link kept
};

// Enough for a Node with its three callers, where no page break comes first. A case with seven
// callers or more has to answer kPausePrompt as well, or the run stays at that prompt.
const std::vector<DoorRunStep> kToTheEnd = {{kFooterPrompt, "\r"}};

// A repeating step answers the prompt each time it comes, while the step after it is already being
// waited for. It therefore suits lists whose number of pages is large or beside the point.
DoorRunStep EveryPage() {
  DoorRunStep s{kPausePrompt, "\r"};
  s.repeat = true;
  return s;
}

std::string LongLine(char c) { return std::string(10000, c); }

std::vector<BadInputCase> BadInputCases() {
  std::vector<BadInputCase> cases;
  for (Unreadable how : {Unreadable::Directory, Unreadable::NoPermission}) {
    std::string suffix = how == Unreadable::Directory ? "IsADirectory" : "HasNoPermission";
    auto name = [&](const char* file) { return file + suffix; };
    cases.push_back({name("CallerFile"), nullptr, {}, 5, "I/O error 5 (access denied): the door has ended.", "", how,
                     "ezycom/TODAY.BBS"});
    cases.push_back({name("Config"), nullptr, {}, 1, "HEY! Can't Load \"vantobel.cfg\", which is the Config File!", "",
                     how, "vantobel.cfg"});
    cases.push_back({name("DoorSys"), nullptr, {}, 1, "HEY! DOOR.SYS Can't be opened for input!", "", how, "DOOR.SYS"});
    cases.push_back({name("Header"), nullptr, kToTheEnd, 0, "File: vantobel.dat Missing! Please tell the SysOp.",
                     "vantobel.dat", how, "vantobel.dat"});
  }

  cases.push_back({"CallerFileOfOneByte", [](Node& n) { n.dir.Write("ezycom/TODAY.BBS", "\x01"); }, {}, 100,
                   "I/O error 100 (read error): the door has ended."});
  cases.push_back({"CallerFileCutAfterAPage",
                   [](Node& n) { n.dir.Write("ezycom/TODAY.BBS", CallerFileBytes(Callers(7)) + "\x01xxxx"); },
                   {{kPausePrompt, "\r"}}, 100, "I/O error 100 (read error): the door has ended.", "Caller 7"});
  cases.push_back({"CallerFileOfGarbage",
                   [](Node& n) { n.dir.Write("ezycom/TODAY.BBS", Garbage(128 * 20, 7)); },
                   {EveryPage(), {kFooterPrompt, "\r"}}, 0,
                   "Total Calls: [20]"});

  cases.push_back({"ConfigLinesOf10000Characters",
                   [](Node& n) { n.dir.Write("vantobel.cfg", Lines({LongLine('B'), LongLine('S'), "DOOR.SYS", "0"})); },
                   kToTheEnd, 0, "Total Calls: [03]"});
  cases.push_back({"ConfigTypeLineOf10000Characters",
                   [](Node& n) { n.dir.Write("vantobel.cfg", Lines({"BBS", "Sysop", LongLine('T'), "0"})); }, {}, 1,
                   "Valid types are: LOCAL, DOOR.SYS, DORINFO.DEF and DOOR32.SYS."});
  cases.push_back({"DoorSysLinesOf10000Characters",
                   [](Node& n) {
                     auto lines = DoorSysLines();
                     for (std::size_t i = 5; i < 19; ++i) lines[i] = LongLine(static_cast<char>('a' + i));
                     n.dir.Write("DOOR.SYS", Lines(lines) + LongLine('z'));
                   },
                   kToTheEnd, 0, "Total Calls: [03]"});
  cases.push_back({"DoorSysPortLineOf10000Characters",  // no port the door can reach: no caller
                   [](Node& n) {
                     auto lines = DoorSysLines();
                     lines[0] = "COM" + LongLine('2');
                     n.dir.Write("DOOR.SYS", Lines(lines));
                   },
                   {}, 1, "HEY! DOOR.SYS is not valid!", "", Unreadable::None, nullptr, {},
                   "DOOR.SYS line 1 (port): \"COM2222"});
  cases.push_back({"DorinfoLinesOf10000Characters",
                   [](Node& n) {
                     n.dir.Write("vantobel.cfg", Lines({"Test BBS", "Marta Ostrova", "DORINFO.DEF", "0"}));
                     auto lines = DorinfoLines();
                     for (std::size_t i : {0, 1, 2, 5, 6, 7, 8}) lines[i] = LongLine(static_cast<char>('a' + i));
                     n.dir.Write("DORINFO1.DEF", Lines(lines));
                   },
                   kToTheEnd, 0, "Total Calls: [03]"});

  // A DORINFO rate line of no form a host writes would make a silent local caller: the file is
  // no caller's, line 5 named. A rate past 16 bits is a caller's all the same.
  auto dorinfoRate = [](const std::string& rate) {
    return [rate](Node& n) {
      n.dir.Write("vantobel.cfg", Lines({"Test BBS", "Marta Ostrova", "DORINFO.DEF", "0"}));
      auto lines = DorinfoLines();
      lines[4] = rate;
      n.dir.Write("DORINFO1.DEF", Lines(lines));
    };
  };
  const std::pair<const char*, const char*> badRates[] = {
      {"Junk", "junk"}, {"Empty", ""}, {"WithAnExponent", "1e9"}, {"WithALetterFirst", "x19200 BAUD"}};
  for (const auto& [name, rate] : badRates)
    cases.push_back({std::string("DorinfoRate") + name, dorinfoRate(rate), {}, 1, "HEY! DORINFO1.DEF is not valid!", "",
                     Unreadable::None, nullptr, {},
                     std::string("DORINFO1.DEF line 5 (rate): \"") + rate + "\" is not <rate> BAUD, a rate or LOCAL"});
  cases.push_back({"DorinfoRate65536", dorinfoRate("65536"), kToTheEnd, 0, "Total Calls: [03]",
                   "Total Calls: [\x1b[1;36m03"});
  cases.push_back({"DorinfoRate131072Baud", dorinfoRate("131072 BAUD,N,8,1"), kToTheEnd, 0, "Total Calls: [03]",
                   "Total Calls: [\x1b[1;36m03"});
  // A local caller with no keyboard to answer at ends at the first wait: the sysop is told why.
  const std::string noKeyboard =
      "the drop file names a local caller (port 0, LOCAL or a rate of 0), but there is no terminal to answer at "
      "(DOOR_LOCAL=none): the door ends at its first wait";
  auto doorSysLine = [](std::size_t line, const std::string& text) {
    return [line, text](Node& n) {
      auto lines = DoorSysLines();
      lines[line - 1] = text;
      n.dir.Write("DOOR.SYS", Lines(lines));
    };
  };
  cases.push_back({"DoorSysLocalCallerWithNoKeyboard", doorSysLine(1, "COM0:"), {}, 0, "", "", Unreadable::None,
                   nullptr, {}, noKeyboard});
  cases.push_back({"DoorSysLocalWordWithNoKeyboard", doorSysLine(1, "LOCAL"), {}, 0, "", "", Unreadable::None, nullptr,
                   {}, noKeyboard});
  cases.push_back({"DorinfoZeroBaudWithNoKeyboard", dorinfoRate("0 BAUD,N,8,1"), {}, 0, "", "", Unreadable::None,
                   nullptr, {}, noKeyboard});
  // DOOR.SYS's node line names the node (the log's, the watch socket's) when /N does not.
  cases.push_back({"DoorSysNodeLineNamesTheNode", doorSysLine(4, "2"), kToTheEnd, 0, "Total Calls: [03]", "",
                   Unreadable::None, nullptr, {}, " node=2 end exit=0", {"DOOR_LOG=-"}});
  // A node's DORINFO missing, another node's there: the line names it and its /N.
  cases.push_back({"DorinfoOfAnotherNode",
                   [](Node& n) {
                     n.dir.Write("vantobel.cfg", Lines({"Test BBS", "Marta Ostrova", "DORINFO.DEF", "0"}));
                     n.dir.Write("DORINFO2.DEF", Lines(DorinfoLines()));
                   },
                   {}, 1, "HEY! DORINFO1.DEF Can't be opened for input!", "", Unreadable::None, nullptr, {},
                   "DORINFO1.DEF: No such file or directory; DORINFO2.DEF is there: /N2 reads it)"});
  // A line with no end in sight is the line to blame, not the one after it.
  cases.push_back({"DoorSysNameLineOfAMegabyte", doorSysLine(10, std::string(1 << 20, 'J')), {}, 1,
                   "HEY! DOOR.SYS is not valid!", "", Unreadable::None, nullptr, {},
                   "DOOR.SYS line 10 (caller's name): runs on past 65536 characters with no line end"});
  // DOOR32.SYS handing over descriptor 2: the door's standard error, no socket.
  cases.push_back({"Door32HandleOfStandardError",
                   [](Node& n) {
                     n.dir.Write("vantobel.cfg", Lines({"Test BBS", "Marta Ostrova", "DOOR32.SYS", "0"}));
                     n.dir.Write("DOOR32.SYS", Lines({"2", "2", "38400", "BBS", "1", "Jonas Fairweather", "Jonas", "50",
                                                      "45", "1", "1"}));
                   },
                   {}, 1, "HEY! DOOR32.SYS is not valid!", "", Unreadable::None, nullptr, {},
                   "DOOR32.SYS line 2 (handle): \"2\" is the door's standard error, not a socket"});
  // A header that is not there: the caller's text, and the sysop's line with its path.
  cases.push_back({"HeaderMissing", [](Node& n) { std::remove(n.Path("vantobel.dat").c_str()); }, kToTheEnd, 0,
                   "File: vantobel.dat Missing! Please tell the SysOp.", "vantobel.dat", Unreadable::None, nullptr, {},
                   "a file to show cannot be opened (the caller is told \"vantobel.dat Missing!\"): "});

  cases.push_back({"ConfigOfGarbage", [](Node& n) { n.dir.Write("vantobel.cfg", Garbage(4000, 1)); }, {}, 1,
                   "is not valid!"});
  cases.push_back({"DoorSysOfGarbage", [](Node& n) { n.dir.Write("DOOR.SYS", Garbage(4000, 2)); }, {}, 1,
                   "HEY! DOOR.SYS is not valid!"});
  cases.push_back({"DorinfoOfGarbage",
                   [](Node& n) {
                     n.dir.Write("vantobel.cfg", Lines({"Test BBS", "Marta Ostrova", "DORINFO.DEF", "0"}));
                     n.dir.Write("DORINFO1.DEF", Garbage(4000, 3));
                   },
                   {}, 1, "HEY! DORINFO1.DEF is not valid!"});
  cases.push_back({"HeaderOfGarbage", [](Node& n) { n.dir.Write("vantobel.dat", Garbage(65536, 4)); }, kToTheEnd, 0,
                   "Total Calls: [03]"});

  const std::string noFossil = "You need a FOSSIL DRIVER to run this DOOR!";
  cases.push_back({"LinkOnADescriptorNotOpen", nullptr, {}, 1, noFossil, "", Unreadable::None, nullptr,
                   {"DOOR_COM2=socket:999"}});
  cases.push_back({"LinkOnADescriptorNotASocket", nullptr, {}, 1, noFossil, "", Unreadable::None, nullptr,
                   {"DOOR_COM2=socket:0"}});
  cases.push_back({"LinkOnADeviceNotThere", nullptr, {}, 1, noFossil, "", Unreadable::None, nullptr,
                   {"DOOR_COM2=tty:/nonexistent"}});
  cases.push_back({"LinkOnAFileNotATerminal", nullptr, {}, 1, noFossil, "", Unreadable::None, nullptr,
                   {"DOOR_COM2=tty:/dev/null"}});
  cases.push_back({"LinkSettingMalformed", nullptr, {}, 1, "", "", Unreadable::None, nullptr,
                   {"DOOR_COM2=socket:x\x1b[2J"}, "DOOR_COM2=\"socket:x\\x1B[2J\": \"x\\x1B[2J\" after socket: is not a descriptor number"});
  cases.push_back({"LocalScreenSettingMalformed", nullptr, {}, 1, "", "", Unreadable::None, nullptr,
                   {"DOOR_LOCAL=curses"}, "DOOR_LOCAL must be tty or none, not \"curses\""});

  // Files that never end or never open: a FIFO with no writer, a link to /dev/zero. Each gets
  // the outcome of a file that cannot be opened.
  const std::string noConfig = "HEY! Can't Load \"vantobel.cfg\", which is the Config File!";
  const std::string noDoorSys = "HEY! DOOR.SYS Can't be opened for input!";
  const std::string noHeader = "File: vantobel.dat Missing! Please tell the SysOp.";
  cases.push_back({"ConfigIsAFifo", [](Node& n) { MakeFifo(n, "vantobel.cfg"); }, {}, 1, noConfig});
  cases.push_back({"DoorSysIsAFifo", [](Node& n) { MakeFifo(n, "DOOR.SYS"); }, {}, 1, noDoorSys});
  cases.push_back({"HeaderIsAFifo", [](Node& n) { MakeFifo(n, "vantobel.dat"); }, kToTheEnd, 0, noHeader});
  cases.push_back({"CallerFileIsAFifo", [](Node& n) { MakeFifo(n, "ezycom/TODAY.BBS"); }, {}, 5,
                   "I/O error 5 (access denied): the door has ended."});
  cases.push_back({"ConfigLinksToDevZero", [](Node& n) { LinkTo(n, "vantobel.cfg", "/dev/zero"); }, {}, 1, noConfig});
  cases.push_back({"DoorSysLinksToDevZero", [](Node& n) { LinkTo(n, "DOOR.SYS", "/dev/zero"); }, {}, 1, noDoorSys});
  cases.push_back({"HeaderLinksToDevZero", [](Node& n) { LinkTo(n, "vantobel.dat", "/dev/zero"); }, kToTheEnd, 0,
                   noHeader});
  // A line with no end in sight: its first 255 characters, and the file has no more lines
  // (so the drop-file type reads as empty), however well-formed what follows it.
  cases.push_back({"ConfigFirstLineOfAMegabyte",
                   [](Node& n) {
                     n.dir.Write("vantobel.cfg", std::string(1 << 20, 'B') + Lines({"", "Marta Ostrova", "DOOR.SYS", "0"}));
                   },
                   {}, 1, "The Drop file type you specified, \"\", is not valid!"});
  cases.push_back({"HeaderOfAMegabyteOfNuls",
                   [](Node& n) { n.dir.Write("vantobel.dat", std::string(1 << 20, '\0') + "after the NULs\r\n"); },
                   kToTheEnd, 0, "after the NULs", "after the NULs"});
  cases.push_back({"CallerFileADanglingLink", [](Node& n) { LinkTo(n, "ezycom/TODAY.BBS", "nowhere/TODAY.BBS"); },
                   kToTheEnd, 0, "Caller file not found! Inform your sysop!"});
  cases.push_back({"EzyDirectoryNotSearchable", nullptr, {}, 5, "I/O error 5 (access denied): the door has ended.",
                   "", Unreadable::NoPermission, "ezycom"});
  return cases;
}

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, GetsItsOutcome) {
  const BadInputCase& c = GetParam();
  if (c.unreadable == Unreadable::NoPermission && geteuid() == 0)
    GTEST_SKIP() << "running as root: chmod 000 does not deny reads (the IsADirectory case stands in)";
  Node node;
  if (c.setUp != nullptr) c.setUp(node);
  if (c.unreadable == Unreadable::Directory) {
    std::remove(node.Path(c.file).c_str());
    mkdir(node.Path(c.file).c_str(), 0755);
  } else if (c.unreadable == Unreadable::NoPermission) {
    chmod(node.Path(c.file).c_str(), 0);
  }
  DoorRun r = node.Prepared(c.steps);
  r.env.insert(r.env.end(), c.moreEnv.begin(), c.moreEnv.end());
  if (!c.env.empty()) {
    r.link = false;
    r.env.insert(r.env.end(), c.env.begin(), c.env.end());
  }
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.errors << Screen(r);
  if (!c.screen.empty()) {
    EXPECT_TRUE(r.ScreenHas(c.screen)) << Screen(r);
  }
  if (!c.sent.empty()) {
    EXPECT_NE(r.received.find(c.sent), std::string::npos);
  }
  if (!c.errors.empty()) {
    EXPECT_NE(r.errors.find(c.errors), std::string::npos) << r.errors;
  }
  // A bad DOOR_LOCAL ends the door before there is a screen; every other end leaves the local
  // screen whole: the snapshot has its rows and a cursor on it.
  if (c.env.size() == 1 && c.env[0].rfind("DOOR_LOCAL=", 0) == 0) return;
  ASSERT_EQ(r.screen.size(), 25u);
  int column = 0, row = 0;
  ASSERT_EQ(sscanf(r.cursor.c_str(), "cursor %d %d", &column, &row), 2) << r.cursor;
  EXPECT_TRUE(column >= 1 && column <= 80 && row >= 1 && row <= 25) << r.cursor;
  // A caller who got anything got the colour reset last (a local log-on sends nothing).
  if (!r.received.empty()) {
    EXPECT_TRUE(EndsWith(r.received, "\x1b[0m"));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BadInput, ::testing::ValuesIn(BadInputCases()),
                         [](const ::testing::TestParamInfo<BadInputCase>& info) { return info.param.name; });

// A |CR obeyed inside a name would start a new line and push the header off the screen. In caller
// fields its bar is shown as a question mark, while a colour code such as |14 still works and
// takes no room on the row.
TEST(BadInput, PipeCodesInCallerNamesKeepEachRowOnItsLine) {
  Node node;
  node.dir.Write("ezycom/TODAY.BBS", CallerFileBytes({{1, "Bob|CR|CR|CR|CR|CR|CR|CR|CR", "", "|CRTown", 2400, 0},
                                                      {2, "|14Yellow", "", "Here", 2400, 0}}));
  DoorRun r = node.Run(kToTheEnd);
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.screen[0].substr(0, 12), "header row 1");  // nothing scrolled the header away
  // The header fills rows 1 to 16, so the first caller is at index 16. The name starts in column
  // 12 and the town in column 35.
  EXPECT_EQ(r.screen[16].substr(11, 12), "Bob?CR?CR?CR");
  EXPECT_EQ(r.screen[16].substr(34, 7), "?CRTown");
  EXPECT_EQ(r.screen[17].substr(11, 6), "Yellow");  // a colour code is still a colour
  // attrs has two hex digits a cell, background first, so the cell at index 11 is at offset 22.
  // "0e" is colour 14 on black, as |14 asks.
  EXPECT_EQ(r.attrs[17].substr(22, 2), "0e");
}

// ---------------------------------------------------------------- nothing lost

struct FileState {
  std::string bytes;
  timespec mtime{};
  mode_t mode = 0;
};

// Keys are paths relative to root and start with a slash, so root must not end in one. The root
// directory has no entry, but directories below it do: their modification times would show a file
// that was made in ezycom and removed again.
std::map<std::string, FileState> Files(const std::string& root) {
  std::map<std::string, FileState> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string name = e.path().string().substr(root.size());
    // The run writes these two itself, the screen snapshot and the captured standard error.
    // Compared, they would count as files made by the door.
    if (name == "/.screen-dump" || name == "/.stderr") continue;
    struct stat st {};
    // lstat describes a symbolic link itself, so a link exchanged for a regular file would show as
    // a changed mode.
    lstat(e.path().c_str(), &st);
    out[name] = {e.is_regular_file() ? ReadFile(e.path().string()) : "", st.st_mtim, st.st_mode};
  }
  return out;
}

void ExpectUnchanged(const std::map<std::string, FileState>& before, const std::map<std::string, FileState>& after,
                     const char* run) {
  // Equal sizes, together with each earlier name found again below, prove that the two sets of
  // names are the same. Without this check an added file would go unnoticed, since the loop walks
  // the earlier map.
  ASSERT_EQ(before.size(), after.size()) << run << ": the door made or removed a file";
  for (const auto& [name, b] : before) {
    auto it = after.find(name);
    ASSERT_NE(it, after.end()) << run << ": " << name << " is gone";
    EXPECT_EQ(it->second.bytes, b.bytes) << run << ": " << name << " changed";
    EXPECT_EQ(it->second.mtime.tv_sec, b.mtime.tv_sec) << run << ": " << name;
    EXPECT_EQ(it->second.mtime.tv_nsec, b.mtime.tv_nsec) << run << ": " << name;
    EXPECT_EQ(it->second.mode, b.mode) << run << ": " << name;
  }
}

TEST(NothingLost, EveryFileIsAsItWasAfterEveryKindOfEnd) {
  struct Run {
    const char* name;
    std::vector<DoorRunStep> steps;
    // The bytes of TODAY.BBS for this run. The error case keeps 200 bytes of two records: 128 make
    // the first one whole and 72 are left of the second, which ends the door with the read error.
    std::string callers;
  } runs[] = {
      {"normal end", {{kPausePrompt, "\r"}, {kFooterPrompt, "\r"}}, CallerFileBytes(Callers(9))},
      {"hang-up", {{kPausePrompt, "", true}}, CallerFileBytes(Callers(9))},
      {"I/O error", {}, CallerFileBytes(Callers(2)).substr(0, 200)},
  };
  for (const auto& run : runs) {
    Node node;
    // The configuration selects DOOR.SYS, so this file and YESTER.BBS below play no part in the
    // run. They are there to show that neighbouring files keep their contents, times and modes as
    // well.
    node.dir.Write("DORINFO1.DEF", Lines(DorinfoLines()));
    node.dir.Write("ezycom/TODAY.BBS", run.callers);
    node.dir.Write("ezycom/YESTER.BBS", CallerFileBytes(Callers(2)));
    // Times in the past: a write now would show in the seconds as well.
    for (const auto& e : std::filesystem::recursive_directory_iterator(node.dir.path)) {
      timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
      utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    // Taken after the times are set back and before the door starts, so any difference found later
    // comes from the run.
    auto before = Files(node.dir.path);
    DoorRun r = node.Run(run.steps);
    EXPECT_NE(r.exitCode, -2) << run.name;
    EXPECT_TRUE(r.completedSteps) << run.name;
    ExpectUnchanged(before, Files(node.dir.path), run.name);
  }
}

TEST(NothingLost, TheCallerFileIsClosedBeforeTheFooter) {
  Node node;
  node.dir.Write("ezycom/TODAY.BBS", CallerFileBytes(Callers(9)));
  const std::string callerFile = node.Path("ezycom/TODAY.BBS");
  std::vector<std::string> atPage, atFooter;
  DoorRunStep page{kPausePrompt, "\r"};
  page.check = [&](pid_t pid) { atPage = OpenFiles(pid); };
  DoorRunStep footer{kFooterPrompt, "\r"};
  footer.check = [&](pid_t pid) { atFooter = OpenFiles(pid); };
  DoorRun r = node.Run({page, footer});
  ASSERT_EQ(r.exitCode, 0);
  // On an empty list the checks below that a file is not held would pass without having looked at
  // anything, so the test stops here when the list could not be read.
  ASSERT_FALSE(atPage.empty()) << "no /proc/<pid>/fd to look at";
  EXPECT_TRUE(Holds(atPage, callerFile)) << "the list keeps its file open over the page break";
  EXPECT_FALSE(Holds(atFooter, callerFile)) << "the caller file is still open at the footer";
  for (const char* name : {"vantobel.cfg", "vantobel.dat", "DOOR.SYS"}) {
    EXPECT_FALSE(Holds(atPage, node.Path(name))) << name;
    EXPECT_FALSE(Holds(atFooter, node.Path(name))) << name;
  }
}

// The shared libraries a door process has mapped, by their file names.
std::string MappedLibraries(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::string names, line;
  while (std::getline(f, line)) {
    std::size_t slash = line.rfind('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
      names += line.substr(slash + 1) + "\n";
  }
  return names;
}

// A library costs a door its mapping and relocations before the first byte: curses only with
// the sysop's terminal to draw, SQLite and simdjson never for an Ezycom door.
TEST(NothingLost, ALibraryIsMappedOnlyWhenTheRunUsesIt) {
  const struct {
    const char* name;
    bool sysopTerminal;
    bool curses;
  } runs[] = {
      {"no sysop's terminal", false, false},
      {"the sysop's terminal", true, true},
  };
  for (const auto& run : runs) {
    Node node;
    std::string mapped;
    DoorRunStep footer{kFooterPrompt, "\r"};
    footer.check = [&](pid_t pid) { mapped = MappedLibraries(pid); };
    DoorRun r = node.Prepared({footer});
    r.localPty = run.sysopTerminal;
    r.Run();
    ASSERT_EQ(r.exitCode, 0) << run.name << ": " << r.errors;
    ASSERT_NE(mapped.find("libc.so"), std::string::npos) << run.name << ": no /proc/<pid>/maps to look at";
    for (const char* library : {"libncursesw.so", "libtinfo.so"})
      EXPECT_EQ(mapped.find(library) != std::string::npos, run.curses) << run.name << ": " << library << "\n" << mapped;
    for (const char* library : {"libsqlite3.so", "libsimdjson.so"})
      EXPECT_EQ(mapped.find(library), std::string::npos) << run.name << ": " << library << "\n" << mapped;
  }
}

// ---------------------------------------------------------------- nobody there

const std::string kIdle = "Inactivity time-out!  Returning to BBS!";

DoorRunStep StopReadingAt(const std::string& text) {
  DoorRunStep s{text, ""};
  s.stopReading = true;
  return s;
}

bool RowIs(const DoorRun& r, const std::string& text) {
  // The row is copied because its trailing blanks are cut off. On a blank row find_last_not_of
  // returns npos, and adding 1 makes it 0, so the whole row is erased. Unlike ScreenHas, this asks
  // for the text alone on its row.
  for (std::string row : r.screen) {
    row.erase(row.find_last_not_of(' ') + 1);
    if (row == text) return true;
  }
  return false;
}

struct IdleCase {
  std::string name;
  std::vector<DoorRunStep> steps;  // to the wait where nobody answers
  bool localPty;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class Inactivity : public ::testing::TestWithParam<IdleCase> {};

// Nobody types at a wait: both sides get the line, on a line of its own, and the door ends as
// at a hang-up, the caller still there to get the colour reset last.
TEST_P(Inactivity, EndsTheWaitAfterTheLimit) {
  const IdleCase& c = GetParam();
  Node node;
  node.dir.Write("ezycom/TODAY.BBS", CallerFileBytes(Callers(9)));
  DoorRun r = node.Prepared(c.steps);
  r.env.push_back("DOOR_IDLE_LIMIT=1");
  r.env.push_back("DOOR_LOG=" + node.Path("door.log"));
  r.localPty = c.localPty;
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_NE(ReadFile(node.Path("door.log")).find(" end exit=0 reason=idle"), std::string::npos);
  // The CR LF in front of the colour code shows that the message starts on a fresh line and does
  // not run on from the prompt or from the half-typed chat line "hello".
  EXPECT_NE(r.received.find("\r\n\x1b[1;35m" + kIdle + "\r\n"), std::string::npos) << r.received.substr(r.received.size() - 200);
  EXPECT_TRUE(EndsWith(r.received, "\x1b[0m"));
  EXPECT_TRUE(RowIs(r, kIdle)) << Screen(r);
}

// The idle runs list nine callers, so the page break is the first prompt. Waiting for the footer,
// as SysopPressesAltC does, would find nobody answering the page break before it.
DoorRunStep SysopPressesAltCAtThePage() {
  DoorRunStep s = SysopPressesAltC();
  s.waitFor = kPausePrompt;
  return s;
}

INSTANTIATE_TEST_SUITE_P(AtEveryWait, Inactivity,
                         ::testing::Values(IdleCase{"PageBreak", {}, false},
                                           IdleCase{"Footer", {{kPausePrompt, "\r"}}, false},
                                           IdleCase{"Chat", {SysopPressesAltCAtThePage(), {kChatBanner, "hello"}}, true}),
                         [](const ::testing::TestParamInfo<IdleCase>& info) { return info.param.name; });

struct IdleSettingCase {
  std::string name;
  std::string value;
  int exitCode;
};

void PrintTo(const IdleSettingCase& c, std::ostream* os) { *os << c.name; }

class IdleSetting : public ::testing::TestWithParam<IdleSettingCase> {};

TEST_P(IdleSetting, IsAWholeNumberOfSeconds) {
  const IdleSettingCase& c = GetParam();
  Node node;
  DoorRun r = node.Prepared({{kPausePrompt, "\r"}, {kFooterPrompt, "\r"}});
  node.dir.Write("ezycom/TODAY.BBS", CallerFileBytes(Callers(9)));
  r.env.push_back("DOOR_IDLE_LIMIT=" + c.value);
  r.Run();
  EXPECT_EQ(r.exitCode, c.exitCode) << r.errors;
  if (c.exitCode == 1) {
    EXPECT_NE(r.errors.find("DOOR_IDLE_LIMIT must be a whole number of seconds"), std::string::npos) << r.errors;
    // A bad setting must be refused before anything is sent, so the caller gets no half-started
    // door.
    EXPECT_EQ(r.received, "");
  } else {
    EXPECT_TRUE(r.completedSteps);
  }
}

// Digits alone are accepted, leading zeros included. A sign, a space, a fraction or a unit is
// refused, and so is 99999999999, which is above 4294967295, the largest 32-bit value. Zero is
// valid and turns the limit off.
INSTANTIATE_TEST_SUITE_P(Values, IdleSetting,
                         ::testing::Values(IdleSettingCase{"Zero", "0", 0}, IdleSettingCase{"LeadingZeros", "0600", 0},
                                           IdleSettingCase{"Word", "five", 1}, IdleSettingCase{"Negative", "-1", 1},
                                           IdleSettingCase{"Plus", "+5", 1}, IdleSettingCase{"Fraction", "1.5", 1},
                                           IdleSettingCase{"LeadingSpace", " 5", 1}, IdleSettingCase{"Unit", "5s", 1},
                                           IdleSettingCase{"PastThirtyTwoBits", "99999999999", 1}),
                         [](const ::testing::TestParamInfo<IdleSettingCase>& info) { return info.param.name; });

// A caller whose terminal stops reading while the header streams: the door waits to write.
struct StallCase {
  std::string name;
  bool tcp;             // a loopback TCP connection whose window closes, else a socket pair
  std::string limit;    // DOOR_IDLE_LIMIT
  bool localPty;
  // Marked through Stalled(); the test body looks at untilStalled to tell a real step from the
  // empty one.
  DoorRunStep then;     // once the door waits to write ({}: nothing)
  int exitCode;
  std::string screen;
  std::string reason;   // the log's
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StalledCaller : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledCaller, NeitherHoldsTheNodeNorTheSysop) {
  const StallCase& c = GetParam();
  Node node;
  // About 349 kB, far more than the 4096-byte link buffer asked for below, so the door must come
  // to a point where it cannot write once the caller stops reading after the first row.
  const std::string header = Header(20000);
  node.dir.Write("vantobel.dat", header);
  std::vector<DoorRunStep> steps = {StopReadingAt("header row 1\r\n")};
  if (c.then.untilStalled) steps.push_back(c.then);
  DoorRun r = node.Prepared(steps);
  r.env.push_back("DOOR_IDLE_LIMIT=" + c.limit);
  r.env.push_back("DOOR_LOG=" + node.Path("door.log"));
  r.tcp = c.tcp;
  r.linkBuffer = 4096;
  r.localPty = c.localPty;
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.errors;
  EXPECT_NE(ReadFile(node.Path("door.log")).find(" reason=" + c.reason), std::string::npos) << ReadFile(node.Path("door.log"));
  EXPECT_TRUE(r.ScreenHas(c.screen)) << Screen(r);
  // A door that got past the stall and sent the whole header would exceed half of it, about 174
  // kB.
  EXPECT_LT(r.receivedBytes, header.size() / 2);
  if (c.localPty) {
    EXPECT_TRUE(r.LocalModesKept());
  }
}

// The step fires when the door is held up in writing and not at a text. This is needed because the
// caller has stopped reading by then, so there is no new output from the link to match.
DoorRunStep Stalled(DoorRunStep s) {
  s.untilStalled = true;
  return s;
}

DoorRunStep SysopPresses(const std::string& keys) {
  DoorRunStep s;
  s.reply = keys;
  s.local = true;
  return s;
}

DoorRunStep SysopPressesCtrlC() {
  DoorRunStep s;
  s.reply = "\x03";
  s.local = true;
  return s;
}

// Has no trigger of its own: Stalled or AtTheClear says when the signal is sent.
DoorRunStep Signal(int sig) {
  DoorRunStep s;
  s.signal = sig;
  return s;
}

// With the limit off (0) the link still gives up, but only after five minutes: the sysop's
// key and the signals must work long before that.
INSTANTIATE_TEST_SUITE_P(
    WhileOutputWaits, StalledCaller,
    ::testing::Values(StallCase{"GivenUpAfterTheLimit", false, "1", false, {}, 0, kHungUp, "idle"},
                      StallCase{"ZeroTcpWindowGivenUpAfterTheLimit", true, "1", false, {}, 0, kHungUp, "idle"},
                      StallCase{"CtrlBreakFromTheSysop", false, "0", true, Stalled(SysopPressesCtrlC()), 255, "^C", "break"},
                      StallCase{"Sigterm", false, "0", false, Stalled(Signal(SIGTERM)), 0, kHungUp, "signal"},
                      StallCase{"Sighup", true, "0", true, Stalled(Signal(SIGHUP)), 0, kHungUp, "signal"},
                      // The sysop's Alt-H and the answer at once, whatever the caller does not read.
                      StallCase{"AltHFromTheSysop", false, "0", true, Stalled(SysopPresses("\x1bhy")), 0, kSysopEnded, "sysop"},
                      StallCase{"AltHFromTheSysopOnTcp", true, "0", true, Stalled(SysopPresses("\x1bhY")), 0, kSysopEnded, "sysop"}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- signals anywhere

// A file of nothing but NULs as big as the file system allows, with no holes read: only a
// door that looks at the line and the signals while it skips them ever ends.
bool SparseFile(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // ftruncate extends the file without writing, so the terabyte is a hole that takes up next to no
  // disk space and reads as NULs. It fails where the file system does not allow that size, and the
  // test is then skipped.
  bool ok = fd >= 0 && ftruncate(fd, size) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

struct EndlessCase {
  std::string name;
  DoorRunStep at;      // where the door is told to end
  bool ascii = false;  // a caller without ANSI: the header is drawn locally, then sent as text
};

void PrintTo(const EndlessCase& c, std::ostream* os) { *os << c.name; }

class EndlessHeader : public ::testing::TestWithParam<EndlessCase> {};

TEST_P(EndlessHeader, EndsOnAHangUpOrASignal) {
  Node node;
  if (!SparseFile(node.Path("vantobel.dat"), off_t{1} << 40)) GTEST_SKIP() << "no room for a sparse terabyte here";
  if (GetParam().ascii) {
    auto lines = DoorSysLines();
    // "NG" in place of "GR" makes this a caller without ANSI. Such a caller is not sent the clear
    // sequence, so the matching case waits for a line end instead.
    lines[19] = "NG";
    node.dir.Write("DOOR.SYS", Lines(lines));
  }
  DoorRun r = node.Prepared({GetParam().at});
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(r.ScreenHas(kHungUp)) << Screen(r);
}

// The door clears the caller's screen before it shows the header, and a header of NULs gives no
// text to wait for. The clear is therefore the last sign that the door is about to read the file.
DoorRunStep AtTheClear(DoorRunStep s) {
  s.waitFor = "\x1b[2J";
  return s;
}

DoorRunStep CallerHangsUp() {
  DoorRunStep s;
  s.hangUp = true;
  return s;
}

INSTANTIATE_TEST_SUITE_P(OfNuls, EndlessHeader,
                         ::testing::Values(EndlessCase{"HangUp", AtTheClear(CallerHangsUp())},
                                           EndlessCase{"Sigterm", AtTheClear(Signal(SIGTERM))},
                                           EndlessCase{"Sighup", AtTheClear(Signal(SIGHUP))},
                                           EndlessCase{"AsciiCallerHangsUp", {"\r\n", "", true}, true}),
                         [](const ::testing::TestParamInfo<EndlessCase>& info) { return info.param.name; });

TEST(SignalsAnywhere, SigtermAtTheLocalNamePromptEndsTheDoor) {
  Node node;
  node.dir.Write("vantobel.cfg", Lines({"Test BBS", "Marta Ostrova", "LOCAL", "0"}));
  DoorRunStep at;
  at.waitFor = "Enter your name";
  at.waitLocal = true;
  // No name has been typed and there is no link, so the signal has to break the read from the
  // sysop's keyboard itself. The terminal modes set for that prompt must also be put back, which
  // is checked at the end.
  at.signal = SIGTERM;
  DoorRun r = node.Prepared({at});
  r.link = false;
  r.localPty = true;
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(r.ScreenHas(kHungUp)) << Screen(r);
  EXPECT_TRUE(r.LocalModesKept());
}

// ---------------------------------------------------------------- a caller file that grows

std::string Appended(const std::string& path, const std::string& bytes) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file. The added bytes are in place before the check returns to the run.
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
  return bytes;
}

TEST(GrowingCallerFile, TheListIsTheRecordsThereWhenItWasOpened) {
  struct Case {
    const char* name;
    std::string atOpen;
    // In the second case 123 bytes join the 5 already there to make a whole record of 128, and two
    // more follow. The door must still report the short record, because it goes by the length it
    // found at the open.
    std::string appended;  // at the first page break
    std::vector<DoorRunStep> rest;
    int exitCode;
    std::string screen;
  } cases[] = {
      // Ezycom appends a whole record and half of the next while the list waits.
      {"records appended", CallerFileBytes(Callers(7)), CallerFileBytes(Callers(10)) + std::string(64, 'x'),
       {{kFooterPrompt, "\r"}}, 0, "Total Calls: [07]"},
      // Cut short at open: completing it later does not mend it.
      {"short record completed", CallerFileBytes(Callers(7)) + std::string(5, '\x01'),
       std::string(123, 'x') + CallerFileBytes(Callers(2)), {}, 100, "I/O error 100 (read error)"},
  };
  for (const auto& c : cases) {
    Node node;
    const std::string path = node.Path("ezycom/TODAY.BBS");
    node.dir.Write("ezycom/TODAY.BBS", c.atOpen);
    DoorRunStep page{kPausePrompt, "\r"};
    // Runs while the door waits at the page break with its file open. The captured path and case
    // outlive the run, which finishes within this turn of the loop.
    page.check = [&](pid_t) { Appended(path, c.appended); };
    std::vector<DoorRunStep> steps = {page};
    steps.insert(steps.end(), c.rest.begin(), c.rest.end());
    DoorRun r = node.Run(steps);
    EXPECT_TRUE(r.completedSteps) << c.name;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << r.errors;
    EXPECT_TRUE(r.ScreenHas(c.screen)) << c.name << "\n" << Screen(r);
  }
}

// ---------------------------------------------------------------- writes that cannot hurt

TEST(Snapshot, ASymbolicLinkAtTheNameIsLeftAsItIs) {
  Node node;
  const std::string victim = node.dir.Write("victim", "not to be overwritten\n");
  const std::string dump = node.Path("dump");
  ASSERT_EQ(symlink(victim.c_str(), dump.c_str()), 0);
  DoorRun r = node.Prepared(kToTheEnd);
  r.snapshot = dump;
  r.Run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ReadFile(victim), "not to be overwritten\n");
  struct stat st {};
  // stat would follow the link and describe the victim; lstat shows whether the link itself is
  // still there.
  ASSERT_EQ(lstat(dump.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(r.errors.find("DOOR_SCREEN_DUMP: " + dump + " is a symbolic link"), std::string::npos) << r.errors;
  // The count does not go into subdirectories, so ezycom counts as one. A temporary snapshot left
  // beside the target would be an eighth entry.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(node.dir.path)) ++entries;
  EXPECT_EQ(entries, 7u) << "a new file was left behind";  // cfg, DOOR.SYS, dat, ezycom, victim, dump, .stderr
}

// What a door killed while it wrote its snapshot left beside it goes at the next snapshot; a
// new file that a live writer holds, and names of any other kind, stay.
TEST(Snapshot, ALeftoverOfAKilledWriteGoesAtTheNext) {
  Node node;
  const std::string dump = node.dir.Write("dump", "the old snapshot\n");
  const std::string left = node.dir.Write(".dump.abcDEF012345", "killed as it wrote\n");
  const std::string held = node.dir.Write(".dump.xyzXYZ987654", "being written\n");
  const std::string other = node.dir.Write(".dump.abcDEF01234", "not a name the door makes\n");
  const int writer = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(flock(writer, LOCK_EX), 0);
  DoorRun r = node.Prepared(kToTheEnd);
  r.snapshot = dump;
  r.Run();
  close(writer);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_NE(ReadFile(dump), "the old snapshot\n");
  struct stat st {};
  EXPECT_NE(lstat(left.c_str(), &st), 0) << "the leftover is gone";
  EXPECT_EQ(lstat(held.c_str(), &st), 0) << "a live writer's file stays";
  EXPECT_EQ(lstat(other.c_str(), &st), 0);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(node.dir.path)) ++entries;
  EXPECT_EQ(entries, 8u) << "cfg, DOOR.SYS, dat, ezycom, dump, .stderr, the held file, the other: nothing new";
}

// A file-size limit stands in for a full disk: the new snapshot cannot be written whole, the
// old one stays, and the door still ends with its own exit code.
TEST(Snapshot, AWriteErrorLeavesTheOldOne) {
  Node node;
  const std::string dump = node.dir.Write("dump", "the old snapshot\n");
  DoorRun r = node.Prepared(kToTheEnd);
  r.snapshot = dump;
  // The text of 25 rows of 80 columns is 2000 bytes by itself, so the snapshot cannot fit into
  // 1000. Going over this limit raises SIGXFSZ, which kills a process by default, so the expected
  // exit code 0 also shows that the door survives it.
  r.wrapper = {"prlimit", "--fsize=1000", "--"};
  r.timeoutMs = 2000;  // tenfold under a wrapper
  r.Run();
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(ReadFile(dump), "the old snapshot\n");
  EXPECT_NE(r.errors.find("DOOR_SCREEN_DUMP: cannot write"), std::string::npos) << r.errors;
  EXPECT_NE(r.errors.find(dump + " is left as it was"), std::string::npos) << r.errors;
}

// ---------------------------------------------------------------- few descriptors

class DescriptorLimit : public ::testing::TestWithParam<int> {};

// Under a low limit on open files (ulimit -n) the caller file comes first: the list is shown
// and the door ends as usual; the watch socket, with no descriptors to spare, is a note.
TEST_P(DescriptorLimit, LeavesTheCallerFileItsDescriptor) {
  if (!Have("prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  Node node;
  DoorRun r = node.Prepared(kToTheEnd);
  r.linkFd = 3;
  r.wrapper = {"prlimit", "--nofile=" + std::to_string(GetParam()), "--"};
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(r.ScreenHas("Caller 3")) << Screen(r);
  EXPECT_TRUE(std::regex_match(r.errors, std::regex("vantobel: too few free descriptors for a watch socket "
                                                    "\\(\\d+ of " + std::to_string(GetParam()) +
                                                    ", ulimit -n\\), kept for the caller file; the door runs "
                                                    "without a watch socket\n")))
      << r.errors;
}

INSTANTIATE_TEST_SUITE_P(NoFile, DescriptorLimit, ::testing::Values(10, 12, 14),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

// ---------------------------------------------------------------- slow: scripts/reliability

bool Reliability() { return std::getenv("VANTOBEL_RELIABILITY") != nullptr; }

// The door's peak resident memory so far, in kB (VmHWM), or -1.
long PeakKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The number follows the six characters of the label; atol skips the blanks before it and stops
  // at the unit. The entry exists while the process does, so this must be called before the door
  // ends.
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

DoorRunStep FooterNoting(long& peakKb) {
  DoorRunStep s{kFooterPrompt, "\r"};
  // The footer is the last wait of the run, so the peak covers the header and the whole list while
  // the process can still be read. The result goes through a reference, so the caller's variable
  // must outlive the run.
  s.check = [&peakKb](pid_t pid) { peakKb = PeakKb(pid); };
  return s;
}

TEST(Reliability, AMillionCallersListedWithEnterAtEveryPage) {
  if (!Reliability()) GTEST_SKIP() << "set VANTOBEL_RELIABILITY (scripts/reliability)";
  constexpr int kRecords = 1000000;
  Node node;
  {
    // The inner block closes the stream before the door starts; otherwise the last records could
    // still be in its buffer and the file would look cut short.
    std::ofstream f(node.Path("ezycom/TODAY.BBS"), std::ios::binary | std::ios::trunc);
    std::string block;
    for (int i = 0; i < 1000; ++i)
      block += CallerBytes({static_cast<uint8_t>(i % 8 + 1), "Caller " + std::to_string(i), "", "Somewhere", 2400 + i, 0x84});
    // Writes the same 1000 records 1000 times, 128 MB in total, so the test itself holds no more
    // than 128 kB of them in memory.
    for (int i = 0; i < kRecords / 1000; ++i) f << block;
  }
  long peakKb = -1;
  DoorRun r = node.Prepared({EveryPage(), FooterNoting(peakKb)});
  // received is limited to 1 MB so that the test does not store the whole list. Its end is still
  // kept, as the check for the final colour reset needs, and receivedBytes goes on counting
  // everything.
  r.keepReceived = 1 << 20;
  r.timeoutMs = 900000;
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  // The quotient is 142857: seven times that is 999999, and the one caller left over is followed
  // by the footer and not by another page break. matches[0] belongs to the repeating first step.
  EXPECT_EQ(r.matches[0], kRecords / 7);  // a page break after every seventh row
  // The counts are 16-bit: a million calls show as 1000000 mod 65536.
  EXPECT_TRUE(r.ScreenHas("Total Calls: [16960]")) << Screen(r);
  EXPECT_TRUE(EndsWith(r.received, "\x1b[0m"));
  std::printf("[ reliability ] %d records, %d page breaks, %zu bytes to the caller, door's peak memory %ld kB\n",
              kRecords, r.matches[0], r.receivedBytes, peakKb);
}

TEST(Reliability, AHundredMegabyteHeader) {
  if (!Reliability()) GTEST_SKIP() << "set VANTOBEL_RELIABILITY (scripts/reliability)";
  constexpr std::size_t kSize = 100u << 20;
  Node node;
  std::size_t written = 0;
  {
    std::ofstream f(node.Path("vantobel.dat"), std::ios::binary | std::ios::trunc);
    std::string block;
    // The block ends with a whole row once it has reached 64 kB, so repeating it never joins two
    // halves of an escape sequence.
    for (int i = 0; block.size() < 65536; ++i)
      block += "\x1b[1;3" + std::to_string(i % 8) + "m\xdb\xdb\xb2\xb1\xb0 ANSI art row " + std::to_string(i) +
               " \x1b[0;44m\xc4\xc4\xc4\x1b[40m\r\n";
    // written goes up by whole blocks and ends at or a little above 100 MB. The check on the bytes
    // received uses this real size and not kSize.
    for (; written < kSize; written += block.size()) f << block;
  }
  long peakKb = -1;
  DoorRun r = node.Prepared({FooterNoting(peakKb)});
  r.keepReceived = 1 << 20;
  r.timeoutMs = 900000;
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_GE(r.receivedBytes, written);  // all of it reached the caller
  EXPECT_TRUE(r.ScreenHas("Total Calls: [03]")) << Screen(r);
  std::printf("[ reliability ] header of %zu bytes, %zu bytes to the caller, door's peak memory %ld kB\n", written,
              r.receivedBytes, peakKb);
}

}  // namespace
