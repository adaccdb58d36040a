#include "platform/files/dosfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files/host_file.h"
#include "platform/process.h"

namespace {

// How far a resolution got: every component found, all but the last, or a directory missing.
enum class Found { All, LastMissing, DirMissing };

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameNameIgnoringCase(const char* a, const std::string& b) {
  std::size_t i = 0;
  for (; a[i] != '\0'; ++i)
    if (i >= b.size() || AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return i == b.size();
}

bool EntryExists(const std::string& path) {
  struct stat st = {};
  return lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st = {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of dir whose name matches name without regard to case; the first in byte order
// when several do. Empty when none does or the directory cannot be read.
std::string MatchInDirectory(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return {};
  std::string best;
  while (const dirent* e = readdir(d)) {
    if (!SameNameIgnoringCase(e->d_name, name)) continue;
    if (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
  }
  closedir(d);
  return best;
}

// Backslashes turned, and a run of separators taken as one: "/srv/node1/" joined to
// "\\DOOR.SYS" names /srv/node1/DOOR.SYS, to the system and to the sysop alike.
std::string Turned(const std::string& dosPath) {
  std::string p;
  p.reserve(dosPath.size());
  for (char c : dosPath) {
    if (c == '\\') c = '/';
    if (c != '/' || p.empty() || p.back() != '/') p.push_back(c);
  }
  return p;
}

std::string Resolve(const std::string& dosPath, Found& found) {
  found = Found::All;
  std::string path = Turned(dosPath);
  if (path.empty() || EntryExists(path)) return path;

  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  std::string out = path[0] == '/' ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const std::string& part = parts[i];
    if (!out.empty() && !IsDirectory(out)) {
      found = Found::DirMissing;
      return path;
    }
    std::string name = part;
    if (part != "." && part != ".." && !EntryExists(out + part)) {
      name = MatchInDirectory(out, part);
      if (name.empty()) {
        found = last ? Found::LastMissing : Found::DirMissing;
        return path;
      }
    }
    out += name;
    if (!last) out += '/';
  }
  if (path.back() == '/' && !out.empty() && out.back() != '/') out += '/';
  return out;
}

std::string* openFailure = nullptr;  // never destroyed: read by the end steps
bool openFoundNothing = false;

std::string FullPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + (path.empty() ? "" : "/" + path);
}

// The sysop's account of a file that would not open: its full path and the system's reason.
void NoteOpenFailure(const std::string& path, const std::string& reason, bool nothing = false) {
  if (openFailure == nullptr) openFailure = new std::string;
  *openFailure = FullPath(path) + ": " + reason;
  openFoundNothing = nothing;
}
void NoteOpenFailure(const std::string& path, int err) {
  NoteOpenFailure(path, std::strerror(err), err == ENOENT || err == ENOTDIR);
}

// Only a regular file is a DOS file. A directory is refused as DOS refuses it, and so is a
// FIFO or a device: one may never end, and opening one may wait for a writer or a line, so the
// open does not wait and the kind is looked at on the descriptor itself.
int RefuseAllButRegular(int& h, const std::string& path) {
  struct stat st = {};
  if (fstat(h, &st) == 0 && S_ISREG(st.st_mode)) return DosOk;
  if (S_ISDIR(st.st_mode))
    NoteOpenFailure(path, EISDIR);
  else
    NoteOpenFailure(path, "not a regular file");
  close(h);
  h = -1;
  return DosAccessDenied;
}

// A host's file: a link to another user's file refused is one the bulletin does not find.
int OpenHostFile(const std::string& path, Found found, int& fd) {
  std::string why;
  switch (HostFileOpen(path, fd, why)) {
    case HostOpen::Opened: return DosOk;
    case HostOpen::Absent:
      NoteOpenFailure(path, why, true);
      return found == Found::DirMissing || errno == ENOTDIR ? DosPathNotFound : DosFileNotFound;
    case HostOpen::NotAFile: NoteOpenFailure(path, why); return DosAccessDenied;
    case HostOpen::LinkRefused: NoteOpenFailure(path, why); return DosFileNotFound;
    case HostOpen::Failed: {
      const int err = errno;
      NoteOpenFailure(path, why);
      return DosErrorFromErrno(err);
    }
  }
  return DosReadFault;
}

// Opens a resolved DOS path read-only.
int OpenForReading(const std::string& dosPath, int& fd, DosFrom from) {
  fd = -1;
  Found found;
  std::string path = Resolve(dosPath, found);
  if (from == DosFrom::Host) return OpenHostFile(path, found, fd);
  int h = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (h < 0) {
    NoteOpenFailure(path, errno);
    int err = DosErrorFromErrno(errno);
    if (err == DosFileNotFound && found == Found::DirMissing) err = DosPathNotFound;
    return err;
  }
  if (int err = RefuseAllButRegular(h, path); err != DosOk) return err;
  fd = h;
  return DosOk;
}

// The file an open descriptor reads, for the sysop's line.
std::string PathOf(int fd) {
  char target[4096];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "descriptor " + std::to_string(fd);
}

// One read(2), retried on signals; a failure ends the process with its DOS number.
std::size_t ReadOnce(int fd, void* data, std::size_t n) {
  if (fd < 0) ProcessIoError(DosFileNotOpen);
  for (;;) {
    ssize_t got = read(fd, data, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) {
      int err = errno;
      ProcessIoError(DosErrorFromErrno(err), PathOf(fd) + ": " + std::strerror(err));
    }
  }
}

// Fills up to n bytes, stopping only at the end of the file.
std::size_t ReadFull(int fd, void* data, std::size_t n) {
  auto* p = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < n) {
    std::size_t got = ReadOnce(fd, p + done, n - done);
    if (got == 0) break;
    done += got;
  }
  return done;
}

// The buffer's next fill, up to the end set for the reading. At the end the buffer keeps
// what it had, for a line to be read again.
void Refill(DosTextFile& f) {
  const int64_t next = f.start + static_cast<int64_t>(f.len);
  std::size_t n = sizeof f.buf;
  if (f.end >= 0) n = static_cast<std::size_t>(std::clamp<int64_t>(f.end - next, 0, static_cast<int64_t>(n)));
  const std::size_t got = n == 0 ? 0 : ReadOnce(f.fd, f.buf, n);
  if (got == 0) {
    f.ended = true;
    return;
  }
  f.start = next;
  f.len = got;
  f.pos = 0;
}

// The next byte of a text file, or -1 once the file is used up.
int NextByte(DosTextFile& f) {
  if (f.pos == f.len) {
    if (f.ended) return -1;
    Refill(f);
    if (f.ended) return -1;
  }
  return f.buf[f.pos++];
}

}  // namespace

int DosErrorFromErrno(int err) {
  switch (err) {
    case 0: return DosOk;
    case ENOENT:
    case ENXIO:
    case ENODEV: return DosFileNotFound;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG: return DosPathNotFound;
    case EMFILE:
    case ENFILE:
    case ENOMEM: return DosTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
    case EBUSY: return DosAccessDenied;
    case ENOSPC:
    case EFBIG:
    case EPIPE:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return DosWriteFault;
    case EBADF: return DosFileNotOpen;
    default: return DosReadFault;
  }
}

std::string DosResolvePath(const std::string& dosPath) {
  Found found;
  return Resolve(dosPath, found);
}

std::string DosFullPath(const std::string& dosPath) { return FullPath(DosResolvePath(dosPath)); }

std::string DosOpenFailure() { return openFailure != nullptr ? *openFailure : std::string(); }

bool DosOpenFoundNothing() { return openFoundNothing; }

// A link that leads nowhere is no file. A directory that may not be searched hides what it
// holds: that is for the open to report (access denied), not "not found".
bool DosFindFirst(const std::string& dosPath) {
  Found found;
  std::string path = Resolve(dosPath, found);
  if (path.empty()) return false;
  struct stat st = {};
  if (stat(path.c_str(), &st) == 0) return true;
  return errno == EACCES || errno == EPERM;
}

std::vector<std::string> DosDirectoryNames(const std::string& dosPath) {
  Found found;
  const std::string path = Resolve(dosPath, found);
  std::vector<std::string> names;
  DIR* d = opendir(path.empty() ? "." : path.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

int DosTextOpen(DosTextFile& f, const std::string& dosPath, DosFrom from) {
  f.ended = false;
  f.ranOn = false;
  f.pos = f.len = 0;
  f.start = 0;
  f.end = -1;
  const int err = OpenForReading(dosPath, f.fd, from);
  if (err == DosOk && NextByte(f) >= 0) {
    // Editors of other systems put a UTF-8 byte-order mark first: it is no text.
    const bool mark = f.len >= 3 && f.buf[0] == 0xEF && f.buf[1] == 0xBB && f.buf[2] == 0xBF;
    f.pos = mark ? 3 : 0;
  }
  return err;
}

bool DosTextEnded(DosTextFile& f) {
  if (f.fd < 0) ProcessIoError(DosFileNotOpen);
  if (f.pos == f.len && !f.ended) Refill(f);
  return f.pos == f.len || f.buf[f.pos] == 26;  // Ctrl-Z: nothing after it is part of the file
}

int64_t DosTextAt(const DosTextFile& f) { return f.start + static_cast<int64_t>(f.pos); }

void DosTextSeek(DosTextFile& f, int64_t at, int64_t end) {
  if (f.fd < 0) ProcessIoError(DosFileNotOpen);
  f.end = end;
  f.ended = false;
  // The buffer serves unless it holds what is past the end now set.
  const int64_t buffered = f.start + static_cast<int64_t>(f.len);
  if (at >= f.start && at <= buffered && (end < 0 || buffered <= end)) {
    f.pos = static_cast<std::size_t>(at - f.start);
    return;
  }
  if (lseek(f.fd, static_cast<off_t>(at), SEEK_SET) < 0) ProcessIoError(DosErrorFromErrno(errno), PathOf(f.fd));
  f.start = at;
  f.pos = f.len = 0;
}

std::string DosTextReadLine(DosTextFile& f) {
  if (f.fd < 0) ProcessIoError(DosFileNotOpen);
  std::string line;
  for (std::size_t length = 0;; ++length) {
    int c = NextByte(f);
    if (c < 0) return line;
    if (c == 26) {
      // Ctrl-Z: nothing after it is part of the file.
      f.ended = true;
      f.pos = f.len;
      return line;
    }
    if (c == '\n') return line;
    if (c == '\r') {
      // The LF of a CR LF may be the first byte of the next buffer.
      if (f.pos == f.len && !f.ended) Refill(f);
      if (f.pos < f.len && f.buf[f.pos] == '\n') ++f.pos;
      return line;
    }
    if (length == kDosTextLineLimit) {
      // No line end in sight: what follows is no text anyone wrote.
      f.ended = true;
      f.ranOn = true;
      f.pos = f.len;
      return line;
    }
    if (line.size() < 255) line.push_back(static_cast<char>(c));
  }
}

void DosTextClose(DosTextFile& f) {
  if (f.fd >= 0) close(f.fd);
  f.fd = -1;
  f.ended = true;
  f.pos = f.len = 0;
}

int DosFileOpen(DosFile& f, const std::string& dosPath, DosFrom from) {
  f.pos = f.len = 0;
  f.left = 0;
  f.size = 0;
  int err = OpenForReading(dosPath, f.fd, from);
  if (err == DosOk) f.left = f.size = DosFileSize(f);
  return err;
}

int64_t DosFileSize(DosFile& f) {
  if (f.fd < 0) ProcessIoError(DosFileNotOpen);
  struct stat st = {};
  if (fstat(f.fd, &st) != 0) ProcessIoError(DosErrorFromErrno(errno));
  return static_cast<int64_t>(st.st_size);
}

namespace {

// Reads no further than the size the file had when it was opened: a caller file the BBS
// appends to while the list runs, or a file something keeps writing, has an end all the same.
std::size_t ReadOpened(DosFile& f, void* data, std::size_t n, std::size_t (*read)(int, void*, std::size_t)) {
  if (f.fd < 0) ProcessIoError(DosFileNotOpen);
  if (static_cast<int64_t>(n) > f.left) n = static_cast<std::size_t>(f.left);
  if (n == 0) return 0;
  std::size_t got = read(f.fd, data, n);
  f.left -= static_cast<int64_t>(got);
  return got;
}

}  // namespace

bool DosFileEof(DosFile& f) {
  if (f.fd < 0) ProcessIoError(DosFileNotOpen);
  if (f.pos < f.len) return false;
  f.len = ReadOpened(f, f.buf, sizeof f.buf, ReadOnce);
  f.pos = 0;
  return f.len == 0;
}

// Takes what the buffer holds, then reads on: large reads go straight to the caller's memory.
std::size_t DosFileReadSome(DosFile& f, void* data, std::size_t n) {
  auto* p = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < n) {
    if (f.pos == f.len) {
      if (n - done >= sizeof f.buf) return done + ReadOpened(f, p + done, n - done, ReadFull);
      f.len = ReadOpened(f, f.buf, sizeof f.buf, ReadOnce);
      f.pos = 0;
      if (f.len == 0) break;
    }
    std::size_t take = std::min(n - done, f.len - f.pos);
    std::memcpy(p + done, f.buf + f.pos, take);
    f.pos += take;
    done += take;
  }
  return done;
}

std::size_t DosFileReadAt(DosFile& f, int64_t at, void* data, std::size_t n) {
  if (f.fd < 0) ProcessIoError(DosFileNotOpen);
  if (at >= f.size) return 0;
  n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), f.size - at));
  auto* p = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(f.fd, p + done, n - done, static_cast<off_t>(at) + static_cast<off_t>(done));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ProcessIoError(DosErrorFromErrno(err), PathOf(f.fd) + ": " + std::strerror(err));
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void DosFileSeek(DosFile& f, int64_t at) {
  if (f.fd < 0) ProcessIoError(DosFileNotOpen);
  at = std::clamp<int64_t>(at, 0, f.size);
  if (lseek(f.fd, static_cast<off_t>(at), SEEK_SET) < 0) ProcessIoError(DosErrorFromErrno(errno), PathOf(f.fd));
  f.pos = f.len = 0;
  f.left = f.size - at;
}

