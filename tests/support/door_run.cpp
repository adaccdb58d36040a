#include "support/door_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void DoorRun::Run() {
  const char* bin = std::getenv("VANTOBEL_BIN");
  if (bin == nullptr) bin = VANTOBEL_BIN;  // the build's own, unless a run names another
  std::string dump = directory + "/.screen-dump";
  std::remove(dump.c_str());

  int sv[2] = {-1, -1};
  if (link && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");

  pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> envs = env;
    envs.push_back("DOOR_SCREEN_DUMP=" + dump);
    bool hasLocal = false;
    for (auto& e : envs) hasLocal |= e.rfind("DOOR_LOCAL=", 0) == 0;
    if (!hasLocal) envs.push_back("DOOR_LOCAL=none");
    if (const char* p = std::getenv("PATH")) envs.push_back(std::string("PATH=") + p);
    if (link) {
      int fd = dup(sv[1]);  // without close-on-exec: the door inherits it
      envs.push_back("DOOR_COM2=socket:" + std::to_string(fd));
    }
    if (chdir(directory.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(bin)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    execve(bin, argv.data(), envp.data());
    _exit(127);
  }
  if (link) close(sv[1]);
  int fd = link ? sv[0] : -1;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t step = 0, matchFrom = 0;
  bool exited = false;
  int status = 0;
  while (true) {
    while (fd >= 0 && step < steps.size()) {
      std::size_t at = received.find(steps[step].waitFor, matchFrom);
      if (at == std::string::npos) break;
      matchFrom = at + steps[step].waitFor.size();
      if (steps[step].hangUp) {
        close(fd);
        fd = -1;
      } else if (!steps[step].reply.empty()) {
        (void)!write(fd, steps[step].reply.data(), steps[step].reply.size());
      }
      ++step;
    }
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (exited && fd < 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      exitCode = -2;
      if (fd >= 0) close(fd);
      completedSteps = step == steps.size();
      return;
    }
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left < 20 ? left : 20)) > 0) {
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
          received.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
          close(fd);
          fd = -1;
        }
      }
    } else {
      usleep(5000);
    }
  }
  completedSteps = step == steps.size();
  if (WIFEXITED(status))
    exitCode = WEXITSTATUS(status);
  else
    exitCode = -3;

  std::istringstream in(ReadFile(dump));
  std::string line;
  for (int i = 0; i < 25 && std::getline(in, line); ++i) screen.push_back(line);
  for (int i = 0; i < 25 && std::getline(in, line); ++i) attrs.push_back(line);
  std::getline(in, cursor);
}
