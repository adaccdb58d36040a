// The built vantobel as a BBS runs it, for the benchmarks that time whole processes: a node
// directory (vantobel.cfg, DOOR.SYS on COM2: at 19200 with GR, a 16-row vantobel.dat, an
// Ezycom directory), a watch directory of its own, and the door started on a socket pair.
#pragma once
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/caller_file.h"
#include "support/temp_files.h"

struct BenchNode {
  TempDir dir;
  TempDir watch;  // the door serves its watch socket, as at a BBS, but not among the developer's
  std::string ezy;
  explicit BenchNode(const std::vector<CallerSpec>& callers) {
    dir.Write("vantobel.cfg", "Test BBS\r\nMarta Ostrova\r\nDOOR.SYS\r\n38400\r\n");
    std::string doorSys;
    for (const char* l : {"COM2:", "19200", "8", "1", "19200", "Y", "Y", "Y", "Y", "Jonas Fairweather", "Harbour Town, ME",
                          "207-555-0142", "207-555-0199", "secret", "50", "112", "12/21/26", "2700", "45", "GR"})
      doorSys += std::string(l) + "\r\n";
    dir.Write("DOOR.SYS", doorSys);
    std::string header = "\x1b[0;34m";
    for (int i = 1; i <= 16; ++i) header += "header row " + std::to_string(i) + "\r\n";
    dir.Write("vantobel.dat", header);
    ezy = dir.path + "/ezycom";
    dir.Write("ezycom/.keep", "");
    WriteCallerFile(ezy + "/TODAY.BBS", callers);
  }
};

// Forks the door in the node's directory with env (EZY, DOOR_LOCAL=none and DOOR_WATCH_DIR
// come first) and its caller on a socket pair as DOOR_COM2; standard I/O is /dev/null. Gives
// the door's pid and the caller's end, or -1.
inline pid_t BenchStartDoor(const BenchNode& node, std::vector<std::string> env, const std::vector<std::string>& args,
                            int& caller) {
  caller = -1;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  env.insert(env.begin(), {"EZY=" + node.ezy, "DOOR_LOCAL=none", "DOOR_WATCH_DIR=" + node.watch.path});
  const char* bin = std::getenv("VANTOBEL_BIN");
  if (bin == nullptr) bin = VANTOBEL_BIN;
  std::vector<std::string> words = {bin};
  words.insert(words.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    int fd = dup(sv[1]);  // without close-on-exec: the door inherits it
    env.push_back("DOOR_COM2=socket:" + std::to_string(fd));
    if (chdir(node.dir.path.c_str()) != 0) _exit(126);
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
  if (pid < 0) {
    close(sv[0]);
    return -1;
  }
  caller = sv[0];
  return pid;
}
