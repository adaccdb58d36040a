// The caller's view in a real terminal: the door's link is a tmux pane (stdio, UTF-8), and the
// list rows the pane shows must be the rows of the local screen.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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

std::string Printed(const std::vector<std::string>& rows) {
  std::string s;
  for (const auto& r : rows) s += r + "\n";
  return s;
}

// A node whose header is CP437 line art in colour, three callers, and the door run in a tmux
// pane (80x25) through `link`, a shell command that ends in the door; DOOR_COM2 is set by it.
struct PaneRun {
  TempDir dir;
  std::vector<std::string> pane;   // the pane at the footer's prompt
  std::string after;               // the pane once the door has ended
  std::vector<std::string> local;  // the local screen's snapshot
  std::string beforeEnter;         // keys typed at the footer's prompt first; `pane` is taken after them

  bool Run(const std::string& link) {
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

    std::string sock = "vantobel-test-" + std::to_string(getpid());
    std::string tmux = "tmux -L " + sock + " -f /dev/null ";
    std::string dump = dir.path + "/dump";
    std::string cmd = "cd " + dir.path + " && EZY=" + dir.path + "/ezycom DOOR_LOCAL=none DOOR_SCREEN_DUMP=" + dump + " " + link +
                      "; echo EXIT=$?; sleep 30";
    Shell(tmux + "new-session -d -x 80 -y 25 -s door \"" + cmd + "\"");
    auto capture = [&] { return Shell(tmux + "capture-pane -p -t door"); };
    std::string shown;
    for (int i = 0; i < 400; ++i) {
      shown = capture();
      if (shown.find("[ press enter ]") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    bool prompted = shown.find("[ press enter ]") != std::string::npos;
    if (prompted && !beforeEnter.empty()) {
      Shell(tmux + "send-keys -t door -l " + beforeEnter);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time to echo, were there an echo
      shown = capture();
    }
    pane = Lines(shown);
    Shell(tmux + "send-keys -t door Enter");
    for (int i = 0; i < 400; ++i) {
      after = capture();
      if (after.find("EXIT=") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    Shell(tmux + "kill-server");
    local = Lines(ReadFile(dump));
    return prompted && pane.size() >= 20 && local.size() >= 25;
  }

  std::string PaneRow(int row) const { return TrimRight(pane[static_cast<std::size_t>(row - 1)]); }
  std::string LocalRow(int row) const { return TrimRight(local[static_cast<std::size_t>(row - 1)]); }
};

}  // namespace

TEST(CallerTerminal, TmuxPaneShowsTheSameListRowsAsTheLocalScreen) {
  if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  PaneRun r;
  ASSERT_TRUE(r.Run(std::string("DOOR_COM2=stdio,utf8 ") + VANTOBEL_BIN)) << Printed(r.pane);
  for (int row = 17; row <= 19; ++row) EXPECT_EQ(r.PaneRow(row), r.LocalRow(row)) << "row " << row;
  EXPECT_NE(r.pane[17].find("Bründlecombe"), std::string::npos) << r.pane[17];
  EXPECT_NE(r.after.find("EXIT=0"), std::string::npos) << r.after;
}

// The pane is the caller's terminal and socat its client of the door's socket: with autoutf8
// the door finds out by itself that the pane shows UTF-8, and its line art is the local
// screen's, glyph for glyph.
TEST(CallerTerminal, AutoUtf8FindsThatATmuxPaneIsUtf8) {
  if (Shell("command -v tmux").empty() || Shell("command -v socat").empty()) GTEST_SKIP() << "tmux or socat missing";
  PaneRun r;
  // socat is no telnet client: the link is raw.
  ASSERT_TRUE(r.Run(std::string("DOOR_COM2=socket:0,raw,autoutf8 socat -,raw,echo=0 EXEC:") + VANTOBEL_BIN)) << Printed(r.pane);
  EXPECT_EQ(r.PaneRow(1), "╔══ header ░▒▓ row 1") << Printed(r.pane);
  for (int row = 1; row <= 19; ++row) EXPECT_EQ(r.PaneRow(row), r.LocalRow(row)) << "row " << row;
  EXPECT_NE(r.after.find("EXIT=0"), std::string::npos) << r.after;
}

namespace {

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A socket listening on the port, as the kernel lists them (state 0A).
bool Listening(int port) {
  char want[32];
  std::snprintf(want, sizeof want, ":%04X 00000000:0000 0A", port);
  return ReadFile("/proc/net/tcp").find(want) != std::string::npos;
}

}  // namespace

// Debian's telnet, a tmux pane its terminal, behind a bare listener (socat, as inetd runs a
// program on each connection): nobody negotiates but the door. It puts the client in
// character mode (a key is sent at once and not echoed by the client), and its probe finds
// that the pane shows UTF-8.
TEST(CallerTerminal, TelnetBehindABareListenerGetsCharacterModeAndUtf8) {
  if (Shell("command -v tmux").empty() || Shell("command -v socat").empty() || Shell("command -v telnet").empty())
    GTEST_SKIP() << "tmux, socat or telnet missing";
  PaneRun r;
  const std::string port = std::to_string(FreePort());
  const std::string pid = Shell("cd " + r.dir.path + " && EZY=" + r.dir.path + "/ezycom DOOR_LOCAL=none DOOR_SCREEN_DUMP=" +
                                r.dir.path + "/dump DOOR_COM2=socket:0,autoutf8 socat TCP-LISTEN:" + port +
                                ",bind=127.0.0.1,reuseaddr EXEC:" + VANTOBEL_BIN + ",nofork >/dev/null 2>&1 & echo $!");
  for (int i = 0; i < 200 && !Listening(std::stoi(port)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  r.beforeEnter = "x";
  const bool ran = r.Run("telnet 127.0.0.1 " + port);
  kill(std::stoi(pid), SIGTERM);  // gone already, unless the call never came
  ASSERT_TRUE(ran) << Printed(r.pane);
  EXPECT_EQ(r.PaneRow(1), "╔══ header ░▒▓ row 1") << Printed(r.pane);
  for (int row = 1; row <= 19; ++row) EXPECT_EQ(r.PaneRow(row), r.LocalRow(row)) << "row " << row;
  std::string prompt;
  for (const auto& row : r.pane)
    if (row.find("[ press enter ]") != std::string::npos) prompt = TrimRight(row);
  EXPECT_EQ(prompt.substr(prompt.size() - 15), "[ press enter ]") << "the client echoed: " << prompt;
  EXPECT_NE(r.after.find("Connection closed by foreign host"), std::string::npos) << r.after;
}
