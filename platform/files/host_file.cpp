/*
 * Opens the last name of a path through a descriptor of its directory, then judges the opened file
 * itself by fstat, so the checks and the descriptor handed out concern the same file. Each failure
 * leaves fd at -1 and a reason in why.
 */
#include "platform/files/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kRead = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

HostOpen FromErrno(std::string& why) {
  const int err = errno;
  why = std::strerror(err);
  errno = err;
  return err == ENOENT || err == ENOTDIR ? HostOpen::Absent : HostOpen::Failed;
}

HostOpen Refuse(HostOpen result, int& fd, std::string& why, const std::string& reason) {
  close(fd);
  fd = -1;
  why = reason;
  return result;
}

}  // namespace

HostOpen HostFileOpen(const std::string& path, int& fd, std::string& why) {
  fd = -1;
  const std::size_t slash = path.rfind('/');
  // "/a" splits into "/" and "a", "a" into "." and "a".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  // The directory is held while its owner is asked and the name opened in it: it cannot be
  // swapped for another in between.
  const int at = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return FromErrno(why);
  struct stat place = {}, st = {};
  if (fstat(at, &place) != 0) {
    const HostOpen result = FromErrno(why);
    close(at);
    return result;
  }
  bool linked = false;
  fd = openat(at, leaf.c_str(), kRead | O_NOFOLLOW);
  // O_NOFOLLOW gives ELOOP for a link at the name. The second open follows it, and linked brings
  // in the owner check below.
  if (fd < 0 && errno == ELOOP) {
    linked = true;
    fd = openat(at, leaf.c_str(), kRead);
  }
  // close() may change errno, which FromErrno reads.
  const int openErrno = errno;
  close(at);
  if (fd < 0) {
    errno = openErrno;
    return FromErrno(why);
  }
  if (fstat(fd, &st) != 0) {
    const HostOpen result = FromErrno(why);
    close(fd);
    fd = -1;
    return result;
  }
  // For root, a link in user 1000's directory passes if it leads to a file of 1000, not to one of
  // user 0.
  if (linked && geteuid() == 0 && place.st_uid != 0 && st.st_uid != place.st_uid)
    return Refuse(HostOpen::LinkRefused, fd, why,
                  "a link to a file of user " + std::to_string(st.st_uid) + " in a directory of user " +
                      std::to_string(place.st_uid) + ": not followed");
  if (S_ISDIR(st.st_mode)) return Refuse(HostOpen::NotAFile, fd, why, std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return Refuse(HostOpen::NotAFile, fd, why, "not a regular file");
  return HostOpen::Opened;
}
