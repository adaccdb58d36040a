#include "platform/watch/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/console/screen.h"
#include "platform/watch/codec.h"

namespace {

constexpr int kMaxPeers = 16;
constexpr uint32_t kListener = 0xFFFFFFFFu;  // the listening socket's mark in the poll set
constexpr std::size_t kBacklogLimit = 64 * 1024;
constexpr long long kDefaultStallNs = 10000000000LL;
constexpr int kCallsPerClock = 16;            // KeyReady calls between two looks at the clock
constexpr long long kLookEveryNs = 5000000;   // look at the sockets while output streams
constexpr long long kUpdateEveryNs = 20000000;
constexpr int kQueueSize = 256;
constexpr std::size_t kReadChunk = 4096;       // from one watcher per look: a flood waits its turn
constexpr int kAcceptsPerLook = 32;
constexpr int kEndWaitMs = 100;                // for the last screen and the end, at most

long long NowNs() { return ClockSteadyNs(); }

struct Peer {
  int fd = -1;
  bool attached = false;  // said hello: sent the screen, its keys count
  bool redraw = false;    // its backlog was dropped: a full screen once it takes bytes
  WatchDecoder in;
  std::string out;
  std::size_t sent = 0;
  std::size_t mark = 0;   // a message starts here, at or before `sent`
  long long since = 0;    // connected
  long long waiting = 0;  // output has waited, untaken, since then (0: none waits)
  bool wantsRoom = false; // in the poll set for room to write, not only for input
};

struct Server {
  bool configured = false;  // DOOR_WATCH read
  bool enabled = true;
  bool serving = false;
  int node = 0;
  std::string name;
  int minutes = 0;
  int64_t since = 0;
  std::string socketPath;
  int lockFd = -1, listenFd = -1, pollFd = -1;
  Peer peers[kMaxPeers];
  int attached = 0;
  ScreenCell seen[kScreenRows][kScreenColumns] = {};  // the screen as every watcher has it
  int cursorColumn = 0, cursorRow = 0;
  uint8_t queue[kQueueSize] = {};
  int head = 0, count = 0;
  int calls = 0;
  bool afterSleep = false;  // a short sleep (or a stalled send) served the sysop's side: look
  long long lastLook = 0, lastUpdate = 0;
  long long stallNs = kDefaultStallNs;
  std::size_t largest = 0;
};

Server watch;

// The end of the message that `sent` stands in, or `sent` when it stands between two.
std::size_t InFlightEnd(Peer& p) {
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
  WatchPutCells(out, watch.seen, scratch, true);
  WatchPutCursor(out, watch.cursorColumn, watch.cursorRow);
}

// A watcher with output waiting wakes the waits when it takes some: it is in the poll set for
// room to write until it has all.
void WantRoom(Peer& p, bool want, uint32_t slot) {
  if (p.fd < 0 || p.wantsRoom == want) return;
  epoll_event ev{};
  ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
  ev.data.u32 = slot;
  if (epoll_ctl(watch.pollFd, EPOLL_CTL_MOD, p.fd, &ev) == 0) p.wantsRoom = want;
}

uint32_t SlotOf(const Peer& p) { return static_cast<uint32_t>(&p - watch.peers); }

void Drop(Peer& p) {
  if (p.fd >= 0) close(p.fd);  // leaves the poll set with it
  if (p.attached) --watch.attached;
  p = Peer{};
}

void Flush(Peer& p, long long now) {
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
    if (p.out.size() - p.sent > watch.largest) watch.largest = p.out.size() - p.sent;
    if (now - p.waiting >= watch.stallNs) Drop(p);
  }
  if (p.fd >= 0 && !p.attached && now - p.since >= watch.stallNs) Drop(p);
  if (p.fd >= 0) WantRoom(p, p.sent < p.out.size() || p.redraw, SlotOf(p));
}

// The next time a watcher must be looked at whatever its socket does: one that takes nothing
// for the limit, or says no hello, is dropped then (ns; 0: none).
long long PeersDueNs() {
  long long due = 0;
  for (const Peer& p : watch.peers) {
    if (p.fd < 0) continue;
    long long at = 0;
    if (p.waiting != 0) at = p.waiting + watch.stallNs;
    if (!p.attached && (at == 0 || p.since + watch.stallNs < at)) at = p.since + watch.stallNs;
    if (at != 0 && (due == 0 || at < due)) due = at;
  }
  return due;
}

