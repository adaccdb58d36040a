// Where the watch sockets are, and when a directory of them can be trusted: the rules both the
// door and `vantobel watch` go by.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// The directory of the watch sockets for uid: DOOR_WATCH_DIR, else the user's default one.
std::string WatchDirectoryName(uid_t uid);
// A user's default, /tmp/vantobel-<uid>: one place whatever login sessions of the user come
// and go (a runtime directory under /run/user goes with its sockets at the last log-out).
std::string WatchDefaultDirectory(uid_t uid);
// The directory opened for owner: each directory on the way held as it is reached and a link
// followed only where nobody but root or owner can change it; the directory itself a real
// one (not a link), the owner's and writable by nobody else. With `make`, a missing one is
// made with mode 0700. A descriptor (read-only) of what was checked, or -1 with errno and why.
int WatchDirectoryOpen(const std::string& dir, uid_t owner, bool make, std::string& why);
// The rules for the directory itself, on what fstat said of it: false and why (naming the
// directory and its owner) when it is not a directory, or another user's, or others can write it.
bool WatchDirectoryTrusted(const std::string& dir, const struct stat& st, uid_t owner, std::string& why);
// bind() (or with `connect`, connect()) of a socket to a name in the held directory, whatever
// became of the directory's path since it was checked. 0, or -1 with errno.
int WatchSocketAt(int dirFd, int fd, const std::string& name, bool connect);
std::string WatchSocketName(int node);  // node<N>.sock
