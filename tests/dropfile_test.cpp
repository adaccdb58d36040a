#include "door/dropfile.h"

#include <map>
#include <string>
#include <vector>

#include "door/config.h"
#include "door/state.h"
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
  TempDir dir;
  void SetUp() override {
    DoorTest::SetUp();
    ProcessSetArgs({"vantobel"});
    // As DoorOpen leaves the record before the drop file is read.
    Door.commPort = 0;
    Door.localMode = 1;
    Door.nodeNumber = 1;
    Door.ansiEnabled = 0;
    Door.dropFilePath = dir.Dos();
  }
  void TearDown() override {
    ProcessSetArgs({"vantobel"});
    DoorTest::TearDown();
  }
  std::string Dump() const { return dir.path + "/screen.dump"; }
};
using DropFileDeathTest = DropFileTest;

// What LoadDropFile leaves.
struct Caller {
  int16_t commPort;
  bool local;
  uint16_t baud;
  std::string first, last, full;
  uint8_t graphics;
  int16_t security, minutes;
};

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
  const char* name;
  std::string content;
  Caller want;
};
void PrintTo(const DoorSysCase& c, std::ostream* os) { *os << c.name; }

const DoorSysCase kDoorSysCases[] = {
    {"CrLf", Build(kDoorSys, {}, "\r\n"), {1, false, 19200, "JOHN", "QSMITH", "John Q Smith", Ansi, 100, 45}},
    {"LfOnly", Build(kDoorSys, {}, "\n"), {1, false, 19200, "JOHN", "QSMITH", "John Q Smith", Ansi, 100, 45}},
    {"Com0IsLocal", Build(kDoorSys, {{1, "COM0:"}}, "\r\n"),
     {-1, true, 19200, "JOHN", "QSMITH", "John Q Smith", Ansi, 100, 45}},
    {"Com10IsNoNumber", Build(kDoorSys, {{1, "COM10:"}}, "\r\n"),
     {-1, true, 19200, "JOHN", "QSMITH", "John Q Smith", Ansi, 100, 45}},
    {"PortWithoutColon", Build(kDoorSys, {{1, "COM4"}}, "\r\n"),
     {3, false, 19200, "JOHN", "QSMITH", "John Q Smith", Ansi, 100, 45}},
    {"PortLineTooShort", Build(kDoorSys, {{1, "CO"}}, "\r\n"),
     {-1, true, 19200, "JOHN", "QSMITH", "John Q Smith", Ansi, 100, 45}},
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
    {"ShortFile", Build(kDoorSys, {}, "\r\n", 3), {1, false, 0, "", "", "", Ascii, 0, 0}},
    {"EmptyFile", "", {-1, true, 0, "", "", "", Ascii, 0, 0}},
};

class DoorSysRead : public DropFileTest, public ::testing::WithParamInterface<DoorSysCase> {};

TEST_P(DoorSysRead, FillsTheCaller) {
  dir.Write("DOOR.SYS", GetParam().content);
  Door.dropFileKind = DoorSys;
  LoadDropFile();
  ExpectCaller(GetParam().want);
  EXPECT_EQ(Door.nodeNumber, 1);
}

