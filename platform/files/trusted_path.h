// Opening a path that another user may share with this process: each directory on the way is
// held by its descriptor as it is reached, so no rename between a check and a use can send the
// process elsewhere, and a symbolic link is followed only where no one but root or the given
// user can have put it there.
#pragma once
#include <sys/types.h>

#include <string>

// Whether an entry of a directory (st: the entry, dir: the directory) can be replaced or
// renamed only by root or user: a directory of theirs that nobody else can write, or one with
// the sticky bit whose entry is theirs.
bool TrustedEntry(const struct stat& dir, const struct stat& entry, uid_t user);

// The directory at path (relative: from the current directory) as an O_PATH descriptor, or -1
// with errno set; why is "<the path so far> is a symbolic link another user can change" when
// the walk met a link in a directory others can write, else empty.
int TrustedDirectoryOpen(const std::string& path, uid_t user, std::string& why);

// Splits path into the directory to open and the last name ("." when path has no slash).
void TrustedSplit(const std::string& path, std::string& dir, std::string& name);
