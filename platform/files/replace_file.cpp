#include "platform/files/replace_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files/write_all.h"

namespace {

constexpr int kNameTries = 16;

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// Twelve letters and digits from the kernel's random source: about 71 bits.
bool RandomPart(std::string& out) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[12];
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return false;
  out.clear();
  for (unsigned char b : raw) out.push_back(kChars[b % 62]);
  return true;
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

  std::string temp;
  int fd = -1;
  for (int i = 0; i < kNameTries && fd < 0; ++i) {
    std::string random;
    if (!RandomPart(random)) {
      why = Reason("no random name for a new file");
      return false;
    }
    temp = dir + "." + base + "." + random;
    // An old file's mode is put on below; until then nobody else may read the new one.
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exists ? 0600 : newMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    why = Reason("cannot create a new file beside " + path);
    return false;
  }
  bool ok = FdWriteAll(fd, bytes);
  if (!ok) why = Reason("cannot write " + temp);
  if (ok && exists && S_ISREG(old.st_mode) && fchmod(fd, old.st_mode & 0777) != 0) {
    ok = false;
    why = Reason("cannot keep the mode of " + path);
  }
  if (ok && fsync(fd) != 0) {
    ok = false;
    why = Reason("cannot write " + temp + " to disk");
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    why = Reason("cannot write " + temp);
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    why = Reason("cannot put the new file in place of " + path);
  }
  if (!ok) {
    unlink(temp.c_str());
    why += exists ? "; " + path + " is left as it was" : "";
  }
  return ok;
}
