// tcp: the door calls the BBS, which listens on the loopback; at the end the door hangs up,
// reading first what is left so that the BBS sees a plain close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/link/stream.h"
#include "platform/process.h"

namespace fdlink {
namespace {

void DiscardInput(int fd) {
  uint8_t junk[4096];
  for (int i = 0; i < 64; ++i) {
    ssize_t n = recv(fd, junk, sizeof junk, MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && errno == EINTR)) return;
  }
}

}  // namespace

// The BBS listens on the loopback and waits for the door to call in.
bool FdLink::OpenTcp() {
  const std::string name = (setting.path.find(':') != std::string::npos ? "[" + setting.path + "]" : setting.path) +
                           ":" + std::to_string(setting.tcpPort);
  sockaddr_storage to{};
  socklen_t toLen = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
  if (inet_pton(AF_INET, setting.path.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(setting.tcpPort));
    toLen = sizeof *v4;
  } else if (inet_pton(AF_INET6, setting.path.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(setting.tcpPort));
    toLen = sizeof *v6;
  } else {
    return Fail(name + ": not an address");
  }
  int fd = socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(name + ": " + std::strerror(errno));
  int error = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), toLen) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd p = {fd, POLLOUT, 0};
      int r = 0;
      const long long deadline = NowMs() + kTcpConnectMs;
      auto told = [] { return HangupSignalled() || BreakPending(); };
      for (long long left = kTcpConnectMs; left > 0 && !told(); left = deadline - NowMs())
        if ((r = ProcessPoll(&p, 1, static_cast<int>(left))) != 0) break;
      if (r == 0 && told()) {
        // Told to end before the BBS took the call: the door ends as at a hang-up (Ctrl-Break
        // as a break, at its next look at the console).
        close(fd);
        peerGone = true;
        return true;
      }
      socklen_t len = sizeof error;
      if (r == 0)
        error = ETIMEDOUT;
      else if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        error = errno;
    }
  }
  if (error != 0) {
    close(fd);
    return Fail(name + ": " + std::strerror(error));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  inFd = outFd = fd;
  return true;
}

void FdLink::GiveBackTcp() {
  if (inFd < 0) return;
  // Unread input would make the close a reset: the BBS would take it for an error, and
  // its next write would fail.
  if (carrier) DiscardInput(inFd);
  shutdown(inFd, SHUT_WR);
  close(inFd);
  inFd = outFd = -1;
}

}  // namespace fdlink
