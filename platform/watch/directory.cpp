// The watch directory's rules: its name, its making, and whether it can be trusted.
#include "platform/watch/directory.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/files/trusted_path.h"
#include "platform/process.h"

std::string WatchDefaultDirectory(uid_t uid) { return "/tmp/vantobel-" + std::to_string(uid); }

std::string WatchDirectoryName(uid_t uid) {
  const std::string dir = EnvValue("DOOR_WATCH_DIR");
  return dir.empty() ? WatchDefaultDirectory(uid) : dir;
}

int WatchDirectoryOpen(const std::string& dir, uid_t owner, bool make, std::string& why) {
  std::string parent, name;
  TrustedSplit(dir, parent, name);
  const int up = TrustedDirectoryOpen(parent, owner, why);
  if (up < 0) {
    const int error = errno;
    why = "watch directory " + dir + ": " + (why.empty() ? std::string(std::strerror(error)) : why);
    errno = error;
    return -1;
  }
  if (make) {
    const mode_t mask = umask(0077);  // 0700 whatever the umask
    const int r = mkdirat(up, name.c_str(), 0700);
    umask(mask);
    if (r != 0 && errno != EEXIST) {
      const int error = errno;
      why = "watch directory " + dir + ": " + std::strerror(error);
      close(up);
      errno = error;
      return -1;
    }
  }
  int fd = openat(up, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int error = errno;
  struct stat st {};
  const bool link = fd < 0 && fstatat(up, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  const bool there = fd >= 0 || (error != ENOENT || link);
  close(up);
  if (fd < 0) {
    why = "watch directory " + dir +
          (link               ? " is a symbolic link"
           : error == ENOTDIR ? " is not a directory"
                              : ": " + std::string(std::strerror(error)));
    errno = there ? error : ENOENT;
    return -1;
  }
  if (fstat(fd, &st) != 0 || !WatchDirectoryTrusted(dir, st, owner, why)) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  // Read-only, now that it is known to be the owner's: the viewer reads the names in it.
  const int readable = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int openError = errno;
  close(fd);
  if (readable < 0) {
    why = "watch directory " + dir + ": " + std::strerror(openError);
    errno = openError;
  }
  return readable;
}

// The rules of both sides: whoever can write the directory can put a socket of their own in
// place of the door's, or take the node's lock first.
bool WatchDirectoryTrusted(const std::string& dir, const struct stat& st, uid_t owner, std::string& why) {
  if (!S_ISDIR(st.st_mode)) {
    why = "watch directory " + dir + " is not a directory";
    return false;
  }
  if (st.st_uid != owner) {
    why = "watch directory " + dir + " belongs to user " + std::to_string(st.st_uid) + ", not " + std::to_string(owner);
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = "watch directory " + dir + " of user " + std::to_string(owner) + " can be written by others (mode " + mode +
          ")";
    return false;
  }
  return true;
}

// A socket's name is a path: it is given from inside the directory, so that it means the
// directory that was checked. The current directory is the process's own and put back.
int WatchSocketAt(int dirFd, int fd, const std::string& name, bool connect) {
  sockaddr_un addr{};
  if (name.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  const int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (here < 0 || fchdir(dirFd) != 0) {
    const int error = errno;
    if (here >= 0) close(here);
    errno = error;
    return -1;
  }
  const sockaddr* a = reinterpret_cast<const sockaddr*>(&addr);
  const int r = connect ? ::connect(fd, a, sizeof addr) : bind(fd, a, sizeof addr);
  const int error = errno;
  // Should the old current directory be gone, the root is a sound one to stay in.
  [[maybe_unused]] const bool back = fchdir(here) == 0 || chdir("/") == 0;
  close(here);
  errno = error;
  return r;
}

std::string WatchSocketName(int node) { return "node" + std::to_string(node) + ".sock"; }
