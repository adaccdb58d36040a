// The door's watch server: the node's socket under its lock, the watchers it lets in (the
// user's own, or root), their buffers and deadlines, the looks at the sockets between keys,
// and the end sent to every watcher.
#include "platform/watch/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/console/screen.h"
#include "platform/idle.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/watch/codec.h"
#include "platform/watch/directory.h"
#include "platform/watch/watch.h"

WatchServer WatchSocket;

namespace {

constexpr uint32_t kListener = 0xFFFFFFFFu;  // the listening socket's mark in the poll set
constexpr std::size_t kBacklogLimit = 64 * 1024;
constexpr int kCallsPerClock = 16;           // KeyReady calls between two looks at the clock
constexpr long long kLookEveryNs = 5000000;  // look at the sockets while output streams
constexpr long long kUpdateEveryNs = 20000000;
constexpr std::size_t kReadChunk = 4096;  // from one watcher per look: a flood waits its turn
constexpr int kAcceptsPerLook = 32;
constexpr int kEndWaitMs = 100;         // for the last screen and the end, at most
constexpr int kWatchDescriptors = 5;    // the directory, the lock, the listener, the epoll set, the spare
constexpr int kKeptForTheList = 8;      // the caller file, and what SQLite opens beside it
constexpr rlim_t kCountedLimit = 4096;  // above it a door never runs short

long long NowNs() { return ClockSteadyNs(); }

// The end of the message that `sent` stands in, or `sent` when it stands between two.
std::size_t InFlightEnd(WatchPeer& p) {
  while (p.mark < p.sent) {
    const uint8_t* h = reinterpret_cast<const uint8_t*>(p.out.data()) + p.mark;
    const std::size_t end = p.mark + 3 + static_cast<std::size_t>(h[1] | h[2] << 8);
    if (end > p.sent) return end;
    p.mark = end;
  }
  return p.sent;
}

void PutFullScreen(std::string& out) {
  static ScreenCell scratch[kScreenRows][kScreenColumns];
  WatchPutCells(out, WatchSocket.seen, scratch, true);
  WatchPutCursor(out, WatchSocket.cursorColumn, WatchSocket.cursorRow);
}

// A watcher with output waiting wakes the waits when it takes some: it is in the poll set for
// room to write until it has all.
void WantRoom(WatchPeer& p, bool want, uint32_t slot) {
  if (p.fd < 0 || p.wantsRoom == want) return;
  epoll_event ev{};
  ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
  ev.data.u32 = slot;
  if (epoll_ctl(WatchSocket.pollFd, EPOLL_CTL_MOD, p.fd, &ev) == 0) p.wantsRoom = want;
}

uint32_t SlotOf(const WatchPeer& p) { return static_cast<uint32_t>(&p - WatchSocket.peers); }

void Drop(WatchPeer& p) {
  if (p.fd >= 0) close(p.fd);  // leaves the poll set with it
  if (p.attached) --WatchSocket.attached;
  p = WatchPeer{};
}

void Flush(WatchPeer& p, long long now) {
  if (p.fd < 0) return;
  if (p.redraw && p.sent == p.out.size()) {
    p.out.clear();
    p.sent = p.mark = 0;
    PutFullScreen(p.out);
    p.redraw = false;
    p.waiting = now;
  }
  if (p.sent < p.out.size()) {
    ssize_t n = send(p.fd, p.out.data() + p.sent, p.out.size() - p.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      p.sent += static_cast<std::size_t>(n);
      p.waiting = now;
      InFlightEnd(p);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Drop(p);
      return;
    }
  }
  if (p.sent == p.out.size()) {
    p.out.clear();
    p.sent = p.mark = 0;
    p.waiting = 0;
  } else {
    if (p.out.size() - p.sent > kBacklogLimit) {
      // What it has not taken is of no use to it now: one full screen replaces it all.
      p.out.resize(InFlightEnd(p));
      p.redraw = true;
    } else if (p.mark > kBacklogLimit / 4) {
      p.out.erase(0, p.mark);
      p.sent -= p.mark;
      p.mark = 0;
    }
    if (p.out.size() - p.sent > WatchSocket.largest) WatchSocket.largest = p.out.size() - p.sent;
    if (now - p.waiting >= WatchSocket.stallNs) Drop(p);
  }
  if (p.fd >= 0 && !p.attached && now - p.since >= WatchSocket.stallNs) Drop(p);
  if (p.fd >= 0) WantRoom(p, p.sent < p.out.size() || p.redraw, SlotOf(p));
}

// The next time a watcher must be looked at whatever its socket does: one that takes nothing
// for the limit, or says no hello, is dropped then (ns; 0: none).
long long PeersDueNs() {
  long long due = 0;
  for (const WatchPeer& p : WatchSocket.peers) {
    if (p.fd < 0) continue;
    long long at = 0;
    if (p.waiting != 0) at = p.waiting + WatchSocket.stallNs;
    if (!p.attached && (at == 0 || p.since + WatchSocket.stallNs < at)) at = p.since + WatchSocket.stallNs;
    if (at != 0 && (due == 0 || at < due)) due = at;
  }
  return due;
}

void Queue(const WatchMessage& m) {
  // A key whole or not at all: a flood loses keys, never half of one.
  if (WatchSocket.count + m.keyLength > kQueueSize) return;
  for (int i = 0; i < m.keyLength; ++i)
    WatchSocket.queue[(WatchSocket.head + WatchSocket.count++) % kQueueSize] = m.key[i];
}

void Attach(WatchPeer& p) {
  if (p.attached) return;
  if (WatchSocket.attached == 0) {
    // Nobody had the screen: what the watchers have starts from what it is now.
    std::memcpy(WatchSocket.seen, ScreenCells, sizeof WatchSocket.seen);
    ScreenTakeDirty(ScreenView::Watch);
    WatchSocket.cursorColumn = ScreenCursorColumn;
    WatchSocket.cursorRow = ScreenCursorRow;
  }
  p.attached = true;
  ++WatchSocket.attached;
  p.redraw = true;
}

void Read(WatchPeer& p) {
  uint8_t buf[kReadChunk];
  ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    Drop(p);
    return;
  }
  WatchDecoderFeed(p.in, buf, static_cast<std::size_t>(n));
  WatchMessage m;
  while (WatchDecoderNext(p.in, m)) {
    if (m.type == WatchType::Hello)
      Attach(p);
    else if (m.type == WatchType::Key)
      Queue(m);
  }
  if (p.in.error != WatchError::None) Drop(p);
}

