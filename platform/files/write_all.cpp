/*
 * Repeats write() until the whole range is taken; after a failure, the bytes already written stay
 * where they went.
 */
#include "platform/files/write_all.h"

#include <unistd.h>

#include <cerrno>

bool FdWriteAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}
