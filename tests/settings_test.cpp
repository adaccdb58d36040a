// The sysop's settings file (VANTOBEL_CONF): each setting it names reaches the door and the
// watcher unless the environment has that setting already; a line that is no setting stops
// the program before anything is opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/caller_file.h"
#include "support/door_run.h"
#include "support/shell.h"
#include "support/temp_files.h"

namespace {

// A node whose door is told nothing but the link: the callers, the log and the rest come from
// the settings file.
struct SettingsNode {
  TempDir dir;
  SettingsNode() {
    dir.Write("vantobel.cfg", "Test BBS\r\nMarta Ostrova\r\nDOOR.SYS\r\n38400\r\n");
    dir.Write("vantobel.dat", "\x1b[1;33m header\r\n");
    dir.Write("DOOR.SYS", Crlf({"COM2:", "38400", "8", "1", "38400", "Y", "Y", "Y", "Y", "Jonas Fairweather",
                                "Harbour Town, ME", "207-555-0142", "207-555-0199", "secret", "50", "112",
                                "12/21/26", "2700", "45", "GR"}));
    dir.Mkdir("ezycom");
    WriteCallerFile(dir.path + "/ezycom/TODAY.BBS", {{1, "Ilse Marchetti", "", "Brindlecombe, UK", 2400, 1}});
  }
  // {dir} in a text: this node's directory.
  std::string In(std::string s) const {
    for (std::size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir.path);
    return s;
  }
};

struct SettingsCase {
  const char* name;
  const char* file;               // the settings file ({dir}: the node's directory)
  std::vector<const char*> env;   // the door's environment besides VANTOBEL_CONF
  const char* logAt;              // the log the door wrote ("": none)
  std::vector<const char*> noLog; // logs it must not have written
  bool moveHome = false;          // vantobel.cfg and vantobel.dat moved to {dir}/home
  const char* linkVariable = "DOOR_COM2";  // the harness's own setting of the link ("": none)
};
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

const SettingsCase kReached[] = {
    {"TheCallersAndTheLogComeFromTheFile",
     "# whose callers\nEZY={dir}/ezycom\n\nDOOR_LOG={dir}/door.log\n", {}, "door.log", {}},
    {"TheEnvironmentWinsOverTheFile",
     "EZY={dir}/ezycom\nDOOR_LOG={dir}/file.log\n", {"DOOR_LOG={dir}/env.log"}, "env.log", {"file.log"}},
    {"AnEmptyValueInTheEnvironmentWinsToo",
     "EZY={dir}/ezycom\nDOOR_LOG={dir}/file.log\n", {"DOOR_LOG="}, "", {"file.log"}},
    {"TheLaterLineForANameWins",
     "DOOR_LOG={dir}/first.log\nEZY={dir}/ezycom\nDOOR_LOG={dir}/second.log\n", {}, "second.log", {"first.log"}},
    {"BlanksQuotesCommentsAndDosLineEnds",
     "\xEF\xBB\xBF# the sysop's\r\n  EZY = \"{dir}/ezycom\"  \r\n\t# indented\r\nDOOR_LOG='{dir}/quoted.log'\r\n", {},
     "quoted.log", {}},
    {"TheHomeOfTheDoorsFiles",
     "VANTOBEL_HOME={dir}/home\nEZY={dir}/ezycom\nDOOR_LOG={dir}/door.log\n", {}, "door.log", {}, true},
    {"TheLinkFromTheFile",
     "DOOR_COM2=socket:5\nEZY={dir}/ezycom\nDOOR_LOG={dir}/door.log\n", {}, "door.log", {}, false, ""},
};

class SettingsReach : public ::testing::TestWithParam<SettingsCase> {};

// The door is given only the file (and the harness's link): the list shows the file's
// callers and the log it names holds the call.
TEST_P(SettingsReach, ASettingInTheFileReachesTheDoor) {
  const SettingsCase& c = GetParam();
  SettingsNode node;
  const std::string conf = node.dir.Write("vantobel.conf", node.In(c.file));
  if (c.moveHome) {
    node.dir.Mkdir("home");
    std::rename((node.dir.path + "/vantobel.cfg").c_str(), (node.dir.path + "/home/vantobel.cfg").c_str());
    std::rename((node.dir.path + "/vantobel.dat").c_str(), (node.dir.path + "/home/vantobel.dat").c_str());
  }
  DoorRun r;
  r.directory = node.dir.path;
  r.env = {"VANTOBEL_CONF=" + conf};
  for (const char* e : c.env) r.env.push_back(node.In(e));
  r.linkVariable = c.linkVariable;
  if (*c.linkVariable == '\0') r.linkFd = 5;
  r.steps = {{"r ]", "\r"}};
  r.timeoutMs = 10000;
  r.captureStderr = true;
  r.Run();
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(r.completedSteps) << r.received;
  EXPECT_NE(r.received.find(" header"), std::string::npos);
  EXPECT_TRUE(r.ScreenHas("Ilse Marchetti")) << r.errors;
  if (*c.logAt != '\0') {
    const std::string log = ReadFile(node.dir.path + "/" + c.logAt);
    EXPECT_NE(log.find(" start name=\"Jonas Fairweather\""), std::string::npos) << log;
    EXPECT_NE(log.find(" end exit=0 reason=normal"), std::string::npos) << log;
  }
  for (const char* other : c.noLog) EXPECT_FALSE(std::filesystem::exists(node.dir.path + "/" + other)) << other;
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingsReach, ::testing::ValuesIn(kReached),
                         [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

// A line the program cannot take stops it at once: exit 1, one line naming the file and the
// line, and not a byte to the caller.
TEST(SettingsRefused, ALineThatIsNoSettingStopsTheProgram) {
  const struct {
    const char* file;
    const char* line;  // after "vantobel: settings file <file>"
  } cases[] = {
      {"EZY=/x\nDOOR_LGO=/var/log/x\n", " line 2: DOOR_LGO is no setting of vantobel (vantobel --help lists them): \"DOOR_LGO=/var/log/x\""},
      {"# ok\nexport EZY=/x\n", " line 2: not NAME=value: \"export EZY=/x\""},
      {"ezy=/x\n", " line 1: not NAME=value: \"ezy=/x\""},
      {"EZY\n", " line 1: not NAME=value: \"EZY\""},
      {"=x\n", " line 1: not NAME=value: \"=x\""},
      {"VANTOBEL_CONF=/etc/other\n", " line 1: VANTOBEL_CONF is no setting of vantobel (vantobel --help lists them): \"VANTOBEL_CONF=/etc/other\""},
      {"DOOR_COM0=stdio\n", " line 1: DOOR_COM0 is no setting of vantobel (vantobel --help lists them): \"DOOR_COM0=stdio\""},
      {"DOOR_COM=stdio\n", " line 1: DOOR_COM is no setting of vantobel (vantobel --help lists them): \"DOOR_COM=stdio\""},
      {"DOOR_COMX=stdio\n", " line 1: DOOR_COMX is no setting of vantobel (vantobel --help lists them): \"DOOR_COMX=stdio\""},
      {"EZY=\x1b[2J\nDOOR_IDLE_LIMIT\x07\n", " line 2: not NAME=value: \"DOOR_IDLE_LIMIT\\x07\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    SettingsNode node;
    const std::string conf = node.dir.Write("vantobel.conf", c.file);
    DoorRun r;
    r.directory = node.dir.path;
    r.env = {"VANTOBEL_CONF=" + conf, "EZY=" + node.dir.path + "/ezycom"};
    r.captureStderr = true;
    r.steps = {};
    r.timeoutMs = 10000;
    r.Run();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.errors, "vantobel: settings file " + conf + c.line + "\n");
    EXPECT_EQ(r.received, "");
  }
  // A line too long to be a setting is refused, never cut to a shorter value.
  SettingsNode node;
  const std::string conf = node.dir.Write("vantobel.conf", "DOOR_LOG=/" + std::string(5000, 'x') + "\n");
  const Shelled s = Shell("VANTOBEL_CONF=" + conf + " " + VANTOBEL_BIN + " /D" + node.dir.path);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.output, "vantobel: settings file " + conf + " line 1: longer than 4096 bytes\n");
}

// The file VANTOBEL_CONF names must be there (only the default may be missing); empty names none.
TEST(SettingsRefused, ANamedFileThatCannotBeReadStopsTheProgram) {
  TempDir dir;
  const std::string cmd = std::string(VANTOBEL_BIN) + " /L";
  Shelled s = Shell("VANTOBEL_CONF=" + dir.path + "/gone.conf " + cmd);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.output, "vantobel: settings file (VANTOBEL_CONF) cannot be read: " + dir.path +
                          "/gone.conf: No such file or directory\n");
  s = Shell("VANTOBEL_CONF=" + dir.path + " " + cmd);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.output, "vantobel: settings file (VANTOBEL_CONF) cannot be read: " + dir.path + ": Is a directory\n");
  // --help and --version read no file, the settings file neither.
  s = Shell("VANTOBEL_CONF=" + dir.path + "/gone.conf " + VANTOBEL_BIN + " --version");
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.output, std::string("vantobel ") + VANTOBEL_VERSION + "\n");
}