void Accept(long long now) {
  for (int i = 0; i < kAcceptsPerLook; ++i) {
    int fd = accept4(WatchSocket.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && WatchSocket.spareFd >= 0) {
      // No descriptor for it: one left waiting would keep the listener ready and the waits
      // awake. The spare makes room to take it and close it, as a full slot table does.
      close(WatchSocket.spareFd);
      fd = accept4(WatchSocket.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) close(fd);
      WatchSocket.spareFd = fcntl(WatchSocket.listenFd, F_DUPFD_CLOEXEC, 0);
      if (fd >= 0) continue;
    }
    if (fd < 0) return;
    // The directory's mode keeps others out; the peer's credentials are checked all the same.
    ucred cred{};
    socklen_t length = sizeof cred;
    bool allowed =
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && (cred.uid == geteuid() || cred.uid == 0);
    int slot = -1;
    for (int k = 0; k < kMaxPeers && slot < 0; ++k)
      if (WatchSocket.peers[k].fd < 0) slot = k;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(slot);
    if (!allowed || slot < 0 || epoll_ctl(WatchSocket.pollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close(fd);
      continue;
    }
    WatchPeer& p = WatchSocket.peers[slot];
    p.fd = fd;
    p.in.from = WatchSide::Watcher;
    p.since = now;
    WatchHello hello;
    hello.node = WatchSocket.node;
    hello.since = WatchSocket.since;
    hello.minutesLeft = WatchSocket.minutes - static_cast<int>((time(nullptr) - WatchSocket.since) / 60);
    hello.watchers = WatchSocket.attached;
    hello.name = WatchSocket.name;
    WatchPutHello(p.out, hello);
    p.waiting = now;
    Flush(p, now);
  }
}

void Service(long long now) {
  WatchSocket.lastLook = now;
  epoll_event ev[kMaxPeers + 1];
  int n = epoll_wait(WatchSocket.pollFd, ev, kMaxPeers + 1, 0);
  for (int i = 0; i < n; ++i) {
    if (ev[i].data.u32 == kListener)
      Accept(now);
    else if (ev[i].data.u32 < kMaxPeers && WatchSocket.peers[ev[i].data.u32].fd >= 0 && (ev[i].events & ~EPOLLOUT) != 0)
      Read(WatchSocket.peers[ev[i].data.u32]);
  }
  for (WatchPeer& p : WatchSocket.peers) Flush(p, now);
}

}  // namespace

