// The door as a Linux BBS's sysop meets it: one line on standard error at every end with an
// error (with no terminal at all, as a BBS daemon starts doors), the door log that every node
// appends to, --help and --version, and a terminal the door takes only when it is its own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bulletin/usage.h"
#include "support/caller_file.h"
#include "support/door_run.h"
#include "support/shell.h"

namespace {

const char* kFooterPrompt = "r ]";  // the end of "[ press enter ]" as the caller receives it
const char* kChatBanner = "You are now in CHAT, ALT-C quits";
const std::string kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d )";

std::vector<std::string> DoorSysLines(const std::string& name = "Jonas Fairweather") {
  return {"COM2:", "19200", "8", "1", "19200", "Y", "Y", "Y", "Y", name, "Harbour Town, ME",
          "207-555-0142", "207-555-0199", "secret", "50", "112", "12/21/26", "2700", "45", "GR"};
}

// A node directory ready for a call, and the Ezycom directory beside it.
struct Node {
  TempDir dir;
  std::string path;  // as the door sees it (no symbolic links)
  Node() {
    char real[PATH_MAX];
    path = realpath(dir.path.c_str(), real) != nullptr ? real : dir.path;
    dir.Write("vantobel.cfg", Crlf({"Test BBS", "Marta Ostrova", "DOOR.SYS", "38400"}));
    dir.Write("DOOR.SYS", Crlf(DoorSysLines()));
    dir.Write("vantobel.dat", "header\r\n");
    dir.Write("ezycom/TODAY.BBS", CallerFileBytes({{1, "Ilse Marchetti", "", "Brindlecombe, UK", 2400, 1}}));
  }
  std::string File(const std::string& name) const { return path + "/" + name; }
  // '@' in a text stands for the node directory.
  std::string Fill(const std::string& text) const {
    std::string out;
    for (char c : text) out += c == '@' ? path : std::string(1, c);
    return out;
  }
  DoorRun Prepared() const {
    DoorRun r;
    r.directory = path;
    r.env = {"EZY=" + path + "/ezycom"};
    r.captureStderr = true;
    return r;
  }
};

std::string LogLine(const std::vector<std::string>& log, std::size_t i) { return i < log.size() ? log[i] : ""; }

// ---------------------------------------------------------------- errors that can be seen

