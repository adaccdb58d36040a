#include "platform/link/fd_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/process.h"
#include "platform/link/codec.h"

namespace {

// What a link changed on a descriptor it does not own, to be put back at the end, also from
// a fatal signal: plain data only, read by an async-signal-safe restore.
struct Restore {
  volatile std::sig_atomic_t active;
  int fd;
  int flags;  // file status flags to put back; -1: none
  bool hasTermios;
  termios tio;
};
constexpr int kRestores = 16;
Restore restores[kRestores];

void RunRestore(const Restore& r) {
  if (r.hasTermios) tcsetattr(r.fd, TCSANOW, &r.tio);
  if (r.flags >= 0) fcntl(r.fd, F_SETFL, r.flags);
}

void EmergencyRestore() {
  for (const auto& r : restores)
    if (r.active) RunRestore(r);
}

int ModemLines(int fd) {
  int bits = 0;
  return ioctl(fd, TIOCMGET, &bits) == 0 ? bits : -1;
}

SerialModemProbe modemProbe = ModemLines;
long writeCalls = 0;
int exitWaitMs = kSerialExitWaitMs;
long long exitDeadline = 0;  // steady ms; 0 until the end of the process first waits
long long stallLimitMs = 0;
long long stallWhenOffMs = kSerialStallWhenOffMs;

long long NowMs() { return ClockSteadyNs() / 1000000; }

long long NowUs() { return ClockSteadyNs() / 1000; }

// How long the end of the process may still wait for output, shared by every wait then.
int ExitWaitLeftMs() {
  if (exitDeadline == 0) exitDeadline = NowMs() + exitWaitMs;
  long long left = exitDeadline - NowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

void MakeRaw(termios& t, bool serialLine) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  t.c_cflag |= CS8 | CREAD;
  if (serialLine) {
    // Carrier is read from DCD by the driver; the kernel must not act on it, nor drop DTR
    // when the door lets go of the port: the BBS takes the caller back.
    t.c_cflag |= CLOCAL | CRTSCTS;
    t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
  }
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

speed_t RateSpeed(uint8_t rateByte) {
  static const speed_t speeds[8] = {B19200, B38400, B300, B600, B1200, B2400, B4800, B9600};
  return speeds[rateByte >> 5];
}

// The line speed for a rate in bits per second, when the system has one.
bool LinuxSpeed(int32_t bps, speed_t& speed) {
  static const struct {
    int32_t bps;
    speed_t speed;
  } speeds[] = {{300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
                {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
                {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
                {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
                {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
                {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000}};
  for (const auto& s : speeds)
    if (s.bps == bps) {
      speed = s.speed;
      return true;
    }
  return false;
}

bool IsStreamSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

struct FdLink;
constexpr int kLinks = 16;
FdLink* links[kLinks];  // plain: read by the end step, never destroyed under it
FdLink* watchOwner = nullptr;

enum class WriteResult { Done, Blocked, Failed };

// The length of the run of bytes below 80h at the start, eight at a time.
size_t AsciiSpan(const uint8_t* s, size_t n) {
  size_t i = 0;
  for (uint64_t w; i + 8 <= n; i += 8) {
    std::memcpy(&w, s + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) break;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

struct FdLink final : SerialDriver {
  SerialSetting setting;
  int inFd, outFd;
  bool open = false;
  bool carrier = false;
  bool watching = false;
  uint8_t tx[kSerialStreamBuffer];
  size_t txLen = 0;
  bool stream = false;           // a socket or a pipe, not a serial line: the larger buffer while the caller keeps up
  size_t txCap = kSerialBuffer;  // how much of tx is used now
  uint8_t rx[512];  // keys taken from the line; refilled only when empty
  size_t rxHead = 0, rxTail = 0;
  // On a socket the line is looked at, not read: bytes leave it only once the door has used
  // them, so what the caller typed after the door's last key stays for the BBS. Counts are
  // of the bytes since the link opened.
  bool peek = false;
  unsigned long long rxEnd[sizeof rx];  // for each waiting key: the socket is used up to here
  unsigned long long decoded = 0;       // looked at and decoded
  unsigned long long taken = 0;         // read out of the socket
  unsigned long long used = 0;          // to be read out: up to the end of the last key taken
  TelnetDecoder telnet;
  // The door's own telnet negotiation (Negotiate): the options' states, when the offer went,
  // and answers that wait until the keys before them are used (else they are the BBS's).
  TelnetOptions options;
  long long offeredAtMs = 0;
  struct HeldAnswer {
    uint8_t bytes[3];
    unsigned long long end;
  };
  HeldAnswer answers[kTelnetAnswersHeld];
  int answersHeld = 0;
  Utf8KeyDecoder utf8;
  CursorReportFilter report;
  long long heldSinceMs = 0;  // when the filter last held back bytes, on the wait clock
  bool probed = false;
  int statusCalls = 0;
  long sentSinceLook = 0;  // sends since the clock was last looked at, a block one per 64 bytes
  bool wroteSinceLook = false;  // a write went to the line since then
  long long lastReadUs = 0;
  long seenSleeps = 0;
  bool modemLines = false;    // a serial port whose carrier is read from DCD, which wakes no poll()
  long long modemLookMs = 0;  // DCD last read then
  bool controlling = false;   // stdio on the door's controlling terminal
  int restoreSlots[2] = {-1, -1};
  bool deviceGaveUp = false;
  bool peerGone = false;  // the socket's caller reset the connection before the door opened it
  bool speedGiven = false;  // SetSpeed came: the rate byte sets only the line format
  std::string failure;    // why the last Initialise failed, for the sysop
  long long stalledSinceMs = 0;  // output has waited, untaken, since then; 0: nothing waits

  FdLink(const SerialSetting& s, int in, int out) : setting(s), inFd(in), outFd(out) {
    if (s.kind == SerialSetting::Socket) inFd = outFd = s.fd;
    if (s.kind == SerialSetting::Tcp) inFd = outFd = -1;  // until the call is made
    for (auto*& l : links)
      if (l == nullptr) {
        l = this;
        break;
      }
  }

  ~FdLink() override {
    if (open) GiveBack();
    if (watchOwner == this) watchOwner = nullptr;
    for (auto*& l : links)
      if (l == this) l = nullptr;
  }

  bool Telnet() const { return setting.telnet; }
  bool RxEmpty() const { return rxHead == rxTail; }
  size_t Room() const { return txLen < txCap ? txCap - txLen : 0; }

  static bool StreamDescriptor(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode));
  }

  // ---- opening and giving back

  int TakeRestore(int fd, int flags, const termios* tio) {
    for (int i = 0; i < kRestores; ++i) {
      Restore& r = restores[i];
      if (r.active) continue;
      r.fd = fd;
      r.flags = flags;
      r.hasTermios = tio != nullptr;
      if (tio != nullptr) r.tio = *tio;
      std::atomic_signal_fence(std::memory_order_release);  // filled in before a signal may read it
      r.active = 1;
      return i;
    }
    return -1;
  }

  bool Fail(const std::string& why) {
    failure = why;
    return false;
  }

  // A socket with no peer now had one if the connection left an error, or a local port.
  static bool WasConnected(int fd) {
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

  static bool Readable(int flags) { return (flags & O_ACCMODE) == O_RDONLY || (flags & O_ACCMODE) == O_RDWR; }
  static bool Writable(int flags) { return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR; }

  bool OpenStdio() {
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

  bool OpenSocket() {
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

  // The BBS listens on the loopback and waits for the door to call in.
  bool OpenTcp() {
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
        for (long long left = kTcpConnectMs; left > 0 && !HangupSignalled(); left = deadline - NowMs())
          if ((r = ProcessPoll(&p, 1, static_cast<int>(left))) != 0) break;
        if (r == 0 && HangupSignalled()) {
          // Told to end before the BBS took the call: the door ends as at a hang-up.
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

  bool OpenTty() {
    int fd = ::open(setting.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(setting.path + ": " + std::strerror(errno));
    termios saved{};
    if (!isatty(fd) || tcgetattr(fd, &saved) != 0) {
      close(fd);
      return Fail(setting.path + " is not a terminal");
    }
    inFd = outFd = fd;
    termios back = saved;
    back.c_cflag &= ~static_cast<tcflag_t>(HUPCL);  // giving the port back never hangs up
    restoreSlots[0] = TakeRestore(fd, -1, &back);
    termios raw = saved;
    MakeRaw(raw, true);
    tcsetattr(fd, TCSANOW, &raw);
    return true;
  }

  void GiveBack() {
    if (peek && carrier) TakeUsed();
    if (setting.kind == SerialSetting::Tcp && inFd >= 0) {
      // Unread input would make the close a reset: the BBS would take it for an error, and
      // its next write would fail.
      if (carrier) DiscardInput();
      shutdown(inFd, SHUT_WR);
      close(inFd);
      inFd = outFd = -1;
    }
    for (int& slot : restoreSlots) {
      if (slot < 0) continue;
      restores[slot].active = 0;
      RunRestore(restores[slot]);
      slot = -1;
    }
    if (setting.kind == SerialSetting::Tty && inFd >= 0) {
      // What is still queued for a caller who is gone, or who had the whole exit wait, would
      // only hold up the close.
      if (deviceGaveUp || !carrier) tcflush(inFd, TCOFLUSH);
      close(inFd);
      inFd = outFd = -1;
    }
    open = false;
    carrier = false;
    Watch();
  }

  // ---- carrier and the idle waiter

  void Watch() {
    bool want = open && carrier && RxEmpty();
    if (watchOwner != this || want == watching) return;
    watching = want;
    IdleWatch(IdleSource::Link, want ? inFd : -1);
  }

  void LoseCarrier() {
    carrier = false;
    txLen = 0;  // never waited for again
    Watch();
  }

  void CheckModem() {
    if (setting.kind != SerialSetting::Tty || !carrier) return;
    int bits = modemProbe(inFd);
    modemLines = bits >= 0;
    modemLookMs = NowMs();
    if (bits >= 0 && (bits & TIOCM_CAR) == 0) LoseCarrier();
  }

  // When the line must be looked at whatever its descriptor does (steady ms; 0: never): a held
  // ESC becomes a key, DCD is read once a second, a caller who takes nothing is given up.
  long long DueMs() const {
    if (!open || !carrier) return 0;
    long long due = 0;
    auto sooner = [&due](long long at) {
      if (due == 0 || at < due) due = at;
    };
    if (report.heldCount > 0) sooner(heldSinceMs + kHeldKeyMs);
    if (modemLines) sooner(modemLookMs + kModemLookMs);
    if (stalledSinceMs != 0) sooner(stalledSinceMs + (stallLimitMs > 0 ? stallLimitMs : stallWhenOffMs));
    return due;
  }

  // At rest the wait has looked at the line already: it is read only when the wait saw
  // something there, and the clock's matters are seen to only when their time has come.
  void LookAtRest() {
    const unsigned seen = IdleReport(IdleSource::Link);
    seenSleeps = IdleSleeps();
    if (!RxEmpty()) return;
    if (seen & kIdleDue) {
      ReleaseHeldKeys();
      CheckModem();
      CheckStall();
      Watch();
    }
    if ((seen & kIdleReady) && RxEmpty()) LookAtLine();
  }

  // ---- receiving

  // A key byte after the telnet layer and the cursor report; `end` is where its bytes end
  // on the line.
  void TakeKey(uint8_t b, unsigned long long end) {
    if (setting.utf8 && Utf8KeyDecode(utf8, b, b) == 0) return;
    rxEnd[rxTail] = end;
    rx[rxTail++] = b;
  }

  // Reads out of the socket what the door has used.
  void TakeUsed() {
    uint8_t junk[512];
    while (taken < used) {
      ssize_t n = recv(inFd, junk, static_cast<size_t>(std::min<unsigned long long>(used - taken, sizeof junk)),
                       MSG_DONTWAIT);
      if (n > 0)
        taken += static_cast<unsigned long long>(n);
      else if (n < 0 && errno == EINTR)
        continue;
      else
        return;
    }
  }

  void DiscardInput() {
    uint8_t junk[4096];
    for (int i = 0; i < 64; ++i) {
      ssize_t n = recv(inFd, junk, sizeof junk, MSG_DONTWAIT);
      if (n <= 0 && !(n < 0 && errno == EINTR)) return;
    }
  }

  // With no key waiting, whatever was decoded is used (telnet commands, the end of a CR LF,
  // the cursor report): it goes, so that a readable socket means new bytes to the waits.
  void Settle() {
    if (!peek || !RxEmpty()) return;
    used = decoded;
    TakeUsed();
    SendHeldAnswers();
  }

  // Looks at the bytes the socket holds past those decoded already: up to `limit` of them at
  // the start of buf, or -1 and errno as read() gives them (EAGAIN when nothing is new).
  ssize_t PeekLine(uint8_t* buf, size_t limit) {
    uint8_t window[kPeekWindow];
    const size_t seen = static_cast<size_t>(decoded - taken);
    if (seen + 1 > sizeof window) {
      errno = EAGAIN;
      return -1;
    }
    const size_t want = std::min(seen + limit, sizeof window);
    ssize_t n = recv(inFd, window, want, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return n;
    if (static_cast<size_t>(n) <= seen) {
      errno = EAGAIN;
      return -1;
    }
    std::memcpy(buf, window + seen, static_cast<size_t>(n) - seen);
    return n - static_cast<ssize_t>(seen);
  }

  // Room for a read: in the key buffer, and on a socket in the look-ahead too.
  bool RoomToRead() const {
    return sizeof rx - rxTail > static_cast<size_t>(kCursorReportMax) &&
           (!peek || decoded - taken + kCursorReportMax < kPeekWindow);
  }

  // Reads what the line has onto the end of the waiting keys (outside the charset probe
  // there are none).
  void ReadSome() {
    if (!open || !carrier) return;
    lastReadUs = NowUs();
    if (RxEmpty()) rxHead = rxTail = 0;
    if (!RoomToRead()) return;
    uint8_t raw[sizeof rx];
    const size_t limit = sizeof rx - rxTail - kCursorReportMax;
    ssize_t n = peek ? PeekLine(raw, limit) : read(inFd, raw, limit);
    if (n > 0) {
      uint8_t keys[kCursorReportMax];
      for (ssize_t i = 0; i < n; ++i) {
        uint8_t b = raw[i];
        const unsigned long long end = ++decoded;
        const bool afterCr = telnet.state == TelnetDecoder::AfterCr;
        if (Telnet() && TelnetDecode(telnet, b, b) == 0) {
          // The LF or NUL of a CR LF goes with the CR, or the BBS would get a lone LF.
          if (afterCr && (raw[i] == '\n' || raw[i] == 0) && !RxEmpty()) rxEnd[rxTail - 1] = end;
          if (telnet.request) Answer(end);
          continue;
        }
        int k = CursorReportPut(report, b, keys);
        for (int j = 0; j < k; ++j) TakeKey(keys[j], end);
      }
      if (report.heldCount > 0) heldSinceMs = ClockMs();
      Settle();
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      LoseCarrier();  // end of file, hang-up, reset
    }
    CheckModem();
    CheckStall();  // output left waiting while the door waits for a key
    Watch();
  }

  // Bytes that began like a cursor report and were not followed: a caller's own ESC.
  void ReleaseHeldKeys() {
    if (report.heldCount == 0 || ClockMs() - heldSinceMs < kHeldKeyMs) return;
    if (RxEmpty()) rxHead = rxTail = 0;
    uint8_t keys[kCursorReportMax];
    int k = CursorReportRelease(report, keys);
    for (int j = 0; j < k; ++j) TakeKey(keys[j], decoded);
    Settle();
    Watch();
  }

  // ---- a caller who takes nothing

  bool StallOver() const {
    if (stalledSinceMs == 0 || !carrier || ProcessEnding()) return false;  // the end has a wait of its own
    long long limit = stallLimitMs > 0 ? stallLimitMs : stallWhenOffMs;
    return NowMs() - stalledSinceMs >= limit;
  }

  void CheckStall() {
    if (!StallOver()) return;
    long long limit = stallLimitMs > 0 ? stallLimitMs : stallWhenOffMs;
    ProcessSetEndReason(EndReason::Idle, "the caller took no output for " + std::to_string(limit / 1000) + " s");
    LoseCarrier();
  }

  // A real read, and the counts of when the next one is due start afresh.
  void LookAtLine() {
    if (!carrier) return;
    statusCalls = 0;
    sentSinceLook = 0;
    wroteSinceLook = false;
    seenSleeps = IdleSleeps();
    ReadSome();
  }

  // While the door works: a real read only now and then, or when the door has just slept (the
  // wake-up may be for the link): the file display asks once per character or per run of
  // characters. While output streams, a read at most every kStatusReadGapUs: a read per few
  // dozen characters would cost more than the characters. A write may have waited for a slow
  // line, or taken only what it had room for: after one the clock is looked at, so keys are
  // seen within a run however slowly output goes.
  void LookAtWork() {
    if (RxEmpty() && report.heldCount > 0) ReleaseHeldKeys();
    if (!RxEmpty()) return;
    bool due = IdleSleeps() != seenSleeps;
    if (!due && (++statusCalls + sentSinceLook >= kStatusReadEvery || wroteSinceLook)) {
      statusCalls = 0;
      sentSinceLook = 0;
      wroteSinceLook = false;
      due = NowUs() - lastReadUs >= kStatusReadGapUs;
    }
    if (due) LookAtLine();
    if (RxEmpty() && IdleEmptyPoll()) LookAtLine();
  }

  SerialStatus Status() override {
    if (!open) return {0, 0};
    if (IdleAtRest() && watchOwner == this)
      LookAtRest();
    else
      LookAtWork();
    // SIGHUP or SIGTERM: the door ends as at a hang-up, but the line may well be up still, so
    // it stays open for what the exit handler sends (the colour reset). The waits for a line
    // that does not take output give up on the signal, so the end is not held up.
    bool shown = carrier && !HangupSignalled();
    return {static_cast<uint8_t>(RxEmpty() ? 0 : kLineDataReady), static_cast<uint8_t>(shown ? kModemCarrier : 0)};
  }

  uint8_t Receive() override {
    if (!open) return 0;
    if (RxEmpty()) ReadSome();
    if (RxEmpty()) return 0;  // nothing came: no waiting here
    used = std::max(used, rxEnd[rxHead]);
    uint8_t b = rx[rxHead++];
    IdleActivity();
    if (RxEmpty()) {
      Settle();
      Watch();
    }
    return b;
  }

  // ---- sending

  WriteResult WriteSome() {
    if (txLen == 0) return WriteResult::Done;
    ++writeCalls;
    wroteSinceLook = true;
    ssize_t n = setting.kind == SerialSetting::Socket || setting.kind == SerialSetting::Tcp
                    ? send(outFd, tx, txLen, MSG_NOSIGNAL)
                    : write(outFd, tx, txLen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (stalledSinceMs == 0) stalledSinceMs = NowMs();
        if (stream && errno != EINTR) txCap = kSerialBuffer;
        return WriteResult::Blocked;
      }
      LoseCarrier();  // EPIPE, ECONNRESET, EIO: the caller is gone
      return WriteResult::Failed;
    }
    size_t done = static_cast<size_t>(n);
    // On a socket or a pipe the kernel queues more than this buffer holds, so while each write
    // takes all of it a larger buffer changes nothing the caller sees and saves writes (each
    // wakes the reader). A write that leaves bytes behind means the caller is slow: then, as
    // on a serial line, at most 4 KiB wait here to go out after the door stops sending.
    if (stream) txCap = done == txLen ? kSerialStreamBuffer : kSerialBuffer;
    std::memmove(tx, tx + done, txLen - done);
    txLen -= done;
    // Any byte taken shows the caller reads: the count starts again from here.
    stalledSinceMs = txLen == 0 ? 0 : NowMs();
    return txLen == 0 ? WriteResult::Done : WriteResult::Blocked;
  }

  // Waits until the line takes output again, serving the sysop's side meanwhile. False when
  // the carrier went, the caller has taken nothing for the stall limit, or the end of the
  // process has waited long enough.
  bool WaitWritable() {
    bool watchKeys = true;  // off once serving the keyboard leaves it readable: no busy loop
    for (;;) {
      if (!carrier) return false;
      if (HangupSignalled()) {
        LoseCarrier();
        return false;
      }
      CheckStall();
      if (!carrier) return false;
      int slice = 100;  // the carrier and the sysop's screen are looked at again this often
      if (ProcessEnding()) slice = std::min(slice, ExitWaitLeftMs());
      if (slice == 0) return false;
      int keys = watchKeys ? IdleWatching(IdleSource::Keyboard) : -1;
      pollfd p[2] = {{outFd, POLLOUT, 0}, {keys, POLLIN, 0}};
      // A signal ends the wait at once: the loop sees its flag.
      int r = ProcessPoll(p, keys >= 0 ? 2 : 1, slice);
      if (r < 0) {
        LoseCarrier();
        return false;
      }
      if (r > 0) {
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
          LoseCarrier();
          return false;
        }
        if (p[0].revents & POLLOUT) return true;
      }
      CheckModem();
      IdleServeLocal();  // may end the process (Ctrl-Break)
      if (keys >= 0 && p[1].revents != 0) {
        pollfd k = {keys, POLLIN, 0};
        watchKeys = poll(&k, 1, 0) <= 0;
      }
    }
  }

  // Sends until the buffer has room for `need` bytes, or is empty (kDrainAll: until then).
  static constexpr size_t kDrainAll = kSerialStreamBuffer + 1;
  void Drain(size_t need) {
    while (carrier && txLen > 0 && Room() < need) {
      WriteResult r = WriteSome();
      if (r == WriteResult::Failed) return;
      if (r == WriteResult::Blocked && txLen > 0 && Room() < need && !WaitWritable()) {
        txLen = 0;  // the caller takes nothing: drop rather than wait for ever at the end
        return;
      }
    }
  }

  // A byte in its telnet or UTF-8 form, or one that finds the buffer full. An encoded byte is
  // never split between two writes.
  void QueueEncoded(uint8_t ch) {
    uint8_t out[4];
    int n = SerialEncode(ch, Telnet(), setting.utf8, out);
    if (Room() < static_cast<size_t>(n)) Drain(static_cast<size_t>(n));
    if (!carrier) return;
    std::memcpy(tx + txLen, out, static_cast<size_t>(n));
    txLen += static_cast<size_t>(n);
  }

  void Transmit(uint8_t ch) override {
    if (!open || !carrier) return;
    IdleActivity();
    ++sentSinceLook;
    // Most bytes go out as they are: straight into the buffer while it has room.
    if (ch != kTelnetIac && !setting.utf8 && txLen < txCap) {
      tx[txLen++] = ch;
      return;
    }
    QueueEncoded(ch);
  }

  // How many of the bytes go on the line as they are.
  size_t PlainSpan(const uint8_t* data, size_t length) const {
    if (setting.utf8) return AsciiSpan(data, length);  // UTF-8 has no FFh: no doubling either
    if (!Telnet()) return length;
    const void* iac = std::memchr(data, kTelnetIac, length);
    return iac == nullptr ? length : static_cast<size_t>(static_cast<const uint8_t*>(iac) - data);
  }

  // The same bytes in the same writes as a Transmit of each; the stretches that need no
  // encoding are copied whole.
  void TransmitBlock(const uint8_t* data, size_t length) override {
    if (!open || !carrier) return;
    IdleActivity();
    sentSinceLook += static_cast<long>(1 + length / 64);
    size_t i = 0;
    while (i < length && carrier) {
      const size_t plain = i + PlainSpan(data + i, length - i);
      while (i < plain && carrier) {
        if (Room() == 0) {
          Drain(1);
          continue;
        }
        const size_t n = std::min(plain - i, Room());
        std::memcpy(tx + txLen, data + i, n);
        txLen += n;
        i += n;
      }
      if (i < length && carrier) QueueEncoded(data[i++]);
    }
  }

  // A serial port still holds output in the kernel after the last write; 08h waits for it.
  void DrainDevice() {
    if (setting.kind != SerialSetting::Tty) return;
    int queued = 0;
    while (carrier && ioctl(inFd, TIOCOUTQ, &queued) == 0 && queued > 0) {
      if (HangupSignalled()) {
        LoseCarrier();
        return;
      }
      int slice = 20;
      if (ProcessEnding()) slice = std::min(slice, ExitWaitLeftMs());
      if (slice == 0) {
        deviceGaveUp = true;
        return;
      }
      ProcessPoll(nullptr, 0, slice);
      CheckModem();
    }
  }

  void FlushOutput() override {
    if (!open) return;
    Drain(kDrainAll);
    DrainDevice();
  }

  void IdleFlush() {
    if (open && carrier) WriteSome();
  }

  // ---- the door's own telnet negotiation

  // What a BBS offers at connect, on a link nobody in front of the door may have negotiated.
  // A client that has agreed already (a host negotiated before the door) takes it as no news.
  void Negotiate() override {
    if (!open || !carrier || !Telnet() || options.offered) return;
    if (setting.kind != SerialSetting::Socket && setting.kind != SerialSetting::Tcp) return;
    uint8_t offer[kTelnetOfferLength];
    TelnetOffer(options, offer);
    SendTelnet(offer, kTelnetOfferLength);
    offeredAtMs = ClockMs();
  }

  // Telnet commands of the door's own, behind what waits to go out, and on their way at once.
  void SendTelnet(const uint8_t* bytes, size_t n) {
    if (!carrier) return;
    if (Room() < n) Drain(n);
    if (!carrier) return;
    std::memcpy(tx + txLen, bytes, n);
    txLen += n;
    WriteSome();
  }

  // The client's WILL, WONT, DO or DONT, just decoded; its bytes end at `end`. An answer goes
  // out once everything before it is the door's: behind a key the door has not taken, the
  // request may be the BBS's, after the door.
  void Answer(unsigned long long end) {
    telnet.request = false;
    if (!options.offered) return;  // a link the door does not negotiate: as before, consumed
    uint8_t out[3];
    const int n = TelnetAnswer(options, telnet.verb, telnet.option, out);
    if (n == 0) return;
    if (RxEmpty() || !peek || answersHeld == kTelnetAnswersHeld) {
      SendTelnet(out, static_cast<size_t>(n));
      return;
    }
    HeldAnswer& a = answers[answersHeld++];
    std::memcpy(a.bytes, out, 3);
    a.end = end;
  }

  void SendHeldAnswers() {
    int kept = 0;
    for (int i = 0; i < answersHeld; ++i) {
      if (answers[i].end <= used)
        SendTelnet(answers[i].bytes, 3);
      else
        answers[kept++] = answers[i];
    }
    answersHeld = kept;
  }

  // Before the probe: the client's answers to the offer, so that it is in character mode when
  // the terminal answers. At most the first part of the probe's time.
  void WaitForTheOffersAnswers() {
    if (!options.offered) return;
    const long long deadline = offeredAtMs + kTelnetAnswerMs;
    while (carrier && !TelnetMarked(options) && !HangupSignalled() && RoomToRead()) {
      const long long left = deadline - ClockMs();
      if (left <= 0) break;
      pollfd p = {inFd, POLLIN, 0};
      if (peek && decoded > taken) {
        poll(nullptr, 0, static_cast<int>(std::min<long long>(left, kIdleSleepMs)));  // keys kept in the socket
        ReadSome();
      } else if (poll(&p, 1, static_cast<int>(left)) > 0) {
        ReadSome();
      }
    }
  }

  bool WakesWaits() override { return true; }

  // ---- the charset probe

  // Bytes as they are, past the encoders: the probe must reach the terminal unchanged.
  void SendRaw(const char* bytes) {
    for (; *bytes != 0 && carrier; ++bytes) {
      if (Room() == 0) Drain(1);
      if (carrier) tx[txLen++] = static_cast<uint8_t>(*bytes);
    }
    Drain(kDrainAll);
  }

  // A UTF-8 terminal shows U+2500 in one column, a CP437 terminal its three bytes in three:
  // the cursor report after it tells them apart. No answer in time means CP437.
  void DetectCharset() override {
    if (!open || !carrier || !setting.autoUtf8 || probed) return;
    probed = true;
    IdleActivity();
    WaitForTheOffersAnswers();
    CursorReportWatch(report);
    SendRaw("\r\xE2\x94\x80\x1B[6n");
    // On the wait clock, which tests can hold still. The offer's wait counts in the probe's
    // time; the terminal keeps the rest.
    const long long deadline =
        options.offered ? std::max<long long>(offeredAtMs + kCharsetProbeMs, ClockMs() + kCharsetProbeMs - kTelnetAnswerMs)
                        : ClockMs() + kCharsetProbeMs;
    // Keys that fill the buffer end the wait: the answer behind them is taken out later.
    while (carrier && !report.found && !HangupSignalled() && RoomToRead()) {
      long long left = deadline - ClockMs();
      if (left <= 0) break;
      // A serial line's carrier is a modem line: poll does not wake for it. Keys looked at
      // and kept in the socket keep it readable: then the wait is in short sleeps.
      const bool kept = peek && decoded > taken;
      if (setting.kind == SerialSetting::Tty || kept) left = std::min<long long>(left, kIdleSleepMs);
      pollfd p = {inFd, POLLIN, 0};
      if (kept) {
        poll(nullptr, 0, static_cast<int>(left));
        ReadSome();
      } else if (poll(&p, 1, static_cast<int>(left)) > 0) {
        ReadSome();
      }
      CheckModem();
    }
    if (report.found && report.column == 2) {
      // The keys that came meanwhile were kept as bytes; they are UTF-8 too.
      setting.utf8 = true;
      size_t to = rxHead;
      for (size_t i = rxHead; i < rxTail; ++i) {
        uint8_t b = rx[i];
        if (Utf8KeyDecode(utf8, b, b) == 0) continue;
        rxEnd[to] = rxEnd[i];
        rx[to++] = b;
      }
      rxTail = to;
      Settle();
    }
    SendRaw("\r\x1B[K");
    Watch();
  }

  // ---- the rest of the services

  uint16_t Initialise() override {
    if (open) return kFossilSignature;
    bool ok = false;
    failure.clear();
    peerGone = false;
    switch (setting.kind) {
      case SerialSetting::Stdio: ok = OpenStdio(); break;
      case SerialSetting::Socket: ok = OpenSocket(); break;
      case SerialSetting::Tcp: ok = OpenTcp(); break;
      case SerialSetting::Tty: ok = OpenTty(); break;
    }
    if (!ok) return 0;
    peek = IsStreamSocket(inFd);
    decoded = taken = used = 0;
    speedGiven = false;
    open = true;
    carrier = !peerGone;
    deviceGaveUp = false;
    txLen = 0;
    stream = setting.kind != SerialSetting::Tty && StreamDescriptor(outFd);
    txCap = stream ? kSerialStreamBuffer : kSerialBuffer;
    rxHead = rxTail = 0;
    telnet = {};
    options = {};
    answersHeld = 0;
    utf8 = {};
    report = {};
    probed = false;
    if (setting.autoUtf8) setting.utf8 = false;
    CheckModem();
    if (watchOwner != nullptr && watchOwner != this) {
      watchOwner->watching = false;
    }
    watchOwner = this;
    watching = false;
    Watch();
    return kFossilSignature;
  }

  void SetRate(uint8_t rateByte) override {
    // The BBS has set the line; only an unlocked port follows the door's rate byte.
    if (!open || setting.kind != SerialSetting::Tty || !setting.unlocked) return;
    termios t{};
    if (tcgetattr(inFd, &t) != 0) return;
    if (!speedGiven) {
      speed_t speed = RateSpeed(rateByte);
      cfsetispeed(&t, speed);
      cfsetospeed(&t, speed);
    }
    static const tcflag_t sizes[4] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD);
    t.c_cflag |= sizes[rateByte & 3];
    if (rateByte & 0x04) t.c_cflag |= CSTOPB;
    if (rateByte & 0x08) t.c_cflag |= PARENB | ((rateByte & 0x10) ? 0 : PARODD);
    tcsetattr(inFd, TCSANOW, &t);
  }

  // The rate byte cannot say 57600 and above; the drop file's number can.
  void SetSpeed(int32_t bps) override {
    if (!open || setting.kind != SerialSetting::Tty || !setting.unlocked) return;
    speedGiven = true;
    termios t{};
    speed_t speed = B0;
    if (!LinuxSpeed(bps, speed) || tcgetattr(inFd, &t) != 0) return;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(inFd, TCSANOW, &t);
  }

  void Deinitialise() override {
    if (!open) return;
    FlushOutput();
    GiveBack();
  }
};

void IdleFlushAll() {
  for (FdLink* l : links)
    if (l != nullptr) l->IdleFlush();
  // Output still waits for a slow caller: the wait wakes when the line takes more.
  const FdLink* o = watchOwner;
  IdleWatch(IdleSource::LinkOut, o != nullptr && o->open && o->carrier && o->txLen > 0 ? o->outFd : -1);
}

int64_t LinkDue() {
  const long long due = watchOwner != nullptr ? watchOwner->DueMs() : 0;
  if (due == 0) return kIdleNever;
  const long long left = due - NowMs();
  return ClockMs() + (left > 0 ? left : 0);
}

void EndLinks(int, int) {
  // The door may never have flushed or released its port: nothing queued is lost.
  for (FdLink* l : links)
    if (l != nullptr) l->Deinitialise();
}

void Hook() {
  static bool hooked = false;
  if (hooked) return;
  hooked = true;
  IdleOnSleep(IdleSource::Link, IdleFlushAll);
  IdleOnDue(IdleSource::Link, LinkDue);
  ProcessOnEnd(EndStep::Link, EndLinks);
  ProcessOnEmergency(EmergencyRestore);
}

}  // namespace

std::unique_ptr<SerialDriver> SerialLinkCreate(const SerialSetting& setting, int inFd, int outFd) {
  Hook();
  return std::make_unique<FdLink>(setting, inFd, outFd);
}

std::string SerialLinkFailure(const SerialDriver& driver) {
  const auto* link = dynamic_cast<const FdLink*>(&driver);
  return link != nullptr ? link->failure : std::string();
}

void SerialSetModemProbe(SerialModemProbe probe) { modemProbe = probe != nullptr ? probe : ModemLines; }
long SerialWriteCalls() { return writeCalls; }

bool SerialHangupIsCallers() {
  if (HangupSignal() != SIGHUP) return false;
  for (const FdLink* l : links)
    if (l != nullptr && l->controlling) return true;
  return false;
}
void SerialSetExitWaitMs(int ms) { exitWaitMs = ms; }
void SerialSetStallLimitMs(long long ms) { stallLimitMs = ms; }
void SerialSetStallWhenOffMs(long long ms) { stallWhenOffMs = ms > 0 ? ms : kSerialStallWhenOffMs; }
