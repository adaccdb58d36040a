/*
 * Tests how the door reads its start-up settings: numbers and letter case first, then the
 * command-line switches, then the configuration file, whose loading ends by applying the switches.
 * Results land in the global Door record and the arguments are process-wide, so tests fill in what
 * they depend on and put the arguments back. Faults that end the program run in a child process,
 * which saves its screen to a file; the parent then reads the message from that file.
 */
#include "door/config.h"

#include <filesystem>
#include <string>
#include <vector>

#include "support/door_test.h"
#include "support/temp_files.h"

namespace {

// Blanks are allowed before the number but not after it, '$' starts a hexadecimal one, and
// whatever is not wholly a number gives 0, as does a value out of range. "$80000000" is
// 2147483648, one too many, so it gives 0 and not INT32_MIN. A caller can't tell a bad text from a
// real "0".
TEST(TextToInt, ReadsNumbersTheDoorWay) {
  struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"12", 12},          {"  12", 12},          {"12 ", 0},           {"12a", 0},
      {"-7", -7},          {"+7", 7},             {"$1f", 31},          {"$1F", 31},
      {"-$10", -16},       {"", 0},               {"-", 0},             {"$", 0},
      {"   ", 0},          {"1 2", 0},            {"$g", 0},            {"0x1f", 0},
      {"2147483647", 2147483647},                 {"-2147483648", INT32_MIN},
      {"2147483648", 0},   {"-2147483649", 0},    {"$7FFFFFFF", INT32_MAX},
      {"$80000000", 0},    {"99999999999999999999999", 0},
      {"0000000000000000000042", 42},
  };
  for (const auto& c : cases) EXPECT_EQ(TextToInt(c.text), c.value) << '"' << c.text << '"';
}

// The texts hold the neighbours of the letters in ASCII (` and { around a-z, @ and [ around A-Z),
// where a range that is off by one would show, and bytes above 0x7F, which must pass unchanged.
TEST(CaseMapping, TouchesOnlyAsciiLetters) {
  EXPECT_EQ(UpperCaseText("John q. Smith-\x81\xe9z{`@["), "JOHN Q. SMITH-\x81\xe9Z{`@[");
  EXPECT_EQ(LowerCaseText("JOHN Q. Smith-\x9a\xc9Z[@"), "john q. smith-\x9a\xc9z[@");
  EXPECT_EQ(LowerCaseChar('Q'), 'q');
  EXPECT_EQ(LowerCaseChar('\x8e'), '\x8e');
}

// ---- switches ----

struct SwitchCase {
  // The arguments without the program's name, and what the Door record must hold after them.
  std::vector<std::string> args;
  std::string path;
  DropFileKind kind;
  uint16_t node;
};