struct ErrorCase {
  const char* name;
  void (*setUp)(Node&);
  std::vector<std::string> env;  // '@' is the node directory; a DOOR_COM2 replaces the caller's link
  std::vector<std::string> args;
  std::vector<DoorRunStep> steps;
  int exitCode;
  std::string line;  // all of standard error: "vantobel: " and this
  const char* logged;  // the reason word of the log's end line; nullptr: no log
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

DoorRunStep SignalAtTheFooter(int signal) {
  DoorRunStep s{kFooterPrompt, ""};
  s.signal = signal;
  return s;
}

const ErrorCase kErrors[] = {
    {"ConfigMissing", [](Node& n) { std::remove(n.File("vantobel.cfg").c_str()); }, {}, {}, {}, 1,
     "HEY! Can't Load \"vantobel.cfg\", which is the Config File! (@/vantobel.cfg: No such file or directory)", "error"},
    {"DropFileTypeWithAControlByte",
     [](Node& n) { n.dir.Write("vantobel.cfg", Crlf({"B", "S O", "DOOR\x1bSYS", "0"})); }, {}, {}, {}, 1,
     "The Drop file type you specified, \"DOOR\\x1BSYS\", is not valid! (@/vantobel.cfg line 3: \"DOOR\\x1BSYS\")",
     "error"},
    {"RateNotOneOfTheEight", [](Node& n) { n.dir.Write("vantobel.cfg", Crlf({"B", "S O", "DOOR.SYS", "1200"})); },
     {}, {}, {}, 1, "BPS Rate in config file, \"vantobel.cfg\", is not valid! (@/vantobel.cfg line 4: \"1200\")",
     "error"},
    {"DoorSysMissing", [](Node& n) { std::remove(n.File("DOOR.SYS").c_str()); }, {}, {}, {}, 1,
     "HEY! DOOR.SYS Can't be opened for input! (@/DOOR.SYS: No such file or directory)", "error"},
    {"DorinfoMissing", [](Node& n) { n.dir.Write("vantobel.cfg", Crlf({"B", "S O", "DORINFO.DEF", "0"})); }, {},
     {"/N3"}, {}, 1, "HEY! DORINFO3.DEF Can't be opened for input! (@/DORINFO3.DEF: No such file or directory)",
     "error"},
    {"DorinfoMissingForNodeTwelve",
     [](Node& n) { n.dir.Write("vantobel.cfg", Crlf({"B", "S O", "DORINFO.DEF", "0"})); }, {}, {"/N12"}, {}, 1,
     "HEY! DORINFO12.DEF Can't be opened for input! (@/DORINFO12.DEF: No such file or directory; no DORINFOC.DEF or "
     "DORINFOb.DEF either)",
     "error"},
    {"DoorSysCutShort",
     [](Node& n) {
       std::vector<std::string> lines = DoorSysLines();
       lines.pop_back();
       n.dir.Write("DOOR.SYS", Crlf(lines));
     },
     {}, {}, {}, 1, "HEY! DOOR.SYS is not valid! (@/DOOR.SYS line 20 (graphics): the file ends before it)", "error"},
    {"DoorSysEmpty", [](Node& n) { n.dir.Write("DOOR.SYS", ""); }, {}, {}, {}, 1,
     "HEY! DOOR.SYS is not valid! (@/DOOR.SYS line 1 (port): the file ends before it)", "error"},
    {"DorinfoPortOfNoForm",
     [](Node& n) {
       n.dir.Write("vantobel.cfg", Crlf({"B", "S O", "DORINFO.DEF", "0"}));
       n.dir.Write("DORINFO1.DEF", Crlf({"B", "S", "O", "COM\x1b", "38400 BAUD,N,8,1", "0", "IL", "MA", "X", "1", "5", "9"}));
     },
     {}, {}, {}, 1,
     "HEY! DORINFO1.DEF is not valid! (@/DORINFO1.DEF line 4 (port): \"COM\\x1B\" is not COM<n>, a port number or "
     "LOCAL)",
     "error"},
    {"Door32WithoutHandle",
     [](Node& n) {
       n.dir.Write("vantobel.cfg", Crlf({"B", "S O", "DOOR32.SYS", "0"}));
       n.dir.Write("DOOR32.SYS", "2\r\n");
     },
     {}, {}, {}, 1, "HEY! DOOR32.SYS is not valid! (@/DOOR32.SYS line 2 (handle): the file ends before it)", "error"},
    {"Door32Missing", [](Node& n) { n.dir.Write("vantobel.cfg", Crlf({"B", "S O", "DOOR32.SYS", "0"})); }, {}, {},
     {}, 1, "HEY! DOOR32.SYS Can't be opened for input! (@/DOOR32.SYS: No such file or directory)", "error"},
    {"Door32SocketThatIsNotOpen",
     [](Node& n) {
       n.dir.Write("vantobel.cfg", Crlf({"B", "S O", "DOOR32.SYS", "0"}));
       n.dir.Write("DOOR32.SYS", Crlf({"2", "77", "38400", "BBS", "1", "Ilse Marchetti", "Ilse", "10", "30", "1", "1"}));
     },
     {}, {}, {}, 1,
     "You need a FOSSIL DRIVER to run this DOOR! (COM1, DOOR_COM1 unset, the drop file's socket:77: descriptor 77: "
     "Bad file descriptor)",
     "error"},
    {"Door32SocketNamedWithoutDoor32", nullptr, {"DOOR_COM2=socket:door32,raw"}, {}, {}, 1,
     "You need a FOSSIL DRIVER to run this DOOR! (COM2, DOOR_COM2=\"socket:door32,raw\": socket:door32, but the drop "
     "file names no socket)",
     "error"},
    {"TcpRefused", nullptr, {"DOOR_COM2=tcp:1"}, {}, {}, 1,
     "You need a FOSSIL DRIVER to run this DOOR! (COM2, DOOR_COM2=\"tcp:1\": 127.0.0.1:1: Connection refused)", "error"},
    {"TcpElsewhere", nullptr, {"DOOR_COM2=tcp:192.0.2.1:23"}, {}, {}, 1,
     "DOOR_COM2=\"tcp:192.0.2.1:23\": \"192.0.2.1\" is not a loopback address (127.x.x.x or [::1])", "error"},
    {"NoDeviceBehindThePort", nullptr, {"DOOR_COM2=tty:/nonexistent/ttyS9"}, {}, {}, 1,
     "You need a FOSSIL DRIVER to run this DOOR! (COM2, DOOR_COM2=\"tty:/nonexistent/ttyS9\": /nonexistent/ttyS9: "
     "No such file or directory)",
     "error"},
    {"PortOnADescriptorThatIsNoSocket", nullptr, {"DOOR_COM2=socket:0"}, {}, {}, 1,
     "You need a FOSSIL DRIVER to run this DOOR! (COM2, DOOR_COM2=\"socket:0\": descriptor 0 is not a socket)",
     "error"},
    {"PortSettingMalformed", nullptr, {"DOOR_COM2=socket:x\x1b"}, {}, {}, 1,
     "DOOR_COM2=\"socket:x\\x1B\": \"x\\x1B\" after socket: is not a descriptor number", "error"},
    {"LocalSettingMalformed", nullptr, {"DOOR_LOCAL=tty\x1b"}, {}, {}, 1,
     "DOOR_LOCAL must be tty or none, not \"tty\\x1B\"", "error"},
    {"WatchSettingMalformed", nullptr, {"DOOR_WATCH=on"}, {}, {}, 1, "DOOR_WATCH must be off or unset, not \"on\"",
     "error"},
    {"LocalTtyWithNoTerminal", nullptr, {"DOOR_LOCAL=tty"}, {}, {}, 1,
     "DOOR_LOCAL=tty, but there is no terminal (/dev/tty: No such device or address)", "error"},
    {"CallerFileIsADirectory", [](Node& n) { std::remove(n.File("ezycom/TODAY.BBS").c_str()); n.dir.Mkdir("ezycom/TODAY.BBS"); },
     {}, {}, {}, 5, "I/O error 5 (access denied): the door has ended. (@/ezycom/TODAY.BBS: Is a directory)", "error"},
    {"CallerFileCutShort", [](Node& n) { n.dir.Write("ezycom/TODAY.BBS", "\x01"); }, {}, {}, {}, 100,
     "I/O error 100 (read error): the door has ended. (@/ezycom/TODAY.BBS: ends inside a record)", "error"},
    {"DoorSysMissingInTheNamedDirectory", [](Node& n) { n.dir.Mkdir("node2"); }, {}, {"/D@/node2/"}, {}, 1,
     "HEY! DOOR.SYS Can't be opened for input! (@/node2/DOOR.SYS: No such file or directory)", "error"},
    {"DropFileDirectoryNotThere", nullptr, {}, {"/D@/Node9"}, {}, 1,
     "HEY! DOOR.SYS Can't be opened for input! (@/Node9/DOOR.SYS: No such file or directory)", "error"},
    {"NodeNumberZero", nullptr, {}, {"/N0"}, {}, 1,
     "The node number you specified, \"/N0\", is not valid! (/N takes a node number from 1 to 65535)", "error"},
    {"NodeNumberPast16Bits", nullptr, {}, {"/N65536"}, {}, 1,
     "The node number you specified, \"/N65536\", is not valid! (/N takes a node number from 1 to 65535)", "error"},
    {"CallersSettingOfNoKind", nullptr, {"VANTOBEL_CALLERS=pcboard:@"}, {}, {}, 1,
     "VANTOBEL_CALLERS must be <kind>:<directory> with kind one of ezycom, synchronet, mystic, enigma, wwiv, not "
     "\"pcboard:@\"",
     "error"},
    {"CallersSettingWithoutADirectory", nullptr, {"VANTOBEL_CALLERS=synchronet:"}, {}, {}, 1,
     "VANTOBEL_CALLERS must be <kind>:<directory> with kind one of ezycom, synchronet, mystic, enigma, wwiv, not "
     "\"synchronet:\"",
     "error"},
    {"CallersSettingWithoutAKind", nullptr, {"VANTOBEL_CALLERS=/sbbs/data"}, {}, {}, 1,
     "VANTOBEL_CALLERS must be <kind>:<directory> with kind one of ezycom, synchronet, mystic, enigma, wwiv, not "
     "\"/sbbs/data\"",
     "error"},
    {"CtrlBreak", nullptr, {}, {}, {SignalAtTheFooter(SIGINT)}, 255, "ended by Ctrl-Break", "break"},
    {"LogCannotBeOpened", nullptr, {"DOOR_LOG=@/no/such/directory/door.log"}, {}, {{kFooterPrompt, "\r"}}, 0,
     "DOOR_LOG=\"@/no/such/directory/door.log\": No such file or directory; the door runs without a log", nullptr},
};

class ErrorLine : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorLine, NamesTheFileOrSettingAndWhyWithNoTerminal) {
  const ErrorCase& c = GetParam();
  Node node;
  if (c.setUp != nullptr) c.setUp(node);
  DoorRun r = node.Prepared();
  r.noTerminal = true;
  for (const auto& a : c.args) r.args.push_back(node.Fill(a));
  r.steps = c.steps;
  for (const auto& e : c.env) {
    r.env.push_back(node.Fill(e));
    if (e.rfind("DOOR_COM2=", 0) == 0) r.link = false;
  }
  if (c.logged != nullptr) r.env.push_back("DOOR_LOG=" + node.File("door.log"));
  r.Run();
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_EQ(r.errors, "vantobel: " + node.Fill(c.line) + "\n");
  if (c.logged != nullptr) {
    std::vector<std::string> log = SplitLines(ReadFile(node.File("door.log")));
    ASSERT_FALSE(log.empty());
    std::string end = " end exit=" + std::to_string(c.exitCode) + " reason=" + c.logged;
    EXPECT_NE(log.back().find(end), std::string::npos) << log.back();
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWay, ErrorLine, ::testing::ValuesIn(kErrors),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// A host that runs the door with standard error on the caller's connection: the line would
// reach the caller, so it is in the log only.
TEST(ErrorLine, GoesOnlyToTheLogWhenStandardErrorIsTheCallersLink) {
  Node node;
  std::remove(node.File("ezycom/TODAY.BBS").c_str());
  node.dir.Mkdir("ezycom/TODAY.BBS");
  DoorRun r = node.Prepared();
  r.captureStderr = false;
  r.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" 2>&\"${DOOR_COM2#socket:}\""};
  r.env.push_back("DOOR_LOG=" + node.File("door.log"));
  r.Run();
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_NE(r.received.find("header"), std::string::npos) << "the link was open";
  EXPECT_EQ(r.received.find("vantobel:"), std::string::npos) << r.received;
  std::vector<std::string> log = SplitLines(ReadFile(node.File("door.log")));
  EXPECT_NE(LogLine(log, 1).find(" end exit=5 reason=error message=\"I/O error 5 (access denied): the door has ended.\""
                                 " detail=\"" + node.File("ezycom/TODAY.BBS") + ": Is a directory\""),
            std::string::npos)
      << LogLine(log, 1);
}

// A caller who connects and resets before the door opens the link has hung up: not a
// missing driver.
TEST(ErrorLine, ACallerWhoResetBeforeTheStartIsAHangUp) {
  Node node;
  DoorRun r = node.Prepared();
  r.tcp = true;
  r.resetFirst = true;
  r.env.push_back("DOOR_LOG=" + node.File("door.log"));
  r.Run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.ScreenHas("User Hung up!  Returning to BBS!"));
  EXPECT_EQ(r.errors, "");
  std::vector<std::string> log = SplitLines(ReadFile(node.File("door.log")));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find(" end exit=0 reason=hangup"), std::string::npos) << log[1];
}