void Queue(const WatchMessage& m) {
  // A key whole or not at all: a flood loses keys, never half of one.
  if (watch.count + m.keyLength > kQueueSize) return;
  for (int i = 0; i < m.keyLength; ++i) watch.queue[(watch.head + watch.count++) % kQueueSize] = m.key[i];
}

void Attach(Peer& p) {
  if (p.attached) return;
  if (watch.attached == 0) {
    // Nobody had the screen: what the watchers have starts from what it is now.
    std::memcpy(watch.seen, ScreenCells, sizeof watch.seen);
    ScreenTakeDirty(ScreenView::Watch);
    watch.cursorColumn = ScreenCursorColumn;
    watch.cursorRow = ScreenCursorRow;
  }
  p.attached = true;
  ++watch.attached;
  p.redraw = true;
}

void Read(Peer& p) {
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
    int fd = accept4(watch.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // The directory's mode keeps others out; the peer's credentials are checked all the same.
    ucred cred{};
    socklen_t length = sizeof cred;
    bool allowed = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
                   (cred.uid == geteuid() || cred.uid == 0);
    int slot = -1;
    for (int k = 0; k < kMaxPeers && slot < 0; ++k)
      if (watch.peers[k].fd < 0) slot = k;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(slot);
    if (!allowed || slot < 0 || epoll_ctl(watch.pollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close(fd);
      continue;
    }
    Peer& p = watch.peers[slot];
    p.fd = fd;
    p.in.from = WatchSide::Watcher;
    p.since = now;
    WatchHello hello;
    hello.node = watch.node;
    hello.since = watch.since;
    hello.minutesLeft = watch.minutes - static_cast<int>((time(nullptr) - watch.since) / 60);
    hello.watchers = watch.attached;
    hello.name = watch.name;
    WatchPutHello(p.out, hello);
    p.waiting = now;
    Flush(p, now);
  }
}

void Service(long long now) {
  watch.lastLook = now;
  epoll_event ev[kMaxPeers + 1];
  int n = epoll_wait(watch.pollFd, ev, kMaxPeers + 1, 0);
  for (int i = 0; i < n; ++i) {
    if (ev[i].data.u32 == kListener)
      Accept(now);
    else if (ev[i].data.u32 < kMaxPeers && watch.peers[ev[i].data.u32].fd >= 0 && (ev[i].events & ~EPOLLOUT) != 0)
      Read(watch.peers[ev[i].data.u32]);
  }
  for (Peer& p : watch.peers) Flush(p, now);
}

// What changed on the screen goes to every watcher that is up to date.
void Update(long long now) {
  watch.lastUpdate = now;
  if (watch.attached == 0) return;
  std::string batch;
  if (ScreenTakeDirty(ScreenView::Watch)) WatchPutCells(batch, ScreenCells, watch.seen, false);
  if (ScreenCursorColumn != watch.cursorColumn || ScreenCursorRow != watch.cursorRow) {
    watch.cursorColumn = ScreenCursorColumn;
    watch.cursorRow = ScreenCursorRow;
    WatchPutCursor(batch, watch.cursorColumn, watch.cursorRow);
  }
  for (Peer& p : watch.peers) {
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
void Look() {
  const unsigned seen = IdleReport(IdleSource::Watch);
  if (IdleAtRest()) {
    watch.afterSleep = false;
    if ((seen & kIdleReady) != 0) {
      Service(NowNs());
    } else if (seen != 0) {
      const long long now = NowNs();
      for (Peer& p : watch.peers) Flush(p, now);  // a watcher's time is up
    }
    return;
  }
  const bool ready = watch.afterSleep || (seen & kIdleReady) != 0;
  if (!ready && ++watch.calls < kCallsPerClock) return;
  watch.calls = 0;
  const long long now = NowNs();
  if (ready || now - watch.lastLook >= kLookEveryNs) {
    watch.afterSleep = false;
    Service(now);
  }
  if (now - watch.lastUpdate >= kUpdateEveryNs) Update(now);
}

// A wait that sleeps until something happens reports what it saw instead.
void OnIdleSleep() {
  if (!IdleAtRest()) watch.afterSleep = true;
  if (watch.serving) Update(NowNs());
}

int64_t WatchDue() {
  const long long due = watch.serving ? PeersDueNs() : 0;
  if (due == 0) return kIdleNever;
  const long long left = due - NowNs();
  return ClockMs() + (left > 0 ? (left + 999999) / 1000000 : 0);
}

// In front of the chosen console device: that one draws and reads as before, the watchers see
// the same video memory and their keys queue behind its own.
struct WatchDevice final : ConsoleDevice {
  enum class From : uint8_t { None, Inner, Own };
  ConsoleDevice* inner = nullptr;
  From next = From::None;  // where the key KeyReady found comes from
  From half = From::None;  // the scan code after a 0 comes from the keyboard the 0 came from
  From last = From::None;  // where the key byte read last came from

  bool HasKeyboard() override { return inner->HasKeyboard() || watch.attached > 0 || watch.count > 0; }
  bool KeyReady() override {
    if (half != From::None) {
      const From h = half;
      half = From::None;
      if (h == From::Inner ? inner->KeyReady() : watch.count > 0) {
        next = h;
        return true;
      }
    }
    if (inner->KeyReady()) {
      next = From::Inner;
      return true;
    }
    if (watch.serving && watch.count == 0) Look();
    next = watch.count > 0 ? From::Own : From::None;
    return next != From::None;
  }
  uint8_t ReadKey() override {
    if (next == From::None && !KeyReady()) return 0;
    const From from = next;
    next = From::None;
    uint8_t k = 0;
    if (from == From::Inner) {
      k = inner->ReadKey();
    } else {
      k = watch.queue[watch.head];
      watch.head = (watch.head + 1) % kQueueSize;
      --watch.count;
    }
    half = k == 0 ? from : From::None;
    last = from;
    return k;
  }
  void Present() override {
    inner->Present();
    if (watch.serving) Update(NowNs());
  }
  void Bell() override { inner->Bell(); }
  void CursorNormal() override { inner->CursorNormal(); }
  void SetTitle(const char* text) override { inner->SetTitle(text); }
  void Restore() override { inner->Restore(); }
  void EmergencyRestore() override { inner->EmergencyRestore(); }
  int KeyboardFd() override { return inner->KeyboardFd(); }
  bool WakesWaits() override { return inner->WakesWaits(); }  // the watchers' sockets do
  void Show() override { inner->Show(); }
};

WatchDevice device;

void EndWatch(int exitCode, int) { WatchFinish(exitCode); }

void Note(const std::string& text) { LogNote(text + "; the door runs without a watch socket"); }

}  // namespace

void WatchConfigure() {
  const std::string v = EnvValue("DOOR_WATCH");
  if (!v.empty() && v != "off") {
    ProcessSetEndReason(EndReason::Error, "DOOR_WATCH must be off or unset, not " + ShownText(v));
    ProcessExit(1);
  }
  watch.enabled = v.empty();
  watch.configured = true;
}

std::string WatchDefaultDirectory(uid_t uid) {
  const std::string run = "/run/user/" + std::to_string(uid);
  struct stat st {};
  if (lstat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) return run + "/vantobel";
  return "/tmp/vantobel-" + std::to_string(uid);
}

std::string WatchDirectory(bool make, std::string& why) {
  const uid_t uid = geteuid();
  std::string dir = EnvValue("DOOR_WATCH_DIR");
  if (dir.empty()) dir = WatchDefaultDirectory(uid);
  if (!make) return dir;
  if (mkdir(dir.c_str(), 0700) == 0) {
    chmod(dir.c_str(), 0700);  // whatever the umask
  } else if (errno != EEXIST) {
    why = "watch directory " + dir + ": " + std::strerror(errno);
    return {};
  }
  return WatchDirectoryTrusted(dir, uid, why) ? dir : std::string();
}

// The rules of both sides: whoever can write the directory can put a socket of their own in
// place of the door's, or take the node's lock first.
bool WatchDirectoryTrusted(const std::string& dir, uid_t owner, std::string& why) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    why = "watch directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    why = "watch directory " + dir + " is a symbolic link";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = "watch directory " + dir + " is not a directory";
    return false;
  }
  if (st.st_uid != owner) {
    why = "watch directory " + dir + " belongs to user " + std::to_string(st.st_uid) + ", not " + std::to_string(owner);
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = "watch directory " + dir + " of user " + std::to_string(owner) + " can be written by others (mode " + mode + ")";
    return false;
  }
  return true;
}

