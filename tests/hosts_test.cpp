// The built program under the BBS hosts sysops run on Linux today: each drop-file form they
// write and each way they hand the caller over (an inherited socket, standard I/O, a raw
// socket they decoded already, a loopback port the door calls, a pseudo-terminal), and the
// caller's type-ahead the host reads once the door has ended.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "support/caller_file.h"
#include "support/door_run.h"
#include "support/exit_report.h"
#include "support/shell.h"
#include "support/vterm_screen.h"

namespace {

const char* kFooterPrompt = "r ]";  // the end of "[ press enter ]" as the caller receives it

std::string Joined(const std::vector<std::string>& lines, const char* eol) {
  std::string s;
  for (const auto& l : lines) s += l + eol;
  return s;
}

std::vector<std::string> DoorSys(const std::string& port, const std::string& rate = "38400") {
  return {port,  rate, "8", "1", rate, "Y", "Y", "Y", "Y", "Jonas Fairweather", "Harbour Town, ME", "207-555-0142",
          "207-555-0199", "secret", "50", "112", "12/21/26", "2700", "45", "GR"};
}

std::vector<std::string> Dorinfo(const std::string& port, const std::string& rate) {
  return {"Test BBS", "MARTA", "OSTROVA", port, rate, "0", "JONAS", "FAIRWEATHER", "Harbour Town, ME", "1", "50", "45"};
}

std::vector<std::string> Door32(const std::string& type, const std::string& handle) {
  return {type, handle, "38400", "Test BBS 1.0", "17", "Jonas Fairweather", "Jonas", "50", "45", "1", "1"};
}

// The header's third row holds FFh, the hard space of ANSI art.
const std::string kHeader = "\x1b[1;33m\xc9\xcd\xcd header\r\n\x1b[0mrow two\r\n\xdb\xff\xdb\xff\xdb hard spaces\r\n";

struct Node {
  TempDir dir;
  explicit Node(const std::string& type) {
    dir.Write("vantobel.cfg", "Test BBS\r\nMarta Ostrova\r\n" + type + "\r\n38400\r\n");
    dir.Write("vantobel.dat", kHeader);
    dir.Mkdir("ezycom");
    WriteCallerFile(dir.path + "/ezycom/TODAY.BBS", {{1, "Ilse Marchetti", "", "Brindlecombe, UK", 2400, 1}});
  }
  DoorRun Prepared() const {
    DoorRun r;
    r.directory = dir.path;
    r.env = {"EZY=" + dir.path + "/ezycom", "DOOR_LOG=" + dir.path + "/door.log"};
    r.steps = {{kFooterPrompt, "\r"}};
    r.timeoutMs = 10000;
    return r;
  }
  std::string Driver() const {  // the driver the log's start line names
    std::string log = ReadFile(dir.path + "/door.log");
    std::size_t at = log.find(" driver=");
    return at == std::string::npos ? "" : log.substr(at + 8, log.find(' ', at + 8) - at - 8);
  }
};

std::size_t Count(const std::string& s, char c) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), c)); }

struct HostForm {
  const char* name;
  const char* type;       // vantobel.cfg line 3
  const char* file;       // the drop file's name as the host writes it
  std::string content;    // its lines and line ends
  std::vector<std::string> args;
  const char* variable;   // the DOOR_COM<n> the harness names the socket in; "" for none
  std::string options;    // after socket:<fd> (or tcp:<port>)
  std::vector<std::string> env;
  int linkFd = -1;
  bool onStdio = false, listen = false;
  const char* driver = "";  // the log's driver (a prefix)
  int ffSent = 2;           // how often the caller gets each FFh of the header
};
void PrintTo(const HostForm& f, std::ostream* os) { *os << f.name; }

