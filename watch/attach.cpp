// Attached to one door: its screen drawn on this terminal by the tty console device, the keys
// typed here sent as the door's local keys, Ctrl-] to leave and Alt-H asked before it is sent.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console/keys.h"
#include "platform/console/screen.h"
#include "platform/console/terminal.h"
#include "platform/idle.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/watch/codec.h"
#include "watch/viewer.h"

namespace {

constexpr uint8_t kDetachKey = 0x1D;  // Ctrl-]

ConsoleDevice* tty = nullptr;
void EmergencyRestore() {
  if (tty != nullptr) tty->EmergencyRestore();
}
void EndRestore(int, int) {
  if (tty != nullptr) tty->Restore();
}

enum class Outcome { Going, Detached, Ended, Lost, Signal, TerminalGone };

// The watcher's status line: the node, its caller and the keys; the question of Alt-H; and, on
// a terminal smaller than the screen (which then shows only the rows around the cursor), that
// it is, before anything else. The caller's name is CP437 from the door: drawn as glyphs.
struct Footer {
  std::string node, name;
  bool asking = false;     // "Hang up node N? (y/N)"
  bool breakSeen = false;  // Ctrl-C was typed: say that it is not passed on

  void Show() const {
    if (asking) {
      TerminalSetFooter(" Hang up node " + node + "? (y/N)", true);
      return;
    }
    int columns = 0, rows = 0;
    TerminalSize(columns, rows);
    const bool small = columns < kScreenColumns || rows < kScreenRows;
    std::string text = " Node " + node + ": ";
    text += small ? std::to_string(columns) + "x" + std::to_string(rows) + " is smaller than 80x25" : name;
    text += "   Ctrl-] detaches, Alt-H hangs up";
    if (breakSeen) text += " (Ctrl-C is not passed on)";
    TerminalSetFooter(text, small);
  }
};

void SendKey(ViewerDoor& d, const uint8_t* key, int length) {
  std::string out;
  WatchPutKey(out, key, length);
  // A door that takes no keys loses them rather than holding this terminal.
  send(d.fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

int ViewerAttach(ViewerDoor& d) {
  std::string hello;
  WatchPutAttach(hello);
  if (send(d.fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
    ViewerSay("node " + std::to_string(d.node) + ": " + std::strerror(errno));
    return 1;
  }
  ScreenBlank();
  std::string error;
  tty = TerminalOpen(error);
  if (tty == nullptr) {
    ViewerSay("cannot draw on this terminal: " + error);
    return 1;
  }
  tty->Show();
  ProcessOnEmergency(EmergencyRestore);
  ProcessOnEnd(EndStep::Screen, EndRestore);
  const std::string node = std::to_string(d.node);
  tty->SetTitle(("vantobel watch: node " + node).c_str());
  Footer footer;
  footer.node = node;
  footer.name = d.hello.name;
  footer.Show();
  IdleWatch(IdleSource::Watch, d.fd);

  Outcome outcome = Outcome::Going;
  WatchMessage end;
  bool scanNext = false;  // the key byte after a 0 is a scan code
  std::vector<WatchMessage> messages;
  while (outcome == Outcome::Going) {
    // Asleep until the door sends, a key is typed, a signal comes (or a lone Esc's time is up).
    IdleWait(kIdleNever);
    if (HangupSignalled()) {
      outcome = Outcome::Signal;
      break;
    }
    if (BreakPending()) {
      // A sysop leaving a viewer must never end a call.
      BreakClear();
      footer.breakSeen = true;
    }
    messages.clear();
    const bool open = (IdleReport(IdleSource::Watch) & kIdleReady) == 0 || ViewerReceive(d, &messages);
    for (const WatchMessage& m : messages) {
      if (m.type == WatchType::Cursor) {
        ScreenCursorColumn = m.column;
        ScreenCursorRow = m.row;
        ScreenTouch();
      } else if (m.type == WatchType::End) {
        end = m;
        outcome = Outcome::Ended;
      }
    }
    if (outcome == Outcome::Going && !open) outcome = Outcome::Lost;
    while (outcome == Outcome::Going && tty->KeyReady()) {
      uint8_t k = tty->ReadKey();
      if (scanNext) {
        scanNext = false;
        if (footer.asking) {
          footer.asking = false;  // any key but y is no
        } else if (k == scan::AltH) {
          footer.asking = true;
        } else {
          const uint8_t key[2] = {0, k};
          SendKey(d, key, 2);
        }
      } else if (k == 0) {
        scanNext = true;
      } else if (k == kDetachKey) {
        outcome = Outcome::Detached;
      } else if (footer.asking) {
        footer.asking = false;
        // The door hangs up at the watcher's Alt-H at once: the question was asked here.
        const uint8_t hangUp[2] = {0, scan::AltH};
        if (k == 'y' || k == 'Y') SendKey(d, hangUp, 2);
      } else {
        SendKey(d, &k, 1);
      }
    }
    if (outcome == Outcome::Going && !tty->HasKeyboard()) outcome = Outcome::TerminalGone;
    footer.Show();
    tty->Present();
  }
  IdleWatch(IdleSource::Watch, -1);
  tty->Restore();
  close(d.fd);
  switch (outcome) {
    case Outcome::Detached: ViewerTell("detached from node " + node + "; the door goes on"); return 0;
    case Outcome::Ended: {
      std::string fields = LogField("exit", end.exitCode) + LogField("reason", end.reason);
      if (!end.message.empty()) fields += LogField("message", end.message);
      ViewerTell("node " + node + " ended:" + fields);
      return 0;
    }
    case Outcome::Lost: ViewerSay(d.why.empty() ? "node " + node + " went away without an end" : d.why); return 1;
    case Outcome::Signal: ViewerSay("stopped by a signal; the door goes on"); return 1;
    default: return 1;
  }
}