INSTANTIATE_TEST_SUITE_P(Samples, DoorSysRead, ::testing::ValuesIn(kDoorSysCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DropFileTest, DoorSysKeepsLocationAndPhoneAndIsFoundInSmallLetters) {
  dir.Write("door.sys", Build(kDoorSys, {}, "\r\n"));
  Door.dropFilePath = UpperCaseText(dir.Dos());
  ReadDoorSys();
  EXPECT_EQ(Door.userLocation, "Springfield, IL");
  EXPECT_EQ(Door.userPhone, "555 123-4567");
  EXPECT_EQ(Door.commPort, 2);  // ReadDoorSys alone: the port as the file gives it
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
    {"OnlyTheFourthCharacterCounts", Build(kDorinfo, {{4, "COM21"}}, "\r\n"),
     {1, false, 19200, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"PortNotADigit", Build(kDorinfo, {{4, "COMX"}}, "\r\n"),
     {-1, true, 19200, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"PortLineTooShort", Build(kDorinfo, {{4, "CO"}}, "\r\n"),
     {-1, true, 19200, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"ZeroBaudIsLocal", Build(kDorinfo, {{5, "0 BAUD,N,8,1"}}, "\r\n"),
     {0, true, 0, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
    {"RateWithoutBaud", Build(kDorinfo, {{5, "19200"}}, "\r\n"),
     {0, true, 0, "JANE", "DOE", "Jane Doe", Ansi, 100, 45}},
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
    {"ShortFile", Build(kDorinfo, {}, "\r\n", 5), {0, false, 19200, "", "", "", Ascii, 0, 0}},
};

class DorinfoRead : public DropFileTest, public ::testing::WithParamInterface<DorinfoCase> {};

TEST_P(DorinfoRead, FillsTheCaller) {
  dir.Write("DORINFO1.DEF", GetParam().content);
  Door.dropFileKind = Dorinfo;
  LoadDropFile();
  ExpectCaller(GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Samples, DorinfoRead, ::testing::ValuesIn(kDorinfoCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
  EXPECT_EQ(Door.nodeNumber, 1);
}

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
  EXPECT_EQ(screen.Attr(1, 2), "0c");
}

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

// ---- local log-in ----

struct LoginCase {
  const char* name;
  std::vector<std::string> args;
  std::string sysopFirst, sysopLast, typed;
  uint8_t node;
  std::string full, first, last, newSysopFirst, newSysopLast;
};
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

const LoginCase kLoginCases[] = {
    {"EnterTakesTheSysop", {}, "John", "Smith", "", 1, "John Smith", "JOHN", "SMITH", "John", "Smith"},
    {"EnterOneWordSysop", {}, "Sysop", "", "", 1, "Sysop ", "SYSOP", "", "Sysop", ""},
    {"TwoWords", {}, "Al", "Bundy", "john Smith", 1, "john Smith", "JOHN", "SMITH", "john", "Smith"},
    {"ThreeWords", {}, "Al", "Bundy", "Mary Ann Lee", 1, "Mary Ann Lee", "MARY", "ANN LEE", "Mary",
     "Ann Lee"},
    {"OneWord", {}, "Al", "Bundy", "Bob", 1, "Bob", "BOB", "", "Bob", ""},
    {"NodeFromArgumentOne", {"3"}, "Al", "Bundy", "Bob", 3, "Bob", "BOB", "", "Bob", ""},
    {"NodeKeepsLow8Bits", {"258"}, "Al", "Bundy", "Bob", 2, "Bob", "BOB", "", "Bob", ""},
    {"SwitchIsNoNode", {"/L", "4"}, "Al", "Bundy", "Bob", 1, "Bob", "BOB", "", "Bob", ""},
    {"NegativeIsNoNode", {"-3"}, "Al", "Bundy", "Bob", 1, "Bob", "BOB", "", "Bob", ""},
};

class LocalLoginAnswer : public DropFileTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LocalLoginAnswer, NamesTheCaller) {
  const LoginCase& c = GetParam();
  std::vector<std::string> argv = {"vantobel"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  ProcessSetArgs(argv);
  Door.sysopFirstName = c.sysopFirst;
  Door.sysopLastName = c.sysopLast;
  Door.dropFileKind = Local;
  UseKeyboard();
  keyboard.Press(c.typed + "\r");
  LoadDropFile();
  EXPECT_EQ(Door.nodeNumber, c.node);
  EXPECT_EQ(Door.userFullName, c.full);
  EXPECT_EQ(Door.userFirstName, c.first);
  EXPECT_EQ(Door.userLastName, c.last);
  EXPECT_EQ(Door.sysopFirstName, c.newSysopFirst);
  EXPECT_EQ(Door.sysopLastName, c.newSysopLast);
  EXPECT_EQ(Door.commPort, -1);
  EXPECT_TRUE(Door.localMode);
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
  auto trimmed = [](std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  EXPECT_EQ(trimmed(Row(1)), "");
  EXPECT_EQ(trimmed(Row(2)), "Running door locally....");
  EXPECT_EQ(trimmed(Row(3)), "Enter your name [hit enter for John Smith]");
  EXPECT_EQ(trimmed(Row(4)), "> Bob");
  EXPECT_EQ(Attr(1, 2), 0x09);   // |09
  EXPECT_EQ(Attr(21, 2), 0x0B);  // |11 on the dots
  EXPECT_EQ(Attr(17, 3), 0x03);  // |03 on the bracket
  EXPECT_EQ(Attr(18, 3), 0x05);  // |05
  EXPECT_EQ(Attr(1, 4), 0x0F);   // |15 on the prompt
  EXPECT_EQ(Attr(3, 4), 0x07);   // |07 on the answer
  EXPECT_EQ(link.sent, "");
  EXPECT_EQ(link.initCalls + link.transmitCalls + link.blockCalls, 0);
}

TEST_F(DropFileTest, LocalLoginWithoutSysopLastName) {
  Door.sysopFirstName = "Sysop";
  Door.dropFileKind = Local;
  LoadDropFile();  // no keyboard: the answer is empty at once
  std::string row = Row(3);
  EXPECT_EQ(row.substr(0, row.find_last_not_of(' ') + 1), "Enter your name [hit enter for Sysop]");
  EXPECT_EQ(Door.userFullName, "Sysop ");
}

}  // namespace