const HostForm kForms[] = {
    {"DoorSysPortWithoutColon", "DOOR.SYS", "DOOR.SYS", Joined(DoorSys("COM1"), "\r\n"), {}, "DOOR_COM1", "", {}, -1,
     false, false, "socket:"},
    {"DoorSysRateAfterTheColon", "DOOR.SYS", "DOOR.SYS", Joined(DoorSys("COM1:38400"), "\r\n"), {}, "DOOR_COM1", "",
     {}, -1, false, false, "socket:"},
    {"DoorSysHighRateAfterTheColon", "DOOR.SYS", "DOOR.SYS", Joined(DoorSys("COM1:115200", "115200"), "\n"), {},
     "DOOR_COM1", "", {}, -1, false, false, "socket:"},
    {"DoorSysBlankAfterTheColon", "DOOR.SYS", "DOOR.SYS", Joined(DoorSys("COM2: "), "\r\n"), {}, "DOOR_COM2", "", {},
     -1, false, false, "socket:"},
    {"DoorSysTwoDigitPort", "DOOR.SYS", "DOOR.SYS", Joined(DoorSys("COM10:"), "\r\n"), {}, "DOOR_COM10", "", {}, -1,
     false, false, "socket:"},
    {"DoorSysSmallLettersAndLfOnly", "door.sys", "door.sys", Joined(DoorSys("COM2:"), "\n"), {}, "DOOR_COM2", "", {},
     -1, false, false, "socket:"},
    {"DorinfoComWithBaud", "DORINFO.DEF", "DORINFO1.DEF", Joined(Dorinfo("COM1", "38400 BAUD,N,8,1"), "\r\n"), {},
     "DOOR_COM1", "", {}, -1, false, false, "socket:"},
    {"DorinfoBarePortAndRate", "DORINFO.DEF", "DORINFO1.DEF", Joined(Dorinfo("1", "57600"), "\r\n"), {}, "DOOR_COM1",
     "", {}, -1, false, false, "socket:"},
    {"DorinfoSmallLettersAndLfOnly", "DORINFO.DEF", "dorinfo1.def", Joined(Dorinfo("COM1", "19200 BAUD,N,8,1"), "\n"),
     {}, "DOOR_COM1", "", {}, -1, false, false, "socket:"},
    {"DorinfoNodeTenInHex", "DORINFO.DEF", "DORINFOA.DEF", Joined(Dorinfo("COM1", "38400 BAUD,N,8,1"), "\r\n"),
     {"/N10"}, "DOOR_COM1", "", {}, -1, false, false, "socket:"},
    {"DorinfoNodeElevenOneCharacter", "DORINFO.DEF", "DORINFOa.DEF", Joined(Dorinfo("1", "57600"), "\r\n"), {"/N11"},
     "DOOR_COM1", "", {}, -1, false, false, "socket:"},
    {"Door32SocketFromLineTwo", "DOOR32.SYS", "DOOR32.SYS", Joined(Door32("2", "5"), "\r\n"), {}, "", "", {}, 5, false,
     false, "socket:5"},
    {"Door32StdioWhenTheHandleIsMinusOne", "DOOR32.SYS", "DOOR32.SYS", Joined(Door32("0", "-1"), "\r\n"), {}, "", "",
     {}, -1, true, false, "stdio", 1},
    {"Door32RawSocketNamedByDoorCom", "door32.sys", "door32.sys", Joined(Door32("2", "6"), "\n"), {}, "", "",
     {"DOOR_COM1=socket:door32,raw"}, 6, false, false, "socket:door32,raw", 1},
    {"DorinfoTwoDigitPort", "DORINFO.DEF", "DORINFO1.DEF", Joined(Dorinfo("COM10", "38400 BAUD,N,8,1"), "\r\n"), {},
     "DOOR_COM10", "", {}, -1, false, false, "socket:"},
    {"Door32WwivCommTypeZeroWithItsSocket", "DOOR32.SYS", "DOOR32.SYS", Joined(Door32("0", "5"), "\r\n"), {},
     "DOOR_COM1", "", {}, 5, false, false, "socket:5"},
    {"Door32MysticHandleZeroOnASocket", "DOOR32.SYS", "door32.sys", Joined(Door32("2", "0"), "\r\n"), {}, "", "", {},
     -1, true, false, "socket:0"},
    {"DoorSysWithAByteOrderMark", "DOOR.SYS", "DOOR.SYS", "\xEF\xBB\xBF" + Joined(DoorSys("COM1:"), "\r\n"), {},
     "DOOR_COM1", "", {}, -1, false, false, "socket:"},
    // Synchronet's socket:%H,%P: the client's protocol, or raw on its decoded pass-through socket.
    {"SynchronetPercentPTelnet", "DOOR32.SYS", "DOOR32.SYS", Joined(Door32("2", "5"), "\r\n"), {}, "", "",
     {"DOOR_COM1=socket:5,Telnet"}, 5, false, false, "socket:5,Telnet", 2},
    {"SynchronetPercentPRaw", "DOOR32.SYS", "DOOR32.SYS", Joined(Door32("2", "5"), "\r\n"), {}, "", "",
     {"DOOR_COM1=socket:5,raw"}, 5, false, false, "socket:5,raw", 1},
    {"SynchronetPercentPRLogin", "DOOR32.SYS", "DOOR32.SYS", Joined(Door32("2", "5"), "\r\n"), {}, "", "",
     {"DOOR_COM1=socket:5,RLogin"}, 5, false, false, "socket:5,RLogin", 1},
    {"SynchronetPercentPSsh", "DOOR32.SYS", "DOOR32.SYS", Joined(Door32("2", "5"), "\r\n"), {}, "", "",
     {"DOOR_COM1=socket:5,SSH"}, 5, false, false, "socket:5,SSH", 1},
    {"TcpCallsTheBbs", "DOOR.SYS", "DOOR.SYS", Joined(DoorSys("COM2:"), "\r\n"), {}, "DOOR_COM2", "", {}, -1, false,
     true, "tcp:", 1},
    {"TcpWithTelnet", "DOOR.SYS", "DOOR.SYS", Joined(DoorSys("COM2:"), "\r\n"), {}, "DOOR_COM2", ",telnet", {}, -1,
     false, true, "tcp:", 2},
};