std::string WatchSocketName(int node) { return "node" + std::to_string(node) + ".sock"; }

void WatchServe(int node, const std::string& callerName, int minutesLeft) {
  if (!watch.configured) WatchConfigure();  // a door opened without the host's start-up
  if (!watch.enabled) return;
  watch.name = callerName;
  watch.minutes = minutesLeft;
  watch.since = time(nullptr);
  if (watch.serving) return;
  watch.node = node;
  std::string why;
  const std::string dir = WatchDirectory(true, why);
  if (dir.empty()) {
    Note(why);
    return;
  }
  const std::string path = dir + "/" + WatchSocketName(node);
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    Note("watch socket " + path + " is too long for a socket address");
    return;
  }
  // Which door owns the name is settled under the lock: a socket left by a door that died
  // is replaced, one of a live door is not.
  const std::string lockPath = dir + "/node" + std::to_string(node) + ".lock";
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (lockFd < 0) {
    Note(lockPath + ": " + std::strerror(errno));
    return;
  }
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    close(lockFd);
    Note("another door serves node " + std::to_string(node) + " (" + path + ")");
    return;
  }
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const mode_t mask = umask(0177);  // the socket is the user's alone, as its directory is
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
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
    unlink(path.c_str());
    close(lockFd);
    Note(path + ": " + std::strerror(error));
    return;
  }
  watch.socketPath = path;
  watch.lockFd = lockFd;
  watch.listenFd = fd;
  watch.pollFd = pollFd;
  watch.attached = 0;
  watch.head = watch.count = watch.calls = 0;
  watch.largest = 0;
  watch.afterSleep = true;
  watch.serving = true;
  device.inner = &Screen();
  device.next = device.half = device.last = WatchDevice::From::None;
  ScreenInstall(&device);
  IdleWatch(IdleSource::Watch, pollFd);
  IdleOnSleep(IdleSource::Watch, OnIdleSleep);
  IdleOnDue(IdleSource::Watch, WatchDue);
  ProcessOnEnd(EndStep::Watch, EndWatch);
}