void WatchUpdate(long long now) {
  WatchSocket.lastUpdate = now;
  if (WatchSocket.attached == 0) return;
  std::string batch;
  if (ScreenTakeDirty(ScreenView::Watch)) WatchPutCells(batch, ScreenCells, WatchSocket.seen, false);
  if (ScreenCursorColumn != WatchSocket.cursorColumn || ScreenCursorRow != WatchSocket.cursorRow) {
    WatchSocket.cursorColumn = ScreenCursorColumn;
    WatchSocket.cursorRow = ScreenCursorRow;
    WatchPutCursor(batch, WatchSocket.cursorColumn, WatchSocket.cursorRow);
  }
  for (WatchPeer& p : WatchSocket.peers) {
    if (p.fd < 0 || !p.attached) continue;
    if (!batch.empty() && !p.redraw) {
      if (p.sent == p.out.size()) p.waiting = now;
      p.out += batch;
    }
    Flush(p, now);
  }
}

// The sockets are looked at every few milliseconds while the door works, and at once after
// the idle waiter slept; only the clock is read in between, every few calls. At rest only what
// the wait reported is looked at: a watcher's bytes, its room for more, its deadline.
void WatchLook() {
  const unsigned seen = IdleReport(IdleSource::Watch);
  if (IdleAtRest()) {
    WatchSocket.afterSleep = false;
    if ((seen & kIdleReady) != 0) {
      Service(NowNs());
    } else if (seen != 0) {
      const long long now = NowNs();
      for (WatchPeer& p : WatchSocket.peers) Flush(p, now);  // a watcher's time is up
    }
    return;
  }
  const bool ready = WatchSocket.afterSleep || (seen & kIdleReady) != 0;
  if (!ready && ++WatchSocket.calls < kCallsPerClock) return;
  WatchSocket.calls = 0;
  const long long now = NowNs();
  if (ready || now - WatchSocket.lastLook >= kLookEveryNs) {
    WatchSocket.afterSleep = false;
    Service(now);
  }
  if (now - WatchSocket.lastUpdate >= kUpdateEveryNs) WatchUpdate(now);
}

namespace {

// A wait that sleeps until something happens reports what it saw instead.
void OnIdleSleep() {
  if (!IdleAtRest()) WatchSocket.afterSleep = true;
  if (WatchSocket.serving) WatchUpdate(NowNs());
}

int64_t WatchDue() {
  const long long due = WatchSocket.serving ? PeersDueNs() : 0;
  if (due == 0) return kIdleNever;
  const long long left = due - NowNs();
  return ClockMs() + (left > 0 ? (left + 999999) / 1000000 : 0);
}

void EndWatch(int exitCode, int) { WatchFinish(exitCode); }

void Note(const std::string& text) { LogNote(text + "; the door runs without a watch socket"); }

// The bulletin's own files come first: under a low limit on descriptors (ulimit -n) the
// watch socket takes none that the caller file will need. The free ones, or -1 for plenty.
int FreeDescriptors(rlim_t& limit) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > kCountedLimit) return -1;
  limit = rl.rlim_cur;
  int used = 0;
  for (int fd = 0; fd < static_cast<int>(rl.rlim_cur); ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++used;
  return static_cast<int>(rl.rlim_cur) - used;
}

}  // namespace

void WatchConfigure() {
  const std::string v = EnvValue("DOOR_WATCH");
  if (!v.empty() && v != "off") {
    ProcessSetEndReason(EndReason::Error, "DOOR_WATCH must be off or unset, not " + ShownText(v));
    ProcessExit(1);
  }
  WatchSocket.enabled = v.empty();
  WatchSocket.configured = true;
}