// The directory as given: two nodes' directories may differ in case alone.
TEST(Switches, ApplyInArgumentOrder) {
  // A path gets a backslash at its end unless it already ends in one or in a slash, so a bare /D
  // gives just "\". When a switch is repeated the last one wins: /N7 then /n12 gives 12. In the
  // last row nothing counts: a lone slash, words that start with no slash, and letters that are no
  // switch here.
  const SwitchCase cases[] = {
      {{}, "", DoorSys, 1},
      {{"/Dc:\\bbs"}, "c:\\bbs\\", DoorSys, 1},
      {{"/DC:\\BBS\\"}, "C:\\BBS\\", DoorSys, 1},
      {{"/D"}, "\\", DoorSys, 1},
      {{"/d/srv/bbs/node1"}, "/srv/bbs/node1\\", DoorSys, 1},
      {{"/d/srv/bbs/node1/"}, "/srv/bbs/node1/", DoorSys, 1},
      {{"/DA", "/db"}, "b\\", DoorSys, 1},
      {{"/L"}, "", Local, 1},
      {{"/l"}, "", Local, 1},
      {{"/N300"}, "", DoorSys, 300},
      {{"/N65535"}, "", DoorSys, 65535},
      {{"/N7", "/n12"}, "", DoorSys, 12},
      {{"/N 5"}, "", DoorSys, 5},
      {{"/", "D:\\X", "/B19200", "/F", "/Y", "/Q7", "-L"}, "", DoorSys, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"vantobel"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessSetArgs(argv);
    DoorStateReset();
    // Rows without /D expect an empty path, so an old value must be cleared by the parsing itself.
    // It is set after the reset, which could otherwise wipe it first.
    Door.dropFilePath = "left over";
    Door.dropFileKind = DoorSys;
    Door.nodeNumber = 1;
    ParseSwitches();
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(Door.dropFilePath, c.path) << shown;
    EXPECT_EQ(Door.dropFileKind, c.kind) << shown;
    EXPECT_EQ(Door.nodeNumber, c.node) << shown;
  }
  // The arguments outlive this test, and a later one would find the last row's switches.
  ProcessSetArgs({"vantobel"});
}

// ---- the configuration file ----

class ConfigTest : public DoorTest {
 protected:
  TempDir dir;
  void SetUp() override {
    DoorTest::SetUp();
    ProcessSetArgs({"vantobel"});
  }
  void TearDown() override {
    ProcessSetArgs({"vantobel"});
    DoorTest::TearDown();
  }
  // Write gives back the path of the new file, so the configuration is found whatever the current
  // directory is.
  void UseConfig(const std::string& content) { Door.configFileName = dir.Write("vantobel.cfg", content); }
  // The child process writes this file and the parent reads it, so both must get the same name.
  std::string Dump() const { return dir.path + "/screen.dump"; }
};
using ConfigDeathTest = ConfigTest;

struct LoadCase {
  const char* name;
  std::string content;
  std::string bbs, sysopFirst, sysopLast;
  DropFileKind kind;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// The sysop's line is split at its first blank: "John van  Smith" gives "John" and "van  Smith"
// with both blanks kept, and a leading blank leaves the first name empty. A type counts in any
// letter case, and a byte order mark is not part of the BBS's name.
const LoadCase kLoadCases[] = {
    {"DoorSys", "Night Owl BBS\r\nJohn Smith\r\nDOOR.SYS\r\n19200\r\n", "Night Owl BBS", "John", "Smith",
     DoorSys},
    {"LfEnds", "Night Owl BBS\nJohn Smith\nDOOR.SYS\n19200\n", "Night Owl BBS", "John", "Smith", DoorSys},
    {"SmallLetterType", "B\r\nJohn Smith\r\ndorinfo.def\r\n2400\r\n", "B", "John", "Smith", Dorinfo},
    {"Local", "B\r\nJohn Smith\r\nLocal\r\n0\r\n", "B", "John", "Smith", Local},
    {"Door32", "B\r\nJohn Smith\r\ndoor32.sys\r\n0\r\n", "B", "John", "Smith", Door32},
    {"ThreeWordSysop", "B\r\nJohn van  Smith\r\nDOOR.SYS\r\n115200\r\n", "B", "John", "van  Smith", DoorSys},
    {"LeadingSpaceSysop", "B\r\n John Smith\r\nDOOR.SYS\r\n57600\r\n", "B", "", "John Smith", DoorSys},
    {"OneWordSysop", "B\r\nSysop\r\nDOOR.SYS\r\n38400\r\n", "B", "Sysop", "", DoorSys},
    {"LinesAfterFourIgnored", "B\r\nA B\r\nDOOR.SYS\r\n9600\r\nrubbish\r\n", "B", "A", "B", DoorSys},
    {"NoLineEndAtAll", "B\r\nA B\r\nDOOR.SYS\r\n4800", "B", "A", "B", DoorSys},
    {"ByteOrderMarkFirst", "\xEF\xBB\xBFNight Owl BBS\r\nJohn Smith\r\nDOOR.SYS\r\n0\r\n", "Night Owl BBS", "John",
     "Smith", DoorSys},
};

class ConfigLoad : public ConfigTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(ConfigLoad, FillsTheDoorRecord) {
  const LoadCase& c = GetParam();
  UseConfig(c.content);
  // A value that can't come from the file, so the comparison fails if the loading leaves the name
  // alone.
  Door.bbsName = "stale";
  LoadConfig();
  EXPECT_EQ(Door.bbsName, c.bbs);
  EXPECT_EQ(Door.sysopFirstName, c.sysopFirst);
  EXPECT_EQ(Door.sysopLastName, c.sysopLast);
  EXPECT_EQ(Door.dropFileKind, c.kind);
  EXPECT_EQ(Row(1), std::string(80, ' '));  // nothing shown when all is well
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigLoad, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, SwitchesRunAfterTheFile) {
  UseConfig("B\r\nA B\r\nDOOR.SYS\r\n0\r\n");
  // Each switch differs from what the file or the defaults give: the file says DOOR.SYS, and /L
  // must still make it a local log-in.
  ProcessSetArgs({"vantobel", "/L", "/N3", "/D/srv/bbs"});
  LoadConfig();
  EXPECT_EQ(Door.dropFileKind, Local);
  EXPECT_EQ(Door.nodeNumber, 3);
  EXPECT_EQ(Door.dropFilePath, "/srv/bbs\\");
}

// A node that is not one would share another node's log name and watch socket: a start-up
// error that names the switch.
TEST_F(ConfigDeathTest, NodeOutOfRangeEndsTheStart) {
  // The ends of the range from both sides, and a text that is no number: "1x" reads as 0. 65536 is
  // the first value that a uint16_t node can't hold; cut to 16 bits it would be 0.
  for (const char* arg : {"/N0", "/N-1", "/N65536", "/N1x"}) {
    ProcessSetArgs({"vantobel", arg});
    EXPECT_EXIT(
        {
          ScreenDumpAtEnd(Dump());
          ParseSwitches();
        },
        ::testing::ExitedWithCode(1), "")
        << arg;
    EXPECT_EQ(ScreenDump(Dump()).Row(2), std::string("The node number you specified, \"") + arg + "\", is not valid!");
  }
}

TEST_F(ConfigTest, RelativeNameFoundInAnyCase) {
  dir.Write("VANTOBEL.CFG", "B\r\nA B\r\nLOCAL\r\n0\r\n");
  std::filesystem::path was = std::filesystem::current_path();
  // A relative name is looked up from the current directory, which belongs to the whole process,
  // so it is put back before the result is checked.
  std::filesystem::current_path(dir.path);
  Door.configFileName = "vantobel.cfg";
  LoadConfig();
  std::filesystem::current_path(was);
  EXPECT_EQ(Door.sysopLastName, "B");
}

TEST_F(ConfigDeathTest, MissingFileIsFatal) {
  // The message must show the name as it was set, backslashes and all. Attribute 0c is light red
  // on black.
  Door.configFileName = "NOWHERE\\VANTOBEL.CFG";
  EXPECT_EXIT(
      {
        ScreenDumpAtEnd(Dump());
        LoadConfig();
      },
      ::testing::ExitedWithCode(1), "");
  ScreenDump screen(Dump());
  EXPECT_EQ(screen.Row(1), "");
  EXPECT_EQ(screen.Row(2), "HEY! Can't Load \"" + Door.configFileName + "\", which is the Config File!");
  EXPECT_EQ(screen.Attr(1, 2), "0c");
}

TEST_F(ConfigDeathTest, BadTypeIsReportedBeforeABadRate) {
  // Both lines are bad: the type has a blank at its end, which counts though letter case does not,
  // and 1200 is no valid rate. Only the type's message may show.
  UseConfig("B\r\nA B\r\nDoor.Sys \r\n1200\r\n");
  EXPECT_EXIT(
      {
        ScreenDumpAtEnd(Dump());
        LoadConfig();
      },
      ::testing::ExitedWithCode(1), "");
  ScreenDump screen(Dump());
  EXPECT_EQ(screen.Row(1), "The Drop file type you specified, \"Door.Sys \", is not valid!");
  EXPECT_EQ(screen.Row(2), "Valid types are: LOCAL, DOOR.SYS, DORINFO.DEF and DOOR32.SYS.");
  EXPECT_EQ(screen.Row(3), "");
  EXPECT_EQ(screen.Attr(1, 1), "0c");
}

TEST_F(ConfigDeathTest, MissingRateLineNamesTheFile) {
  // A missing line is treated as a bad rate, and the rate is checked even for LOCAL, which uses no
  // port.
  UseConfig("B\r\nA B\r\nLOCAL\r\n");
  EXPECT_EXIT(
      {
        ScreenDumpAtEnd(Dump());
        LoadConfig();
      },
      ::testing::ExitedWithCode(1), "");
  ScreenDump screen(Dump());
  EXPECT_EQ(screen.Row(1), "BPS Rate in config file, \"" + Door.configFileName + "\", is not valid!");
  EXPECT_EQ(screen.Row(2), "Valid rates are: 2400, 4800, 9600, 19200, 38400, 57600, and 115200.");
}

TEST_F(ConfigDeathTest, RateIsComparedAsRead) {
  // The blank after the number is enough to refuse it. Read as a number, "2400 " would give 0, and
  // a rate of "0" is accepted.
  UseConfig("B\r\nA B\r\nLOCAL\r\n2400 \r\n");
  EXPECT_EXIT(LoadConfig(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
