#include "platform/idle.h"

#include <poll.h>

#include <climits>
#include <initializer_list>

#include "platform/clock.h"
#include "platform/process.h"

namespace {

constexpr int kSources = static_cast<int>(IdleSource::Count);
int fds[kSources] = {-1, -1, -1, -1};
void (*onSleep[kSources])() = {};
int64_t (*onDue[kSources])() = {};
unsigned reports[kSources] = {};
void (*onStall)() = nullptr;
int emptyPolls = 0;
long sleeps = 0;
bool atRest = false;

constexpr int Index(IdleSource s) { return static_cast<int>(s); }

// The hooks, then one poll() with the timeout at the earliest deadline (cap: the longest a
// caller allows, -1 none); the reports say what it saw. Returns the clock after it.
int64_t Sleep(int64_t dueMs, int capMs) {
  for (auto* fn : onSleep)
    if (fn != nullptr) fn();
  int64_t sourceDue[kSources];
  int64_t due = dueMs;
  for (int s = 0; s < kSources; ++s) {
    sourceDue[s] = onDue[s] != nullptr ? onDue[s]() : kIdleNever;
    if (sourceDue[s] < due) due = sourceDue[s];
  }
  int64_t now = ClockMs();
  int timeout = capMs;
  if (due != kIdleNever) {
    const int64_t left = due > now ? due - now : 0;
    if (timeout < 0 || left < timeout) timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
  }
  pollfd p[kSources];
  int which[kSources];
  int n = 0;
  for (int s = 0; s < kSources; ++s) {
    reports[s] = 0;
    if (fds[s] < 0) continue;
    p[n] = {fds[s], static_cast<short>(s == Index(IdleSource::LinkOut) ? POLLOUT : POLLIN), 0};
    which[n++] = s;
  }
  ++sleeps;
  emptyPolls = 0;
  // A signal ends the sleep early; the loops above act on its flag.
  if (ProcessPoll(p, n, timeout) > 0)
    for (int i = 0; i < n; ++i)
      if (p[i].revents != 0) reports[which[i]] |= kIdleReady;
  now = ClockMs();
  for (int s = 0; s < kSources; ++s)
    if (sourceDue[s] <= now) reports[s] |= kIdleDue;
  return now;
}

}  // namespace

void IdleWatch(IdleSource source, int fd) { fds[Index(source)] = fd; }
void IdleOnSleep(IdleSource source, void (*fn)()) { onSleep[Index(source)] = fn; }
void IdleOnDue(IdleSource source, int64_t (*fn)()) { onDue[Index(source)] = fn; }

void IdleActivity() {
  emptyPolls = 0;
  atRest = false;
}

void IdleOnStall(void (*fn)()) { onStall = fn; }

void IdleServeLocal() {
  for (IdleSource local : {IdleSource::Keyboard, IdleSource::Watch})
    if (auto* fn = onSleep[Index(local)]) fn();
  if (onStall != nullptr) onStall();
}

bool IdleEmptyPoll() {
  if (++emptyPolls < kIdlePolls) return false;
  IdleSleep(kIdleSleepMs);
  return true;
}

void IdleSleep(int ms) {
  Sleep(kIdleNever, ms < 0 ? 0 : ms);
  atRest = false;
}

int64_t IdleWait(int64_t dueMs) {
  atRest = true;  // already for the hooks: this sleep reports what it sees
  return Sleep(dueMs, -1);
}

bool IdleAtRest() { return atRest; }

unsigned IdleReport(IdleSource source) {
  unsigned& r = reports[Index(source)];
  const unsigned was = r;
  r = 0;
  return was;
}

long IdleSleeps() { return sleeps; }
int IdleWatching(IdleSource source) { return fds[Index(source)]; }
