// The walk from the root (or the current directory) one name at a time, openat with
// O_NOFOLLOW at each step: a link is read and its target walked in its place.
#include "platform/files/trusted_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace {

constexpr int kMostLinks = 40;  // as the kernel's own walk

bool Trusted(uid_t owner, uid_t user) { return owner == 0 || owner == user; }

// Empty names and "." are dropped, so "/a//./b" gives a, b; ".." stays and is walked like any
// name. With front, the parts go ahead of the names still waiting, in their own order.
void Split(const std::string& path, std::deque<std::string>& names, bool front) {
  std::deque<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string name = path.substr(at, slash - at);
    if (!name.empty() && name != ".") parts.push_back(name);
    at = slash + 1;
  }
  if (front)
    names.insert(names.begin(), parts.begin(), parts.end());
  else
    names.insert(names.end(), parts.begin(), parts.end());
}

}  // namespace

bool TrustedEntry(const struct stat& dir, const struct stat& entry, uid_t user) {
  if (!Trusted(dir.st_uid, user)) return false;
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // With the sticky bit, others who may write here still cannot rename or remove an entry they do
  // not own, so the entry's owner decides.
  return (dir.st_mode & S_ISVTX) != 0 && Trusted(entry.st_uid, user);
}

void TrustedSplit(const std::string& path, std::string& dir, std::string& name) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // "/etc/" gives "/" and "etc"; "/" alone gives "/" and an empty name.
  const std::size_t slash = p.rfind('/');
  // Built a character at a time: gcc 12 warns wrongly (-Wrestrict) of assigning a literal here.
  dir.clear();
  if (slash == std::string_view::npos)
    dir.push_back('.');
  else if (slash == 0)
    dir.push_back('/');
  else
    dir.append(p.substr(0, slash));
  name.assign(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

int TrustedDirectoryOpen(const std::string& path, uid_t user, std::string& why) {
  std::deque<std::string> names;
  Split(path, names, false);
  std::string shown = path.empty() || path[0] != '/' ? "" : "/";
  int fd = open(shown.empty() ? "." : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int links = 0;
  // The error is passed by value, so close() cannot change what the caller finds in errno.
  auto fail = [&](const std::string& text, int error) {
    if (fd >= 0) close(fd);
    why = text;
    errno = error;
    return -1;
  };
  if (fd < 0) return fail("", errno);
  while (!names.empty()) {
    const std::string name = names.front();
    names.pop_front();
    const std::string here = shown + (shown.empty() || shown.back() == '/' ? "" : "/") + name;
    const int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0) {
      close(fd);
      fd = next;
      shown = here;
      continue;
    }
    // A link fails the open above just as a plain file does; fstatat tells them apart, and for
    // anything but a link this first error is reported.
    const int error = errno;
    struct stat entry {
    }, dir{};
    if (fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(entry.st_mode)) return fail("", error);
    if (fstat(fd, &dir) != 0) return fail("", errno);
    if (!TrustedEntry(dir, entry, user)) return fail(here + " is a symbolic link another user can change", ELOOP);
    // The 41st link ends the walk, so links that lead to each other cannot keep it going.
    if (++links > kMostLinks) return fail("", ELOOP);
    char target[4096];
    const ssize_t n = readlinkat(fd, name.c_str(), target, sizeof target - 1);
    if (n <= 0) return fail("", n < 0 ? errno : ENOENT);
    const std::string to(target, static_cast<std::size_t>(n));
    // If b in /a/b/c links to x/y, names becomes x, y, c. fd still holds /a, where a relative
    // target starts.
    Split(to, names, true);
    // An absolute target starts again from the root, with its names already queued. If that open
    // fails, fd is negative and fail closes nothing twice.
    if (to[0] == '/') {
      close(fd);
      fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return fail("", errno);
      shown.assign(1, '/');  // not = "/": gcc 12 warns wrongly (-Wrestrict)
    }
  }
  return fd;
}
