// The program's ends as a BBS sees them: exit codes, what the caller got last, and the message
// the sysop is left with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/caller_file.h"
#include "support/door_run.h"

namespace {

std::string DoorSysText(const std::string& port) {
  std::string s = port + "\r\n19200\r\n8\r\n1\r\n19200\r\nY\r\nY\r\nY\r\nY\r\nJonas Fairweather\r\nHere\r\n1\r\n2\r\nx\r\n";
  return s + "50\r\n1\r\n1\r\n1\r\n45\r\nGR\r\n";
}

bool ScreenHas(const DoorRun& r, const std::string& text) {
  for (const auto& row : r.screen)
    if (row.find(text) != std::string::npos) return true;
  return false;
}

struct WayOut {
  const char* name;
  std::string config;  // empty: no configuration file at all
  std::string port;
  std::vector<std::string> env;
  bool callerFileIsDirectory;
  int exitCode;
  std::string localMessage;  // on the local screen at the end ("" : not checked)
  bool callerGetsReset;      // the caller's last bytes are ESC "[0m"
};

const std::string kGoodConfig = "Test BBS\r\nMarta Ostrova\r\nDOOR.SYS\r\n38400\r\n";

const WayOut kWaysOut[] = {
    {"MissingConfiguration", "", "COM2:", {}, false, 1,
     "HEY! Can't Load \"vantobel.cfg\", which is the Config File!", false},
    {"BadDropFileType", "B\r\nS O\r\nDOOR.SYS \r\n0\r\n", "COM2:", {}, false, 1,
     "The Drop file type you specified, \"DOOR.SYS \", is not valid!", false},
    {"BadRate", "B\r\nS O\r\nDOOR.SYS\r\n1200\r\n", "COM2:", {}, false, 1,
     "BPS Rate in config file, \"vantobel.cfg\", is not valid!", false},
    {"NoDriverBehindThePort", kGoodConfig, "COM3:", {"DOOR_COM3=tty:/nonexistent/ttyS9"}, false, 1,
     "You need a FOSSIL DRIVER to run this DOOR!", false},
    {"MalformedPortSetting", kGoodConfig, "COM2:", {"DOOR_COM2=socket:abc"}, false, 1, "", false},
    {"BadLocalSetting", kGoodConfig, "COM2:", {"DOOR_LOCAL=sometimes"}, false, 1, "", false},
    {"CallerFileIsADirectory", kGoodConfig, "COM2:", {}, true, 5, "I/O error 5", true},
};

class WaysOut : public ::testing::TestWithParam<WayOut> {};

}  // namespace

TEST_P(WaysOut, EndWithTheirCodeAndMessage) {
  const WayOut& w = GetParam();
  TempDir dir;
  if (!w.config.empty()) dir.Write("vantobel.cfg", w.config);
  dir.Write("DOOR.SYS", DoorSysText(w.port));
  dir.Write("vantobel.dat", "header\r\n");
  if (w.callerFileIsDirectory) dir.Write("ezycom/TODAY.BBS/.keep", "");
  DoorRun r;
  r.directory = dir.path;
  r.env = w.env;
  r.env.push_back("EZY=" + dir.path + "/ezycom");
  r.Run();
  EXPECT_EQ(r.exitCode, w.exitCode);
  if (!w.localMessage.empty()) {
    EXPECT_TRUE(ScreenHas(r, w.localMessage)) << w.localMessage;
  }
  if (w.callerGetsReset) {
    ASSERT_GE(r.received.size(), 4u);
    EXPECT_EQ(r.received.substr(r.received.size() - 4), "\x1b[0m");
  } else {
    EXPECT_EQ(r.received, "");  // the port was never opened: nothing reaches the caller
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WaysOut, ::testing::ValuesIn(kWaysOut),
                         [](const ::testing::TestParamInfo<WayOut>& i) { return std::string(i.param.name); });
