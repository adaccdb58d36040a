// socket: a connection to the caller that the door inherits (socket:<fd>, socket:door32),
// checked to be a connected stream socket before it is used. Giving it back is putting back
// its file status flags (restore.cpp); the descriptor stays open for the BBS.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/link/stream.h"

namespace fdlink {
namespace {

// A socket with no peer now had one if the connection left an error, or a local port.
bool WasConnected(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error != 0) return true;
  sockaddr_storage local{};
  len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  if (local.ss_family == AF_INET) return reinterpret_cast<sockaddr_in&>(local).sin_port != 0;
  if (local.ss_family == AF_INET6) return reinterpret_cast<sockaddr_in6&>(local).sin6_port != 0;
  return false;
}

}  // namespace

bool FdLink::OpenSocket() {
  if (inFd < 0) return Fail("socket:door32, but the drop file names no socket");
  const std::string name = "descriptor " + std::to_string(inFd);
  int flags = fcntl(inFd, F_GETFL);
  if (flags < 0) return Fail(name + ": " + std::strerror(errno));
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (getsockopt(inFd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return Fail(name + " is not a socket");
  if (type != SOCK_STREAM) return Fail(name + " is not a stream socket");
  len = sizeof listening;
  if (getsockopt(inFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0)
    return Fail(name + " is a listening socket, not a caller's connection");
  sockaddr_storage peer{};
  socklen_t peerLen = sizeof peer;
  if (getpeername(inFd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    if (errno != ENOTCONN || !WasConnected(inFd)) return Fail(name + " is not connected to a caller");
    peerGone = true;  // the caller reset the connection before the door started: a hang-up
  }
  restoreSlots[0] = TakeRestore(inFd, flags, nullptr);
  fcntl(inFd, F_SETFL, flags | O_NONBLOCK);
  // Output is batched here already; Nagle would only hold back the echo of a key.
  int one = 1;
  if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6)
    setsockopt(inFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

}  // namespace fdlink
