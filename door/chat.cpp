#include "door/chat.h"

#include <cstddef>
#include <cstdint>

#include "door/console.h"
#include "door/fossil.h"
#include "door/input.h"
#include "door/output.h"
#include "door/state.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace {

constexpr uint8_t kBs = 8;
constexpr uint8_t kCr = 13;
constexpr uint8_t kEsc = 27;
constexpr std::size_t kWrapWordMax = 20;  // longer words run on into the screen's own wrap

void WriteChar(uint8_t ch) { WriteText(Text(1, static_cast<char>(ch))); }

// A terminal sends the bytes of a key's sequence (a cursor key: ESC [ A) at once; an ESC typed
// alone has nothing behind it for longer than this.
constexpr int64_t kSequenceGapMs = 50;
constexpr int kSequenceMax = 16;  // a CSI's parameters; a longer run is not a key's

// The caller's next byte if it comes within the gap. A sysop's key meanwhile means the ESC
// stood alone.
bool NextCallerByte(uint8_t& b) {
  const int64_t until = ClockMs() + kSequenceGapMs;
  for (;;) {
    CheckCarrier();
    if (ReadRemoteKey(b)) return true;
    if (ConsoleKeyPressed() || ClockMs() >= until) return false;
    WaitForInput(until);
  }
}

// After the caller's ESC: the rest of a key's sequence, read and dropped (neither side is
// sent a cursor movement), or false for an ESC alone. ESC [ ends with a byte from 40h to 7Eh,
// ESC O with the byte after it; ESC and any other byte is that key with Alt.
bool CallersKeySequence() {
  uint8_t b = 0;
  if (!NextCallerByte(b)) return false;
  if (b == 'O') {
    NextCallerByte(b);
  } else if (b == '[') {
    for (int n = 0; n < kSequenceMax && NextCallerByte(b) && (b < 0x40 || b > 0x7E); ++n) {
    }
  }
  return true;
}

}  // namespace

void SysopChat() {
  const uint8_t fg = Door.currentForeground;
  SetBackground(0);
  NewLine();
  LogEvent("chat-open");
  WritePipeLine("|01[|09You are now in CHAT, ALT-C quits|01]");
  SetForeground(9);

  bool previousRemote = false;
  Text word;
  uint8_t spaceColumn = 0;
  for (;;) {
    uint8_t key;
    GetKey(key);
    if (key == kEsc && Door.lastKeyRemote && !Door.chatExitRequested && CallersKeySequence()) continue;
    if (key == kEsc || Door.chatExitRequested) break;
    if (static_cast<bool>(Door.lastKeyRemote) != previousRemote) {
      previousRemote = Door.lastKeyRemote;
      SetForeground(previousRemote ? 12 : 9);
    }
    WriteChar(key);
    if (key == kBs) {
      WriteText(" \b");
      if (!word.empty()) word.pop_back();
    } else if (key == kCr) {
      WriteText("\n");
      spaceColumn = 0;
      word.clear();
    } else if (key == ' ') {
      spaceColumn = ConsoleWhereX();
      word.clear();
    } else if (word.size() < kTextMax) {
      word.push_back(static_cast<char>(key));
    }
    if (ConsoleWhereX() > 78 && word.size() <= kWrapWordMax) {
      if (spaceColumn == 0) {
        NewLine();
        word.clear();
      } else {
        // Bounded: one line's width at most, whatever the screen does with a backspace.
        for (int n = 0; n < 80 && ConsoleWhereX() > spaceColumn; ++n) WriteText("\b \b");
        NewLine();
        WriteText(word);
      }
    }
    if (Door.chatExitRequested) break;
  }
  Door.chatExitRequested = 0;
  if (!word.empty()) NewLine();
  WritePipeLine("|13Chat with ya later..");
  SetForeground(fg);
  LogEvent("chat-close");
}
