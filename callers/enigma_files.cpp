// ENiGMA½'s database files as they are: SQLite's own file layer, but every file opened for
// reading only and never made (a WAL the host removed a moment ago is then missing, not made
// anew), and nothing removed. Below it, while the door reads, the system calls SQLite's unix
// layer makes are ours: an open takes only a regular file (a FIFO is never waited on), the
// databases by the rule of every host's file, and the owner and mode of the host's side files
// are never changed (as root SQLite gives a -wal or -shm it opens the database's owner, and an
// empty one the database's mode).
#include "callers/enigma_files.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "callers/enigma.h"
#include "platform/files/dosfile.h"
#include "platform/files/host_file.h"

namespace {

constexpr char kVfsName[] = "vantobel-as-is";

using OpenCall = int (*)(const char*, int, int);
using ChownCall = int (*)(int, uid_t, gid_t);
using ChmodCall = int (*)(int, mode_t);

sqlite3_vfs* platformVfs = nullptr;
sqlite3_vfs asIsVfs;
OpenCall systemOpen = nullptr;
ChownCall systemFchown = nullptr;
ChmodCall systemFchmod = nullptr;
bool reading = false;  // the door is inside SQLite on the host's files
std::string refused;   // the last file taken for not being a regular file, with why

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The -shm of a WAL whose host is gone and took it along: SQLite reads the -wal itself into
// memory when the -shm it finds is read-only and held by no one, and an empty file of the
// door's own (in memory, nowhere in the host's directory) is such a -shm.
int StandInShm() {
  const int fd = memfd_create("enigma-shm", MFD_CLOEXEC);
  if (fd < 0) errno = ENOENT;
  return fd;
}

int OpenRegular(const char* path, int flags, int mode) {
  if (!reading) return systemOpen(path, flags, mode);
  const std::string_view name(path);
  const bool side = EndsWith(name, "-wal") || EndsWith(name, "-shm") || EndsWith(name, "-journal");
  if (!side && name.rfind("/dev/", 0) == 0) return systemOpen(path, flags, mode);  // its randomness
  flags = (flags & ~(O_ACCMODE | O_CREAT | O_TRUNC | O_EXCL)) | O_RDONLY;
  if (!side) {
    // The databases by the rule of every host's file: root's door follows a link in the
    // host's directory only to a file of that directory's owner.
    int fd = -1;
    std::string why;
    switch (HostFileOpen(path, fd, why)) {
      case HostOpen::Opened: break;
      case HostOpen::Absent: errno = ENOENT; return -1;
      case HostOpen::Failed: return -1;
      case HostOpen::NotAFile:
      case HostOpen::LinkRefused:
        refused = why;
        errno = EACCES;
        return -1;
    }
    if ((flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  const int fd = systemOpen(path, flags | O_NONBLOCK | O_NOFOLLOW, mode);
  if (fd < 0) {
    if (errno == ENOENT && EndsWith(name, "-shm")) return StandInShm();
    if (errno == ELOOP) refused = std::string(path) + ": a symbolic link";
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refused = std::string(path) + ": not a regular file";
    close(fd);
    errno = EACCES;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int KeepOwner(int fd, uid_t uid, gid_t gid) { return reading ? 0 : systemFchown(fd, uid, gid); }
int KeepMode(int fd, mode_t mode) { return reading ? 0 : systemFchmod(fd, mode); }

int OpenAsIs(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE)) |
          SQLITE_OPEN_READONLY;
  return platformVfs->xOpen(platformVfs, name, file, flags, outFlags);
}

int DeleteNothing(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

template <typename Call>
void Replace(const char* name, Call ours, Call& theirs) {
  theirs = reinterpret_cast<Call>(platformVfs->xGetSystemCall(platformVfs, name));
  platformVfs->xSetSystemCall(platformVfs, name, reinterpret_cast<sqlite3_syscall_ptr>(ours));
}

void RegisterOnce() {
  if (platformVfs != nullptr) return;
  platformVfs = sqlite3_vfs_find("unix");
  if (platformVfs == nullptr) platformVfs = sqlite3_vfs_find(nullptr);
  asIsVfs = *platformVfs;
  asIsVfs.pNext = nullptr;
  asIsVfs.zName = kVfsName;
  asIsVfs.xOpen = OpenAsIs;
  asIsVfs.xDelete = DeleteNothing;
  Replace<OpenCall>("open", OpenRegular, systemOpen);
  Replace<ChownCall>("fchown", KeepOwner, systemFchown);
  Replace<ChmodCall>("fchmod", KeepMode, systemFchmod);
  sqlite3_vfs_register(&asIsVfs, 0);
}

std::string UriPath(const std::string& path) {
  std::string out = "file:";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A file in the rollback-journal mode says so in its header (bytes 18 and 19 are 1; 2 is
// WAL). Its writer changes pages in place, so it is read under SQLite's shared lock, which
// the host's commit waits for; without a lock a read could meet a page half committed.
// -1 when the file cannot be opened (`why` says so).
int RollbackHeader(const std::string& path, std::string& why) {
  DosFile f;
  if (DosFileOpen(f, path, DosFrom::Host) != DosOk) {
    why = DosOpenFailure();
    return -1;
  }
  unsigned char header[20] = {};
  const std::size_t got = DosFileReadSome(f, header, sizeof header);
  DosFileClose(f);
  return got == sizeof header &&
         std::string_view(reinterpret_cast<const char*>(header), 16) == std::string_view("SQLite format 3\0", 16) &&
         header[18] == 1 && header[19] == 1;
}

}  // namespace

EnigmaReading::EnigmaReading() : was(reading) {
  if (!was) refused.clear();
  reading = true;
}

EnigmaReading::~EnigmaReading() { reading = was; }

void EnigmaFilesRegister() { RegisterOnce(); }

const std::string& EnigmaRefused() { return refused; }

std::string EnigmaStillUri(const std::string& path) { return UriPath(path) + "?immutable=1&vfs=" + kVfsName; }

bool EnigmaFileUri(const std::string& path, std::string& uri, std::string& why) {
  const int rollback = RollbackHeader(path, why);
  if (rollback < 0) return false;
  // mode=ro reads the newest commits through the host's -shm (or, with none, from the -wal
  // itself), and readonly_shm keeps SQLite from making one.
  if (rollback == 1 || DosFindFirst(path + "-wal"))
    uri = UriPath(path) + "?mode=ro&readonly_shm=1&vfs=" + kVfsName;
  else
    uri = EnigmaStillUri(path);
  return true;
}