// ---------------------------------------------------------------- what the sysop is told

// Ends the caller sees as the bulletin's own (exit 0, the caller's message as it always was)
// that are the sysop's to mend: one line on standard error and a note in the log, naming the
// setting, the path or the reason.
struct NoteCase {
  const char* name;
  void (*setUp)(Node&, DoorRun&);
  std::string said;    // the caller's message: on the link, or on the local screen for a local log-in
  std::string note;    // standard error's line after "vantobel: ", and the log's note; '@' the node directory
  const char* ended;   // the end line's reason
};
void PrintTo(const NoteCase& c, std::ostream* os) { *os << c.name; }

const NoteCase kNotes[] = {
    {"EzyUnset", [](Node&, DoorRun& r) { r.env = {}; },
     "Ezycom (EZY) environment variable does not exist!",
     "EZY is not set: no Ezycom directory to list the callers of (or set VANTOBEL_CALLERS)", "normal"},
    {"CallerFileMissing", [](Node& n, DoorRun&) { std::remove(n.File("ezycom/TODAY.BBS").c_str()); },
     " Caller file not found! Inform your sysop!", "caller file not found (ezycom): @/ezycom/TODAY.BBS: no such file",
     "normal"},
    {"LocalLogInWithNoTerminal",
     [](Node&, DoorRun& r) {
       r.args = {"/L"};
       r.link = false;
     },
     "User Hung up!  Returning to BBS!",
     "a local log-in, but no terminal to type a name at (DOOR_LOCAL=none): the sysop is taken as the caller, and the "
     "door ends at its first wait",
     "hangup"},
};

