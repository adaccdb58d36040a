// Keys from both sides, as the caller and the sysop type them, into the door's waits: the chat
// (opened with ALT-C), the pause prompt, the display file's More prompt and the local log-in's
// typed line. The screen stays whole after every key, and every wait ends: when the keys are
// used up the caller hangs up or the local keyboard goes away.
#include <string>

#include "door/console.h"
#include "door/display.h"
#include "door/input.h"
#include "door/output.h"
#include "door/state.h"
#include "fuzz_support.h"
#include "platform/process.h"

namespace {

void Check() { FuzzCheckScreen(); }

void ChatUntilTheEnd() {
  for (;;) {
    uint8_t key;
    GetKey(key);
  }
}

void PagedLines() {
  Door.pauseEnabled = 1;
  for (int i = 0;; ++i) WriteTextLine("line " + std::to_string(i));
}

std::string displayPath;
void Display() { DisplayFile(displayPath, true); }

Text typed;
void TypedLine() { typed = ConsoleReadLine(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  FuzzReset();
  const uint8_t flags = data[0];
  const std::size_t cut = 2 + (size - 2) * data[1] / 256;
  const uint8_t* caller = data + 2;
  const std::size_t callerCount = cut - 2;
  const uint8_t* sysop = data + cut;
  const std::size_t sysopCount = size - cut;

  Door.ansiEnabled = (flags >> 2) & 1;
  Door.localMode = (flags >> 3) & 1;
  Door.graphicsMode = Door.ansiEnabled ? Ansi : Ascii;
  ConsoleWindow(1, 1, 80, 24);
  FuzzCaller.keys = caller;
  FuzzCaller.keyCount = callerCount;
  FuzzCaller.hangUpWhenDone = true;
  FuzzCaller.onKey = Check;
  FuzzSysop.onKey = Check;

  int code = -1;
  switch (flags & 3) {
    case 0: {
      // ALT-C first, then the sysop's keys.
      static std::string keys;
      keys.assign("\x00\x2e", 2);
      keys.append(reinterpret_cast<const char*>(sysop), sysopCount);
      FuzzUseKeyboard(reinterpret_cast<const uint8_t*>(keys.data()), keys.size());
      code = FuzzGuarded(ChatUntilTheEnd);
      break;
    }
    case 1:
      FuzzUseKeyboard(sysop, sysopCount);
      code = FuzzGuarded(PagedLines);
      break;
    case 2:
      FuzzUseKeyboard(sysop, sysopCount / 2);
      displayPath = FuzzTempFile("display.ans", sysop + sysopCount / 2, sysopCount - sysopCount / 2);
      code = FuzzGuarded(Display);
      break;
    default:
      FuzzUseKeyboard(sysop, sysopCount);
      code = FuzzGuarded(TypedLine);
      if (code == -1) FUZZ_ASSERT(typed.size() <= 126);
      break;
  }
  // Every end here is the hang-up, the sysop's (Alt-H and yes), or, for the typed line, its
  // own end.
  FUZZ_ASSERT(code == 0 || code == -1);
  if (code == 0) FUZZ_ASSERT(Door.hungUp == 1 || ProcessEndReason() == EndReason::Sysop);
  FuzzCheckScreen();
  FUZZ_ASSERT(Door.inChat == 0 || code == 0);
  return 0;
}
