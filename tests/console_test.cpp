/*
 * Checks the text console by what it leaves behind: the characters and attributes in the screen
 * cells, the cursor and the active window. Writing and cursor moves count from the window's
 * corner, while the cells and the hardware cursor are read in absolute screen positions, both
 * starting at 1. Keys come from a scripted keyboard or from one that vanishes. Tests that end the
 * process, by a break or after a delay cut short by a signal, run in a death-test child and are
 * judged by exit code and stderr.
 */
#include "door/console.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <thread>
#include <stdexcept>
#include <string>

#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/process.h"
#include "support/door_test.h"

namespace {

class ConsoleTest : public DoorTest {
 protected:
  // The text of columns [from, to] of a row, absolute.
  static std::string Cells(int row, int from, int to) { return Row(row).substr(from - 1, to - from + 1); }
  // Writes to the cells directly, so the window, the cursor and the current attribute stay as they
  // were.
  static void Fill(int row, char ch) {
    for (auto& c : ScreenCells[row - 1]) c = {static_cast<uint8_t>(ch), 0x07};
  }
};

// The window is ten columns wide, so A to J fill row 3 and KL goes to row 4. The cursor is then at
// 3,2 in the window, which is column 11 + 3 - 1 = 13 and row 3 + 2 - 1 = 4 on the screen.
TEST_F(ConsoleTest, WritesWrapAtTheWindowsRightEdge) {
  ConsoleWindow(11, 3, 20, 6);
  ConsoleWrite(Text("ABCDEFGHIJKL"));
  EXPECT_EQ(Cells(3, 10, 21), " ABCDEFGHIJ ");
  EXPECT_EQ(Cells(4, 10, 13), " KL ");
  EXPECT_EQ(ConsoleWhereX(), 3);
  EXPECT_EQ(ConsoleWhereY(), 2);
  EXPECT_EQ(ScreenCursorColumn, 13);  // the hardware cursor follows, absolute
  EXPECT_EQ(ScreenCursorRow, 4);

  // The last column filled: the cursor is at the next row at once.
  ConsoleClearScreen();
  ConsoleWrite(Text("0123456789"));
  EXPECT_EQ(ConsoleWhereX(), 1);
  EXPECT_EQ(ConsoleWhereY(), 2);
}

// Each row is filled with its own digit so that a moved row can be recognised. The scroll takes
// the 3s of columns 5 to 10 up to row 2 and the new letters up to row 3, and only the freed part
// of row 4 gets the attribute 0x1E.
TEST_F(ConsoleTest, FullWindowScrollsUpWithBlankRowInCurrentAttribute) {
  for (int r = 1; r <= 5; ++r) Fill(r, static_cast<char>('0' + r));
  ConsoleWindow(5, 2, 10, 4);
  ConsoleSetTextAttr(0x1E);
  ConsoleGotoXY(1, 3);
  ConsoleWrite(Text("abcdef"));  // fills the bottom row and wraps: one scroll
  EXPECT_EQ(Row(1).substr(0, 12), "111111111111");
  EXPECT_EQ(Row(2).substr(0, 12), "222233333322") << "rows move inside the window only";
  EXPECT_EQ(Row(3).substr(0, 12), "3333abcdef33");
  EXPECT_EQ(Row(4).substr(0, 12), "4444      44");
  EXPECT_EQ(Row(5).substr(0, 12), "555555555555");
  for (int c = 5; c <= 10; ++c) EXPECT_EQ(Attr(c, 4), 0x1E) << c;
  EXPECT_EQ(Attr(4, 4), 0x07);
  EXPECT_EQ(Attr(11, 4), 0x07);
  EXPECT_EQ(ConsoleWhereX(), 1);
  EXPECT_EQ(ConsoleWhereY(), 3);
}

TEST_F(ConsoleTest, ControlBytes) {
  UseKeyboard();
  ConsoleWindow(5, 2, 20, 10);
  // The first backspace has nowhere to go, and the last of the three after "ab" is stopped at
  // column 1, so X replaces a and b stays.
  ConsoleWrite(Text("\bab\b\b\bX"));  // BS never leaves the window, erases nothing
  EXPECT_EQ(Cells(2, 4, 7), " Xb ");
  ConsoleWrite(Text("cd\rY"));  // CR to the window's first column
  EXPECT_EQ(Cells(2, 5, 8), "Ycd ");
  ConsoleWrite(Text("\nZ"));  // LF one row down, same column
  EXPECT_EQ(Cells(3, 5, 7), " Z ");
  // The bell goes to the device and takes no cell, so the cursor stays in column 3.
  ConsoleWrite(Text("\a"));
  EXPECT_EQ(keyboard.bells, 1);
  EXPECT_EQ(ConsoleWhereX(), 3);
  ConsoleWrite(Text("\x01\x1b\x7f\t"));  // the rest are glyphs
  EXPECT_EQ(Cells(3, 7, 10), "\x01\x1b\x7f\t");
  ConsoleWriteLine(Text("!"));
  EXPECT_EQ(ConsoleWhereX(), 1);
  EXPECT_EQ(ConsoleWhereY(), 3);
}

TEST_F(ConsoleTest, GotoXYOutsideTheWindowIsIgnored) {
  ConsoleWindow(11, 3, 20, 6);
  ConsoleGotoXY(10, 4);
  EXPECT_EQ(ConsoleWhereX(), 10);
  EXPECT_EQ(ConsoleWhereY(), 4);
  EXPECT_EQ(ScreenCursorColumn, 20);
  EXPECT_EQ(ScreenCursorRow, 6);
  // The window is 10 by 4, so 11 and 5 are the first values past its edges. With INT_MAX, adding
  // the window's offset before the range check would overflow a signed int.
  const int bad[][2] = {{0, 1}, {1, 0}, {11, 1}, {1, 5}, {-3, 2}, {INT_MAX, 1}, {1, INT_MAX}, {INT_MIN, 1}};
  for (const auto& b : bad) {
    ConsoleGotoXY(b[0], b[1]);
    EXPECT_EQ(ConsoleWhereX(), 10) << b[0] << "," << b[1];
    EXPECT_EQ(ConsoleWhereY(), 4) << b[0] << "," << b[1];
  }
}

TEST_F(ConsoleTest, ClearsUseTheCurrentAttributeInsideTheWindow) {
  for (int r = 1; r <= 25; ++r) Fill(r, 'x');
  ConsoleWindow(3, 2, 6, 3);
  ConsoleSetTextAttr(0x4F);
  ConsoleClearScreen();
  EXPECT_EQ(Cells(1, 1, 8), "xxxxxxxx");
  EXPECT_EQ(Cells(2, 1, 8), "xx    xx");
  EXPECT_EQ(Cells(3, 1, 8), "xx    xx");
  EXPECT_EQ(Cells(4, 1, 8), "xxxxxxxx");
  EXPECT_EQ(Attr(3, 2), 0x4F);
  EXPECT_EQ(Attr(6, 3), 0x4F);
  EXPECT_EQ(Attr(7, 3), 0x07);
  EXPECT_EQ(ConsoleWhereX(), 1);
  EXPECT_EQ(ConsoleWhereY(), 1);

  ConsoleWindow(1, 1, 10, 25);
  ConsoleSetTextAttr(0x21);
  ConsoleGotoXY(4, 1);
  // Clears from the cursor's own cell to the window's right edge, here columns 4 to 10, and leaves
  // the cursor where it is.
  ConsoleClearEol();
  EXPECT_EQ(Cells(1, 1, 12), "xxx       xx");
  EXPECT_EQ(Attr(3, 1), 0x07);
  EXPECT_EQ(Attr(4, 1), 0x21);
  EXPECT_EQ(Attr(10, 1), 0x21);
  EXPECT_EQ(Attr(11, 1), 0x07);
  EXPECT_EQ(ConsoleWhereX(), 4);
}

// A bad rectangle is refused as a whole, not clipped: edges below 1, edges past 80 by 25, and a
// right or bottom edge that lies before its opposite. The cursor must stay as well.
TEST_F(ConsoleTest, WindowOutsideTheScreenIsIgnored) {
  ConsoleWindow(2, 2, 79, 24);
  ConsoleGotoXY(5, 5);
  const ConsoleWindowRect bad[] = {{0, 1, 80, 25}, {1, 0, 80, 25}, {1, 1, 81, 25}, {1, 1, 80, 26},
                                   {10, 1, 9, 25}, {1, 10, 80, 9},  {-1, -1, 0, 0}};
  for (const auto& w : bad) {
    ConsoleWindow(w.left, w.top, w.right, w.bottom);
    ConsoleWindowRect now = ConsoleCurrentWindow();
    EXPECT_EQ(now.left, 2);
    EXPECT_EQ(now.top, 2);
    EXPECT_EQ(now.right, 79);
    EXPECT_EQ(now.bottom, 24);
    EXPECT_EQ(ConsoleWhereX(), 5);
  }
  ConsoleWindow(80, 25, 80, 25);  // one cell is a window
  EXPECT_EQ(ConsoleCurrentWindow().left, 80);
  EXPECT_EQ(ScreenCursorColumn, 80);
  EXPECT_EQ(ScreenCursorRow, 25);
  ConsoleWrite(Text("ab"));  // each character scrolls the one-cell window
  // The wrap after each letter scrolls that same letter away, so the cell ends up blank.
  EXPECT_EQ(Char(80, 25), ' ');
  EXPECT_EQ(Char(79, 25), ' ');
}

TEST_F(ConsoleTest, PutCellsNeitherWrapsNorMovesTheCursor) {
  ConsoleWindow(1, 1, 80, 24);
  ConsoleSetTextAttr(0x07);
  ConsoleGotoXY(3, 3);
  // The position is absolute and may lie outside the window, which ends at row 24 here. D and E
  // fall past column 80 and are dropped, and colours 14 on 1 make the attribute 1 * 16 + 14 =
  // 0x1E.
  ConsolePutCells(78, 25, Text("ABCDE"), 14, 1);
  EXPECT_EQ(Cells(25, 77, 80), " ABC");
  EXPECT_EQ(Attr(78, 25), 0x1E);
  EXPECT_EQ(Attr(80, 25), 0x1E);
  EXPECT_EQ(Attr(77, 25), 0x07);
  EXPECT_EQ(Cells(24, 1, 2), "  ");  // nothing wrapped, nothing scrolled
  EXPECT_EQ(Cells(1, 1, 2), "  ");
  // The letters a and b would land in columns -1 and 0 and are cut, so c is the first one to show,
  // in column 1.
  ConsolePutCells(-1, 2, Text("abcd"), 2, 0);  // starts off screen
  EXPECT_EQ(Cells(2, 1, 3), "cd ");
  ConsolePutCells(1, 26, Text("zz"), 2, 0);
  ConsolePutCells(INT_MAX, 1, Text("zz"), 2, 0);
  EXPECT_EQ(Cells(1, 79, 80), "  ");
  EXPECT_EQ(ConsoleWhereX(), 3);
  EXPECT_EQ(ConsoleWhereY(), 3);
  EXPECT_EQ(ConsoleTextAttr(), 0x07);
  EXPECT_EQ(ConsoleCurrentWindow().bottom, 24);
}

// The attribute byte holds blink in its top bit, the background in the next three and the
// foreground in the low four. So 0xF1 with foreground 4 gives 0x74, and 0x8F with background 2
// gives 0x80 + 0x20 + 0x0F = 0xAF.
TEST_F(ConsoleTest, ColourSetters) {
  ConsoleSetTextAttr(0xF1);
  ConsoleSetForeground(4);
  EXPECT_EQ(ConsoleTextAttr(), 0x74) << "foreground clears blink, keeps background";
  ConsoleSetTextAttr(0x8F);
  ConsoleSetBackground(2);
  EXPECT_EQ(ConsoleTextAttr(), 0xAF) << "background keeps blink and foreground";
  ConsoleWrite('q');
  EXPECT_EQ(Attr(1, 1), 0xAF);
}

TEST_F(ConsoleTest, ReadLineEditsAndEnds) {
  UseKeyboard();
  // Backspace takes b away from both the line and the screen. The zero byte and 0x48 form one
  // extended key and must be dropped together, or 0x48 would be typed as H.
  keyboard.Press(std::string("ab\x08") + '\0' + "\x48" + "c\r");
  EXPECT_EQ(ConsoleReadLine(), "ac");
  EXPECT_EQ(Cells(1, 1, 3), "ac ");
  EXPECT_EQ(ConsoleWhereY(), 2);
  EXPECT_EQ(ConsoleWhereX(), 1);

  // The line holds at most 126 characters: the last four are dropped, and Enter still ends the
  // input.
  keyboard.Press(std::string(130, 'z') + "\r");
  EXPECT_EQ(ConsoleReadLine().size(), 126u);
}

// A keyboard that goes away once its keys are read, as a sysop's terminal that hangs up.
struct VanishingKeyboard final : ConsoleDevice {
  std::string keys;
  int askedWhenGone = 0;
  bool HasKeyboard() override {
    // A reader that keeps asking would wait for ever: fail instead of hanging the test.
    if (keys.empty() && ++askedWhenGone > 1000) throw std::runtime_error("still waiting for a keyboard that is gone");
    return !keys.empty();
  }
  bool KeyReady() override { return !keys.empty(); }
  // Needs a key to be left, since front() on an empty string is undefined, so a reader has to ask
  // first.
  uint8_t ReadKey() override {
    uint8_t k = static_cast<uint8_t>(keys.front());
    keys.erase(0, 1);
    return k;
  }
  void Present() override {}
  void Bell() override {}
  void CursorNormal() override {}
  void Restore() override {}
};

TEST_F(ConsoleTest, ReadLineEndsWhenTheKeyboardGoesAwayMidLine) {
  // The second script goes silent after the zero byte, halfway through an extended key, where a
  // reader would wait for the other half.
  for (std::string keys : {std::string("ab"), std::string("ab") + '\0'}) {
    VanishingKeyboard gone;
    gone.keys = keys;
    ScreenInstall(&gone);
    EXPECT_EQ(ConsoleReadLine(), "ab");
    EXPECT_EQ(ConsoleWhereX(), 1);
    // The device lives on the stack of this loop, so it is taken out before it is destroyed.
    ScreenInstall(nullptr);
    ConsoleClearScreen();
  }
}

// A zero byte announces an extended key and its code follows. A key still has to be reported as
// ready between the two reads, or a polling caller would miss the second half.
TEST_F(ConsoleTest, ExtendedKeyComesInTwoReads) {
  UseKeyboard();
  keyboard.Press(std::string(1, '\0') + "\x2e");  // ALT-C
  EXPECT_EQ(ConsoleReadKey(), 0);
  EXPECT_TRUE(ConsoleKeyPressed());
  EXPECT_EQ(ConsoleReadKey(), 46);
  EXPECT_FALSE(ConsoleKeyPressed());
}

TEST_F(ConsoleTest, WritingBetweenKeyPollsIsNotIdle) {
  // The counter runs on across tests, so only its growth is compared.
  long before = IdleSleeps();
  for (int i = 0; i < 10 * kIdlePolls; ++i) {
    ConsoleWrite('.');
    EXPECT_FALSE(ConsoleKeyPressed());
  }
  EXPECT_EQ(IdleSleeps(), before);
  for (int i = 0; i < 2 * kIdlePolls; ++i) ConsoleKeyPressed();
  EXPECT_GT(IdleSleeps(), before) << "polls with nothing written still sleep";
}

// ReportScreen is a plain function with no way to receive the fixture, so it reaches the keyboard
// through this pointer, which must be set before the break is raised.
ScriptedKeyboard* breakKeyboard = nullptr;

// Prints to stderr because that is the output EXPECT_EXIT matches its pattern against.
void ReportScreen(int, int) {
  std::string row;
  for (const auto& c : ScreenCells[0]) row.push_back(static_cast<char>(c.ch));
  // On a blank row nothing is found, and npos + 1 wraps to 0, so the whole text is erased.
  row.erase(row.find_last_not_of(' ') + 1);
  std::fprintf(stderr, "row1=[%s] cursor=%d,%d keys=%zu reason=%s\n", row.c_str(), ScreenCursorColumn,
               ScreenCursorRow, breakKeyboard->keys.size(), EndReasonWord(ProcessEndReason()));
}

// When the end step reports, the three waiting keys are gone, ^C and a line end have been written,
// and "never" hasn't reached the screen.
TEST_F(ConsoleTest, CtrlBreakWritesCaretCAndEndsWith255) {
  UseKeyboard();
  keyboard.Press("xyz");
  breakKeyboard = &keyboard;
  EXPECT_EXIT(
      {
        ProcessOnEnd(EndStep::Snapshot, ReportScreen);
        BreakRaise();
        ConsoleWrite(Text("never"));
      },
      ::testing::ExitedWithCode(255), "row1=\\[\\^C\\] cursor=1,2 keys=0 reason=break");
  // The break was raised in the child only, so the parent has none pending.
  EXPECT_FALSE(BreakPending());
}

// SIGHUP or SIGTERM during a delay (the alarm of a fatal error, the pause of a bad setting)
// cuts it short: the door is told to end, and nothing may hold it up. Exit code 0 only when
// a delay of a minute took well under half of that.
[[noreturn]] void DelayedBySignal(int sig, bool before) {
  static char name[] = "console_test";
  static char* argv[] = {name, nullptr};
  // Comes before the first signal, since SIGTERM and SIGHUP kill a process by default and it would
  // never reach the _exit below.
  ProcessStart(1, argv);
  // Covers a signal that is already there when the delay begins; the thread still sends its own
  // later.
  if (before) raise(sig);
  std::thread([sig] {
    // Gives the main thread time to get into the delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(getpid(), sig);
  }).detach();
  auto start = std::chrono::steady_clock::now();
  ConsoleDelay(60000);
  // Leaves at once, without destructors or exit handlers, so the exit code tells only how long the
  // delay took.
  _exit(std::chrono::steady_clock::now() - start < std::chrono::seconds(25) ? 0 : 3);
}

TEST_F(ConsoleTest, ASignalCutsADelayShort) {
  EXPECT_EXIT(DelayedBySignal(SIGTERM, false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(DelayedBySignal(SIGHUP, false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(DelayedBySignal(SIGTERM, true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
