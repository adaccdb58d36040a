#include "door/input.h"

#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>

#include "door/console.h"
#include "door/display.h"
#include "door/output.h"
#include "door/state.h"
#include "platform/clock.h"
#include "support/door_test.h"
#include "support/exit_report.h"
#include "support/temp_files.h"

using namespace std::string_literals;

namespace {

const std::string kAltC = "\0."s;  // 0, scan code 46
const std::string kBanner =
    "\x1b[40m\r\n\x1b[0;34m[\x1b[1;34mYou are now in CHAT, ALT-C quits\x1b[0;34m]\r\n\x1b[1;34m";
const std::string kFarewell = "\x1b[1;35mChat with ya later..\r\n\x1b[0;37m";

std::string Trimmed(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

std::size_t Count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

// A keyboard whose one key shows up only after a number of looks.
struct LateKeyboard final : ConsoleDevice {
  long looksLeft;
  uint8_t key;
  bool taken = false;
  LateKeyboard(long looks, uint8_t k) : looksLeft(looks), key(k) {}
  bool HasKeyboard() override { return true; }
  bool KeyReady() override {
    if (looksLeft > 0) {
      --looksLeft;
      return false;
    }
    return !taken;
  }
  uint8_t ReadKey() override {
    taken = true;
    return key;
  }
  void Present() override {}
  void Bell() override {}
  void CursorNormal() override {}
  void Restore() override {}
};

class InputTest : public DoorTest {
 protected:
  void TearDown() override {
    ClockSet(-1, 0, 0);
    ClockSetMs(-1);
    IdleLimitSet(kIdleLimitDefault);
    DoorTest::TearDown();
  }
};

struct LocalKeyCase {
  std::string pressed;
  uint8_t key;
};

void PrintTo(const LocalKeyCase& c, std::ostream* os) { *os << "key " << int{c.key}; }

class LocalKeyTest : public DoorTest, public ::testing::WithParamInterface<LocalKeyCase> {};

TEST_P(LocalKeyTest, LocalModeReadsOnlyTheKeyboard) {
  UseKeyboard();
  Door.localMode = 1;
  link.Type("r");
  keyboard.Press(GetParam().pressed);
  uint8_t key = 0xFF;
  GetKey(key);
  EXPECT_EQ(key, GetParam().key);
  EXPECT_EQ(Door.lastKeyRemote, 0);
  EXPECT_TRUE(keyboard.keys.empty());
  EXPECT_EQ(link.statusCalls, 0);  // neither carrier nor serial key looked at
  EXPECT_EQ(link.receiveCalls, 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, LocalKeyTest,
                         ::testing::Values(LocalKeyCase{"a", 'a'}, LocalKeyCase{"\0;"s, 59},  // F1
                                           LocalKeyCase{"\0H"s, 72},                         // up
                                           LocalKeyCase{"\0"s, 0}));  // a 0 with nothing behind

TEST_F(InputTest, CallerKeyIsMarkedRemote) {
  link.Type("x");
  uint8_t key = 0;
  GetKey(key);
  EXPECT_EQ(key, 'x');
  EXPECT_EQ(Door.lastKeyRemote, 1);
}

TEST_F(InputTest, SysopKeyWinsAPassAndTheCallersWaitsForTheNext) {
  UseKeyboard();
  keyboard.Press("L");
  link.Type("R");
  uint8_t key = 0;
  GetKey(key);
  EXPECT_EQ(key, 'L');
  EXPECT_EQ(Door.lastKeyRemote, 0);
  GetKey(key);
  EXPECT_EQ(key, 'R');
  EXPECT_EQ(Door.lastKeyRemote, 1);
}

TEST_F(InputTest, KeyWaitingRefreshesTheBarAndReadsNothing) {
  Door.statusBarEnabled = 1;
  Door.statusFramePending = 1;
  EXPECT_FALSE(KeyWaitingQuiet());
  EXPECT_EQ(Trimmed(Row(25)), "");
  EXPECT_FALSE(KeyWaiting());
  EXPECT_NE(Row(25).find("Time Left:"), std::string::npos);
  link.Type("x");
  EXPECT_TRUE(KeyWaiting());
  EXPECT_TRUE(KeyWaitingQuiet());
  EXPECT_EQ(link.receiveCalls, 0);
}

TEST_F(InputTest, TimeLimitIsCheckedOnTheThousandthPass) {
  ClockSet(12, 0, 0);
  Door.startHour = 12;
  Door.statusBarEnabled = 1;
  Door.statusFramePending = 1;
  Door.timeCheckEnabled = 1;
  Door.minMinutesLeft = 1;
  Door.timeLeftMinutes = 0;
  uint8_t key;
  // Two status calls a pass: the carrier and the serial key.
  EXPECT_EXIT(
      {
        ReportAtExit(link);
        GetKey(key);
      },
      ::testing::ExitedWithCode(0), "status=2000 sent=<CR><LF>; screen=1:Your ran outta time!/.* reason=timeup");
}

// A caller's line that wakes the waits, as the door's own link does, and never has a key.
struct QuietLine final : SerialDriver {
  long statusCalls = 0;
  uint16_t Initialise() override { return kFossilSignature; }
  void SetRate(uint8_t) override {}
  SerialStatus Status() override {
    ++statusCalls;
    return {0, kModemCarrier};
  }
  uint8_t Receive() override { return 0; }
  void Transmit(uint8_t) override {}
  void FlushOutput() override {}
  void Deinitialise() override {}
  bool WakesWaits() override { return true; }
};

QuietLine* quietLine = nullptr;

// With every device able to wake it the wait sleeps: the bar and the time limit are seen to at
// the minute's turn, after a handful of looks, not a thousand passes.
TEST_F(InputTest, TimeLimitIsCheckedAtItsMinuteWhileTheWaitSleeps) {
  QuietLine line;
  quietLine = &line;
  SerialInstall(0, &line);
  uint16_t h, m, sec, hundredths;
  ClockGetTime(h, m, sec, hundredths);
  const int start = (h * 3600 + m * 60 + sec + 86400 - 59) % 86400;  // 59 s ago: a minute to go
  Door.startHour = static_cast<uint16_t>(start / 3600);
  Door.startMinute = static_cast<uint16_t>(start / 60 % 60);
  Door.startSecond = static_cast<uint16_t>(start % 60);
  Door.statusBarEnabled = 1;
  Door.statusFramePending = 1;
  Door.timeCheckEnabled = 1;
  Door.minMinutesLeft = 1;
  Door.timeLeftMinutes = 1;
  uint8_t key;
  EXPECT_EXIT(
      {
        ExitProc = [] { std::fprintf(stderr, "status=%ld %s\n", quietLine->statusCalls, ScreenRows().c_str()); };
        GetKey(key);
      },
      ::testing::ExitedWithCode(0), "status=[0-9] .*Your ran outta time!");
}

TEST_F(InputTest, NoBarNoTimeLimit) {
  ClockSet(12, 0, 0);
  Door.startHour = 12;
  Door.statusFramePending = 1;
  Door.timeCheckEnabled = 1;
  Door.minMinutesLeft = 1;
  Door.timeLeftMinutes = 0;
  LateKeyboard late(1200, 'k');  // well past a thousand passes
  ScreenInstall(&late);
  uint8_t key = 0;
  GetKey(key);
  EXPECT_EQ(key, 'k');
  EXPECT_EQ(Trimmed(Row(25)), "");
}

// --- pause prompt ---

struct PauseCase {
  std::string prompt;
  std::string shown;  // what the caller gets for it
  std::size_t erase;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << "prompt \"" << c.prompt << "\""; }

class PausePromptTest : public DoorTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(PausePromptTest, ErasesItselfAndRestoresColours) {
  Door.pausePrompt = GetParam().prompt;
  Door.currentForeground = 3;
  Door.lineCounter = 17;
  link.Type("kz");
  PausePrompt();
  EXPECT_EQ(link.sent,
            GetParam().shown + std::string(GetParam().erase, '\b') + "\x1b[K\x1b[0;36m\x1b[40m");
  EXPECT_EQ(link.input.size(), 1u);  // one key taken
  EXPECT_EQ(Door.lineCounter, 1);
  EXPECT_EQ(Door.currentForeground, 3);
  EXPECT_EQ(Trimmed(Row(1)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, PausePromptTest,
    ::testing::Values(
        // 22 characters show, 23 backspaces erase.
        PauseCase{"", "\x1b[1;34m>> \x1b[1;37mPaused Hit a Key \x1b[1;34m<<", 23},
        PauseCase{"|14Wait", "\x1b[1;33mWait", 4}));

// A keyboard with a clock of its own: every look moves the clock on by a step, and each key
// shows up at its time, on the sysop's keyboard or, typed into the link, from the caller.
struct ClockedKeyboard final : ConsoleDevice {
  struct Key {
    int64_t at;
    std::string bytes;
    RecordingDriver* caller;  // null: the sysop's
  };
  int64_t now = 1000000;
  int64_t step;
  std::deque<Key> keys;
  explicit ClockedKeyboard(int64_t stepMs) : step(stepMs) { ClockSetMs(now); }
  void At(int64_t ms, const std::string& k, RecordingDriver* caller = nullptr) { keys.push_back({now + ms, k, caller}); }
  bool HasKeyboard() override { return true; }
  bool KeyReady() override {
    now += step;
    ClockSetMs(now);
    if (!keys.empty() && keys.front().at <= now && keys.front().caller != nullptr) {
      keys.front().caller->Type(keys.front().bytes);
      keys.pop_front();
    }
    return !keys.empty() && keys.front().at <= now;
  }
  uint8_t ReadKey() override {
    std::string& k = keys.front().bytes;
    uint8_t b = static_cast<uint8_t>(k[0]);
    k.erase(0, 1);
    if (k.empty()) keys.pop_front();
    return b;
  }
  void Present() override {}
  void Bell() override {}
  void CursorNormal() override {}
  void Restore() override {}
};

// --- sysop chat ---

struct ChatEndCase {
  const char* name;
  std::string local;   // after ALT-C and "hi"
  std::string remote;  // then
  std::string later;   // from the caller, half a second on
};

void PrintTo(const ChatEndCase& c, std::ostream* os) { *os << c.name; }

class ChatEndTest : public InputTest, public ::testing::WithParamInterface<ChatEndCase> {};

// The chat ends on ALT-C or an ESC from either side, and a caller's cursor key (its sequence
// from ESC, all at once) is neither an ESC nor echoed.
TEST_P(ChatEndTest, EndsWithoutEchoAndTheWaitGoesOn) {
  ClockedKeyboard keys(10);
  ScreenInstall(&keys);
  keys.At(0, kAltC + "hi" + GetParam().local);
  if (!GetParam().remote.empty()) keys.At(0, GetParam().remote, &link);
  if (!GetParam().later.empty()) keys.At(500, GetParam().later, &link);
  uint8_t key = 0;
  GetKey(key);
  EXPECT_EQ(key, 'x');
  EXPECT_EQ(Door.inChat, 0);
  EXPECT_EQ(Door.chatExitRequested, 0);
  EXPECT_EQ(link.sent, kBanner + "hi\r\n" + kFarewell);
  EXPECT_EQ(Trimmed(Row(2)), "[You are now in CHAT, ALT-C quits]");
  EXPECT_EQ(Trimmed(Row(3)), "hi");
  EXPECT_EQ(Trimmed(Row(4)), "Chat with ya later..");
  EXPECT_EQ(Attr(1, 3), 0x09);
  EXPECT_EQ(Door.currentForeground, 7);
}

INSTANTIATE_TEST_SUITE_P(Ends, ChatEndTest,
                         ::testing::Values(ChatEndCase{"AltC", kAltC + "x", "", ""},
                                           ChatEndCase{"LocalEsc", "\x1bx", "", ""},
                                           ChatEndCase{"RemoteEsc", "", "\x1b", "x"},
                                           ChatEndCase{"RemoteEscAfterACursorKey", "", "\x1b[A\x1b", "x"},
                                           ChatEndCase{"RemoteEscAfterAnApplicationCursorKey", "", "\x1bOD\x1b", "x"},
                                           ChatEndCase{"RemoteEscAfterAShiftedCursorKey", "", "\x1b[1;2C\x1b", "x"},
                                           ChatEndCase{"RemoteEscAfterAnAltKey", "", "\x1bq\x1b", "x"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputTest, ChatColoursFollowTheSide) {
  ClockedKeyboard keys(10);
  ScreenInstall(&keys);
  keys.At(0, kAltC + "hi");
  keys.At(0, "ab\x1b", &link);
  keys.At(500, "z", &link);
  uint8_t key = 0;
  GetKey(key);
  EXPECT_EQ(key, 'z');
  EXPECT_EQ(Door.lastKeyRemote, 1);
  EXPECT_EQ(link.sent, kBanner + "hi\x1b[1;31mab\r\n" + kFarewell);
  EXPECT_EQ(Trimmed(Row(3)), "hiab");
  EXPECT_EQ(Attr(2, 3), 0x09);
  EXPECT_EQ(Attr(3, 3), 0x0C);
}

TEST_F(InputTest, ChatEchoesBackspaceAndCarriageReturn) {
  UseKeyboard();
  keyboard.Press(kAltC + "\ba\b\b\rc\x1bx");
  uint8_t key = 0;
  GetKey(key);
  EXPECT_EQ(link.sent, kBanner + "\b \ba\b \b\b \b\r\nc\r\n" + kFarewell);
  EXPECT_EQ(Trimmed(Row(3)), "");
  EXPECT_EQ(Trimmed(Row(4)), "c");
}

struct WrapCase {
  const char* name;
  std::string typed;
  std::string row3, row4;
  std::size_t erased;  // BS-space-BS triples sent
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class ChatWrapTest : public DoorTest, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(ChatWrapTest, WrapsWordsAtTheRightEdge) {
  const WrapCase& c = GetParam();
  UseKeyboard();
  keyboard.Press(kAltC + c.typed + "\x1bx");
  uint8_t key = 0;
  GetKey(key);
  EXPECT_EQ(Trimmed(Row(3)), c.row3);
  EXPECT_EQ(Trimmed(Row(4)), c.row4);
  EXPECT_EQ(Count(link.sent, "\b \b"), c.erased);
}

const std::string a50(50, 'a'), a60(60, 'a'), a77(77, 'a'), a78(78, 'a');
INSTANTIATE_TEST_SUITE_P(
    Wraps, ChatWrapTest,
    ::testing::Values(
        // The word after the space is erased back to it and written again below.
        WrapCase{"WordMoved", a60 + " " + std::string(17, 'b'), a60, std::string(17, 'b'), 17},
        // Over 20 characters: left to the screen's own wrap.
        WrapCase{"LongWordStays", a50 + " " + std::string(30, 'b'), a50 + " " + std::string(29, 'b'), "b",
                 0},
        // A space that leaves the cursor at 79 or 80: a line end and nothing erased.
        WrapCase{"SpaceTo79", a77 + " c", a77, "c", 0}, WrapCase{"SpaceTo80", a78 + " c", a78, "c", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputTest, WrapMovesTheWordOnBothSides) {
  UseKeyboard();
  keyboard.Press(kAltC + a60 + " " + std::string(17, 'b') + "\x1bx");
  uint8_t key = 0;
  GetKey(key);
  // Built piece by piece: GCC 12 at -O3 takes a chain of + here for an overlapping copy.
  const std::string word(17, 'b');
  std::string want = " ";
  want += word;
  for (int i = 0; i < 17; ++i) want += "\b \b";
  want += "\r\n";
  want += word;
  want += "\r\n";
  EXPECT_NE(link.sent.find(want), std::string::npos);
}

// --- the door ends when nobody can answer ---

const char* const kHungUp = "User Hung up!  Returning to BBS!/";

TEST_F(InputTest, CarrierLossEndsTheDoor) {
  link.carrier = false;
  link.Type("x");  // a key waiting does not save it
  uint8_t key;
  EXPECT_EXIT(
      {
        ReportAtExit(link);
        GetKey(key);
      },
      ::testing::ExitedWithCode(0), std::string("hungUp=1 status=1 sent=; screen=2:") + kHungUp + " reason=hangup");
}

TEST_F(InputTest, LocalModeWithoutKeyboardEndsTheDoor) {
  Door.localMode = 1;
  uint8_t key;
  EXPECT_EXIT(
      {
        ReportAtExit(link);
        GetKey(key);
      },
      ::testing::ExitedWithCode(0), std::string("hungUp=1 status=0 sent=; screen=2:") + kHungUp);
}

TEST_F(InputTest, HangupSignalEndsALocalWaitToo) {
  UseKeyboard();
  Door.localMode = 1;
  uint8_t key;
  EXPECT_EXIT(
      {
        ReportAtExit(link);
        ProcessStart(0, nullptr);
        raise(SIGHUP);
        GetKey(key);
      },
      ::testing::ExitedWithCode(0), std::string("hungUp=1 status=0 sent=; screen=2:") + kHungUp + " reason=signal");
}

TEST_F(InputTest, CarrierLossInsideThePausePrompt) {
  link.carrier = false;
  EXPECT_EXIT(
      {
        ReportAtExit(link);
        PausePrompt();
      },
      ::testing::ExitedWithCode(0), std::string("hungUp=1 .*screen=1:>> Paused Hit a Key <</2:") + kHungUp);
}

TEST_F(InputTest, CarrierLossInsideTheChat) {
  UseKeyboard();
  keyboard.Press(kAltC);
  link.dropCarrierAfter = 1;  // the pass that takes ALT-C still has it
  uint8_t key;
  EXPECT_EXIT(
      {
        ReportAtExit(link);
        GetKey(key);
      },
      ::testing::ExitedWithCode(0),
      std::string("hungUp=1 .*screen=2:\\[You are now in CHAT, ALT-C quits\\]/4:") + kHungUp);
}

// --- nobody at either keyboard

const std::string kIdleLine = "Inactivity time-out!  Returning to BBS!";
const std::string kIdleSent = "<ESC>\\[1;35m" + kIdleLine + "<CR><LF>";  // a pattern

struct IdleWaitCase {
  const char* name;
  void (*wait)();
  std::string sent;    // what the caller got before the message (a pattern)
  std::string screen;  // the rows before the message's own (a pattern)
};

void PrintTo(const IdleWaitCase& c, std::ostream* os) { *os << c.name; }

void WaitForAKey() {
  uint8_t key;
  GetKey(key);
}

void MorePromptOfADisplay() {
  static TempDir dir;
  std::string text;
  for (int i = 1; i <= 30; ++i) text += "line " + std::to_string(i) + "\r\n";
  DisplayFile(dir.Write("long.asc", text), true);
}

void ChatOpenedBySysop() {
  static_cast<ClockedKeyboard&>(Screen()).At(0, kAltC);
  WaitForAKey();
}

class IdleLimitTest : public InputTest, public ::testing::WithParamInterface<IdleWaitCase> {};

// A second with no key at the wait: the line goes to both sides on a line of its own, and the
// door ends as at a hang-up, the caller still there (hungUp stays 0).
TEST_P(IdleLimitTest, EndsWithTheLineToBothSides) {
  ClockedKeyboard keys(10);
  ScreenInstall(&keys);
  IdleLimitSet(1);
  EXPECT_EXIT(
      {
        ReportAtExit(link);
        GetParam().wait();
      },
      ::testing::ExitedWithCode(0),
      "hungUp=0 status=[0-9]+ sent=" + GetParam().sent + kIdleSent + "; screen=.*" + GetParam().screen + "[0-9]+:" +
          kIdleLine + "/ reason=idle");
}

INSTANTIATE_TEST_SUITE_P(
    Waits, IdleLimitTest,
    // A prompt leaves the cursor on its line: the message starts a line of its own.
    ::testing::Values(IdleWaitCase{"GetKey", WaitForAKey, "", ""},
                      IdleWaitCase{"PausePrompt", PausePrompt, ".*<<<CR><LF>", ">> Paused Hit a Key <</"},
                      IdleWaitCase{"MorePrompt", MorePromptOfADisplay, ".*n<ESC>\\[0;37m\\]<CR><LF>", "23:More\\? \\[Y/n\\]/"},
                      IdleWaitCase{"Chat", ChatOpenedBySysop, ".*quits<ESC>\\[0;34m\\]<CR><LF><ESC>\\[1;34m",
                                   "You are now in CHAT, ALT-C quits\\]/"}),
    [](const ::testing::TestParamInfo<IdleWaitCase>& info) { return std::string(info.param.name); });

// A key from either side starts the count again: keys 0.9 s apart keep a one-second limit
// away for as long as they come.
TEST_F(InputTest, EveryKeyStartsTheCountAgain) {
  ClockedKeyboard keys(10);
  ScreenInstall(&keys);
  keys.At(900, "a");
  keys.At(1800, "b", &link);
  keys.At(2700, "c");
  IdleLimitSet(1);
  EXPECT_EXIT(
      {
        ReportAtExit(link);
        for (;;) {
          uint8_t key;
          GetKey(key);
          WriteText(Text(1, static_cast<char>(key)));
        }
      },
      ::testing::ExitedWithCode(0), "sent=abc<CR><LF>" + kIdleSent + ";.* reason=idle");
}

TEST_F(InputTest, LimitZeroWaitsAsLongAsItTakes) {
  ClockedKeyboard keys(60000);  // a minute a look
  ScreenInstall(&keys);
  keys.At(int64_t{10} * 3600 * 1000, "k");
  IdleLimitSet(0);
  uint8_t key = 0;
  GetKey(key);
  EXPECT_EQ(key, 'k');
}

}  // namespace
