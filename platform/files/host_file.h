// A BBS host's own files, opened for reading by a door that may run as root while the host's
// directories belong to another user.
#pragma once
#include <string>

enum class HostOpen {
  Opened,       // the descriptor is the file's
  Absent,       // nothing at the name, or a directory on the way is not there
  NotAFile,     // a directory, a FIFO, a device
  LinkRefused,  // a link root's door does not follow
  Failed,       // the system would not open it (errno says why)
};

// Opens `path` read-only without waiting (a FIFO's open never blocks) and keeps it only when
// it is a regular file. A door running as root follows a symbolic link at the name only to a
// file of the user who owns the directory holding the link (or anywhere when that directory
// is root's own): whoever may write there cannot make root's door show a file of someone
// else's. `why` is the reason for the sysop's note when the file is not opened.
HostOpen HostFileOpen(const std::string& path, int& fd, std::string& why);
