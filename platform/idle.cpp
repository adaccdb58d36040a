/*
 * Counts empty polls in a row and, at kIdlePolls, runs the sleep hooks and then blocks in poll()
 * on the registered descriptors. IdleActivity starts the count again. Descriptors and hooks sit in
 * arrays indexed by IdleSource.
 */
#include "platform/idle.h"

#include <poll.h>

#include <cerrno>
#include <initializer_list>

namespace {

constexpr int kSources = static_cast<int>(IdleSource::Count);
// A source added to IdleSource needs its own -1 here: a missing initialiser would be 0, which is
// standard input.
int fds[kSources] = {-1, -1, -1};
void (*onSleep[kSources])() = {};
void (*onStall)() = nullptr;
int emptyPolls = 0;
long sleeps = 0;

}  // namespace

void IdleWatch(IdleSource source, int fd) { fds[static_cast<int>(source)] = fd; }
void IdleOnSleep(IdleSource source, void (*fn)()) { onSleep[static_cast<int>(source)] = fn; }

void IdleActivity() { emptyPolls = 0; }

void IdleOnStall(void (*fn)()) { onStall = fn; }

void IdleServeLocal() {
  for (IdleSource local : {IdleSource::Keyboard, IdleSource::Watch})
    if (auto* fn = onSleep[static_cast<int>(local)]) fn();
  if (onStall != nullptr) onStall();
}

bool IdleEmptyPoll() {
  if (++emptyPolls < kIdlePolls) return false;
  emptyPolls = 0;
  IdleSleep(kIdleSleepMs);
  return true;
}

void IdleSleep(int ms) {
  for (auto* fn : onSleep)
    if (fn != nullptr) fn();
  pollfd p[kSources];
  int n = 0;
  // Unwatched sources are left out; with none left, poll() simply waits out ms.
  for (int fd : fds)
    if (fd >= 0) p[n++] = {fd, POLLIN, 0};
  ++sleeps;
  // EINTR (a signal) simply ends the sleep early; the loops above act on it.
  poll(p, static_cast<nfds_t>(n), ms);
}

long IdleSleeps() { return sleeps; }
int IdleWatching(IdleSource source) { return fds[static_cast<int>(source)]; }
