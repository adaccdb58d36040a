// The link's stream: keys read (on a socket looked at, and read out once used), the status
// and when it really looks at the line, the transmit buffer and its writes, a caller who
// takes nothing, the drains, and the carrier (DCD on a serial port).
#include "platform/link/stream.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/process.h"

namespace fdlink {
namespace {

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

// How long the end of the process may still wait for output, shared by every wait then.
int ExitWaitLeftMs() {
  if (exitDeadline == 0) exitDeadline = NowMs() + exitWaitMs;
  long long left = exitDeadline - NowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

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

}  // namespace

FdLink* watchOwner = nullptr;

// ---- carrier and the idle waiter

void FdLink::Watch() {
  bool want = open && carrier && RxEmpty();
  if (watchOwner != this || want == watching) return;
  watching = want;
  IdleWatch(IdleSource::Link, want ? inFd : -1);
}

void FdLink::LoseCarrier() {
  carrier = false;
  txLen = 0;  // never waited for again
  Watch();
}

void FdLink::CheckModem() {
  if (setting.kind != SerialSetting::Tty || !carrier) return;
  int bits = modemProbe(inFd);
  modemLines = bits >= 0;
  modemLookMs = ClockMs();
  if (bits >= 0 && (bits & TIOCM_CAR) == 0) LoseCarrier();
}

// When the line must be looked at whatever its descriptor does (on the wait clock, ClockMs;
// 0: never): a held ESC becomes a key, DCD is read once a second, a caller who takes nothing
// is given up. Keys taken from the line and not yet read, or a hang-up already seen, are due
// now: the line's descriptor is out of the wait then, and nothing else would wake it for them.
long long FdLink::DueMs() const {
  if (!open) return 0;
  if (!carrier) return ProcessEnding() ? 0 : ClockMs();
  if (!RxEmpty()) return ClockMs();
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
void FdLink::LookAtRest() {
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
void FdLink::TakeKey(uint8_t b, unsigned long long end) {
  if (setting.utf8 && Utf8KeyDecode(utf8, b, b) == 0) return;
  rxEnd[rxTail] = end;
  rx[rxTail++] = b;
}

// Reads out of the socket what the door has used.
void FdLink::TakeUsed() {
  uint8_t junk[512];
  while (taken < used) {
    ssize_t n =
        recv(inFd, junk, static_cast<size_t>(std::min<unsigned long long>(used - taken, sizeof junk)), MSG_DONTWAIT);
    if (n > 0)
      taken += static_cast<unsigned long long>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      return;
  }
}

// With no key waiting, whatever was decoded is used (telnet commands, the end of a CR LF,
// the cursor report): it goes, so that a readable socket means new bytes to the waits.
void FdLink::Settle() {
  if (!peek || !RxEmpty()) return;
  used = decoded;
  TakeUsed();
  SendHeldAnswers();
}

// Looks at the bytes the socket holds past those decoded already: up to `limit` of them at
// the start of buf, or -1 and errno as read() gives them (EAGAIN when nothing is new).
ssize_t FdLink::PeekLine(uint8_t* buf, size_t limit) {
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

// Reads what the line has onto the end of the waiting keys (outside the charset probe
// there are none).
void FdLink::ReadSome() {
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
      // Enter is CR, CR LF or CR NUL (the telnet layer has made those one CR already), or a
      // lone LF: nc, a raw client or a script sends that.
      if (!Telnet()) {
        const bool pair = rawAfterCr && (b == '\n' || b == 0);
        rawAfterCr = b == '\r';
        if (pair) {
          if (!RxEmpty()) rxEnd[rxTail - 1] = end;
          continue;
        }
      }
      if (b == '\n') b = '\r';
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
void FdLink::ReleaseHeldKeys() {
  if (report.heldCount == 0 || ClockMs() - heldSinceMs < kHeldKeyMs) return;
  if (RxEmpty()) rxHead = rxTail = 0;
  uint8_t keys[kCursorReportMax];
  int k = CursorReportRelease(report, keys);
  for (int j = 0; j < k; ++j) TakeKey(keys[j], decoded);
  Settle();
  Watch();
}

// ---- a caller who takes nothing

bool FdLink::StallOver() const {
  if (stalledSinceMs == 0 || !carrier || ProcessEnding()) return false;  // the end has a wait of its own
  long long limit = stallLimitMs > 0 ? stallLimitMs : stallWhenOffMs;
  return ClockMs() - stalledSinceMs >= limit;
}

void FdLink::CheckStall() {
  if (!StallOver()) return;
  long long limit = stallLimitMs > 0 ? stallLimitMs : stallWhenOffMs;
  ProcessSetEndReason(EndReason::Idle, "the caller took no output for " + std::to_string(limit / 1000) + " s");
  LoseCarrier();
}

// A real read, and the counts of when the next one is due start afresh.
void FdLink::LookAtLine() {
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
void FdLink::LookAtWork() {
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

SerialStatus FdLink::Status() {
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

uint8_t FdLink::Receive() {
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

WriteResult FdLink::WriteSome() {
  if (txLen == 0) return WriteResult::Done;
  ++writeCalls;
  wroteSinceLook = true;
  ssize_t n = setting.kind == SerialSetting::Socket || setting.kind == SerialSetting::Tcp
                  ? send(outFd, tx, txLen, MSG_NOSIGNAL)
                  : write(outFd, tx, txLen);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (stalledSinceMs == 0) stalledSinceMs = ClockMs();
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
  stalledSinceMs = txLen == 0 ? 0 : ClockMs();
  return txLen == 0 ? WriteResult::Done : WriteResult::Blocked;
}

// Waits until the line takes output again, serving the sysop's side meanwhile. False when
// the carrier went, the caller has taken nothing for the stall limit, or the end of the
// process has waited long enough.
bool FdLink::WaitWritable() {
  bool watchKeys = true;  // off once serving the keyboard leaves it readable: no busy loop
  for (;;) {
    if (!carrier || hangUpAsked) return false;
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
void FdLink::Drain(size_t need) {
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
void FdLink::QueueEncoded(uint8_t ch) {
  uint8_t out[4];
  int n = SerialEncode(ch, Telnet(), setting.utf8, out);
  if (Room() < static_cast<size_t>(n)) Drain(static_cast<size_t>(n));
  if (!carrier) return;
  std::memcpy(tx + txLen, out, static_cast<size_t>(n));
  txLen += static_cast<size_t>(n);
}

void FdLink::Transmit(uint8_t ch) {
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
size_t FdLink::PlainSpan(const uint8_t* data, size_t length) const {
  if (setting.utf8) return AsciiSpan(data, length);  // UTF-8 has no FFh: no doubling either
  if (!Telnet()) return length;
  const void* iac = std::memchr(data, kTelnetIac, length);
  return iac == nullptr ? length : static_cast<size_t>(static_cast<const uint8_t*>(iac) - data);
}

// The same bytes in the same writes as a Transmit of each; the stretches that need no
// encoding are copied whole.
void FdLink::TransmitBlock(const uint8_t* data, size_t length) {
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
void FdLink::DrainDevice() {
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

void FdLink::FlushOutput() {
  if (!open) return;
  Drain(kDrainAll);
  DrainDevice();
}

void FdLink::IdleFlush() {
  if (open && carrier) WriteSome();
}

}  // namespace fdlink

void SerialSetModemProbe(SerialModemProbe probe) { fdlink::modemProbe = probe != nullptr ? probe : fdlink::ModemLines; }
long SerialWriteCalls() { return fdlink::writeCalls; }
void SerialSetExitWaitMs(int ms) { fdlink::exitWaitMs = ms; }
void SerialSetStallLimitMs(long long ms) { fdlink::stallLimitMs = ms; }
void SerialSetStallWhenOffMs(long long ms) { fdlink::stallWhenOffMs = ms > 0 ? ms : kSerialStallWhenOffMs; }