class SysopNote : public ::testing::TestWithParam<NoteCase> {};

TEST_P(SysopNote, GoesToStandardErrorAndTheLog) {
  const NoteCase& c = GetParam();
  Node node;
  DoorRun r = node.Prepared();
  r.noTerminal = true;
  r.steps = {{kFooterPrompt, "\r"}};
  c.setUp(node, r);
  r.env.push_back("DOOR_LOG=" + node.File("door.log"));
  r.Run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.errors, "vantobel: " + node.Fill(c.note) + "\n");
  if (r.link) {
    EXPECT_TRUE(r.completedSteps);
    EXPECT_NE(r.received.find(c.said + "\r\n"), std::string::npos) << r.received;
  } else {
    EXPECT_TRUE(r.ScreenHas(c.said));
  }
  std::vector<std::string> log = SplitLines(ReadFile(node.File("door.log")));
  ASSERT_EQ(log.size(), 3u) << ReadFile(node.File("door.log"));
  const std::string& note = log[log[0].find(" start ") == std::string::npos ? 0 : 1];  // before or after the start
  EXPECT_TRUE(std::regex_match(note, std::regex(kStamp + "node=1 note text=.*"))) << note;
  EXPECT_NE(note.find("text=\"" + node.Fill(c.note) + "\""), std::string::npos) << note;
  EXPECT_NE(log[2].find(std::string(" end exit=0 reason=") + c.ended), std::string::npos) << log[2];
}

