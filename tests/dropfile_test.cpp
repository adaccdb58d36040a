/*
 * Puts sample drop files into a temporary directory, runs LoadDropFile on them and compares the
 * fields it leaves in the shared Door record with expected values. Build makes each sample from a
 * list of good lines with a few replaced or cut off, and tables of such samples feed parameterized
 * tests for the three file formats and the local log-in. Door carries state both ways: a test sets
 * dropFileKind, and where needed the path and node, before the call and reads the caller
 * afterwards. Input that ends the program is loaded in a child process, which reports through its
 * exit code, its standard error or files the parent reads back.
 */
#include "door/dropfile.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "door/config.h"
#include "door/state.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/link/serial.h"
#include "support/door_run.h"
#include "support/door_test.h"
#include "support/temp_files.h"

namespace {

// DOOR.SYS as a BBS writes it (the 52-line form; the door reads the first 20).
const std::vector<std::string> kDoorSys = {
    "COM2:", "19200", "8", "1", "19200", "Y", "Y", "Y", "Y", "John Q Smith", "Springfield, IL",
    "555 123-4567", "555 765-4321", "SECRET", "100", "42", "01/31/95", "2700", "45", "GR", "23",
    "Y", "1,2,3", "7", "12/31/99", "10", "N", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0",
    "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0"};

// DORINFO1.DEF as a BBS writes it.
const std::vector<std::string> kDorinfo = {
    "NIGHT OWL BBS", "JOHN", "SYSOP", "COM1", "19200 BAUD,N,8,1", "0", "Jane", "Doe",
    "Springfield, IL", "1", "100", "45", "extra"};

using Changes = std::map<int, std::string>;  // line number (1-based) -> content

// Applies the changes first and cuts afterwards, so a change beyond keep is simply dropped. Keys
// of changes count from 1: {4, "COM0"} replaces lines[3]. A key must lie within the list, since
// the index is not checked. The default keep of 99 is above the longest sample's 52 lines and cuts
// nothing. The last line gets its eol too; a sample without one has to append its tail by hand.
std::string Build(std::vector<std::string> lines, const Changes& changes, const char* eol,
                  std::size_t keep = 99) {
  for (const auto& [n, text] : changes) lines[static_cast<size_t>(n - 1)] = text;
  if (lines.size() > keep) lines.resize(keep);
  std::string s;
  for (const auto& l : lines) s += l + eol;
  return s;
}

class DropFileTest : public DoorTest {
 protected:
  // Door.dropFilePath points here after SetUp, so a file written through dir is where the readers
  // look. Tests that loop over cases with different file names make a TempDir of their own for
  // each case and repoint the path.
  TempDir dir;
  // Runs after the base class has set up, so the values below are the ones a test starts from.
  void SetUp() override {
    DoorTest::SetUp();
    ProcessSetArgs({"vantobel"});
    // As DoorOpen leaves the record before the drop file is read.
    Door.commPort = 0;
    // Starts as local, so a case that expects a remote caller passes only if the load clears the
    // flag. The port above starts at 0 for the same reason: a -1 afterwards can only come from the
    // load.
    Door.localMode = 1;
    // Node 1 makes DORINFO1.DEF the name looked for, which is why most DORINFO samples are written
    // under it.
    Door.nodeNumber = 1;
    Door.ansiEnabled = 0;
    Door.dropFilePath = dir.Dos();
  }
  // The arguments live outside the fixture, so a test that gave switches or a node would otherwise
  // pass them on to the next test in the same process.
  void TearDown() override {
    ProcessSetArgs({"vantobel"});
    DoorTest::TearDown();
  }
  // The child of a death test shares no memory with its parent, so its last screen travels through
  // this file.
  std::string Dump() const { return dir.path + "/screen.dump"; }
};
using DropFileDeathTest = DropFileTest;

// What LoadDropFile leaves.
struct Caller {
  // Counts from 0, with -1 for a local caller: COM2 in a file is expected as 1 here.
  int16_t commPort;
  // Kept apart from commPort because the two can disagree: a DORINFO rate of 0 makes the caller
  // local while the port stays 0.
  bool local;
  // Holds the low 16 bits of the rate: 115200 - 65536 = 49664. A 0 here therefore does not prove a
  // local caller, as 65536 leaves 0 too.
  uint16_t baud;
  // The first and last names are expected in capitals, the full name in the file's own spelling.
  std::string first, last, full;
  // A number and not the enum, since DORINFO's graphics line is stored as it stands: a 7 there is
  // expected back as 7.
  uint8_t graphics;
  // Signed 16-bit values that treat overflow differently: security 70000 wraps to 70000 - 65536 =
  // 4464, while 40000 minutes are capped at 32767. Negative minutes such as -5 pass through.
  int16_t security, minutes;
};

// Uses EXPECT and not ASSERT, so one run shows each field that differs. A failure is reported at
// these lines; the name of the parameterized test tells which sample it was.
void ExpectCaller(const Caller& want) {
  EXPECT_EQ(Door.commPort, want.commPort);
  EXPECT_EQ(Door.localMode != 0, want.local);
  EXPECT_EQ(Door.baudRate, want.baud);
  EXPECT_EQ(Door.userFirstName, want.first);
  EXPECT_EQ(Door.userLastName, want.last);
  EXPECT_EQ(Door.userFullName, want.full);
  EXPECT_EQ(Door.graphicsMode, want.graphics);
  EXPECT_EQ(Door.securityLevel, want.security);
  EXPECT_EQ(Door.timeLeftMinutes, want.minutes);
}

// ---- DOOR.SYS ----

struct DoorSysCase {
  // Becomes the last part of the test's name, so it must be unique within its table and hold
  // letters and digits only, as GoogleTest requires.
  const char* name;
  std::string content;
  Caller want;
};
// GoogleTest finds this overload through the type's namespace and prints the name when a case
// fails; without it the parameter would be shown as raw bytes.
void PrintTo(const DoorSysCase& c, std::ostream* os) { *os << c.name; }

const DoorSysCase kDoorSysCases[] = {
    {"CrLf", Build(kDoorSys, {}, "\r\n"), {1, false, 19200, "JOHN", "QSMITH", "John Q Smith", Ansi, 100, 45}},
    {"LfOnly", Build(kDoorSys, {}, "\n"), {1, false, 19200, "JOHN", "QSMITH", "John Q Smith", Ansi, 100, 45}},
    {"Com0IsLocal", Build(kDoorSys, {{1, "COM0:"}}, "\r\n"),
     {-1, true, 19200, "JOHN", "QSMITH", "John Q Smith", Ansi, 100, 45}},
    {"Com10IsPortTen", Build(kDoorSys, {{1, "COM10:"}}, "\r\n"),
     {9, false, 19200, "JOHN", "QSMITH", "John Q Smith", Ansi, 100, 45}},
    {"PortWithoutColon", Build(kDoorSys, {{1, "COM4"}}, "\r\n"),
     {3, false, 19200, "JOHN", "QSMITH", "John Q Smith", Ansi, 100, 45}},
    {"RateWithTrailingSpace", Build(kDoorSys, {{5, "19200 "}}, "\r\n"),
     {1, false, 0, "JOHN", "QSMITH", "John Q Smith", Ansi, 100, 45}},
    {"RateKeepsLow16Bits", Build(kDoorSys, {{5, "115200"}}, "\r\n"),
     {1, false, 49664, "JOHN", "QSMITH", "John Q Smith", Ansi, 100, 45}},
    {"GrInSmallLetters", Build(kDoorSys, {{20, "gr"}}, "\r\n"),
     {1, false, 19200, "JOHN", "QSMITH", "John Q Smith", Ascii, 100, 45}},
    {"Rip", Build(kDoorSys, {{20, "RIP"}}, "\r\n"),
     {1, false, 19200, "JOHN", "QSMITH", "John Q Smith", Rip, 100, 45}},
    {"TwoWordsMixedCase", Build(kDoorSys, {{10, "mary Jones"}}, "\r\n"),
     {1, false, 19200, "MARY", "JONES", "mary Jones", Ansi, 100, 45}},
    {"LeadingSpaceName", Build(kDoorSys, {{10, " John Smith"}}, "\r\n"),
     {1, false, 19200, "", "JOHNSMITH", " John Smith", Ansi, 100, 45}},
    {"NegativeMinutes", Build(kDoorSys, {{19, "-5"}, {15, "70000"}}, "\r\n"),
     {1, false, 19200, "JOHN", "QSMITH", "John Q Smith", Ansi, 4464, -5}},
    {"LocalWord", Build(kDoorSys, {{1, "LOCAL"}}, "\r\n"),
     {-1, true, 19200, "JOHN", "QSMITH", "John Q Smith", Ansi, 100, 45}},
    {"ByteOrderMarkFirst", "\xEF\xBB\xBF" + Build(kDoorSys, {}, "\r\n"),
     {1, false, 19200, "JOHN", "QSMITH", "John Q Smith", Ansi, 100, 45}},
    {"MinutesBeyond16BitsCapped", Build(kDoorSys, {{19, "40000"}}, "\r\n"),
     {1, false, 19200, "JOHN", "QSMITH", "John Q Smith", Ansi, 100, 32767}},
    {"LastLineWithoutLineEnd", Build(kDoorSys, {}, "\r\n", 19) + "GR",
     {1, false, 19200, "JOHN", "QSMITH", "John Q Smith", Ansi, 100, 45}},
};

// WithParamInterface adds GetParam to the existing fixture; TestWithParam would bring in a second
// ::testing::Test base.
class DoorSysRead : public DropFileTest, public ::testing::WithParamInterface<DoorSysCase> {};

// The kind selects the reader and has to be set before LoadDropFile. The file name must match that
// kind, as the reader looks for its own name in the directory.
TEST_P(DoorSysRead, FillsTheCaller) {
  dir.Write("DOOR.SYS", GetParam().content);
  Door.dropFileKind = DoorSys;
  LoadDropFile();
  ExpectCaller(GetParam().want);
  EXPECT_EQ(Door.nodeNumber, 1);
}

// The lambda names the tests after the samples, such as CrLf, where GoogleTest would otherwise
// number them. A sample can then be picked by name with a filter.
INSTANTIATE_TEST_SUITE_P(Samples, DoorSysRead, ::testing::ValuesIn(kDoorSysCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Both parts of the path are in the wrong case for the reader: the file has a small-letter name,
// and the directory is given in capitals.
TEST_F(DropFileTest, DoorSysKeepsLocationAndPhoneAndIsFoundInSmallLetters) {
  dir.Write("door.sys", Build(kDoorSys, {}, "\r\n"));
  Door.dropFilePath = UpperCaseText(dir.Dos());
  ReadDoorSys();
  EXPECT_EQ(Door.userLocation, "Springfield, IL");
  EXPECT_EQ(Door.userPhone, "555 123-4567");
  EXPECT_EQ(Door.commPort, 2);  // ReadDoorSys alone: the port as the file gives it
}

// Two nodes whose directories differ in case alone: /D names the one it names, and only a
// directory that is not there is looked for in another case.
TEST_F(DropFileTest, DirectoryIsTakenAsGivenWhenItExists) {
  // Needs a file system that tells case apart, or the second write would replace the first. Each
  // file carries its own caller name, so the name read shows which directory was used.
  dir.Write("node1/DOOR.SYS", Build(kDoorSys, {{10, "Lower Node"}}, "\r\n"));
  dir.Write("NODE1/DOOR.SYS", Build(kDoorSys, {{10, "Upper Node"}}, "\r\n"));
  // "Node1" matches neither directory exactly and both when case is ignored. 'N' (0x4E) sorts
  // before 'n' (0x6E), so NODE1 is the one expected. A trailing slash and a small /d must change
  // nothing.
  const struct {
    std::string arg;
    const char* name;
  } cases[] = {
      {"/D" + dir.path + "/node1", "Lower Node"},
      {"/D" + dir.path + "/node1/", "Lower Node"},
      {"/d" + dir.path + "/NODE1", "Upper Node"},
      {"/D" + dir.path + "/Node1", "Upper Node"},  // neither: the first match in byte order
  };
  for (const auto& c : cases) {
    // Goes through ParseSwitches and not straight to Door.dropFilePath, so the switch's own
    // handling of the path is tested along with the lookup.
    ProcessSetArgs({"vantobel", c.arg});
    ParseSwitches();
    ReadDoorSys();
    EXPECT_EQ(Door.userFullName, c.name) << c.arg;
  }
}

// Line 1 as BBS hosts write it: blanks go, "COM" and its digits name the port, anything
// after the colon is ignored.
TEST_F(DropFileTest, DoorSysPortLineAsHostsWriteIt) {
  // COM255 is the highest port here and gives 254; COM256 is among the damaged files further down.
  // The digits are read as a whole number, so COM10 is 9 and not 0 with a digit left over.
  const struct {
    const char* line;
    int16_t commPort;  // after LoadDropFile: 0-based, -1 local
  } cases[] = {
      {"COM1:", 0},        {"COM1", 0},    {"COM1:38400", 0}, {"COM1:115200", 0}, {"COM2: ", 1},
      {" COM2 : ", 1},     {"COM10:", 9},  {"COM0:38400", -1}, {"COM0", -1},      {"LOCAL", -1},
      {"com3:", 2},        {"COM255:", 254},
  };
  Door.dropFileKind = DoorSys;
  for (const auto& c : cases) {
    dir.Write("DOOR.SYS", Build(kDoorSys, {{1, c.line}}, "\r\n"));
    // The record is reused from pass to pass. After this reset a load that did not touch the port
    // would show 0, not the number the case before it left.
    Door.commPort = 0;
    LoadDropFile();
    EXPECT_EQ(Door.commPort, c.commPort) << '"' << c.line << '"';
    EXPECT_EQ(Door.localMode != 0, c.commPort < 0) << '"' << c.line << '"';
  }
}

// ---- DORINFOn.DEF ----

struct DorinfoCase {
  const char* name;
  std::string content;
  Caller want;
};
void PrintTo(const DorinfoCase& c, std::ostream* os) { *os << c.name; }

const DorinfoCase kDorinfoCases[] = {
    {"CrLf", Build(kDorinfo, {}, "\r\n"), {0, false, 19200, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"LfOnly", Build(kDorinfo, {}, "\n"), {0, false, 19200, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"Com0IsLocal", Build(kDorinfo, {{4, "COM0"}}, "\r\n"),
     {-1, true, 19200, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"PortReadWhole", Build(kDorinfo, {{4, "COM21"}}, "\r\n"),
     {20, false, 19200, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"PortTen", Build(kDorinfo, {{4, "COM10"}}, "\r\n"),
     {9, false, 19200, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"ZeroBaudIsLocal", Build(kDorinfo, {{5, "0 BAUD,N,8,1"}}, "\r\n"),
     {0, true, 0, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"RateWithoutBaudIsTheRate", Build(kDorinfo, {{5, "57600"}}, "\r\n"),
     {0, false, 57600, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"ZeroRateWithoutBaudIsLocal", Build(kDorinfo, {{5, "0"}}, "\r\n"),
     {0, true, 0, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"BarePort", Build(kDorinfo, {{4, "1"}}, "\r\n"),
     {0, false, 19200, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"BarePortZeroIsLocal", Build(kDorinfo, {{4, "0"}}, "\r\n"),
     {-1, true, 19200, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"BarePortPaddedWithBlanks", Build(kDorinfo, {{4, " 2"}}, "\r\n"),
     {1, false, 19200, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"RateWithoutBaudPaddedWithBlanks", Build(kDorinfo, {{5, "19200 "}}, "\r\n"),
     {0, false, 19200, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"RateLeadingSpaceSmallLetters", Build(kDorinfo, {{5, " 2400 baud"}}, "\r\n"),
     {0, false, 2400, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"BaudAtTheStart", Build(kDorinfo, {{5, "BAUD"}}, "\r\n"),
     {0, true, 0, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"LocalWord", Build(kDorinfo, {{5, "LOCAL"}}, "\r\n"),
     {0, true, 0, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"GraphicsTrimmed", Build(kDorinfo, {{10, " 1  "}, {11, " 100 "}, {12, "45  "}}, "\r\n"),
     {0, false, 19200, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"GraphicsPlain", Build(kDorinfo, {{10, "0"}}, "\r\n"),
     {0, false, 19200, "JANE", "DOE", "Jane Doe", Ascii, 100, 45}},
    {"GraphicsRip", Build(kDorinfo, {{10, "2"}}, "\r\n"),
     {0, false, 19200, "JANE", "DOE", "Jane Doe", Rip, 100, 45}},
    {"GraphicsSevenKept", Build(kDorinfo, {{10, "7"}}, "\r\n"),
     {0, false, 19200, "JANE", "DOE", "Jane Doe", 7, 100, 45}},
    {"EmptyLastName", Build(kDorinfo, {{8, ""}}, "\r\n"),
     {0, false, 19200, "JANE", "", "Jane", Ansi, 100, 45}},
    {"ByteOrderMarkFirst", "\xEF\xBB\xBF" + Build(kDorinfo, {}, "\n"),
     {0, false, 19200, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    // A rate past 16 bits is a caller's rate, not 0 and so a local caller: the low bits are 0.
    {"Rate65536IsNoLocalCaller", Build(kDorinfo, {{5, "65536"}}, "\r\n"),
     {0, false, 0, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"Rate131072BaudIsNoLocalCaller", Build(kDorinfo, {{5, "131072 BAUD,N,8,1"}}, "\r\n"),
     {0, false, 0, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"BareRateWithTheLineFormat", Build(kDorinfo, {{5, "57600,N,8,1"}}, "\r\n"),
     {0, false, 57600, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"LocalWordInSmallLettersPadded", Build(kDorinfo, {{5, " local "}}, "\r\n"),
     {0, true, 0, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    // ENiGMA½ writes its user name as both names, and 2 (RIP) for an ANSI caller.
    {"EnigmasNamesAndGraphics", Build(kDorinfo, {{7, "bob"}, {8, "bob"}, {10, "2"}}, "\r\n"),
     {0, false, 19200, "BOB", "BOB", "bob bob", Rip, 100, 45}},
};

class DorinfoRead : public DropFileTest, public ::testing::WithParamInterface<DorinfoCase> {};

// The node is still 1 from SetUp, which is what ties this test to the name DORINFO1.DEF.
TEST_P(DorinfoRead, FillsTheCaller) {
  dir.Write("DORINFO1.DEF", GetParam().content);
  Door.dropFileKind = Dorinfo;
  LoadDropFile();
  ExpectCaller(GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Samples, DorinfoRead, ::testing::ValuesIn(kDorinfoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Both files lie in the directory at once with different first names, so a load that took the
// wrong one would show it in the full name.
TEST_F(DropFileTest, DorinfoNameCarriesTheNodeNumber) {
  dir.Write("dorinfo12.def", Build(kDorinfo, {{7, "Twelve"}}, "\r\n"));
  dir.Write("DORINFO0.DEF", Build(kDorinfo, {{7, "Zero"}}, "\r\n"));
  Door.dropFileKind = Dorinfo;
  Door.nodeNumber = 12;
  LoadDropFile();
  EXPECT_EQ(Door.userFullName, "Twelve Doe");
  Door.nodeNumber = 0;  // /N with no number
  LoadDropFile();
  EXPECT_EQ(Door.userFullName, "Zero Doe");
  // Node 0 serves to choose DORINFO0.DEF; after the load the record holds node 1, never 0.
  EXPECT_EQ(Door.nodeNumber, 1);
}

// For nodes from 10 hosts write other names: the node in hex, or one character from '0'.
TEST_F(DropFileDeathTest, DorinfoNamesForNodesFromTen) {
  // Names are tried in the order decimal, hex, one character. The one-character names run from '0'
  // for node 10 through 'a' for 11 to 'z' for 36, so node 9 must not take DORINFO0.DEF. In hex, 10
  // is A, 26 is 1A and 37 is 25. Case is ignored, so DORINFOA.DEF can be node 10's hex name or
  // node 11's one-character name; the node number decides which.
  const struct {
    uint16_t node;
    std::vector<const char*> files;  // written; each holds its own name as the first name
    const char* found;               // nullptr: none is this node's
  } cases[] = {
      {10, {"DORINFOA.DEF"}, "DORINFOA.DEF"},
      {15, {"dorinfof.def"}, "dorinfof.def"},
      {10, {"DORINFO0.DEF"}, "DORINFO0.DEF"},
      {11, {"DORINFOa.DEF"}, "DORINFOa.DEF"},
      {12, {"DORINFOb.DEF"}, "DORINFOb.DEF"},
      {12, {"DORINFOC.DEF", "DORINFO12.DEF"}, "DORINFO12.DEF"},  // the decimal name first
      {11, {"DORINFOa.DEF", "DORINFOB.DEF"}, "DORINFOB.DEF"},    // then the hex one
      {26, {"DORINFO1A.DEF"}, "DORINFO1A.DEF"},
      {36, {"DORINFOz.DEF"}, "DORINFOz.DEF"},     // the last one-character name
      {37, {"DORINFO25.DEF"}, "DORINFO25.DEF"},
      {9, {"DORINFO0.DEF"}, nullptr},
      {300, {"DORINFO44.DEF", "DORINFO300.DEF"}, "DORINFO300.DEF"},  // node 300, not 300 mod 256
  };
  Door.dropFileKind = Dorinfo;
  for (const auto& c : cases) {
    // A new directory for each case, since a file left over from an earlier one could be found
    // under another of the node's names.
    TempDir node;
    // The file's own name is its first-name line and the last name is empty, so the full name
    // comes out as exactly the name of the file that was read.
    for (const char* f : c.files) node.Write(f, Build(kDorinfo, {{7, f}, {8, ""}}, "\r\n"));
    Door.dropFilePath = node.Dos();
    Door.nodeNumber = c.node;
    // With no file for the node, LoadDropFile ends the process with code 1. That call has to run
    // in a child, and the parent goes on to the next case.
    if (c.found == nullptr) {
      EXPECT_EXIT(LoadDropFile(), ::testing::ExitedWithCode(1), "") << int(c.node);
      continue;
    }
    LoadDropFile();
    EXPECT_EQ(Door.userFullName, c.found) << int(c.node);
  }
}

// Node 37 is past the one-character names: its decimal and hex names are tried, no third.
TEST_F(DropFileDeathTest, DorinfoForNodeThirtySevenHasTwoNames) {
  Door.dropFileKind = Dorinfo;
  Door.nodeNumber = 37;
  // The last argument is a regular expression searched for in the child's standard error, so the
  // closing bracket needs its backslash. LogStart is called inside the braces and thus in the
  // child, leaving the parent's log alone.
  EXPECT_EXIT(
      {
        LogStart();
        LoadDropFile();
      },
      ::testing::ExitedWithCode(1), "DORINFO37.DEF: No such file or directory; no DORINFO25.DEF either\\)");
}

// A node's DORINFO that is not there, with one of another node beside it: the sysop's line
// names it and the /N that reads it. Two others, or a name no /N reads, are not named.
TEST_F(DropFileDeathTest, MissingDorinfoNamesTheOneOfAnotherNodeBesideIt) {
  // The bracket that follows "directory" directly is the proof in the last two cases: a hint about
  // another file would stand between them. In the last case DORINFO02 has a leading zero, DORINFOX
  // no number and DORINFO nothing at all after the name.
  const struct {
    uint16_t node;
    std::vector<const char*> files;
    const char* tail;  // the end of the stderr line
  } cases[] = {
      {1, {"DORINFO2.DEF"}, "DORINFO1.DEF: No such file or directory; DORINFO2.DEF is there: /N2 reads it\\)"},
      {1, {"dorinfo14.def"}, "No such file or directory; dorinfo14.def is there: /N14 reads it\\)"},
      {3, {"DORINFO2.DEF", "DORINFO4.DEF"}, "DORINFO3.DEF: No such file or directory\\)"},
      {1, {"DORINFO02.DEF", "DORINFOX.DEF", "DORINFO.DEF"}, "DORINFO1.DEF: No such file or directory\\)"},
  };
  Door.dropFileKind = Dorinfo;
  for (const auto& c : cases) {
    TempDir node;
    for (const char* f : c.files) node.Write(f, Build(kDorinfo, {}, "\r\n"));
    Door.dropFilePath = node.Dos();
    Door.nodeNumber = c.node;
    // The first file name is added to a failure, as the tests in this loop share one name.
    EXPECT_EXIT(
        {
          LogStart();
          LoadDropFile();
        },
        ::testing::ExitedWithCode(1), c.tail)
        << c.files[0];
  }
}

// ---- DOOR32.SYS ----

// As a host writes it for a telnet caller on descriptor 7; the door reads eleven lines.
const std::vector<std::string> kDoor32 = {"2",  "7", "38400", "Mystic BBS 1.12", "42", "Jonas Fairweather",
                                          "Jonas", "50", "45", "1", "3"};

struct Door32Case {
  const char* name;
  std::string content;
  Caller want;  // commPort and localMode as LoadDropFile leaves them
  uint16_t node;
  std::string link;  // the port's link while DOOR_COM1 is unset; "" when local
};
void PrintTo(const Door32Case& c, std::ostream* os) { *os << c.name; }

// What the unchanged kDoor32 lines lead to. The port is 0 because this format gives a descriptor
// in place of a port number, and the link is handed over on the first port.
const Caller kJonas = {0, false, 38400, "JONAS", "FAIRWEATHER", "Jonas Fairweather", Ansi, 50, 45};
// The parameter is a copy, so kJonas stays as it is and a sample can state just the fields that
// differ. The lambdas capture nothing, which lets them convert to a plain function pointer.
Caller With(Caller c, void (*change)(Caller&)) {
  change(c);
  return c;
}

const Door32Case kDoor32Cases[] = {
    {"TelnetSocket", Build(kDoor32, {}, "\r\n"), kJonas, 3, "socket:7"},
    {"LfOnly", Build(kDoor32, {}, "\n"), kJonas, 3, "socket:7"},
    // Synchronet hands its socket doors the socket it has decoded telnet on already.
    {"SynchronetsSocketIsRaw", Build(kDoor32, {{4, "Synchronet 3.19"}}, "\r\n"), kJonas, 3, "socket:7,raw"},
    {"SynchronetInAnyCase", Build(kDoor32, {{4, "SYNCHRONET BBS 3.20a"}}, "\r\n"), kJonas, 3, "socket:7,raw"},
    {"SynchronetOnStdio", Build(kDoor32, {{2, "-1"}, {4, "Synchronet 3.19"}}, "\n"), kJonas, 3, "stdio"},
    {"StdioWhenTheHandleIsMinusOne", Build(kDoor32, {{1, "0"}, {2, "-1"}}, "\r\n"), kJonas, 3, "stdio"},
    {"StdioWithTelnetType", Build(kDoor32, {{2, "-1"}}, "\n"), kJonas, 3, "stdio"},
    {"LocalLogon", Build(kDoor32, {{1, "0"}, {2, "0"}}, "\r\n"),
     With(kJonas, [](Caller& c) { c.commPort = -1, c.local = true; }), 3, ""},
    {"SerialTakesThePortsDefault", Build(kDoor32, {{1, "1"}, {2, "1234"}}, "\r\n"), kJonas, 3, "tty:/dev/ttyS0"},
    {"NumbersWithBlanks", Build(kDoor32, {{1, " 2 "}, {2, "7 "}, {9, " 45"}, {11, "3 "}}, "\r\n"), kJonas, 3,
     "socket:7"},
    {"RateWithATrailingBlank", Build(kDoor32, {{3, "38400 "}}, "\r\n"), kJonas, 3, "socket:7"},
    {"EmulationAscii", Build(kDoor32, {{10, "0"}}, "\r\n"), With(kJonas, [](Caller& c) { c.graphics = Ascii; }), 3,
     "socket:7"},
    {"EmulationAvatarIsAnsi", Build(kDoor32, {{10, "2"}}, "\r\n"), kJonas, 3, "socket:7"},
    {"EmulationRip", Build(kDoor32, {{10, "3"}}, "\r\n"), With(kJonas, [](Caller& c) { c.graphics = Rip; }), 3,
     "socket:7"},
    {"EmulationMostIsAnsi", Build(kDoor32, {{10, "4"}}, "\r\n"), kJonas, 3, "socket:7"},
    {"EmulationUnknownIsAscii", Build(kDoor32, {{10, "9"}}, "\r\n"),
     With(kJonas, [](Caller& c) { c.graphics = Ascii; }), 3, "socket:7"},
    {"RateKeepsLow16Bits", Build(kDoor32, {{3, "115200"}}, "\r\n"), With(kJonas, [](Caller& c) { c.baud = 49664; }),
     3, "socket:7"},
    {"ThreeWordName", Build(kDoor32, {{6, "Mary Ann Lee"}}, "\r\n"), With(kJonas, [](Caller& c) {
       c.first = "MARY", c.last = "ANNLEE", c.full = "Mary Ann Lee";
     }),
     3, "socket:7"},
    {"NodeZeroIsOne", Build(kDoor32, {{11, "0"}}, "\r\n"), kJonas, 1, "socket:7"},
    {"NumbersThatDoNotRead", Build(kDoor32, {{8, "high"}, {9, "45m"}, {11, "n3"}}, "\r\n"),
     With(kJonas, [](Caller& c) { c.security = 0, c.minutes = 0; }), 1, "socket:7"},
    {"MinutesBeyond16BitsCapped", Build(kDoor32, {{9, "40000"}}, "\r\n"),
     With(kJonas, [](Caller& c) { c.minutes = 32767; }), 3, "socket:7"},
    {"NodeAbove255", Build(kDoor32, {{11, "300"}}, "\r\n"), kJonas, 300, "socket:7"},
    {"NodeAbove65535IsOne", Build(kDoor32, {{11, "70000"}}, "\r\n"), kJonas, 1, "socket:7"},
    {"ByteOrderMarkFirst", "\xEF\xBB\xBF" + Build(kDoor32, {}, "\r\n"), kJonas, 3, "socket:7"},
};

class Door32Read : public DropFileTest, public ::testing::WithParamInterface<Door32Case> {};

// Checks two results of one load: the caller in Door, and the link that the serial layer will use
// for the first port.
TEST_P(Door32Read, FillsTheCallerAndHandsTheLinkOver) {
  const Door32Case& c = GetParam();
  // A DOOR_COM1 inherited from the environment would take the place of the link the file asks for.
  unsetenv("DOOR_COM1");
  dir.Write("DOOR32.SYS", c.content);
  Door.dropFileKind = Door32;
  LoadDropFile();
  ExpectCaller(c.want);
  EXPECT_EQ(Door.nodeNumber, c.node);
  // Local samples have an empty link, and there is no driver name to compare for them.
  if (!c.link.empty()) {
    SerialInstall(0, nullptr);  // the port as the drop file left it
    EXPECT_EQ(SerialDriverName(0), c.link);
    // Puts the test's own link back on the port before the fixture is torn down.
    SerialInstall(0, &link);
  }
  // The link handed over belongs to the serial layer and not to Door, so it is cleared here;
  // otherwise a later test could find this sample's socket on the port.
  SerialHandOverClear();
}

INSTANTIATE_TEST_SUITE_P(Samples, Door32Read, ::testing::ValuesIn(kDoor32Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The file names node 3, so the 9 survives only if the switch has precedence.
TEST_F(DropFileTest, Door32NodeFromTheSwitchWins) {
  dir.Write("door32.sys", Build(kDoor32, {}, "\n"));
  Door.dropFileKind = Door32;
  Door.nodeNumber = 9;
  // The number alone cannot tell a node given with /N from the default; this flag is what keeps
  // the file's node line from replacing it.
  Door.nodeFromSwitch = 1;
  LoadDropFile();
  EXPECT_EQ(Door.nodeNumber, 9);
  SerialHandOverClear();
}

// DOOR.SYS's node line names the node as DOOR32.SYS's does, unless /N named one; a line that
// names no node leaves node 1.
TEST_F(DropFileTest, DoorSysNodeLineIsTheNodeUnlessTheSwitchNamesOne) {
  const struct {
    std::string line;
    uint16_t fromSwitch;  // 0: no /N
    uint16_t node;
  } cases[] = {
      {"2", 0, 2}, {" 17 ", 0, 17}, {"300", 0, 300}, {"0", 0, 1}, {"", 0, 1}, {"node", 0, 1},
      {"70000", 0, 1}, {"-3", 0, 1}, {"2", 5, 5},
  };
  for (const auto& c : cases) {
    dir.Write("DOOR.SYS", Build(kDoorSys, {{4, c.line}}, "\r\n"));
    Door.dropFileKind = DoorSys;
    // Set anew on each pass, because the load before it has left its own node in the record. The
    // flag on the next line must match: raised for the /N case, cleared for the others.
    Door.nodeNumber = c.fromSwitch != 0 ? c.fromSwitch : 1;
    Door.nodeFromSwitch = c.fromSwitch != 0 ? 1 : 0;
    LoadDropFile();
    EXPECT_EQ(Door.nodeNumber, c.node) << c.line << " /N" << c.fromSwitch;
  }
}

// The line's data bits: DOOR.SYS's parity line, DORINFO's rate line after its second comma.
TEST_F(DropFileTest, SevenDataBitsFromTheLineFormat) {
  // DORINFO's field after the second comma must be exactly 7: "19200 BAUD,E,7,1" qualifies, "19200
  // BAUD,7" has its 7 one field too early, and 78 is another number. In DOOR.SYS the parity letter
  // and stop bit may follow the digit, as in "7E1", and an empty line counts as not seven.
  const struct {
    DropFileKind kind;
    const char* file;
    std::string content;
    bool seven;
  } cases[] = {
      {DoorSys, "DOOR.SYS", Build(kDoorSys, {}, "\r\n"), false},
      {DoorSys, "DOOR.SYS", Build(kDoorSys, {{3, "7E"}}, "\r\n"), true},
      {DoorSys, "DOOR.SYS", Build(kDoorSys, {{3, " 7 "}}, "\r\n"), true},
      {DoorSys, "DOOR.SYS", Build(kDoorSys, {{3, "7E1"}}, "\r\n"), true},
      {DoorSys, "DOOR.SYS", Build(kDoorSys, {{3, "8N1"}}, "\r\n"), false},
      {DoorSys, "DOOR.SYS", Build(kDoorSys, {{3, ""}}, "\r\n"), false},
      {Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {}, "\r\n"), false},
      {Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {{5, "19200 BAUD,E,7,1"}}, "\r\n"), true},
      {Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {{5, "2400 baud, e, 7, 1"}}, "\r\n"), true},
      {Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {{5, "19200,E,7,1"}}, "\r\n"), true},
      {Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {{5, "19200 BAUD,7"}}, "\r\n"), false},
      {Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {{5, "19200 BAUD,N,78,1"}}, "\r\n"), false},
  };
  for (const auto& c : cases) {
    TempDir node;
    node.Write(c.file, c.content);
    Door.dropFilePath = node.Dos();
    Door.dropFileKind = c.kind;
    // Seeded with the opposite of the expected value, so the case fails unless the load writes the
    // flag, for 0 as much as for 1.
    Door.sevenBitLine = c.seven ? 0 : 1;  // whatever an earlier file said
    LoadDropFile();
    EXPECT_EQ(Door.sevenBitLine != 0, c.seven) << c.content;
  }
}

// The rate line in full, for a port that follows the caller's rate.
TEST_F(DropFileTest, RateLineIsKeptInFull) {
  // The low column is the full rate modulo 65536: 230400 - 3 * 65536 = 33792 and 921600 - 14 *
  // 65536 = 4096, while 57600 fits and stays the same.
  const struct {
    DropFileKind kind;
    const char* file;
    std::string content;
    int32_t full;
    uint16_t low;
  } cases[] = {
      {DoorSys, "DOOR.SYS", Build(kDoorSys, {{5, "115200"}}, "\r\n"), 115200, 49664},
      {DoorSys, "DOOR.SYS", Build(kDoorSys, {{5, "57600"}}, "\r\n"), 57600, 57600},
      {Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {{5, "115200 BAUD,N,8,1"}}, "\r\n"), 115200, 49664},
      {Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {{5, "230400"}}, "\r\n"), 230400, 33792},
      {Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {{5, "65536 BAUD,N,8,1"}}, "\r\n"), 65536, 0},
      {Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {{5, "131072"}}, "\r\n"), 131072, 0},
      {Door32, "DOOR32.SYS", Build(kDoor32, {{3, "921600"}}, "\r\n"), 921600, 4096},
  };
  for (const auto& c : cases) {
    // The cases use three file names and two of the kinds more than once; a directory apiece
    // leaves one drop file to be found.
    TempDir node;
    node.Write(c.file, c.content);
    Door.dropFilePath = node.Dos();
    Door.dropFileKind = c.kind;
    LoadDropFile();
    EXPECT_EQ(Door.fullBaudRate, c.full) << c.file;
    EXPECT_EQ(Door.baudRate, c.low) << c.file;
  }
  // Needed for the DOOR32.SYS case, the one in this table that hands a link over.
  SerialHandOverClear();
}

// DOOR32.SYS under hosts that hand the caller over in ways of their own.
TEST_F(DropFileTest, Door32HandOversAsHostsWriteThem) {
  // WWIV on Linux writes comm type 0 with its socket: a DOOR_COM1 that is set decides.
  setenv("DOOR_COM1", "socket:9", 1);
  // Comm type 0 would make the caller local without the variable. The handle 9 is the same number
  // as in DOOR_COM1, so the name checked first cannot tell which of the two it came from.
  dir.Write("DOOR32.SYS", Build(kDoor32, {{1, "0"}, {2, "9"}}, "\r\n"));
  Door.dropFileKind = Door32;
  LoadDropFile();
  EXPECT_EQ(Door.commPort, 0);
  EXPECT_FALSE(Door.localMode);
  SerialInstall(0, nullptr);
  EXPECT_EQ(SerialDriverName(0), "socket:9");
  // The driver name follows the variable at the time it is asked for. That it now falls back to
  // the default device, and not to socket:9, shows the earlier name came from DOOR_COM1 and not
  // from the file's handle.
  unsetenv("DOOR_COM1");
  EXPECT_EQ(SerialDriverName(0), "tty:/dev/ttyS0");  // unset: comm type 0 with no DOOR_COM1 would be local
  SerialInstall(0, &link);
  SerialHandOverClear();

  // Mystic hands over "socket" 0, its standard input: a pipe or a terminal, no socket.
  int saved = dup(0), ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // Descriptor 0 becomes the read end of a pipe, so the test does not depend on what standard
  // input the runner was started with. It must stay so until LoadDropFile returns, since what the
  // descriptor is decides the result.
  dup2(ends[0], 0);
  dir.Write("DOOR32.SYS", Build(kDoor32, {{1, "2"}, {2, "0"}}, "\r\n"));
  // The first half left the port at 0 as well; setting it again keeps this half independent of
  // that.
  Door.commPort = 0;
  LoadDropFile();
  // Standard input is put back before the checks, so a failed one cannot leave the rest of the run
  // reading from the pipe.
  dup2(saved, 0);
  close(saved);
  close(ends[0]);
  close(ends[1]);
  EXPECT_FALSE(Door.localMode);
  SerialInstall(0, nullptr);
  // Handle 0 was given as a socket with comm type 2, but being a pipe it is taken as stdio and
  // would otherwise have been "socket:0".
  EXPECT_EQ(SerialDriverName(0), "stdio");
  SerialInstall(0, &link);
  SerialHandOverClear();
}

// A file that is no caller's: cut before a line the door needs, empty, NULs, noise, or a port
// line of no form a host writes. The door ends at the start (exit 1), and the sysop is told
// the file, the line and what stands there.
struct DamagedCase {
  const char* name;
  DropFileKind kind;
  const char* file;
  std::string content;
  const char* detail;  // after the file's full path
};
void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

std::string Cut(const std::vector<std::string>& lines, std::size_t keep) { return Build(lines, {}, "\r\n", keep); }

const DamagedCase kDamaged[] = {
    {"DoorSysEmpty", DoorSys, "DOOR.SYS", "", " line 1 (port): the file ends before it"},
    {"DoorSysNuls", DoorSys, "DOOR.SYS", std::string(300, '\0'),
     " line 1 (port): \"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
     "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\"... "
     "is not COM<n>:, COM<n> or LOCAL"},
    {"DoorSysNoise", DoorSys, "DOOR.SYS", "\x93\x1b[2J\xfe\r\n\x01\x02", " line 1 (port): \"\\x93\\x1B[2J\\xFE\" is not COM<n>:, COM<n> or LOCAL"},
    {"DoorSysPortNotANumber", DoorSys, "DOOR.SYS", Build(kDoorSys, {{1, "COMX:"}}, "\r\n"),
     " line 1 (port): \"COMX:\" is not COM<n>:, COM<n> or LOCAL"},
    {"DoorSysPortWithLetters", DoorSys, "DOOR.SYS", Build(kDoorSys, {{1, "COM1x:"}}, "\r\n"),
     " line 1 (port): \"COM1x:\" is not COM<n>:, COM<n> or LOCAL"},
    {"DoorSysPortCut", DoorSys, "DOOR.SYS", Build(kDoorSys, {{1, "CO"}}, "\r\n"),
     " line 1 (port): \"CO\" is not COM<n>:, COM<n> or LOCAL"},
    {"DoorSysPortEmpty", DoorSys, "DOOR.SYS", Build(kDoorSys, {{1, ""}}, "\r\n"),
     " line 1 (port): \"\" is not COM<n>:, COM<n> or LOCAL"},
    {"DoorSysNoSuchPort", DoorSys, "DOOR.SYS", Build(kDoorSys, {{1, "COM256:"}}, "\r\n"),
     " line 1 (port): \"COM256:\" is not COM<n>:, COM<n> or LOCAL"},
    {"DoorSysCutBeforeRate", DoorSys, "DOOR.SYS", Cut(kDoorSys, 1), " line 5 (rate): the file ends before it"},
    {"DoorSysCutBeforeName", DoorSys, "DOOR.SYS", Cut(kDoorSys, 9), " line 10 (caller's name): the file ends before it"},
    {"DoorSysCutBeforeLocation", DoorSys, "DOOR.SYS", Cut(kDoorSys, 10), " line 11 (location): the file ends before it"},
    {"DoorSysCutBeforePhone", DoorSys, "DOOR.SYS", Cut(kDoorSys, 11), " line 12 (phone number): the file ends before it"},
    {"DoorSysCutBeforeSecurity", DoorSys, "DOOR.SYS", Cut(kDoorSys, 14),
     " line 15 (security level): the file ends before it"},
    {"DoorSysCutBeforeMinutes", DoorSys, "DOOR.SYS", Cut(kDoorSys, 18), " line 19 (minutes left): the file ends before it"},
    {"DoorSysCutBeforeGraphics", DoorSys, "DOOR.SYS", Cut(kDoorSys, 19), " line 20 (graphics): the file ends before it"},
    {"DoorSysCtrlZBeforeGraphics", DoorSys, "DOOR.SYS", Cut(kDoorSys, 19) + "\x1aGR\r\n",
     " line 20 (graphics): the file ends before it"},
    {"DoorSysMarkAlone", DoorSys, "DOOR.SYS", "\xEF\xBB\xBF", " line 1 (port): the file ends before it"},
    {"DorinfoEmpty", Dorinfo, "DORINFO1.DEF", "", " line 4 (port): the file ends before it"},
    {"DorinfoNuls", Dorinfo, "DORINFO1.DEF", std::string(8, '\0'), " line 4 (port): the file ends before it"},
    {"DorinfoPortNotADigit", Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {{4, "COMX"}}, "\r\n"),
     " line 4 (port): \"COMX\" is not COM<n>, a port number or LOCAL"},
    {"DorinfoPortCut", Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {{4, "CO"}}, "\r\n"),
     " line 4 (port): \"CO\" is not COM<n>, a port number or LOCAL"},
    {"DorinfoCutBeforePort", Dorinfo, "DORINFO1.DEF", Cut(kDorinfo, 3), " line 4 (port): the file ends before it"},
    {"DorinfoCutBeforeRate", Dorinfo, "DORINFO1.DEF", Cut(kDorinfo, 4), " line 5 (rate): the file ends before it"},
    {"DorinfoCutBeforeFirstName", Dorinfo, "DORINFO1.DEF", Cut(kDorinfo, 5), " line 7 (first name): the file ends before it"},
    {"DorinfoCutBeforeLastName", Dorinfo, "DORINFO1.DEF", Cut(kDorinfo, 7), " line 8 (last name): the file ends before it"},
    {"DorinfoCutBeforeGraphics", Dorinfo, "DORINFO1.DEF", Cut(kDorinfo, 9), " line 10 (graphics): the file ends before it"},
    {"DorinfoCutBeforeSecurity", Dorinfo, "DORINFO1.DEF", Cut(kDorinfo, 10),
     " line 11 (security level): the file ends before it"},
    {"DorinfoCutBeforeMinutes", Dorinfo, "DORINFO1.DEF", Cut(kDorinfo, 11), " line 12 (minutes left): the file ends before it"},
    {"DorinfoRateJunk", Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {{5, "junk"}}, "\r\n"),
     " line 5 (rate): \"junk\" is not <rate> BAUD, a rate or LOCAL"},
    {"DorinfoRateEmpty", Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {{5, ""}}, "\r\n"),
     " line 5 (rate): \"\" is not <rate> BAUD, a rate or LOCAL"},
    {"DorinfoRateWithAnExponent", Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {{5, "1e9"}}, "\r\n"),
     " line 5 (rate): \"1e9\" is not <rate> BAUD, a rate or LOCAL"},
    {"DorinfoRateWithALetterFirst", Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {{5, "x19200 BAUD"}}, "\r\n"),
     " line 5 (rate): \"x19200 BAUD\" is not <rate> BAUD, a rate or LOCAL"},
    {"DorinfoRatePast32Bits", Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {{5, "99999999999 BAUD,N,8,1"}}, "\r\n"),
     " line 5 (rate): \"99999999999 BAUD,N,8,1\" is not <rate> BAUD, a rate or LOCAL"},
    {"DorinfoRateNegative", Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {{5, "-2400 BAUD"}}, "\r\n"),
     " line 5 (rate): \"-2400 BAUD\" is not <rate> BAUD, a rate or LOCAL"},
    // A line with no end in sight ends the file where it runs on: it is the line to blame.
    {"DoorSysNameRunsOn", DoorSys, "DOOR.SYS", Build(kDoorSys, {{10, std::string(70000, 'n')}}, "\r\n"),
     " line 10 (caller's name): runs on past 65536 characters with no line end"},
    {"DoorSysSkippedLineRunsOn", DoorSys, "DOOR.SYS", Build(kDoorSys, {{6, std::string(70000, 'y')}}, "\r\n"),
     " line 6: runs on past 65536 characters with no line end"},
    {"DorinfoFirstNameRunsOn", Dorinfo, "DORINFO1.DEF", Build(kDorinfo, {{7, std::string(1 << 20, 'j')}}, "\r\n"),
     " line 7 (first name): runs on past 65536 characters with no line end"},
    {"Door32RateRunsOn", Door32, "DOOR32.SYS", Build(kDoor32, {{3, std::string(70000, '9')}}, "\r\n"),
     " line 3 (rate): runs on past 65536 characters with no line end"},
    {"Door32Empty", Door32, "DOOR32.SYS", "", " line 1 (comm type): the file ends before it"},
    {"Door32Nuls", Door32, "DOOR32.SYS", std::string(4, '\0'), " line 1 (comm type): \"\\x00\\x00\\x00\\x00\" is not 0, 1 or 2"},
    {"Door32CommTypeUnknown", Door32, "DOOR32.SYS", Build(kDoor32, {{1, "3"}}, "\r\n"),
     " line 1 (comm type): \"3\" is not 0, 1 or 2"},
    {"Door32HandleNotANumber", Door32, "DOOR32.SYS", Build(kDoor32, {{2, "x"}}, "\r\n"),
     " line 2 (handle): \"x\" is not a number"},
    {"Door32HandleEmpty", Door32, "DOOR32.SYS", Build(kDoor32, {{2, ""}}, "\r\n"), " line 2 (handle): \"\" is not a number"},
    // Standard error, no socket here: handed over, no line could tell the sysop why it failed.
    {"Door32HandleIsStandardError", Door32, "DOOR32.SYS", Build(kDoor32, {{2, " 2"}}, "\r\n"),
     " line 2 (handle): \" 2\" is the door's standard error, not a socket"},
    {"Door32CutBeforeHandle", Door32, "DOOR32.SYS", Cut(kDoor32, 1), " line 2 (handle): the file ends before it"},
    {"Door32CutBeforeRate", Door32, "DOOR32.SYS", Cut(kDoor32, 2), " line 3 (rate): the file ends before it"},
    {"Door32CutBeforeName", Door32, "DOOR32.SYS", Cut(kDoor32, 5), " line 6 (caller's name): the file ends before it"},
    {"Door32CutBeforeSecurity", Door32, "DOOR32.SYS", Cut(kDoor32, 7), " line 8 (security level): the file ends before it"},
    {"Door32CutBeforeMinutes", Door32, "DOOR32.SYS", Cut(kDoor32, 8), " line 9 (minutes left): the file ends before it"},
    {"Door32CutBeforeEmulation", Door32, "DOOR32.SYS", Cut(kDoor32, 9), " line 10 (emulation): the file ends before it"},
    {"Door32CutBeforeNode", Door32, "DOOR32.SYS", Cut(kDoor32, 10), " line 11 (node): the file ends before it"},
};

class DamagedDropFile : public DropFileTest, public ::testing::WithParamInterface<DamagedCase> {};

std::string* detailFile = nullptr;  // where the child writes the end's detail
// Runs in the child as it ends and takes no use of its two arguments, so the path has to come from
// detailFile. The stream is a temporary, closed and written out by the end of the statement.
void WriteEndDetail(int, int) { std::ofstream(*detailFile) << ProcessEndDetail(); }

// The screen names just the file, while the detail names the line and its content; the child
// leaves each in a file of its own for the parent to compare.
TEST_P(DamagedDropFile, EndsTheStartNamingTheLine) {
  const DamagedCase& c = GetParam();
  // Write returns the full path, and the detail is expected to begin with it, directly followed by
  // the sample's text.
  const std::string path = dir.Write(c.file, c.content);
  Door.dropFileKind = c.kind;
  std::string detail = dir.path + "/detail";
  // Set before the child starts, so that the child has the path too. The string outlives the
  // EXPECT_EXIT below, which is as long as the pointer is used.
  detailFile = &detail;
  EXPECT_EXIT(
      {
        ScreenDumpAtEnd(Dump());
        ClockSetSleeping(false);
        ProcessOnEnd(EndStep::Record, WriteEndDetail);
        LoadDropFile();
      },
      ::testing::ExitedWithCode(1), "");
  // The notice stands on the second row of the child's last screen.
  EXPECT_EQ(ScreenDump(Dump()).Row(2), std::string("HEY! ") + c.file + " is not valid!");
  EXPECT_EQ(ReadFile(detail), path + c.detail);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedDropFile, ::testing::ValuesIn(kDamaged),
                         [](const auto& info) { return std::string(info.param.name); });

// No file is written at all, so the directory SetUp points to is empty. The message differs from
// the one for a damaged file: "Can't be opened" against "is not valid".
TEST_F(DropFileDeathTest, MissingDoorSysIsFatal) {
  Door.dropFileKind = DoorSys;
  EXPECT_EXIT(
      {
        ScreenDumpAtEnd(Dump());
        LoadDropFile();
      },
      ::testing::ExitedWithCode(1), "");
  ScreenDump screen(Dump());
  EXPECT_EQ(screen.Row(2), "HEY! DOOR.SYS Can't be opened for input!");
  // The arguments are column and row, both from 1. A ScreenDump gives the attribute as hex text,
  // so this compares with "0c" (bright red on black), where the live screen's Attr is compared
  // with a number.
  EXPECT_EQ(screen.Attr(1, 2), "0c");
}

// Another node's file is in the directory, yet it must not be read in place of node 7's, and the
// message must carry the 7.
TEST_F(DropFileDeathTest, MissingDorinfoNamesItsNode) {
  Door.dropFileKind = Dorinfo;
  Door.nodeNumber = 7;
  dir.Write("DORINFO1.DEF", Build(kDorinfo, {}, "\r\n"));
  EXPECT_EXIT(
      {
        ScreenDumpAtEnd(Dump());
        LoadDropFile();
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(ScreenDump(Dump()).Row(2), "HEY! DORINFO7.DEF Can't be opened for input!");
}

// A good DOOR.SYS beside it does not help: dropFileKind alone selects the format, with no fallback
// to another.
TEST_F(DropFileDeathTest, MissingDoor32IsFatal) {
  Door.dropFileKind = Door32;
  dir.Write("DOOR.SYS", Build(kDoorSys, {}, "\r\n"));
  EXPECT_EXIT(
      {
        ScreenDumpAtEnd(Dump());
        LoadDropFile();
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(ScreenDump(Dump()).Row(2), "HEY! DOOR32.SYS Can't be opened for input!");
}

// ---- local log-in ----

struct LoginCase {
  const char* name;
  // The command line after the program name.
  std::vector<std::string> args;
  // The sysop's name before the log-in, and the keys typed at the prompt without the closing
  // Enter.
  std::string sysopFirst, sysopLast, typed;
  uint16_t node;
  // The caller afterwards, then the sysop's name, which a typed answer replaces in the spelling it
  // was typed in.
  std::string full, first, last, newSysopFirst, newSysopLast;
};
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

// An empty answer takes the sysop's two names joined by a blank, which stays even with no last
// name: "Sysop ". Here the last name keeps its inner blanks, "ANN LEE", where the drop files give
// ANNLEE. The node comes from the first argument alone and must be a number from 1 to 65535: 258
// is kept, while 65536, -3 and a 4 that follows /L leave node 1.
const LoginCase kLoginCases[] = {
    {"EnterTakesTheSysop", {}, "John", "Smith", "", 1, "John Smith", "JOHN", "SMITH", "John", "Smith"},
    {"EnterOneWordSysop", {}, "Sysop", "", "", 1, "Sysop ", "SYSOP", "", "Sysop", ""},
    {"TwoWords", {}, "Al", "Bundy", "john Smith", 1, "john Smith", "JOHN", "SMITH", "john", "Smith"},
    {"ThreeWords", {}, "Al", "Bundy", "Mary Ann Lee", 1, "Mary Ann Lee", "MARY", "ANN LEE", "Mary",
     "Ann Lee"},
    {"OneWord", {}, "Al", "Bundy", "Bob", 1, "Bob", "BOB", "", "Bob", ""},
    {"NodeFromArgumentOne", {"3"}, "Al", "Bundy", "Bob", 3, "Bob", "BOB", "", "Bob", ""},
    {"NodeAbove255", {"258"}, "Al", "Bundy", "Bob", 258, "Bob", "BOB", "", "Bob", ""},
    {"NodeAbove65535IsNoNode", {"65536"}, "Al", "Bundy", "Bob", 1, "Bob", "BOB", "", "Bob", ""},
    {"SwitchIsNoNode", {"/L", "4"}, "Al", "Bundy", "Bob", 1, "Bob", "BOB", "", "Bob", ""},
    {"NegativeIsNoNode", {"-3"}, "Al", "Bundy", "Bob", 1, "Bob", "BOB", "", "Bob", ""},
};

class LocalLoginAnswer : public DropFileTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LocalLoginAnswer, NamesTheCaller) {
  const LoginCase& c = GetParam();
  // The first element is the program name, so the case's own arguments start at index 1, as on a
  // real command line.
  std::vector<std::string> argv = {"vantobel"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  ProcessSetArgs(argv);
  Door.sysopFirstName = c.sysopFirst;
  Door.sysopLastName = c.sysopLast;
  Door.dropFileKind = Local;
  UseKeyboard();
  // The keys are queued before the call, since LoadDropFile reads the answer on this same thread
  // and does not return until it has it. The carriage return is the Enter key, and for an empty
  // answer it is the whole input.
  keyboard.Press(c.typed + "\r");
  LoadDropFile();
  EXPECT_EQ(Door.nodeNumber, c.node);
  EXPECT_EQ(Door.userFullName, c.full);
  EXPECT_EQ(Door.userFirstName, c.first);
  EXPECT_EQ(Door.userLastName, c.last);
  EXPECT_EQ(Door.sysopFirstName, c.newSysopFirst);
  EXPECT_EQ(Door.sysopLastName, c.newSysopLast);
  // From here on the values are the same for each case: a local caller gets no port, a rate of 0,
  // 120 minutes and security 255, whatever was typed.
  EXPECT_EQ(Door.commPort, -1);
  EXPECT_TRUE(Door.localMode);
  // SetUp cleared this flag, so the log-in itself must have raised it.
  EXPECT_TRUE(Door.ansiEnabled);
  EXPECT_EQ(Door.graphicsMode, Ansi);
  EXPECT_EQ(Door.timeLeftMinutes, 120);
  EXPECT_EQ(Door.securityLevel, 255);
  EXPECT_EQ(Door.baudRate, 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, LocalLoginAnswer, ::testing::ValuesIn(kLoginCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DropFileTest, LocalLoginPromptsOnTheLocalScreenOnly) {
  Door.sysopFirstName = "John";
  Door.sysopLastName = "Smith";
  Door.dropFileKind = Local;
  UseKeyboard();
  keyboard.Press("Bob\r");
  LoadDropFile();
  // A screen row comes padded with blanks to its full width; trimming lets the checks state the
  // visible text alone.
  auto trimmed = [](std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  EXPECT_EQ(trimmed(Row(1)), "");
  EXPECT_EQ(trimmed(Row(2)), "Running door locally....");
  EXPECT_EQ(trimmed(Row(3)), "Enter your name [hit enter for John Smith]");
  EXPECT_EQ(trimmed(Row(4)), "> Bob");
  // Attr takes column and row, from 1. The colour codes are decimal, so |11 is 0x0B and |15 is
  // 0x0F. "Running door locally" is 20 characters long, which puts the first dot in column 21;
  // "Enter your name " is 16, so the bracket is column 17 and the text inside it starts at 18. The
  // answer follows "> " in column 3.
  EXPECT_EQ(Attr(1, 2), 0x09);   // |09
  EXPECT_EQ(Attr(21, 2), 0x0B);  // |11 on the dots
  EXPECT_EQ(Attr(17, 3), 0x03);  // |03 on the bracket
  EXPECT_EQ(Attr(18, 3), 0x05);  // |05
  EXPECT_EQ(Attr(1, 4), 0x0F);   // |15 on the prompt
  EXPECT_EQ(Attr(3, 4), 0x07);   // |07 on the answer
  EXPECT_EQ(link.sent, "");
  // Counts calls as well as bytes, since a driver could be opened or asked to send without
  // anything arriving in link.sent.
  EXPECT_EQ(link.initCalls + link.transmitCalls + link.blockCalls, 0);
}

// The prompt leaves out the blank before a missing last name, while the caller's full name keeps
// it.
TEST_F(DropFileTest, LocalLoginWithoutSysopLastName) {
  Door.sysopFirstName = "Sysop";
  Door.dropFileKind = Local;
  LoadDropFile();  // no keyboard: the answer is empty at once
  std::string row = Row(3);
  // Cuts the padding after the last character that is no blank. On a blank row find_last_not_of
  // gives npos, and adding 1 wraps it to 0, so the result would be an empty string.
  EXPECT_EQ(row.substr(0, row.find_last_not_of(' ') + 1), "Enter your name [hit enter for Sysop]");
  EXPECT_EQ(Door.userFullName, "Sysop ");
}

}  // namespace
