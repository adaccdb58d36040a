// The built vantobel as a BBS runs it, for the benchmarks that time whole processes: a node
// directory (vantobel.cfg, DOOR.SYS on COM2: at 19200 with GR, a 16-row vantobel.dat, an
// Ezycom directory), a watch directory of its own, and the door started on a socket pair.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/caller_file.h"
#include "support/node_files.h"
#include "support/temp_files.h"

// n calls of today as the benchmarks list them: three nodes, every tenth local, one in fifty
// a new user, the others with a download and a door.
inline std::vector<CallerSpec> BenchCallers(int n) {
  std::vector<CallerSpec> v;
  v.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    v.push_back({static_cast<uint8_t>(i % 3 + 1), "Caller " + std::to_string(i + 1), "Alias" + std::to_string(i + 1),
                 "Town " + std::to_string(i + 1), i % 10 == 2 ? 0 : 38400 + i % 1000,
                 static_cast<uint8_t>(i % 50 == 0 ? 0x01 : 0x84)});
  return v;
}

struct BenchNode {
  TempDir dir;
  TempDir watch;  // the door serves its watch socket, as at a BBS, but not among the developer's
  std::string ezy;
  explicit BenchNode(const std::vector<CallerSpec>& callers) {
    WriteTestNode(dir);
    ezy = dir.path + "/ezycom";
    dir.Write("ezycom/.keep", "");
    WriteCallerFile(ezy + "/TODAY.BBS", callers);
  }
};

// Forks the door in the node's directory with env (EZY, DOOR_LOCAL=none and DOOR_WATCH_DIR
// come first) and its caller on a socket pair as DOOR_COM2; standard I/O is /dev/null. With a
// terminal, the door has a pseudo-terminal as its controlling terminal and DOOR_LOCAL=tty (the
// sysop's terminal), its master in *terminal. Gives the door's pid and the caller's end, or -1.
inline pid_t BenchStartDoor(const BenchNode& node, std::vector<std::string> env, const std::vector<std::string>& args,
                            int& caller, int* terminal = nullptr) {
  caller = -1;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  int master = -1, slave = -1;
  if (terminal != nullptr) {
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return -1;
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  env.insert(env.begin(), {"EZY=" + node.ezy, terminal != nullptr ? "DOOR_LOCAL=tty" : "DOOR_LOCAL=none",
                           "DOOR_WATCH_DIR=" + node.watch.path, "TERM=xterm-256color"});
  const char* bin = std::getenv("VANTOBEL_BIN");
  if (bin == nullptr) bin = VANTOBEL_BIN;
  std::vector<std::string> words = {bin};
  words.insert(words.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    int fd = dup(sv[1]);  // without close-on-exec: the door inherits it
    env.push_back("DOOR_COM2=socket:" + std::to_string(fd));
    if (chdir(node.dir.path.c_str()) != 0) _exit(126);
    if (slave >= 0 && (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)) _exit(125);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execve(bin, argv.data(), envp.data());
    _exit(127);
  }
  close(sv[1]);
  if (slave >= 0) close(slave);
  if (pid < 0) {
    close(sv[0]);
    if (master >= 0) close(master);
    return -1;
  }
  if (terminal != nullptr) *terminal = master;
  caller = sv[0];
  return pid;
}

// A door as the benchmarks run it, and what its caller has received.
struct BenchDoor {
  pid_t pid = -1;
  int caller = -1;
  int terminal = -1;  // the sysop's terminal's master, when it has one
  std::string seen;
};

inline BenchDoor BenchDoorStart(const BenchNode& node, const std::vector<std::string>& env,
                                const std::vector<std::string>& args, bool terminal = false) {
  BenchDoor d;
  d.pid = BenchStartDoor(node, env, args, d.caller, terminal ? &d.terminal : nullptr);
  if (d.pid < 0) std::abort();
  return d;
}

// Reads the caller's end until the text has come (after `from`); false after ms. The sysop's
// terminal, if any, is read meanwhile too (what curses draws must not back up).
inline bool BenchCallerGets(BenchDoor& d, const std::string& text, std::size_t& from, int ms = 10000) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    std::size_t at = d.seen.find(text, from);
    if (at != std::string::npos) {
      from = at + text.size();
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{d.caller, POLLIN, 0}, {d.terminal, POLLIN, 0}};
    if (poll(p, d.terminal >= 0 ? 2 : 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    if (d.terminal >= 0 && p[1].revents != 0) (void)!read(d.terminal, buf, sizeof buf);
    if (p[0].revents == 0) continue;
    ssize_t n = read(d.caller, buf, sizeof buf);
    if (n <= 0) return false;
    d.seen.append(buf, static_cast<std::size_t>(n));
  }
}

// Ends the door with ESC and Enter (the footer's answer), or kills it after 2 s.
inline void BenchDoorEnd(BenchDoor& d) {
  (void)!write(d.caller, "\x1b\r", 2);
  int status = 0;
  for (int i = 0; i < 200 && waitpid(d.pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (waitpid(d.pid, &status, WNOHANG) == 0) {
    kill(d.pid, SIGKILL);
    waitpid(d.pid, &status, 0);
  }
  close(d.caller);
  if (d.terminal >= 0) close(d.terminal);
}

// The scheduler's own count of a process (or a thread, "self/task/<tid>"): the time it has
// spent on a processor, and how often it was put on one (each wake-up is one). The ticks of
// /proc/<pid>/stat miss a door that runs for microseconds at a time.
struct BenchSchedStat {
  double seconds = 0;
  long runs = 0;
};

inline BenchSchedStat BenchSchedOf(const std::string& proc) {
  std::ifstream in("/proc/" + proc + "/schedstat");
  double ns = 0, waited = 0;
  long runs = 0;
  in >> ns >> waited >> runs;
  return {ns / 1e9, runs};
}

inline BenchSchedStat BenchSchedOf(pid_t pid) { return BenchSchedOf(std::to_string(pid)); }
