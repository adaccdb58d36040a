// Holding the sysop's terminal: its descriptors, its own device node and the lock on it, and
// the check that the door's group is in the foreground. The lock is taken before the modes
// are saved and let go only after they are put back (terminal.cpp's Close).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/console/tty.h"

namespace {

// The terminal's own device node (/dev/pts/3), not /dev/tty, which is one node for every
// terminal: from a standard descriptor that is the controlling terminal, else by its device
// number among the nodes of /dev/pts and /dev. Empty when none is found.
std::string TerminalNode(int ttyFd) {
  for (int fd = 0; fd <= 2; ++fd) {
    char name[256];
    if (isatty(fd) && tcgetsid(fd) == getsid(0) && ttyname_r(fd, name, sizeof name) == 0 &&
        std::strcmp(name, "/dev/tty") != 0)
      return name;
  }
#ifdef TIOCGDEV
  unsigned int device = 0;
  if (ioctl(ttyFd, TIOCGDEV, &device) != 0) return {};
  for (const char* dir : {"/dev/pts/", "/dev/"}) {
    DIR* d = opendir(dir);
    if (d == nullptr) continue;
    std::string found;
    while (const dirent* e = readdir(d)) {
      std::string path = std::string(dir) + e->d_name;
      struct stat st {};
      if (path != "/dev/tty" && stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) {
        found = path;
        break;
      }
    }
    closedir(d);
    if (!found.empty()) return found;
  }
#else
  (void)ttyFd;
#endif
  return {};
}

}  // namespace

void TtyCloseFds() {
  for (int* fd : {&tty.inFd, &tty.outFd, &tty.lockFd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// The terminal is the door's only when its group is in the foreground (a background door
// would stop at the first mode change, or fight the foreground one for the keys) and no
// other door holds it. The lock goes with the descriptor: at every end, and at a kill too.
bool TtyTake(std::string& error) {
  tty.inFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  tty.outFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty.inFd < 0 || tty.outFd < 0) {
    error = std::string("/dev/tty: ") + std::strerror(errno);
    return false;
  }
  std::string node = TerminalNode(tty.outFd);
  std::string named = node.empty() ? std::string("the terminal") : node;
  if (tcgetpgrp(tty.outFd) != getpgrp()) {
    error = "the door runs in the background of " + named;
    return false;
  }
  if (!node.empty()) {
    tty.lockFd = open(node.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (tty.lockFd >= 0 && flock(tty.lockFd, LOCK_EX | LOCK_NB) != 0) {
      error = "another door holds " + named;
      return false;
    }
  }
  if (tcgetattr(tty.outFd, &tty.saved) != 0) {
    error = named + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