class HostFormRun : public ::testing::TestWithParam<HostForm> {};

// The caller gets the bulletin over the link the host handed over, and one Enter ends it.
TEST_P(HostFormRun, TheCallerGetsTheBulletinOverTheLink) {
  const HostForm& f = GetParam();
  Node node(f.type);
  node.dir.Write(f.file, f.content);
  DoorRun r = node.Prepared();
  r.args = f.args;
  r.linkVariable = f.variable;
  r.linkOptions = f.options;
  r.linkFd = f.linkFd;
  r.stdio = f.onStdio;
  r.listen = f.listen;
  r.env.insert(r.env.end(), f.env.begin(), f.env.end());
  r.Run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.completedSteps);
  EXPECT_NE(r.received.find(" header"), std::string::npos);
  EXPECT_TRUE(r.ScreenHas("Ilse Marchetti"));
  EXPECT_EQ(node.Driver().rfind(f.driver, 0), 0u) << node.Driver();
  EXPECT_EQ(Count(r.received, '\xff'), 2u * static_cast<std::size_t>(f.ffSent));
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostFormRun, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<HostForm>& info) { return std::string(info.param.name); });

// A door run as root, the host's directory another user's: that user links the caller file to
// one only root may read. The caller gets "Caller file not found!" and none of its bytes; the
// sysop's line says why. A link to that user's own file is listed as any file is.
TEST(HostFileLink, RootsDoorFollowsALinkOnlyToAFileOfTheDirectorysOwner) {
  if (geteuid() != 0 || !Have("setpriv")) GTEST_SKIP() << "needs root and setpriv (util-linux)";
  for (const bool theirs : {false, true}) {
    SCOPED_TRACE(theirs ? "to their own file" : "to root's file");
    Node node("DOOR.SYS");
    node.dir.Write("DOOR.SYS", Joined(DoorSys("COM1:"), "\r\n"));
    ASSERT_EQ(chmod(node.dir.path.c_str(), 0755), 0);
    const std::string host = node.dir.Mkdir("theirs"), secret = node.dir.Mkdir("secret");
    ASSERT_EQ(chmod(secret.c_str(), 0700), 0);
    const std::string target = (theirs ? host + "/mine.bbs" : secret + "/TODAY.BBS");
    WriteCallerFile(target, {{1, "root:$6$not-yours", "", "Shadow", 2400, 0}});
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(chown(host.c_str(), 65534, 65534), 0);
    if (theirs) {
      ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    }
    const Shelled made = Shell("setpriv --reuid=65534 --regid=65534 --clear-groups ln -s " + target + " " + host + "/TODAY.BBS");
    ASSERT_EQ(made.status, 0) << made.output;
    DoorRun r = node.Prepared();
    r.env[0] = "EZY=" + host;
    r.linkVariable = "DOOR_COM1";
    r.captureStderr = true;
    r.Run();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.completedSteps);
    EXPECT_EQ(r.received.find("not-yours") != std::string::npos, theirs);
    EXPECT_EQ(r.ScreenHas("Caller file not found! Inform your sysop!"), !theirs);
    const std::string line = "caller file not found (ezycom): " + host +
                             "/TODAY.BBS: a link to a file of user 0 in a directory of user 65534: not followed";
    EXPECT_EQ(r.errors, theirs ? "" : "vantobel: " + line + "\n");
    EXPECT_EQ(ReadFile(node.dir.path + "/door.log").find("note text=\"" + line + "\"") != std::string::npos, !theirs);
  }
}

// A telnet client as a caller runs one: it answers the door's requests as RFC 1143 has a
// client answer them, answers a timing mark, and keeps what its terminal would show. With
// `negotiated`, a host in front of the door has put it in character mode already.
struct TelnetClient {
  enum : uint8_t { Will = 251, Wont, Do, Dont };
  bool mine[256] = {}, servers[256] = {};  // its own options on, the other side's on
  std::string shown;  // the data, telnet taken out
  std::string sent;   // its answers
  int commands = 0;   // option commands it was sent
  int stage = 0;
  uint8_t verb = 0;
  explicit TelnetClient(bool negotiated) {
    if (negotiated) servers[1] = servers[3] = mine[3] = true;
  }
  std::string Take(const std::string& bytes) {
    std::string answer;
    for (unsigned char b : bytes) {
      if (stage == 0 && b != 0xFF) {
        shown.push_back(static_cast<char>(b));
      } else if (stage == 0) {
        stage = 1;
      } else if (stage == 1) {
        if (b == 0xFF) shown.push_back('\xFF');
        verb = b;
        stage = b >= Will && b <= Dont ? 2 : 0;
      } else {
        stage = 0;
        ++commands;
        answer += Answer(b);
      }
    }
    sent += answer;
    return answer;
  }
  std::string Answer(uint8_t option) {
    auto reply = [&](uint8_t v) { return std::string{'\xFF', static_cast<char>(v), static_cast<char>(option)}; };
    const bool on = verb == Will || verb == Do;
    bool& state = verb == Will || verb == Wont ? servers[option] : mine[option];
    if (verb == Do && option == 6) return reply(Will);  // a timing mark is always answered
    if (state == on) return "";                         // no news
    const bool agree = verb == Will ? option == 1 || option == 3 : verb == Do ? option == 3 : true;
    if (on && !agree) return reply(verb == Will ? Dont : Wont);
    state = on;
    return reply(verb == Will ? (on ? Do : Dont) : verb == Wont ? Dont : on ? Will : Wont);
  }
};

