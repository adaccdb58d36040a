// The watch directory's rules: its name, its making, and whether it can be trusted.
#include "platform/watch/directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/process.h"

std::string WatchDefaultDirectory(uid_t uid) {
  const std::string run = "/run/user/" + std::to_string(uid);
  struct stat st {};
  if (lstat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) return run + "/vantobel";
  return "/tmp/vantobel-" + std::to_string(uid);
}

std::string WatchDirectory(bool make, std::string& why) {
  const uid_t uid = geteuid();
  std::string dir = EnvValue("DOOR_WATCH_DIR");
  if (dir.empty()) dir = WatchDefaultDirectory(uid);
  if (!make) return dir;
  if (mkdir(dir.c_str(), 0700) == 0) {
    chmod(dir.c_str(), 0700);  // whatever the umask
  } else if (errno != EEXIST) {
    why = "watch directory " + dir + ": " + std::strerror(errno);
    return {};
  }
  return WatchDirectoryTrusted(dir, uid, why) ? dir : std::string();
}

// The rules of both sides: whoever can write the directory can put a socket of their own in
// place of the door's, or take the node's lock first.
bool WatchDirectoryTrusted(const std::string& dir, uid_t owner, std::string& why) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    why = "watch directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    why = "watch directory " + dir + " is a symbolic link";
    return false;
  }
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

std::string WatchSocketName(int node) { return "node" + std::to_string(node) + ".sock"; }