void WatchServe(int node, const std::string& callerName, int minutesLeft) {
  if (!WatchSocket.configured) WatchConfigure();  // a door opened without the host's start-up
  if (!WatchSocket.enabled) return;
  WatchSocket.name = callerName;
  WatchSocket.minutes = minutesLeft;
  WatchSocket.since = time(nullptr);
  if (WatchSocket.serving) return;
  WatchSocket.node = node;
  rlim_t limit = 0;
  const int free = FreeDescriptors(limit);
  if (free >= 0 && free < kWatchDescriptors + kKeptForTheList) {
    Note("too few free descriptors for a watch socket (" + std::to_string(free) + " of " + std::to_string(limit) +
         ", ulimit -n), kept for the caller file");
    return;
  }
  std::string why;
  const std::string dir = WatchDirectoryName(geteuid());
  const std::string path = dir + "/" + WatchSocketName(node);
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    Note("watch socket " + path + " is too long for a socket address");
    return;
  }
  // Everything below happens in the directory that was checked, through its descriptor: a
  // path that another user can change on the way would send the lock, the socket and its
  // removal elsewhere.
  const int dirFd = WatchDirectoryOpen(dir, geteuid(), true, why);
  if (dirFd < 0) {
    Note(why);
    return;
  }
  // Which door owns the name is settled under the lock: a socket left by a door that died
  // is replaced, one of a live door is not.
  const std::string lockName = "node" + std::to_string(node) + ".lock";
  const std::string lockPath = dir + "/" + lockName;
  int lockFd = openat(dirFd, lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (lockFd < 0) {
    Note(lockPath + ": " + std::strerror(errno));
    close(dirFd);
    return;
  }
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    close(lockFd);
    close(dirFd);
    Note("another door serves node " + std::to_string(node) + " (" + path + ")");
    return;
  }
  const std::string name = WatchSocketName(node);
  unlinkat(dirFd, name.c_str(), 0);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const mode_t mask = umask(0177);  // the socket is the user's alone, as its directory is
  bool ok = fd >= 0 && WatchSocketAt(dirFd, fd, name, false) == 0;
  umask(mask);
  ok = ok && listen(fd, kMaxPeers) == 0;
  int pollFd = ok ? epoll_create1(EPOLL_CLOEXEC) : -1;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = kListener;
  ok = ok && pollFd >= 0 && epoll_ctl(pollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
  if (!ok) {
    const int error = errno;
    if (fd >= 0) close(fd);
    if (pollFd >= 0) close(pollFd);
    unlinkat(dirFd, name.c_str(), 0);
    close(lockFd);
    close(dirFd);
    Note(path + ": " + std::strerror(error));
    return;
  }
  WatchSocket.dirFd = dirFd;
  WatchSocket.spareFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  WatchSocket.lockFd = lockFd;
  WatchSocket.listenFd = fd;
  WatchSocket.pollFd = pollFd;
  WatchSocket.attached = 0;
  WatchSocket.head = WatchSocket.count = WatchSocket.calls = 0;
  WatchSocket.largest = 0;
  WatchSocket.afterSleep = true;
  WatchSocket.serving = true;
  WatchDeviceInstall();
  IdleWatch(IdleSource::Watch, pollFd);
  IdleOnSleep(IdleSource::Watch, OnIdleSleep);
  IdleOnDue(IdleSource::Watch, WatchDue);
  ProcessOnEnd(EndStep::Watch, EndWatch);
}

void WatchFinish(int exitCode) {
  if (!WatchSocket.serving) return;
  long long now = NowNs();
  WatchUpdate(now);
  std::string message = ProcessEndReason() == EndReason::Error ? ProcessEndMessage() : std::string();
  if (message.empty() && ProcessEndReason() == EndReason::Error)
    message = "ended with exit code " + std::to_string(exitCode);
  for (WatchPeer& p : WatchSocket.peers) {
    if (p.fd < 0) continue;
    if (!p.attached) {
      Drop(p);
      continue;
    }
    if (p.redraw) {
      p.out.resize(InFlightEnd(p));
      PutFullScreen(p.out);
      p.redraw = false;
    }
    WatchPutEnd(p.out, exitCode, EndReasonWord(ProcessEndReason()), message);
    if (p.waiting == 0) p.waiting = now;
  }
  // A short, bounded wait for watchers to take the end: the door is done, but its BBS waits.
  const long long deadline = now + kEndWaitMs * 1000000LL;
  for (;;) {
    pollfd fds[kMaxPeers];
    int n = 0;
    for (WatchPeer& p : WatchSocket.peers) {
      Flush(p, NowNs());
      if (p.fd >= 0 && p.sent < p.out.size()) fds[n++] = {p.fd, POLLOUT, 0};
    }
    now = NowNs();
    if (n == 0 || now >= deadline) break;
    poll(fds, static_cast<nfds_t>(n), static_cast<int>((deadline - now) / 1000000 + 1));
  }
  for (WatchPeer& p : WatchSocket.peers) Drop(p);
  unlinkat(WatchSocket.dirFd, WatchSocketName(WatchSocket.node).c_str(), 0);
  close(WatchSocket.listenFd);
  close(WatchSocket.pollFd);
  close(WatchSocket.lockFd);  // only now that the name is gone
  close(WatchSocket.dirFd);
  if (WatchSocket.spareFd >= 0) close(WatchSocket.spareFd);
  WatchSocket.listenFd = WatchSocket.pollFd = WatchSocket.lockFd = WatchSocket.dirFd = WatchSocket.spareFd = -1;
  WatchSocket.serving = false;
  WatchSocket.count = 0;
  IdleWatch(IdleSource::Watch, -1);
  IdleOnSleep(IdleSource::Watch, nullptr);
  IdleOnDue(IdleSource::Watch, nullptr);
  WatchDeviceRemove();
}

bool WatchServing() { return WatchSocket.serving; }
int WatchAttached() { return WatchSocket.attached; }
std::size_t WatchLargestBacklog() { return WatchSocket.largest; }
void WatchSetStallLimitMs(int ms) { WatchSocket.stallNs = ms > 0 ? ms * 1000000LL : kDefaultStallNs; }
