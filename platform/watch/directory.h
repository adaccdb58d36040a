// Where the watch sockets are, and when a directory of them can be trusted: the rules both the
// door and `vantobel watch` go by.
#pragma once
#include <sys/types.h>

#include <string>

// The directory of the watch sockets: DOOR_WATCH_DIR, else the user's default one. With `make`,
// a missing one is made with mode 0700 and one the door cannot trust is refused: empty, and why.
std::string WatchDirectory(bool make, std::string& why);
// A user's default: /run/user/<uid>/vantobel when /run/user/<uid> is the user's, else
// /tmp/vantobel-<uid>.
std::string WatchDefaultDirectory(uid_t uid);
// A directory both sides trust: a real directory (not a symbolic link), the owner's, and
// writable by nobody else. False and why (naming the directory and its owner) otherwise.
bool WatchDirectoryTrusted(const std::string& dir, uid_t owner, std::string& why);
std::string WatchSocketName(int node);  // node<N>.sock