// Behind a plain listener the door puts the client in character mode itself: it will echo,
// both sides suppress go-ahead, and nobody answers an answer. Behind a host that did that
// already the offer is no news: the client's modes stay as they were (no echo twice), and
// what it shows is byte for byte what a raw link shows.
TEST(HostTelnet, TheDoorsOfferIsCharacterModeAndHarmless) {
  Node raw("DOOR.SYS");
  raw.dir.Write("DOOR.SYS", Joined(DoorSys("COM2:"), "\r\n"));
  DoorRun plain = raw.Prepared();
  plain.linkOptions = ",raw";
  plain.Run();
  ASSERT_EQ(plain.exitCode, 0);
  EXPECT_FALSE(plain.offered);
  for (bool negotiated : {false, true}) {
    SCOPED_TRACE(negotiated ? "a host negotiated already" : "a plain listener");
    Node node("DOOR.SYS");
    node.dir.Write("DOOR.SYS", Joined(DoorSys("COM2:"), "\r\n"));
    TelnetClient client(negotiated);
    DoorRun r = node.Prepared();
    r.callerTerminal = [&](const std::string& fromDoor) { return client.Take(fromDoor); };
    r.Run();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.completedSteps);
    EXPECT_TRUE(r.offered);
    EXPECT_EQ(client.commands, 4) << "the offer and nothing more";
    EXPECT_EQ(client.sent, negotiated ? "\xFF\xFB\x06" : "\xFF\xFD\x01\xFF\xFD\x03\xFF\xFB\x03\xFF\xFB\x06");
    EXPECT_TRUE(client.servers[1] && client.servers[3] && client.mine[3]) << "character mode, the door echoes";
    EXPECT_EQ(client.shown, plain.received);
  }
}

// A raw link carries FFh as it is the other way too: the caller's FFh is one key, so the Enter
// behind it still ends the door (a telnet link would take FFh CR for a command).
TEST(HostRaw, TheCallersFFIsOneKey) {
  Node node("DOOR32.SYS");
  node.dir.Write("DOOR32.SYS", Joined(Door32("2", "5"), "\r\n"));
  DoorRun r = node.Prepared();
  r.linkVariable = "";
  r.linkFd = 5;
  r.env.push_back("DOOR_COM1=socket:door32,raw");
  r.steps = {{kFooterPrompt, "\xff\r"}};
  r.Run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.completedSteps);
}

// Keys typed right after the last Enter, in the same packet, are the BBS's: the host that
// shares the socket with the door reads them once the door has ended.
TEST(HostTypeAhead, KeysAfterTheLastEnterStayInTheSocket) {
  for (const char* options : {"", ",raw"}) {
    SCOPED_TRACE(options);
    Node node("DOOR.SYS");
    node.dir.Write("DOOR.SYS", Joined(DoorSys("COM2:"), "\r\n"));
    DoorRun r = node.Prepared();
    r.linkOptions = options;
    r.bbsKeepsLink = true;
    r.steps = {{kFooterPrompt, std::string(*options ? "\r" : "\r\n") + "g\r\xff\xfd\x01"}};
    r.Run();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.leftInLink, "g\r\xff\xfd\x01");
  }
}

// A host in front of a UTF-8 caller: every byte from 80h up as its CP437 glyph in UTF-8.
std::string HostConverts(const std::string& bytes) {
  std::string out;
  char u[4];
  for (unsigned char b : bytes)
    if (b < 0x80)
      out.push_back(static_cast<char>(b));
    else
      out.append(u, static_cast<std::size_t>(Utf8Encode(Cp437ToUnicode[b], u)));
  return out;
}

// Runs the door on a pseudo-terminal whose host converts its output for a UTF-8 caller; the
// caller's screen afterwards, each row between line ends.
std::string ShownByAConvertingHost(DoorRun& r) {
  r.callerPty = true;
  VtermScreen caller(24, 80, VtermCharset::Utf8);
  r.callerTerminal = [&](const std::string& fromDoor) {
    caller.Feed(HostConverts(fromDoor));
    return caller.TakeAnswer();
  };
  r.Run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.completedSteps);
  std::string shown = "\n";
  for (int row = 1; row <= caller.rows(); ++row) shown += caller.Row(row) + "\n";
  return shown;
}

