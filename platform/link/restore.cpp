// The restore table: what opening a link changed on descriptors it does not own (file status
// flags, a terminal's settings), put back when the link is given back or on a fatal signal.
#include <fcntl.h>
#include <termios.h>

#include <atomic>
#include <csignal>

#include "platform/link/stream.h"

namespace fdlink {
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

}  // namespace

void EmergencyRestore() {
  for (const auto& r : restores)
    if (r.active) RunRestore(r);
}

int FdLink::TakeRestore(int fd, int flags, const termios* tio) {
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

// Puts back what the opening changed, and frees its slots.
void FdLink::PutBack() {
  for (int& slot : restoreSlots) {
    if (slot < 0) continue;
    restores[slot].active = 0;
    RunRestore(restores[slot]);
    slot = -1;
  }
}

}  // namespace fdlink