INSTANTIATE_TEST_SUITE_P(Misconfigured, SysopNote, ::testing::ValuesIn(kNotes),
                         [](const ::testing::TestParamInfo<NoteCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the door log

// Start, chat and end of one call, field by field; a caller's name cannot forge a line.
TEST(DoorLog, OneLinePerEventWithTheCallersNameQuoted) {
  Node node;
  node.dir.Write("DOOR.SYS", Crlf(DoorSysLines("Evil\" node=9 end exit=0 \\ \x1b[2J \x81")));
  DoorRun r = node.Prepared();
  r.env.push_back("DOOR_LOG=" + node.File("door.log"));
  r.env.push_back("TZ=IST-5:30");  // the local time's offset, minutes and all
  r.localPty = true;
  DoorRunStep altC{kFooterPrompt, "\x1b" "c"};
  altC.local = true;
  DoorRunStep esc{kChatBanner, "\x1b"};
  esc.local = true;
  r.steps = {altC, esc, {"Chat with ya later..", "\r"}};
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  std::vector<std::string> log = SplitLines(ReadFile(node.File("door.log")));
  ASSERT_EQ(log.size(), 4u) << ReadFile(node.File("door.log"));
  const std::string expected[] = {
      R"(node=1 start name="Evil\\" node=9 end exit=0 \\\\ \\x1B\[2J \\x81" driver=socket:\d+ graphics=ansi minutes=45)",
      "node=1 chat-open", "node=1 chat-close", "node=1 end exit=0 reason=normal"};
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_TRUE(std::regex_match(log[i], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30 )" + expected[i])))
        << log[i];
  struct stat st {};
  ASSERT_EQ(stat(node.File("door.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Node 300 is node 300 wherever the node is named: the log, the watch socket, the status.
TEST(DoorLog, ANodeAbove255KeepsItsNumber) {
  Node node;
  TempDir watch;
  DoorRun r = node.Prepared();
  r.args = {"/N300"};
  r.env.push_back("DOOR_LOG=" + node.File("door.log"));
  r.env.push_back("DOOR_WATCH_DIR=" + watch.path);
  bool served = false;
  DoorRunStep footer{kFooterPrompt, "\r"};
  footer.check = [&](pid_t) { served = access((watch.path + "/node300.sock").c_str(), F_OK) == 0; };
  r.steps = {footer};
  r.Run();
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(served);
  std::vector<std::string> log = SplitLines(ReadFile(node.File("door.log")));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find(" node=300 start "), std::string::npos) << log[0];
  EXPECT_NE(log[1].find(" node=300 end exit=0 reason=normal"), std::string::npos) << log[1];
}

// Two nodes append to one log at the same time: every line whole, nothing already there lost.
TEST(DoorLog, TwoDoorsAtOnceLeaveWholeLinesOfBoth) {
  TempDir shared;
  const std::string logPath = shared.Write("door.log", "an earlier line\n");
  Node nodes[2];
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  DoorRun runs[2];
  for (int i = 0; i < 2; ++i) {
    nodes[i].dir.Write("DOOR.SYS", Crlf(DoorSysLines(i == 0 ? "Jonas Fairweather" : "Ilse Marchetti")));
    runs[i] = nodes[i].Prepared();
    runs[i].args = {"/N" + std::to_string(i + 1)};
    runs[i].env.push_back("DOOR_LOG=" + logPath);
    DoorRunStep footer{kFooterPrompt, "\r"};
    // Neither door ends before both have started.
    footer.check = [&](pid_t) {
      std::unique_lock<std::mutex> lock(m);
      ++waiting;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting == 2; });
    };
    runs[i].steps = {footer};
  }
  std::thread other([&] { runs[1].Run(); });
  runs[0].Run();
  other.join();
  for (const DoorRun& r : runs) EXPECT_EQ(r.exitCode, 0) << r.errors;

  std::vector<std::string> log = SplitLines(ReadFile(logPath));
  ASSERT_EQ(log.size(), 5u) << ReadFile(logPath);
  EXPECT_EQ(log[0], "an earlier line");
  const std::regex start(kStamp + R"re(node=([12]) start name="(Jonas Fairweather|Ilse Marchetti)" driver=socket:\d+ graphics=ansi minutes=45)re");
  const std::regex end(kStamp + "node=([12]) end exit=0 reason=normal");
  std::string startNodes, endNodes;
  for (std::size_t i = 1; i < 5; ++i) {
    std::smatch m;
    bool isStart = std::regex_match(log[i], m, start);
    ASSERT_TRUE(isStart || std::regex_match(log[i], m, end)) << log[i];
    (isStart ? startNodes : endNodes) += m[1].str();
    EXPECT_EQ(isStart, i <= 2) << "both doors started before either ended";
  }
  EXPECT_TRUE(startNodes == "12" || startNodes == "21") << startNodes;
  EXPECT_TRUE(endNodes == "12" || endNodes == "21") << endNodes;
}

// ---------------------------------------------------------------- help and version

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  bool version;
  UsageEntry::Program program = UsageEntry::Door;  // whose entries the text holds
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, PrintsItsTextAndReadsNothing) {
  const UsageCase& c = GetParam();
  TempDir empty;  // no vantobel.cfg, no drop file: nothing is read
  DoorRun r;
  r.directory = empty.path;
  r.args = c.args;
  r.link = false;
  r.noTerminal = true;
  r.captureStderr = true;
  r.captureStdout = true;
  r.env = {"DOOR_LOG=" + empty.path + "/door.log"};
  r.Run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.errors, "");
  EXPECT_TRUE(r.screen.empty()) << "the door did not start";
  EXPECT_FALSE(std::ifstream(empty.path + "/door.log").good()) << "nor opened its log";
  if (c.version) {
    EXPECT_EQ(r.output, std::string("vantobel ") + VANTOBEL_VERSION + "\n");
    return;
  }
  std::vector<std::string> lines = SplitLines(r.output);
  EXPECT_LE(lines.size(), 24u) << "a screenful";
  for (const auto& l : lines) EXPECT_LT(l.size(), 80u) << l;
  for (const UsageEntry& e : UsageTable()) {
    // The door's text names every setting, the watcher's too (they are read by the door).
    if (e.program != c.program && !(c.program == UsageEntry::Door && e.kind == UsageEntry::Environment)) continue;
    EXPECT_NE(r.output.find(e.name), std::string::npos) << e.name;
  }
  const char* usage = c.program == UsageEntry::Door    ? "Usage: vantobel "
                      : c.program == UsageEntry::Watch ? "Usage: vantobel watch "
                      : c.program == UsageEntry::Check ? "Usage: vantobel check "
                                                       : "Usage: vantobel render ";
  EXPECT_EQ(r.output.rfind(usage, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Switches, Usage,
                         ::testing::Values(UsageCase{"Help", {"--help"}, false}, UsageCase{"H", {"-h"}, false},
                                           UsageCase{"SlashQuestion", {"/?"}, false},
                                           UsageCase{"VersionAfterOtherSwitches", {"/Y", "/A", "--version"}, true},
                                           UsageCase{"WatchHelp", {"watch", "--help"}, false, UsageEntry::Watch},
                                           UsageCase{"CheckHelp", {"check", "--help"}, false, UsageEntry::Check},
                                           UsageCase{"RenderHelp", {"render", "-h"}, false, UsageEntry::Render}),
                         [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the sysop's terminal

// A terminal the door must not take: it is in the foreground of another process group, or it
// cannot be driven. Unset, the door runs with the screen in memory and says so; DOOR_LOCAL=tty
// makes it a start-up error.
struct TerminalCase {
  const char* name;
  const char* script;  // the wrapper; "$0" "$@" is the door, its standard input the terminal
  const char* term;
  const char* local;   // DOOR_LOCAL
  int exitCode;
  const char* error;   // standard error, a pattern
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

const char* kBackground = R"("$0" "$@" </dev/tty & wait $!)";  // sh -m: a job of its own group
const char* kForeground = R"(exec "$0" "$@" </dev/tty)";

const TerminalCase kTerminals[] = {
    {"InTheBackground", kBackground, "xterm-256color", "", 0,
     R"(vantobel: the door runs in the background of /dev/pts/\d+; the screen is kept in memory\n)"},
    {"InTheBackgroundWithTty", kBackground, "xterm-256color", "tty", 1,
     R"(vantobel: DOOR_LOCAL=tty, but the door runs in the background of /dev/pts/\d+\n)"},
    {"DumbTerminal", kForeground, "dumb", "", 0,
     R"(vantobel: TERM="dumb" has no cursor addressing \(cup\); the screen is kept in memory\n)"},
    {"DumbTerminalWithTty", kForeground, "dumb", "tty", 1,
     R"(vantobel: DOOR_LOCAL=tty, but TERM="dumb" has no cursor addressing \(cup\)\n)"},
};

class UntakableTerminal : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(UntakableTerminal, IsLeftAsItWas) {
  const TerminalCase& c = GetParam();
  Node node;
  DoorRun r = node.Prepared();
  r.localPty = true;
  r.term = c.term;
  r.env.push_back(std::string("DOOR_LOCAL=") + c.local);
  r.wrapper = {"sh", "-mc", c.script};
  r.timeoutMs = 3000;  // tenfold under a wrapper; a door stopped by SIGTTOU would wait for ever
  r.steps = {{kFooterPrompt, "\r"}};
  r.Run();
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_TRUE(std::regex_match(r.errors, std::regex(c.error))) << r.errors;
  EXPECT_EQ(r.localReceived.find("\x1b[?1049h"), std::string::npos) << "the door drew on the terminal";
  EXPECT_TRUE(r.LocalModesKept());
  if (c.exitCode == 0) {
    EXPECT_TRUE(r.completedSteps);
    EXPECT_TRUE(r.ScreenHas("Ilse Marchetti")) << "the run went on with the screen in memory";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, UntakableTerminal, ::testing::ValuesIn(kTerminals),
                         [](const ::testing::TestParamInfo<TerminalCase>& info) { return std::string(info.param.name); });

// Two doors started from one terminal (a multi-node BBS in the foreground): the first holds
// it, the second runs with the screen in memory, and the second outlives the first. Had the
// second taken the terminal too, it would save the first's raw modes and put them back last.
TEST(TwoDoors, OnOneTerminalLeaveItsModesAsTheyWere) {
  Node node;
  DoorRun r = node.Prepared();
  r.localPty = true;
  r.env.push_back("DOOR_LOCAL=");
  // The first logs in locally; the second takes the caller on the link once the first holds
  // the terminal ("go"), and ends only after the first has ended.
  r.wrapper = {"sh", "-c",
               R"("$0" /L </dev/tty & a=$!
                  while [ ! -e go ]; do sleep 0.01; done
                  "$0" </dev/tty & b=$!
                  wait $a; echo "first=$?" >/dev/tty
                  wait $b)"};
  DoorRunStep namePrompt;
  namePrompt.waitFor = "Enter your name";
  namePrompt.waitLocal = true;
  namePrompt.check = [&](pid_t) { node.dir.Write("go", ""); };
  DoorRunStep login{kFooterPrompt, "\r"};  // the second is at its footer: the first logs in
  login.local = true;
  DoorRunStep firstFooter;
  firstFooter.waitFor = "Orrinsbeckwald";
  firstFooter.waitLocal = true;
  firstFooter.local = true;
  firstFooter.reply = "\r";
  DoorRunStep secondEnds;
  secondEnds.waitFor = "first=";
  secondEnds.waitLocal = true;
  secondEnds.reply = "\r";
  r.steps = {namePrompt, login, firstFooter, secondEnds};
  r.timeoutMs = 4000;  // tenfold under a wrapper
  r.Run();
  EXPECT_TRUE(r.completedSteps) << r.localReceived;
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_NE(r.localReceived.find("first=0"), std::string::npos);
  // Both are node 1: the first, logged in once the second serves that node's watch socket,
  // runs without one.
  EXPECT_TRUE(std::regex_match(r.errors, std::regex(R"(vantobel: another door holds /dev/pts/\d+; the screen is kept in memory\n)"
                                                    R"(vantobel: another door serves node 1 \(\S+/node1\.sock\); )"
                                                    R"(the door runs without a watch socket\n)")))
      << r.errors;
  EXPECT_TRUE(r.LocalModesKept());
}

// With DOOR_LOCAL=tty the second door asks for a terminal it cannot have: a start-up error.
TEST(TwoDoors, TheSecondWithTtyEndsWithAClearMessage) {
  Node node;
  DoorRun r = node.Prepared();
  r.localPty = true;
  r.env.push_back("DOOR_LOCAL=");
  r.wrapper = {"sh", "-c",
               R"("$0" /L </dev/tty & a=$!
                  while [ ! -e go ]; do sleep 0.01; done
                  DOOR_LOCAL=tty "$0" </dev/tty; echo "second=$?" >/dev/tty
                  wait $a)"};
  DoorRunStep namePrompt;
  namePrompt.waitFor = "Enter your name";
  namePrompt.waitLocal = true;
  namePrompt.check = [&](pid_t) { node.dir.Write("go", ""); };
  DoorRunStep login;
  login.waitFor = "second=";
  login.waitLocal = true;
  login.local = true;
  login.reply = "\r";
  DoorRunStep footer = login;
  footer.waitFor = "Orrinsbeckwald";
  r.steps = {namePrompt, login, footer};
  r.timeoutMs = 4000;  // tenfold under a wrapper
  r.Run();
  EXPECT_TRUE(r.completedSteps) << r.localReceived;
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_NE(r.localReceived.find("second=1"), std::string::npos);
  EXPECT_TRUE(std::regex_match(r.errors, std::regex(R"(vantobel: DOOR_LOCAL=tty, but another door holds /dev/pts/\d+\n)")))
      << r.errors;
  EXPECT_TRUE(r.LocalModesKept());
}

}  // namespace
