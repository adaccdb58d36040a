// stdio: the caller on the door's standard input and output, non-blocking and, on a
// terminal, raw. Giving it back is putting back what was changed (restore.cpp).
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/link/stream.h"

namespace fdlink {
namespace {

bool Readable(int flags) { return (flags & O_ACCMODE) == O_RDONLY || (flags & O_ACCMODE) == O_RDWR; }
bool Writable(int flags) { return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR; }

}  // namespace

bool FdLink::OpenStdio() {
  int inFlags = fcntl(inFd, F_GETFL);
  int outFlags = fcntl(outFd, F_GETFL);
  if (inFlags < 0 || !Readable(inFlags)) return Fail("standard input is not open for reading");
  if (outFlags < 0 || !Writable(outFlags)) return Fail("standard output is not open for writing");
  termios saved{}, raw{};
  bool tty = isatty(inFd) && tcgetattr(inFd, &saved) == 0;
  // Its hang-up arrives as SIGHUP too (a pseudo-terminal host's, a modem's): the caller's.
  controlling = tty && tcgetsid(inFd) == getsid(0);
  // Both flags are read before either is changed: the two may share one open file.
  restoreSlots[0] = TakeRestore(inFd, inFlags, tty ? &saved : nullptr);
  restoreSlots[1] = TakeRestore(outFd, outFlags, nullptr);
  fcntl(inFd, F_SETFL, inFlags | O_NONBLOCK);
  fcntl(outFd, F_SETFL, outFlags | O_NONBLOCK);
  if (tty) {
    raw = saved;
    MakeRaw(raw, false);
    tcsetattr(inFd, TCSANOW, &raw);
  }
  return true;
}

}  // namespace fdlink