void WatchFinish(int exitCode) {
  if (!watch.serving) return;
  long long now = NowNs();
  Update(now);
  std::string message = ProcessEndReason() == EndReason::Error ? ProcessEndMessage() : std::string();
  if (message.empty() && ProcessEndReason() == EndReason::Error) message = "ended with exit code " + std::to_string(exitCode);
  for (Peer& p : watch.peers) {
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
    for (Peer& p : watch.peers) {
      Flush(p, NowNs());
      if (p.fd >= 0 && p.sent < p.out.size()) fds[n++] = {p.fd, POLLOUT, 0};
    }
    now = NowNs();
    if (n == 0 || now >= deadline) break;
    poll(fds, static_cast<nfds_t>(n), static_cast<int>((deadline - now) / 1000000 + 1));
  }
  for (Peer& p : watch.peers) Drop(p);
  unlink(watch.socketPath.c_str());
  close(watch.listenFd);
  close(watch.pollFd);
  close(watch.lockFd);  // only now that the name is gone
  watch.listenFd = watch.pollFd = watch.lockFd = -1;
  watch.serving = false;
  watch.count = 0;
  IdleWatch(IdleSource::Watch, -1);
  IdleOnSleep(IdleSource::Watch, nullptr);
  IdleOnDue(IdleSource::Watch, nullptr);
  ScreenInstall(device.inner);
  device.last = WatchDevice::From::None;
}

bool WatchKeyFromWatcher() { return watch.serving && device.last == WatchDevice::From::Own; }

bool WatchServing() { return watch.serving; }
int WatchAttached() { return watch.attached; }
std::size_t WatchLargestBacklog() { return watch.largest; }
void WatchSetStallLimitMs(int ms) { watch.stallNs = ms > 0 ? ms * 1000000LL : kDefaultStallNs; }