// Hosts that run a door on a pseudo-terminal turn its CP437 into UTF-8 for a UTF-8 caller.
// There autoutf8 sees its probe come out as three glyphs and keeps CP437, which the host then
// shows right; utf8 has every box converted twice.
TEST(HostPty, AutoUtf8KeepsCp437BehindAConvertingHost) {
  const std::string art = "\xc9\xcd\xcd", hard = "\xdb\xff\xdb\xff\xdb", rule(80, '\xc4');
  const struct {
    const char* options;
    std::vector<std::string> rows;  // rows the caller sees
  } cases[] = {
      {",autoutf8", {HostConverts(art) + " header", HostConverts(hard) + " hard spaces", HostConverts(rule)}},
      // Converted twice, a rule is three rows wide and the header scrolls away.
      {",utf8", {HostConverts(HostConverts(hard)) + " hard spaces"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Node node("DOOR32.SYS");
    node.dir.Write("DOOR32.SYS", Joined(Door32("0", "-1"), "\n"));
    DoorRun r = node.Prepared();
    r.env.push_back(std::string("DOOR_COM1=stdio") + c.options);
    const std::string shown = ShownByAConvertingHost(r);
    for (const auto& row : c.rows) EXPECT_NE(shown.find("\n" + row + "\n"), std::string::npos) << row << shown;
  }
  EXPECT_EQ(HostConverts(art), "╔══");
}

// The example wrapper as a sysop installs it, started by such a host with "stdio": it must
// not force utf8, and it keeps the door off the host's terminal.
TEST(HostPty, TheExampleWrapperSuitsAConvertingHost) {
  Node node("DOOR32.SYS");
  node.dir.Write("DOOR32.SYS", Joined(Door32("0", "-1"), "\n"));
  DoorRun r = node.Prepared();
  r.env.push_back("VANTOBEL_HOME=" + node.dir.path);
  r.env.push_back("DOOR_LOCAL=tty");  // the wrapper's own setting must win
  // sh -c <script> <wrapper> <node directory> <the program>
  r.wrapper = {"sh", "-c", "VANTOBEL=\"$2\" exec sh \"$0\" \"$1\" stdio",
               std::string(VANTOBEL_SOURCE) + "/examples/vantobel-door.sh", node.dir.path};
  const std::string shown = ShownByAConvertingHost(r);
  EXPECT_NE(shown.find("\n╔══ header\n"), std::string::npos) << shown;
  EXPECT_EQ(r.received.find("\x1b[?1049"), std::string::npos) << "curses on the host's terminal";
}

// The example wrapper's own choices, with a stand-in program that shows what it was given.
struct WrapperRun {
  int status = -1;
  std::string out;  // standard output and error
};
WrapperRun RunTheWrapper(const TempDir& dir, const std::string& env) {
  const std::string program = dir.Write("show", "#!/bin/sh\necho \"EZY=${EZY-unset} DOOR_COM1=$DOOR_COM1 $*\"\n");
  chmod(program.c_str(), 0755);
  const std::string cmd = "env -i PATH=/usr/bin:/bin VANTOBEL=" + program + " " + env + " sh " + VANTOBEL_SOURCE +
                          "/examples/vantobel-door.sh /srv/bbs/node1 5,Telnet /N1 2>&1";
  WrapperRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

// Whose callers and the home are the settings file's (or the environment's) now: the wrapper
// passes them on as they are, and sets only the link and the screen.
TEST(HostWrapper, PassesWhoseCallersOnAndSetsOnlyTheLink) {
  TempDir dir;
  const struct {
    std::string env;
    const char* ezy;
  } cases[] = {
      {"", "EZY=unset"},
      {"EZY=/bbs/ezy", "EZY=/bbs/ezy"},
      {"SBBSDATA=/sbbs/data", "EZY=unset"},  // Synchronet names its own data directory
      {"VANTOBEL_CALLERS=wwiv:/wwiv/gfiles", "EZY=unset"},
      {"SBBSDATA=/sbbs/data EZY=/bbs/ezy", "EZY=/bbs/ezy"},
      {"VANTOBEL_HOME=" + dir.path + "/gone", "EZY=unset"},  // the door's to read, and to say
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    WrapperRun r = RunTheWrapper(dir, c.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(c.ezy) + " DOOR_COM1=socket:5,Telnet /D/srv/bbs/node1 /N1\n");
  }
}

// The wrapper as a host runs it, with nothing but the settings file: the door finds its home,
// the callers and the log there; a setting of the host's entry wins over the file's.
TEST(HostWrapper, TheSettingsFileReachesTheDoorThroughTheWrapper) {
  for (bool entryHome : {false, true}) {
    SCOPED_TRACE(entryHome ? "the entry's own VANTOBEL_HOME" : "the file's");
    Node node("DOOR32.SYS");
    node.dir.Write("DOOR32.SYS", Joined(Door32("0", "-1"), "\n"));
    node.dir.Mkdir("home");
    for (const char* f : {"vantobel.cfg", "vantobel.dat"})
      std::rename((node.dir.path + "/" + f).c_str(), (node.dir.path + "/home/" + f).c_str());
    const std::string conf = node.dir.Write(
        "vantobel.conf", "VANTOBEL_HOME=" + node.dir.path + (entryHome ? "/elsewhere" : "/home") + "\nEZY=" +
                             node.dir.path + "/ezycom\nDOOR_LOG=" + node.dir.path + "/door.log\n" +
                             "DOOR_LINK_OPTIONS=autoutf8\n");
    DoorRun r;
    r.directory = node.dir.path;
    r.env = {"VANTOBEL_CONF=" + conf};
    if (entryHome) r.env.push_back("VANTOBEL_HOME=" + node.dir.path + "/home");
    r.steps = {{kFooterPrompt, "\r"}};
    r.timeoutMs = 10000;
    r.stdio = true;
    r.wrapper = {"sh", "-c", "VANTOBEL=\"$2\" exec sh \"$0\" \"$1\" stdio",
                 std::string(VANTOBEL_SOURCE) + "/examples/vantobel-door.sh", node.dir.path};
    r.Run();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.completedSteps) << r.received;
    EXPECT_NE(r.received.find(" header"), std::string::npos);
    EXPECT_TRUE(r.ScreenHas("Ilse Marchetti"));
    EXPECT_EQ(node.Driver(), "stdio,autoutf8");
  }
}

// A sysop checks an entry by putting --check before its words: the same settings file, the
// same drop file and link, and the check's verdict in place of a door.
TEST(HostWrapper, ChecksWhatAnEntryWouldGiveTheDoor) {
  Node node("DOOR32.SYS");
  node.dir.Write("DOOR32.SYS", Joined(Door32("0", "-1"), "\n"));
  const std::string conf = node.dir.Write("vantobel.conf", "VANTOBEL_HOME=" + node.dir.path + "\nEZY=" +
                                                               node.dir.path +
                                                               "/ezycom\nDOOR_WATCH=off\nDOOR_LINK_OPTIONS=autoutf8\n");
  const Shelled r = Shell("cd / && VANTOBEL=" + std::string(VANTOBEL_BIN) + " VANTOBEL_CONF=" + conf + " sh " +
                          VANTOBEL_SOURCE + "/examples/vantobel-door.sh --check " + node.dir.path + " stdio </dev/null");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("ok    link       COM1, DOOR_COM1=stdio,autoutf8"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("vantobel check: a door would work"), std::string::npos) << r.output;
  EXPECT_NE(access((node.dir.path + "/door.log").c_str(), F_OK), 0);  // nothing written
}

// The entries the host pages (docs/hosts/) and the shipped host files give a sysop to paste:
// every command line of the wrapper in them, with the host's codes as the host fills them in,
// run through that host's stand-in (its drop file, its way of handing the caller over).
struct HostPage {
  const char* host;
  const char* file;  // in the source tree
  std::vector<std::pair<std::string, std::string>> codes;  // the host's code, what it becomes
  std::function<std::vector<std::string>(const std::string& file)> commands;  // the wrapper lines
  bool needsNode = true;  // the drop file names no node to the door (DOOR.SYS, DORINFO<n>.DEF): /N must
};

// Each `/usr/bin/vantobel-door ...` on a page, to the quote or the line's end.
std::vector<std::string> QuotedCommands(const std::string& page) {
  std::vector<std::string> found;
  for (std::size_t at = 0; (at = page.find("/usr/bin/vantobel-door ", at)) != std::string::npos;) {
    const std::size_t end = page.find_first_of("`'\n", at);
    found.push_back(page.substr(at, end - at));
    at = end;
  }
  return found;
}

// The README's host table: each `vantobel-door ...` in the rows of one host.
std::function<std::vector<std::string>(const std::string&)> ReadmeRows(const std::string& row) {
  return [row](const std::string& readme) {
    std::vector<std::string> found;
    for (const std::string& line : SplitLines(readme)) {
      if (line.rfind("| " + row, 0) != 0) continue;
      for (std::size_t at = 0; (at = line.find("`vantobel-door ", at)) != std::string::npos;) {
        const std::size_t end = line.find('`', at + 1);
        found.push_back("/usr/bin/" + line.substr(at + 1, end - at - 1));
        at = end;
      }
    }
    return found;
  };
}

// install-xtrn.ini's `cmd = ` lines.
std::vector<std::string> IniCommands(const std::string& ini) {
  std::vector<std::string> found;
  for (const std::string& line : SplitLines(ini))
    if (line.rfind("cmd = ", 0) == 0) found.push_back(line.substr(6));
  return found;
}

// An ENiGMA menu entry's `cmd:` and `args: [ "...", ... ]`, as one command line.
std::vector<std::string> MenuCommands(const std::string& menu) {
  std::vector<std::string> found;
  std::string cmd;
  for (const std::string& line : SplitLines(menu)) {
    const std::size_t c = line.find("cmd: ");
    if (c != std::string::npos) cmd = line.substr(c + 5);
    const std::size_t a = line.find("args: [");
    if (a == std::string::npos) continue;
    std::string command = cmd;
    for (std::size_t q = line.find('"', a); q != std::string::npos; q = line.find('"', line.find('"', q + 1) + 1))
      command.append(1, ' ').append(line, q + 1, line.find('"', q + 1) - q - 1);
    found.push_back(command);
  }
  return found;
}

const char* kPortFromHost = "HOST_LISTENS";  // the stand-in's loopback port, as tcp:<port>

const HostPage kPages[] = {
    {"synchronet", "examples/hosts/synchronet/install-xtrn.ini", {{"%N", "{dir}"}, {"%H", "5"}, {"%P", "Telnet"}, {"%#", "2"}},
     IniCommands, false},
    {"synchronet", "docs/hosts/synchronet.md", {{"%N", "{dir}"}, {"%H", "5"}, {"%P", "Telnet"}, {"%#", "2"}},
     QuotedCommands, false},
    {"enigma", "examples/hosts/enigma/menu.hjson", {{"{dropFileDir}", "{dir}"}, {"{srvPort}", "{port}"}, {"{node}", "2"}},
     MenuCommands},
    {"enigma", "docs/hosts/enigma.md", {{"{dropFileDir}", "{dir}"}, {"{srvPort}", "{port}"}, {"{node}", "2"}},
     MenuCommands},
    {"mystic", "docs/hosts/mystic.md", {{"%P", "{dir}"}, {"%3", "2"}}, QuotedCommands},
    {"wwiv", "docs/hosts/wwiv.md", {{"%I", "{dir}"}, {"%H", "5"}, {"%N", "2"}, {"%Z", "{port}"}}, QuotedCommands},
    {"ezycom", "docs/hosts/ezycom.md", {{"/srv/bbs/node1", "{dir}"}, {"/N1", "/N2"}}, QuotedCommands},
    {"synchronet", "README.md", {{"%N", "{dir}"}, {"%H", "5"}, {"%P", "Telnet"}}, ReadmeRows("Synchronet"), false},
    {"enigma", "README.md", {{"{dropFileDir}", "{dir}"}, {"{srvPort}", "{port}"}, {"{node}", "2"}}, ReadmeRows("ENiGMA")},
    {"mystic", "README.md", {{"%P", "{dir}"}, {"%3", "2"}}, ReadmeRows("Mystic")},
    {"wwiv", "README.md", {{"%I", "{dir}"}, {"%H", "5"}, {"%N", "2"}, {"%Z", "{port}"}}, ReadmeRows("WWIV")},
};
void PrintTo(const HostPage& p, std::ostream* os) { *os << p.file; }

std::string Replaced(std::string s, const std::string& code, const std::string& with) {
  for (std::size_t at = 0; (at = s.find(code, at)) != std::string::npos; at += with.size()) s.replace(at, code.size(), with);
  return s;
}

class HostPageEntry : public ::testing::TestWithParam<HostPage> {};

TEST_P(HostPageEntry, EachCommandLineRunsUnderTheHostsStandIn) {
  const HostPage& page = GetParam();
  const std::vector<std::string> commands = page.commands(ReadFile(std::string(VANTOBEL_SOURCE) + "/" + page.file));
  ASSERT_FALSE(commands.empty()) << "no entry on the page";
  for (std::string command : commands) {
    SCOPED_TRACE(command);
    std::istringstream words(command);
    std::string program, dir, link;
    words >> program >> dir >> link;
    ASSERT_EQ(program, "/usr/bin/vantobel-door");
    // The host's drop file for the way it hands the caller over: DOOR.SYS where the page's
    // node is only the /N, DOOR32.SYS naming a socket, standard I/O or Mystic's handle 0.
    const bool doorSys = std::string(page.host) == "wwiv" || std::string(page.host) == "ezycom";
    const bool onStdio = link.rfind("stdio", 0) == 0 || link == "socket:door32";
    const bool listens = link.rfind("tcp:", 0) == 0;
    Node node(doorSys ? "DOOR.SYS" : "DOOR32.SYS");
    node.dir.Write(doorSys ? "DOOR.SYS" : "DOOR32.SYS",
                   doorSys ? Joined(DoorSys("COM1"), "\r\n")
                           : Joined(Door32("2", link == "socket:door32" ? "0" : onStdio || listens ? "-1" : "5"), "\r\n"));
    for (const auto& [code, with] : page.codes) command = Replaced(command, code, with);
    command = Replaced(Replaced(command, "{dir}", node.dir.path), "{port}", std::string("${") + kPortFromHost + "#tcp:}");
    command = Replaced(command, "/usr/bin/vantobel-door", "sh " + std::string(VANTOBEL_SOURCE) + "/examples/vantobel-door.sh");
    DoorRun r = node.Prepared();
    r.env.push_back("DOOR_LINK_OPTIONS=autoutf8");  // as the installed settings file gives it
    r.linkVariable = listens ? kPortFromHost : "";
    r.linkFd = onStdio || listens ? -1 : 5;
    r.stdio = onStdio;
    r.listen = listens;
    r.wrapper = {"sh", "-c", "VANTOBEL=\"$0\" exec " + command};
    r.Run();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.completedSteps) << r.received;
    EXPECT_NE(r.received.find(" header"), std::string::npos);
    EXPECT_TRUE(r.ScreenHas("Ilse Marchetti") || command.find(" /Y") != std::string::npos);
    const std::string log = ReadFile(node.dir.path + "/door.log");
    const bool nodeGiven = command.find(" /N") != std::string::npos;
    EXPECT_TRUE(nodeGiven || !page.needsNode) << "every node would be node 1";
    EXPECT_NE(log.find(nodeGiven ? " node=2 start " : " node=1 start "), std::string::npos) << log;
    const std::string driver = listens ? "tcp:" : link == "socket:door32" ? "socket:door32" : onStdio ? "stdio" : "socket:5";
    EXPECT_EQ(node.Driver().rfind(driver, 0), 0u) << node.Driver();
    EXPECT_NE(node.Driver().find("autoutf8"), std::string::npos) << node.Driver();
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostPageEntry, ::testing::ValuesIn(kPages),
                         [](const ::testing::TestParamInfo<HostPage>& info) {
                           std::string name = info.param.file;
                           if (name == "README.md") name += std::string("_") + info.param.host;
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// The screen is chosen before the drop file is read: a terminal taken then, which the drop
// file's stdio turns out to be the caller's, is given back before anything is drawn on it.
TEST(HostPty, TheCallersTerminalIsNotTheSysopsScreen) {
  for (const char* local : {"DOOR_LOCAL=", "DOOR_LOCAL=tty"}) {
    SCOPED_TRACE(local);
    const bool forced = std::string(local) == "DOOR_LOCAL=tty";
    Node node("DOOR32.SYS");
    node.dir.Write("DOOR32.SYS", Joined(Door32("0", "-1"), "\n"));
    DoorRun r = node.Prepared();
    r.callerPty = true;
    r.captureStderr = true;
    r.env.push_back(local);
    r.env.push_back("TERM=xterm");
    r.Run();
    // Not one byte of curses (the alternate screen, a clear, the title) reached the caller.
    if (forced) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.errors, "vantobel: DOOR_LOCAL=tty, but the terminal is the caller's link (the drop file's stdio on COM1)\n");
      EXPECT_EQ(r.received, "") << NamedBytes(r.received);
      continue;
    }
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.completedSteps);
    EXPECT_EQ(r.received.rfind("\x1b[1;33m", 0), 0u) << NamedBytes(r.received.substr(0, 80));
    EXPECT_EQ(r.received.find("\x1b[?1049"), std::string::npos);
    EXPECT_EQ(r.errors, "");
  }
}

// Mystic on Linux writes comm type 2 with handle 0: the door's standard input, which may be
// a pseudo-terminal rather than a socket. The caller is on standard I/O.
// So does socket:door32, the README's line for Mystic.
TEST(HostPty, HandleZeroThatIsNoSocketIsStandardIo) {
  for (const char* com : {"", "socket:door32,autoutf8"}) {
    SCOPED_TRACE(com);
    Node node("DOOR32.SYS");
    node.dir.Write("DOOR32.SYS", Joined(Door32("2", "0"), "\r\n"));
    DoorRun r = node.Prepared();
    r.env.push_back(std::string("DOOR_COM1=") + com);
    const std::string shown = ShownByAConvertingHost(r);
    EXPECT_NE(shown.find("\n╔══ header\n"), std::string::npos) << shown;
    EXPECT_EQ(node.Driver(), *com ? com : "stdio");
  }
}

// The host's terminal is the door's standard error too: the sysop's line of an error end goes
// to the log only, never to the caller.
TEST(HostPty, TheSysopsLineStaysOffTheCallersTerminal) {
  Node node("DOOR32.SYS");
  node.dir.Write("DOOR32.SYS", Joined(Door32("0", "-1"), "\n"));
  std::remove((node.dir.path + "/ezycom/TODAY.BBS").c_str());
  node.dir.Mkdir("ezycom/TODAY.BBS");
  DoorRun r = node.Prepared();
  r.callerPty = true;
  r.steps = {};
  r.Run();
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_NE(r.received.find(" header"), std::string::npos) << "the link was open";
  EXPECT_EQ(r.received.find("vantobel:"), std::string::npos) << r.received;
  EXPECT_NE(ReadFile(node.dir.path + "/door.log").find(" end exit=5 reason=error"), std::string::npos);
}

}  // namespace