DosLine DosFileReadLine(DosFile& f, std::string& line, std::size_t limit) {
  line.clear();
  bool started = false, tooLong = false;
  std::size_t length = 0;
  for (;;) {
    if (f.pos == f.len) {
      f.len = ReadOpened(f, f.buf, sizeof f.buf, ReadOnce);
      f.pos = 0;
      if (f.len == 0) return started ? DosLine::Unended : DosLine::None;
    }
    started = true;
    const unsigned char* from = f.buf + f.pos;
    const auto* lf = static_cast<const unsigned char*>(std::memchr(from, '\n', f.len - f.pos));
    const std::size_t n = lf != nullptr ? static_cast<std::size_t>(lf - from) : f.len - f.pos;
    const std::size_t room = limit - line.size();
    if (n > room) tooLong = true;
    line.append(reinterpret_cast<const char*>(from), std::min(n, room));
    f.pos += n;
    length += n;
    if (length > kDosLineReadLimit) {
      // No line end in sight: what follows is no line anyone wrote.
      f.pos = f.len = 0;
      f.left = 0;
      return DosLine::Endless;
    }
    if (lf != nullptr) {
      ++f.pos;
      return tooLong ? DosLine::TooLong : DosLine::Whole;
    }
  }
}

void DosFileRead(DosFile& f, void* data, std::size_t n) {
  if (DosFileReadSome(f, data, n) != n) ProcessIoError(DosReadFault, PathOf(f.fd) + ": ends inside a record");
}

void DosFileClose(DosFile& f) {
  if (f.fd >= 0) close(f.fd);
  f.fd = -1;
  f.pos = f.len = 0;
  f.size = f.left = 0;
}
