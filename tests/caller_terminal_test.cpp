// The caller's view in a real terminal: the door's link is a tmux pane (stdio, UTF-8), and the
// list rows the pane shows must be the rows of the local screen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/caller_file.h"
#include "support/door_run.h"

namespace {

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> v;
  std::size_t at = 0;
  while (at <= s.size()) {
    std::size_t nl = s.find('\n', at);
    if (nl == std::string::npos) nl = s.size();
    v.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return v;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

TEST(CallerTerminal, TmuxPaneShowsTheSameListRowsAsTheLocalScreen) {
  if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  dir.Write("vantobel.cfg", "Test BBS\r\nMarta Ostrova\r\nDOOR.SYS\r\n38400\r\n");
  std::string doorSys = "COM2:\r\n19200\r\n8\r\n1\r\n19200\r\nY\r\nY\r\nY\r\nY\r\nJonas Fairweather\r\nHere\r\n1\r\n2\r\nx\r\n50\r\n1\r\n1\r\n1\r\n45\r\nGR\r\n";
  dir.Write("DOOR.SYS", doorSys);
  std::string header;
  for (int i = 1; i <= 16; ++i) header += "\x1b[1;3" + std::to_string(i % 8) + "m\xc9\xcd\xcd header \xb0\xb1\xb2 row " + std::to_string(i) + "\r\n";
  dir.Write("vantobel.dat", header);
  dir.Write("ezycom/.keep", "");
  WriteCallerFile(dir.path + "/ezycom/TODAY.BBS",
                  {{1, "Jonas Fairweather", "", "Harbour Town, ME", 38400, 0x06},
                   {2, "Ilse Marchetti", "", "Br\x81ndlecombe, UK", 115200, 0x01},
                   {3, "A Name Long Enough To Be Covered", "", "Short", 0, 0xFF}});

  const char* bin = VANTOBEL_BIN;
  std::string sock = "vantobel-test-" + std::to_string(getpid());
  std::string tmux = "tmux -L " + sock + " -f /dev/null ";
  std::string dump = dir.path + "/dump";
  std::string cmd = "cd " + dir.path + " && EZY=" + dir.path + "/ezycom DOOR_COM2=stdio,utf8 DOOR_LOCAL=none DOOR_SCREEN_DUMP=" +
                    dump + " " + bin + "; echo EXIT=$?; sleep 30";
  Shell(tmux + "new-session -d -x 80 -y 25 -s door \"" + cmd + "\"");
  auto capture = [&] { return Shell(tmux + "capture-pane -p -t door"); };
  std::string pane;
  for (int i = 0; i < 400; ++i) {
    pane = capture();
    if (pane.find("[ press enter ]") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_NE(pane.find("[ press enter ]"), std::string::npos) << pane;
  std::vector<std::string> paneRows = Lines(pane);
  Shell(tmux + "send-keys -t door Enter");
  std::string after;
  for (int i = 0; i < 400; ++i) {
    after = capture();
    if (after.find("EXIT=") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  Shell(tmux + "kill-server");

  std::vector<std::string> local = Lines(ReadFile(dump));
  ASSERT_GE(local.size(), 25u);
  ASSERT_GE(paneRows.size(), 20u);
  for (int row = 17; row <= 19; ++row)
    EXPECT_EQ(TrimRight(paneRows[static_cast<std::size_t>(row - 1)]), TrimRight(local[static_cast<std::size_t>(row - 1)]))
        << "row " << row;
  EXPECT_NE(paneRows[17].find("Bründlecombe"), std::string::npos) << paneRows[17];
  EXPECT_NE(after.find("EXIT=0"), std::string::npos) << after;
}
