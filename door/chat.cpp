#include "door/chat.h"

#include <cstddef>
#include <cstdint>

#include "door/console.h"
#include "door/input.h"
#include "door/output.h"
#include "door/state.h"
#include "platform/log.h"

namespace {

constexpr uint8_t kBs = 8;
constexpr uint8_t kCr = 13;
constexpr uint8_t kEsc = 27;
constexpr std::size_t kWrapWordMax = 20;  // longer words run on into the screen's own wrap

void WriteChar(uint8_t ch) { WriteText(Text(1, static_cast<char>(ch))); }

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
