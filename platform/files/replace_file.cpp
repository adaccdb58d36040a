#include "platform/files/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/files/write_all.h"

namespace {

constexpr int kNameTries = 16;
constexpr std::size_t kRandomLength = 12;

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// Twelve letters and digits from the kernel's random source: about 71 bits.
bool RandomPart(std::string& out) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[kRandomLength];
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return false;
  out.clear();
  for (unsigned char b : raw) out.push_back(kChars[b % 62]);
  return true;
}

// A new file is locked while it is written and until it is in place: one of these names whose
// lock can be had is what a process killed while it wrote left behind.
bool IsLeftoverName(const std::string& name, const std::string& base) {
  const std::string head = "." + base + ".";
  if (name.size() != head.size() + kRandomLength || name.compare(0, head.size(), head) != 0) return false;
  for (std::size_t i = head.size(); i < name.size(); ++i)
    if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) return false;
  return true;
}

void RemoveLeftovers(const std::string& dir, const std::string& base) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;
  const int at = dirfd(d);
  while (const dirent* e = readdir(d)) {
    if (!IsLeftoverName(e->d_name, base)) continue;
    const int fd = openat(at, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {
    }, named{};
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && fstatat(at, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      unlinkat(at, e->d_name, 0);
    close(fd);
  }
  closedir(d);
}

// A name beside path for the new file: made with it (named), or given to a file made without
// one (fd >= 0), so that it has a name only once it is written. -1 and errno when none could be had.
int NewName(const std::string& dir, const std::string& base, int fd, std::string& temp, unsigned mode) {
  for (int i = 0; i < kNameTries; ++i) {
    std::string random;
    if (!RandomPart(random)) return -1;
    temp = dir + "." + base + "." + random;
    if (fd < 0) {
      const int made = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (made >= 0 || errno != EEXIST) return made;
    } else {
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
      if (errno != EEXIST) return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

bool FileReplace(const std::string& path, const std::string& bytes, std::string& why, unsigned newMode) {
  struct stat old = {};
  bool exists = lstat(path.c_str(), &old) == 0;
  if (exists && S_ISLNK(old.st_mode)) {
    why = path + " is a symbolic link, left as it is";
    return false;
  }
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  RemoveLeftovers(dir, base);

  // Without a name until it is written, where the file system and /proc allow: a kill then
  // leaves nothing. Otherwise a name at once, locked at once.
  // An old file's mode is put on below; until then nobody else may read the new one.
  const unsigned mode = exists ? 0600 : newMode;
  std::string temp;
  int fd = open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  const bool unnamed = fd >= 0;
  if (!unnamed) fd = NewName(dir, base, -1, temp, mode);
  if (fd < 0) {
    why = Reason("cannot create a new file beside " + path);
    return false;
  }
  flock(fd, LOCK_EX | LOCK_NB);  // a new file: nobody else holds it
  bool named = !unnamed;
  bool ok = FdWriteAll(fd, bytes);
  if (!ok) why = Reason("cannot write " + (named ? temp : "a new file beside " + path));
  if (ok && exists && S_ISREG(old.st_mode) && fchmod(fd, old.st_mode & 0777) != 0) {
    ok = false;
    why = Reason("cannot keep the mode of " + path);
  }
  if (ok && fsync(fd) != 0) {
    ok = false;
    why = Reason("cannot write " + (named ? temp : "a new file beside " + path) + " to disk");
  }
  if (ok && !named) {
    named = NewName(dir, base, fd, temp, mode) >= 0;
    if (!named) {
      ok = false;
      why = Reason("cannot create a new file beside " + path);
    }
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    why = Reason("cannot put the new file in place of " + path);
  }
  if (!ok && named) unlink(temp.c_str());
  close(fd);  // only now that its name is gone: its lock says it is being written till then
  if (!ok) why += exists ? "; " + path + " is left as it was" : "";
  return ok;
}
