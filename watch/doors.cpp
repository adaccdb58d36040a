// Finding the doors and talking to them: the sockets in the directory, a connection to each
// door whose server is the watched user, its hello, and what it sends after.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console/screen.h"
#include "platform/watch/codec.h"
#include "platform/watch/directory.h"
#include "watch/viewer.h"

uid_t ViewerWatched = 0;
int ViewerDirectory = -1;

namespace {

constexpr int kHelloWaitMs = 2000;  // a busy door looks at its socket every few milliseconds
constexpr int kReadsPerPass = 64;

bool TrustedPeer(int fd, uid_t& owner) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  owner = cred.uid;
  return cred.uid == ViewerWatched;
}

void Connect(ViewerDoor& d) {
  sockaddr_un addr{};
  if (d.path.size() >= sizeof addr.sun_path) {
    d.why = ViewerShown(d.path) + " is too long for a socket address";
    return;
  }
  d.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (d.fd < 0 || ViewerDirectory < 0 || WatchSocketAt(ViewerDirectory, d.fd, WatchSocketName(d.node), true) != 0) {
    if (ViewerDirectory < 0) errno = ENOENT;
    const int error = errno;
    d.why = error == ECONNREFUSED || error == ENOENT ? "no door is running on node " + std::to_string(d.node)
                                                     : ViewerShown(d.path) + ": " + std::strerror(error);
    if (d.fd >= 0) close(d.fd);
    d.fd = -1;
    return;
  }
  uid_t owner = 0;
  if (!TrustedPeer(d.fd, owner)) {
    d.why = "node " + std::to_string(d.node) + " (" + ViewerShown(d.path) + ") is served by user " +
            std::to_string(owner) + ", not " + std::to_string(ViewerWatched) + "; refused";
    close(d.fd);
    d.fd = -1;
  }
  d.in.from = WatchSide::Door;
}

// The decoder stopped at a hello after the first.
bool SecondHello(const WatchDecoder& in) {
  return in.greeted && in.at < in.buffer.size() &&
         static_cast<uint8_t>(in.buffer[in.at]) == static_cast<uint8_t>(WatchType::Hello);
}

}  // namespace

bool ViewerReceive(ViewerDoor& d, std::vector<WatchMessage>* messages) {
  for (int i = 0; i < kReadsPerPass; ++i) {
    uint8_t buf[16384];
    ssize_t n = recv(d.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    if (n <= 0) {
      // The door is the watched user's and so is this viewer (or root): the door's own check
      // of its peer passes, and a door closes such a connection unanswered only when it has
      // no slot for it.
      if (!d.greeted) d.why = "node " + std::to_string(d.node) + ": all watch slots in use";
      return false;
    }
    WatchDecoderFeed(d.in, buf, static_cast<std::size_t>(n));
    WatchMessage m;
    while (WatchDecoderNext(d.in, m)) {
      if (m.type == WatchType::Hello) {
        d.hello = m.hello;
        d.greeted = true;
      } else if (messages != nullptr) {
        messages->push_back(m);
        // Cells point into the decoder's buffer: apply them before it takes more.
        if (m.type == WatchType::Cells) {
          WatchApplyCells(m.cells, ScreenCells);
          ScreenTouch();
          messages->back().cells = {};
        }
      }
    }
    if (d.in.error == WatchError::Version) {
      d.why = "node " + std::to_string(d.node) + " speaks watch protocol version " + std::to_string(d.in.peerVersion) +
              ", this vantobel " + std::to_string(kWatchVersion);
      return false;
    }
    if (d.in.error != WatchError::None) {
      d.why = "node " + std::to_string(d.node) +
              (SecondHello(d.in) ? " broke the watch protocol: it greeted twice" : " sent what no door sends");
      return false;
    }
  }
  return true;
}

void ViewerProbe(std::vector<ViewerDoor>& doors) {
  for (ViewerDoor& d : doors) Connect(d);
  const int64_t start = ClockSteadyNs();
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<ViewerDoor*> waiting;
    for (ViewerDoor& d : doors)
      if (d.fd >= 0 && !d.greeted) {
        fds.push_back({d.fd, POLLIN, 0});
        waiting.push_back(&d);
      }
    const int64_t elapsed = (ClockSteadyNs() - start) / 1000000;
    if (fds.empty() || elapsed >= kHelloWaitMs) break;
    if (poll(fds.data(), fds.size(), static_cast<int>(kHelloWaitMs - elapsed)) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      ViewerDoor& d = *waiting[i];
      if (!ViewerReceive(d, nullptr)) {
        close(d.fd);
        d.fd = -1;
        // A hello and then a fault, or the end, is no door to list or attach to.
        if (d.why.empty()) d.why = "node " + std::to_string(d.node) + " went away";
        d.greeted = false;
      }
    }
  }
  for (ViewerDoor& d : doors)
    if (d.fd >= 0 && !d.greeted) {
      d.why = "node " + std::to_string(d.node) + " did not answer";
      close(d.fd);
      d.fd = -1;
    }
}

std::vector<int> ViewerSocketNodes(const std::string& dir, std::string& why) {
  std::vector<int> nodes;
  const int fd = ViewerDirectory < 0 ? -1 : dup(ViewerDirectory);
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0) close(fd);
    if (errno != ENOENT) why = ViewerShown(dir) + ": " + std::strerror(errno);
    return nodes;
  }
  while (const dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (std::strncmp(n, "node", 4) != 0) continue;
    char* end = nullptr;
    long node = std::strtol(n + 4, &end, 10);
    if (end == n + 4 || std::strcmp(end, ".sock") != 0 || node < 1 || node > 65535) continue;
    nodes.push_back(static_cast<int>(node));
  }
  closedir(d);
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}
