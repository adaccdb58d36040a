// The sysop's keys: raw reads of the terminal's keyboard through the decoder into a queue of
// PC key bytes, on the idle waiter's reports at rest and on SIGIO (or a short schedule) while
// output streams; a terminal in another group's hands (reads fail with EIO) is left alone.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "platform/clock.h"
#include "platform/console/keys.h"
#include "platform/console/tty.h"
#include "platform/idle.h"
#include "platform/process.h"

namespace {

constexpr int kQueueSize = 256;
constexpr int kCallsPerClock = 16;           // KeyReady calls between two looks at the clock
constexpr long long kReadEveryNs = 5000000;  // look at the keyboard while output streams
constexpr long long kPresentEveryNs = 20000000;
constexpr long long kEscTimeoutNs = kKeyEscTimeoutMs * 1000000LL;
constexpr long long kBackgroundLookNs = 1000000000LL;  // at rest, in the background: is it ours again?

// The keyboard's readiness flag: the kernel sends SIGIO when input reaches the keyboard's
// descriptor, so the display's look for a key between runs costs no system call. (A wait has
// the descriptor itself in its poll set and never asks the flag.) The handler stays for the
// life of the process; only the keyboard's own open file asks for the signal.
volatile std::sig_atomic_t keySignalled = 0;
void OnKeyboardInput(int) { keySignalled = 1; }

bool ArmKeySignal(int fd) {
  static bool handled = false;
  if (!handled) {
    struct sigaction sa = {};
    sa.sa_handler = OnKeyboardInput;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGIO, &sa, nullptr) != 0) return false;
    handled = true;
  }
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETOWN, getpid()) == 0 && fcntl(fd, F_SETFL, flags | O_ASYNC) == 0;
}

struct Keyboard {
  KeyDecoder decoder;
  long long escAt = 0;
  bool drained = true;  // the last read took everything the kernel had
  uint8_t queue[kQueueSize] = {};
  int head = 0, count = 0;
  int calls = 0;
  bool afterSleep = false;  // a short sleep (or a stalled send) served the sysop's side: read
  bool background = false;  // reads fail with EIO: the door's group is not the foreground one
  bool keySignal = false;   // SIGIO is armed on inFd: keySignalled tells when to read
  long long lastRead = 0;

  void Fill(long long now);
  void Read(long long now);
  void Expire(long long now);
  long long DueNs() const;
  void Feed(int input);
  void Foreground();
  bool KeyReady();
  uint8_t ReadKey();
};

Keyboard keyboard;

// A wait that sleeps until something happens reports what it saw instead.
void OnIdleSleep() {
  if (!IdleAtRest()) keyboard.afterSleep = true;
  TtyPresent();
}

// A lone ESC becomes the Esc key after its timeout; a terminal in another group's hands is
// tried again now and then.
int64_t KeyboardDue() {
  const long long due = keyboard.DueNs();
  if (due == 0) return kIdleNever;
  const long long left = due - ClockSteadyNs();
  return ClockMs() + (left > 0 ? (left + 999999) / 1000000 : 0);
}

void Keyboard::Feed(int input) {
  KeyEvents ev = KeyDecoderPut(decoder, input);
  if (ev.ctrlBreak) BreakRaise();
  for (int i = 0; i < ev.count && count < kQueueSize; ++i) queue[(head + count++) % kQueueSize] = ev.bytes[i];
}

void Keyboard::Foreground() {
  if (!background) return;
  background = false;
  IdleWatch(IdleSource::Keyboard, tty.inFd);
  // Whoever had the terminal meanwhile drew on it.
  TtyRedrawAll();
}

void Keyboard::Fill(long long now) {
  Read(now);
  Expire(now);
}

