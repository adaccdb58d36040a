#include "door/multitask.h"

#include "door/state.h"

// None of the three DOS hosts exists here: every check answers as plain DOS would. Idle time
// is given back by the host layer's waiter instead (platform/idle): a wait for a key sleeps in
// it until something happens, so the release is whole.

bool DesqviewPresent() { return false; }
bool WindowsEnhancedPresent() { return false; }

// DOS 5.0 is what the checks would see on a plain PC: major 5 / 10 = 0 in the high byte.
uint16_t DosVersion() {
  constexpr uint16_t major = 5, minor = 0;
  return static_cast<uint16_t>(((major / 10) << 8) | minor);
}

void MultitaskerDetect() {
  Door.underWindowsOrOs2 = 0;
  Door.underDesqview = DesqviewPresent() ? 1 : 0;
  if (Door.underDesqview) return;
  Door.underWindowsOrOs2 = WindowsEnhancedPresent() ? 1 : 0;
  if (!Door.underWindowsOrOs2) Door.underWindowsOrOs2 = DosVersion() >= 256 ? 1 : 0;
}

void ReleaseTimeSlice() {
  if (Door.underDesqview) {
    // DESQview's give-up-time-slice call has no host here.
  } else if (Door.underWindowsOrOs2) {
    // Nor has the Windows/OS2 release call.
  }
}
