// The watch device: in front of the door's console device, it passes the drawing on, takes the
// watchers' keys after the keyboard's own, and sends what changed at each Present.
#include <cstdint>

#include "platform/clock.h"
#include "platform/console/screen.h"
#include "platform/watch/server.h"
#include "platform/watch/watch.h"

namespace {

// In front of the chosen console device: that one draws and reads as before, the watchers see
// the same video memory and their keys queue behind its own.
struct WatchDevice final : ConsoleDevice {
  enum class From : uint8_t { None, Inner, Own };
  ConsoleDevice* inner = nullptr;
  From next = From::None;  // where the key KeyReady found comes from
  From half = From::None;  // the scan code after a 0 comes from the keyboard the 0 came from
  From last = From::None;  // where the key byte read last came from

  bool HasKeyboard() override { return inner->HasKeyboard() || WatchSocket.attached > 0 || WatchSocket.count > 0; }
  bool KeyReady() override {
    if (half != From::None) {
      const From h = half;
      half = From::None;
      if (h == From::Inner ? inner->KeyReady() : WatchSocket.count > 0) {
        next = h;
        return true;
      }
    }
    if (inner->KeyReady()) {
      next = From::Inner;
      return true;
    }
    if (WatchSocket.serving && WatchSocket.count == 0) WatchLook();
    next = WatchSocket.count > 0 ? From::Own : From::None;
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
      k = WatchSocket.queue[WatchSocket.head];
      WatchSocket.head = (WatchSocket.head + 1) % kQueueSize;
      --WatchSocket.count;
    }
    half = k == 0 ? from : From::None;
    last = from;
    return k;
  }
  void Present() override {
    inner->Present();
    if (WatchSocket.serving) WatchUpdate(ClockSteadyNs());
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

}  // namespace

void WatchDeviceInstall() {
  device.inner = &Screen();
  device.next = device.half = device.last = WatchDevice::From::None;
  ScreenInstall(&device);
}

void WatchDeviceRemove() {
  ScreenInstall(device.inner);
  device.last = WatchDevice::From::None;
}

bool WatchKeyFromWatcher() { return WatchSocket.serving && device.last == WatchDevice::From::Own; }