void Keyboard::Read(long long now) {
  lastRead = now;
  // Each byte gives at most two key bytes: read no more than the queue can take.
  size_t room = static_cast<size_t>(kQueueSize - count) / 2;
  if (room == 0) return;
  uint8_t buf[64];
  size_t want = room < sizeof buf ? room : sizeof buf;
  ssize_t n = read(tty.inFd, buf, want);
  int err = errno;
  if (n >= 0 || err == EAGAIN || err == EWOULDBLOCK) Foreground();
  if (n > 0) {
    for (ssize_t i = 0; i < n; ++i) Feed(buf[i]);
    if (KeyDecoderWaiting(decoder)) escAt = now;
    drained = static_cast<size_t>(n) < want;
    return;
  }
  drained = true;
  if (n == 0 || (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)) {
    pollfd p{tty.inFd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      tty.gone = true;  // the sysop's terminal went away: nothing more to read or draw
      IdleWatch(IdleSource::Keyboard, -1);
    } else if (n < 0 && err == EIO && !background) {
      // Moved to the background: no key, and keys waiting for the foreground group must
      // not wake the idle waiter again and again.
      background = true;
      IdleWatch(IdleSource::Keyboard, -1);
    }
  }
}

// A lone ESC with nothing after it for its timeout is the Esc key.
void Keyboard::Expire(long long now) {
  if (drained && KeyDecoderWaiting(decoder) && now - escAt >= kEscTimeoutNs) Feed(kKeyTimeout);
}

long long Keyboard::DueNs() const {
  if (!tty.live || tty.gone) return 0;
  if (KeyDecoderWaiting(decoder)) return escAt + kEscTimeoutNs;
  if (background) return lastRead + kBackgroundLookNs;
  return 0;
}

bool Keyboard::KeyReady() {
  if (count > 0) return true;
  if (!tty.live || tty.gone) return false;
  const unsigned seen = IdleReport(IdleSource::Keyboard);
  if (IdleAtRest()) {
    // The wait looked at the keyboard: it is read only when the wait saw input (or the
    // terminal may be the door's again), and a held ESC expires at its time.
    afterSleep = false;
    if (seen == 0) return false;
    const long long now = ClockSteadyNs();
    if ((seen & kIdleReady) != 0 || background) {
      keySignalled = 0;  // the signal of this input: the display must not read for it again
      Read(now);
    }
    Expire(now);
    return count > 0;
  }
  // Called once per run of characters shown. The keyboard is read when a key may be there: the
  // idle waiter slept, SIGIO came, or the last read left bytes behind. The clock is looked at
  // every few calls, for the screen, a lone ESC, and a terminal that sends no signal (read
  // every few milliseconds then).
  bool maybe = afterSleep || (seen & kIdleReady) != 0 || !drained || (keySignal && keySignalled != 0);
  if (!maybe && ++calls < kCallsPerClock) return false;
  calls = 0;
  long long now = ClockSteadyNs();
  if (maybe || now - lastRead >= kReadEveryNs) {
    afterSleep = false;
    keySignalled = 0;  // before the read: a key that comes after it signals again
    Fill(now);
  }
  if (now - tty.lastPresent >= kPresentEveryNs) TtyPresent();
  return count > 0;
}

uint8_t Keyboard::ReadKey() {
  if (count == 0) return 0;
  uint8_t k = queue[head];
  head = (head + 1) % kQueueSize;
  --count;
  return k;
}

}  // namespace

void TtyKeysStart() {
  keyboard.decoder = KeyDecoder{};
  keyboard.head = keyboard.count = keyboard.calls = 0;
  keyboard.background = false;
  keyboard.afterSleep = true;
  keyboard.lastRead = 0;
  IdleWatch(IdleSource::Keyboard, tty.inFd);
  IdleOnSleep(IdleSource::Keyboard, OnIdleSleep);
  IdleOnDue(IdleSource::Keyboard, KeyboardDue);
  keyboard.keySignal = ArmKeySignal(tty.inFd);
}

void TtyKeysStop() {
  IdleWatch(IdleSource::Keyboard, -1);
  IdleOnSleep(IdleSource::Keyboard, nullptr);
  IdleOnDue(IdleSource::Keyboard, nullptr);
}

bool TtyKeyQueued() { return keyboard.count > 0; }
bool TtyKeyReady() { return keyboard.KeyReady(); }
uint8_t TtyReadKey() { return keyboard.ReadKey(); }