// `vantobel watch` looks for the doors where the file says, unless its environment says.
TEST(SettingsWatch, TheWatcherReadsTheFileToo) {
  TempDir dir;
  const std::string conf = dir.Write("vantobel.conf", "DOOR_WATCH_DIR=" + dir.path + "/from-file\n");
  const std::string cmd = "VANTOBEL_CONF=" + conf + " ";
  const std::string watch = std::string(VANTOBEL_BIN) + " watch --list";
  Shelled s = Shell("env -u DOOR_WATCH_DIR " + cmd + watch);
  EXPECT_NE(s.output.find("(" + dir.path + "/from-file)"), std::string::npos) << s.output;
  s = Shell(cmd + "DOOR_WATCH_DIR=" + dir.path + "/from-env " + watch);
  EXPECT_NE(s.output.find("(" + dir.path + "/from-env)"), std::string::npos) << s.output;
  EXPECT_EQ(s.output.find("from-file"), std::string::npos) << s.output;
}

}  // namespace

namespace {

// The installed file: every line it ships, and every setting it shows commented out, is one
// the program takes, so a sysop who uncomments any of them gets a file that works.
TEST(SettingsShipped, EverySettingTheInstalledFileShowsIsTaken) {
  const std::string shipped = ReadFile(std::string(VANTOBEL_SOURCE) + "/examples/vantobel.conf");
  std::string uncommented;
  int shown = 0;
  for (const std::string& line : SplitLines(shipped)) {
    const bool example = line.size() > 1 && line[0] == '#' && line[1] >= 'A' && line[1] <= 'Z' &&
                         line.find('=') != std::string::npos && line.find(' ') > line.find('=');
    shown += example;
    uncommented += (example ? line.substr(1) : line) + "\n";
  }
  EXPECT_GE(shown, 9) << "a commented example of each setting";
  TempDir dir;
  for (const std::string& file : {shipped, uncommented}) {
    const std::string conf = dir.Write("vantobel.conf", file);
    const Shelled s = Shell("VANTOBEL_CONF=" + conf + " DOOR_WATCH_DIR=" + dir.path + " " + VANTOBEL_BIN + " watch --list");
    EXPECT_EQ(s.output, "vantobel watch: no door is running (" + dir.path + ")\n");
  }
}

}  // namespace
