/*
 * Drives the door's output calls and checks both sides at once: link.sent holds the bytes for the
 * caller, while Row, Char, Attr and the console calls read the local screen. A table covers the
 * pipe codes; the other tests take colours, clearing, cursor moves, line ends with their pause,
 * and text helpers. Where Door.ansiEnabled or Door.localMode changes the result, several tests
 * loop over the settings, calling SetUp again for a clean screen and clearing link.sent before
 * each round. The door's colours, the emulator's colours and the line counter are separate state,
 * and the tests check that one does not disturb another.
 */
#include "door/output.h"

#include <cstdio>
#include <string>
#include <vector>

#include "door/ansi.h"
#include "door/console.h"
#include "door/lifecycle.h"
#include "platform/process.h"
#include "support/door_test.h"

#define ESC "\x1b"

namespace {

using OutputTest = DoorTest;

// --- WritePipe: what each code does to both sides ---

struct PipeCase {
  const char* text;
  std::string sent;             // to the caller
  std::string screen;           // row 1 of the local screen, from column 1
  // An attribute is background * 16 + foreground: 0x1E is 14 on 1.
  std::vector<uint8_t> attrs;   // the attribute of each character of screen
  uint8_t foreground, background;  // currentForeground, currentBackground afterwards
};

// The fixture starts at 7 on 0 on both sides.
const PipeCase kPipeCases[] = {
    {"|03Hi", ESC "[0;36mHi", "Hi", {0x03, 0x03}, 3, 0},
    {"|00", "", "", {}, 7, 0},
    {"a|00b", "ab", "ab", {0x07, 0x07}, 7, 0},
    {"|20|16x", ESC "[41m" ESC "[40mx", "x", {0x07}, 7, 0},
    {"|23x", ESC "[47mx", "x", {0x77}, 7, 7},
    {"a|24b|99c", "abc", "abc", {0x07, 0x07, 0x07}, 7, 0},
    {"|$Cx", ESC "[1;31mx", "x", {0x0C}, 12, 0},
    {"|$cx", ESC "[1;31mx", "x", {0x0C}, 12, 0},
    {"| 9x", ESC "[1;34mx", "x", {0x09}, 9, 0},
    {"|+2x", ESC "[0;32mx", "x", {0x02}, 2, 0},
    {"|-1x", "x", "x", {0x07}, 7, 0},
    {"|9 ", "|9 ", "|9 ", {0x07, 0x07, 0x07}, 7, 0},
    {"|7x", "|7x", "|7x", {0x07, 0x07, 0x07}, 7, 0},
    {"|ab", "|ab", "|ab", {0x07, 0x07, 0x07}, 7, 0},
    {"x|", "x|", "x|", {0x07, 0x07}, 7, 0},
    {"a|b", "a|b", "a|b", {0x07, 0x07, 0x07}, 7, 0},
    {"|$", "|$", "|$", {0x07, 0x07}, 7, 0},
    {"|  x", "|  x", "|  x", {0x07, 0x07, 0x07, 0x07}, 7, 0},
    {"||03x", "|" ESC "[0;36mx", "|x", {0x07, 0x03}, 3, 0},
    {"|cr", "|cr", "|cr", {0x07, 0x07, 0x07}, 7, 0},
    {"|04x|7", ESC "[0;31mx" ESC "[0;37m", "x", {0x04}, 7, 0},
    {"|14|17x|02y", ESC "[1;33m" ESC "[44mx" ESC "[0;32;44my", "xy", {0x1E, 0x12}, 2, 1},
};

class PipeTest : public DoorTest, public ::testing::WithParamInterface<PipeCase> {};

// Codes 01 to 15 set the foreground and 16 to 23 the background; 00, 24, 99 and -1 vanish without
// effect, and what does not read as a number or CR stays as text. In the last case 14 sends 1;33
// and 17 sends 44, so x is 0x1E. Then 02 is dark: its leading 0 resets the line, so 44 is sent
// again and y is 0x12.
TEST_P(PipeTest, BothSides) {
  const PipeCase& c = GetParam();
  WritePipe(c.text);
  EXPECT_EQ(link.sent, c.sent);
  EXPECT_EQ(Row(1), c.screen + std::string(80 - c.screen.size(), ' '));
  for (std::size_t i = 0; i < c.attrs.size(); ++i) EXPECT_EQ(Attr(static_cast<int>(i) + 1, 1), c.attrs[i]) << i;
  EXPECT_EQ(ConsoleWhereX(), c.screen.size() + 1);
  EXPECT_EQ(Door.currentForeground, c.foreground);
  EXPECT_EQ(Door.currentBackground, c.background);
  EXPECT_EQ(Door.lineCounter, 1);
}

INSTANTIATE_TEST_SUITE_P(Codes, PipeTest, ::testing::ValuesIn(kPipeCases));

// '|03Hi' on the three kinds of line.
TEST_F(OutputTest, PipeColourFollowsTheSwitches) {
  // Without ANSI the code is still taken out of the text but changes no colour. On a local line
  // nothing is sent, yet the screen and the door's foreground change.
  struct {
    bool ansi, local;
    std::string sent;
    uint8_t attr, foreground;
  } cases[] = {
      {true, false, ESC "[0;36mHi", 0x03, 3},
      {false, false, "Hi", 0x07, 7},
      {true, true, "", 0x03, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "ansi " << c.ansi << " local " << c.local);
    SetUp();
    link.sent.clear();
    Door.ansiEnabled = c.ansi;
    Door.localMode = c.local;
    WritePipe("|03Hi");
    EXPECT_EQ(link.sent, c.sent);
    EXPECT_EQ(Row(1).substr(0, 3), "Hi ");
    EXPECT_EQ(Attr(1, 1), c.attr);
    EXPECT_EQ(Attr(2, 1), c.attr);
    EXPECT_EQ(Door.currentForeground, c.foreground);
  }
}

TEST_F(OutputTest, CrCodeIsALocalLineEnd) {
  WritePipe("ab|CRcd");
  EXPECT_EQ(link.sent, "abcd");
  EXPECT_EQ(Row(1).substr(0, 3), "ab ");
  EXPECT_EQ(Row(2).substr(0, 3), "cd ");
  EXPECT_EQ(Door.lineCounter, 1);
}

TEST_F(OutputTest, CrCodeBypassesTheEmulator) {
  // An open escape must not swallow the line end, and the line end must not close it.
  WriteText(ESC "[");
  // The emulator holds ESC [ open. The code moves the local cursor to column 1 of row 2, then 5C
  // completes the sequence and moves it right by 5, so x lands in column 6.
  WritePipe("|CR5Cx");
  EXPECT_EQ(Char(6, 2), 'x');
}

TEST_F(OutputTest, PipeTextPassesSequencesToTheEmulator) {
  WritePipe(ESC "[3;5H|12x");
  EXPECT_EQ(link.sent, ESC "[3;5H" ESC "[1;31mx");
  EXPECT_EQ(Char(5, 3), 'x');
  EXPECT_EQ(Attr(5, 3), 0x0C);
}

// The emulator's report goes out right after the request, as when characters go one at a
// time; a sequence split between two texts counts where it ends.
TEST_F(OutputTest, CursorReportFollowsItsRequestInsideARun) {
  // After ab the cursor is in column 3, so the first report is ESC [1;3R, sent before cd. Two
  // requests in a row get two equal reports, because a request does not move the cursor.
  struct {
    std::vector<std::string> texts;
    std::string sent;
  } cases[] = {
      {{"ab" ESC "[6ncd"}, "ab" ESC "[6n" ESC "[1;3R" "cd"},
      {{"a" ESC "[6n" ESC "[6n|03b"}, "a" ESC "[6n" ESC "[1;2R" ESC "[6n" ESC "[1;2R" ESC "[0;36mb"},
      {{"x" ESC "[", "6ny"}, "x" ESC "[6n" ESC "[1;2Ry"},
  };
  for (const auto& c : cases) {
    SetUp();
    link.sent.clear();
    for (const auto& t : c.texts) WritePipe(t);
    EXPECT_EQ(link.sent, c.sent) << c.texts[0];
  }
}

RecordingDriver* endLink = nullptr;

// Shows ESC as ^[ so that the expected line can be matched as printable text. The two arguments
// are not used.
void ReportLine(int, int) {
  std::string line;
  for (char ch : endLink->sent) line += ch == '\x1b' ? std::string("^[") : std::string(1, ch);
  std::fprintf(stderr, "line=[%s]\n", line.c_str());
}

// The screen reads a text before the line gets it: when the door ends in the middle (Ctrl-Break
// at the local keyboard), the caller still gets all of the text, then the colour reset.
TEST_F(OutputTest, TheDoorEndingInsideATextSendsAllOfIt) {
  endLink = &link;
  Door.graphicsMode = Ansi;
  // No DoorOpen runs here, so the exit handler is set by hand. The break is raised first and takes
  // effect within WritePipe: the text up to |03 goes out, then the reset, and the colour code and
  // e never do.
  EXPECT_EXIT(
      {
        ProcessOnEnd(EndStep::Snapshot, ReportLine);
        ExitProc = DoorExitHandler;
        BreakRaise();
        WritePipe("ab" ESC "[6ncd|03e");
      },
      ::testing::ExitedWithCode(255), "line=\\[ab\\^\\[\\[6ncd\\^\\[\\[0m\\]");
}

// --- Colour sequences ---

TEST_F(OutputTest, ForegroundSequences) {
  // The PC and ANSI number colours with red and blue swapped: PC 1 is blue, ANSI 34, and PC 4 is
  // red, ANSI 31. From 8 on the same digits follow with 1 for bold.
  const char* onBlack[16] = {ESC "[0;30m", ESC "[0;34m", ESC "[0;32m", ESC "[0;36m", ESC "[0;31m", ESC "[0;35m",
                             ESC "[0;33m", ESC "[0;37m", ESC "[1;30m", ESC "[1;34m", ESC "[1;32m", ESC "[1;36m",
                             ESC "[1;31m", ESC "[1;35m", ESC "[1;33m", ESC "[1;37m"};
  for (uint8_t c = 0; c < 16; ++c) {
    link.sent.clear();
    SetForeground(c);
    EXPECT_EQ(link.sent, onBlack[c]) << int(c);
    EXPECT_EQ(ConsoleTextAttr(), c);
    EXPECT_EQ(Door.currentForeground, c);
  }
}

TEST_F(OutputTest, DarkForegroundCarriesTheBackground) {
  const char* tails[8] = {"m", ";44m", ";42m", ";46m", ";41m", ";45m", ";43m", ";47m"};
  for (uint8_t b = 0; b < 8; ++b) {
    Door.currentBackground = b;
    link.sent.clear();
    SetForeground(1);
    // The leading 0 of a dark colour resets the line's background as well, so the background is
    // repeated after it; 0 is left out, as the reset gives it. A bright colour starts with 1,
    // resets nothing and needs no repeat.
    EXPECT_EQ(link.sent, std::string(ESC "[0;34") + tails[b]) << int(b);
    link.sent.clear();
    SetForeground(9);
    EXPECT_EQ(link.sent, ESC "[1;34m") << int(b);
  }
}

TEST_F(OutputTest, BackgroundSequences) {
  const char* seq[8] = {ESC "[40m", ESC "[44m", ESC "[42m", ESC "[46m", ESC "[41m", ESC "[45m", ESC "[43m", ESC "[47m"};
  for (uint8_t b = 0; b < 8; ++b) {
    link.sent.clear();
    SetBackground(b);
    EXPECT_EQ(link.sent, seq[b]) << int(b);
    EXPECT_EQ(ConsoleTextAttr(), b * 16 + 7);
    EXPECT_EQ(Door.currentBackground, b);
  }
}

TEST_F(OutputTest, SetColoursSendsForegroundFirst) {
  SetColours(14, 1);
  EXPECT_EQ(link.sent, ESC "[1;33m" ESC "[44m");
  EXPECT_EQ(ConsoleTextAttr(), 0x1E);
  link.sent.clear();
  SetColours(3, 4);  // the dark foreground still carries the blue of before
  // The 44 belongs to the old background 1 and is replaced at once by 41. The result is 4 * 16 + 3
  // = 67 = 43h.
  EXPECT_EQ(link.sent, ESC "[0;36;44m" ESC "[41m");
  EXPECT_EQ(ConsoleTextAttr(), 0x43);
}

TEST_F(OutputTest, ColoursDoNothingWithoutAnsi) {
  Door.ansiEnabled = 0;
  SetColours(14, 1);
  EXPECT_EQ(link.sent, "");
  EXPECT_EQ(ConsoleTextAttr(), 0x07);
  EXPECT_EQ(Door.currentForeground, 7);
  EXPECT_EQ(Door.currentBackground, 0);
}

TEST_F(OutputTest, ColoursLeaveTheEmulatorsOwn) {
  SetColours(14, 1);
  WriteText(ESC "[32m");  // the emulator's foreground, not the door's
  // The emulator paints with its own background 0, not the door's 1: 02h, not 12h.
  EXPECT_EQ(ConsoleTextAttr(), 0x02);
  EXPECT_EQ(Door.currentForeground, 14);
}

// --- Clearing and moving ---

TEST_F(OutputTest, ClearScreen) {
  struct {
    bool ansi, local;
    std::string sent;
    bool cleared;
  } cases[] = {
      {true, false, ESC "[2J" ESC "[H", true},
      {true, true, "", true},
      {false, false, "\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "ansi " << c.ansi << " local " << c.local);
    SetUp();
    link.sent.clear();
    Door.ansiEnabled = c.ansi;
    Door.localMode = c.local;
    ConsoleGotoXY(10, 5);
    ConsoleWrite("x");
    Door.lineCounter = 9;
    // Without ANSI the clear is only a line end: the cursor goes from row 5 to 6, the counter from
    // 9 to 10, and x stays.
    ClearScreen();
    EXPECT_EQ(link.sent, c.sent);
    EXPECT_EQ(Char(10, 5), c.cleared ? ' ' : 'x');
    EXPECT_EQ(ConsoleWhereX(), 1);
    EXPECT_EQ(ConsoleWhereY(), c.cleared ? 1 : 6);
    EXPECT_EQ(Door.lineCounter, c.cleared ? 1 : 10);
  }
}

TEST_F(OutputTest, ClearToEndOfLine) {
  for (bool ansi : {true, false}) {
    SCOPED_TRACE(ansi);
    SetUp();
    link.sent.clear();
    Door.ansiEnabled = ansi;
    ConsoleWrite(std::string(80, 'x'));
    ConsoleGotoXY(78, 1);
    ClearToEndOfLine();
    EXPECT_EQ(link.sent, ansi ? ESC "[K" : "");
    // Row(1) from index 75 is columns 76 to 80: two x before the cursor at 78, three blanks from
    // it on.
    EXPECT_EQ(Row(1).substr(75), "xx   ");
    EXPECT_EQ(ConsoleWhereX(), 78);
  }
}

TEST_F(OutputTest, MoveCursor) {
  // The arguments are column then row; the sequence has row then column.
  MoveCursor(7, 17);
  EXPECT_EQ(link.sent, ESC "[17;7H");
  EXPECT_EQ(ConsoleWhereX(), 7);
  EXPECT_EQ(ConsoleWhereY(), 17);
  EXPECT_EQ(Door.lineCounter, 17);

  link.sent.clear();
  MoveCursor(81, 3);  // the local cursor ignores it; the caller and the counter do not
  EXPECT_EQ(link.sent, ESC "[3;81H");
  EXPECT_EQ(ConsoleWhereX(), 7);
  EXPECT_EQ(Door.lineCounter, 3);
}

TEST_F(OutputTest, MoveCursorDoesNothingWithoutAnsi) {
  Door.ansiEnabled = 0;
  Door.lineCounter = 4;
  MoveCursor(7, 17);
  EXPECT_EQ(link.sent, "");
  EXPECT_EQ(ConsoleWhereX(), 1);
  EXPECT_EQ(ConsoleWhereY(), 1);
  EXPECT_EQ(Door.lineCounter, 4);
}

// --- Lines and the line counter ---

TEST_F(OutputTest, LineEndOnBothSides) {
  for (bool ansi : {true, false}) {
    SCOPED_TRACE(ansi);
    SetUp();
    link.sent.clear();
    Door.ansiEnabled = ansi;
    WriteTextLine("ab");
    WriteText("c");
    EXPECT_EQ(link.sent, "ab\r\nc");
    EXPECT_EQ(Row(1).substr(0, 3), "ab ");
    EXPECT_EQ(Row(2).substr(0, 2), "c ");
    EXPECT_EQ(Door.lineCounter, 2);
  }
}

TEST_F(OutputTest, LongestLineKeepsItsLineEnd) {
  for (bool ansi : {true, false}) {
    SCOPED_TRACE(ansi);
    SetUp();
    link.sent.clear();
    Door.ansiEnabled = ansi;
    const Text line(255, 'x');
    WriteTextLine(line);
    EXPECT_EQ(link.sent, line + "\r\n");
    // 255 characters fill three rows and 15 columns; the line end starts row 5.
    EXPECT_EQ(ConsoleWhereX(), 1);
    EXPECT_EQ(ConsoleWhereY(), 5);
  }
}

TEST_F(OutputTest, PauseComesAfterEveryTwentyThirdLine) {
  Door.pauseEnabled = 1;
  link.Type("ab");  // one key for each pause
  ClearScreen();
  std::vector<std::size_t> pausedAfter;
  for (int n = 1; n <= 46; ++n) {
    std::size_t before = link.sent.size();
    NewLine();
    if (link.sent.find("Paused Hit a Key", before) != std::string::npos) pausedAfter.push_back(static_cast<std::size_t>(n));
    int expected = n % 23 + 1;  // 23 and 46 wrap to 1
    ASSERT_EQ(Door.lineCounter, expected) << n;
  }
  EXPECT_EQ(pausedAfter, (std::vector<std::size_t>{23, 46}));
  EXPECT_TRUE(link.input.empty());
  // The 23 lines before the first pause go out as plain line ends.
  EXPECT_EQ(link.sent.substr(0, 7 + 46), ESC "[2J" ESC "[H" + [] {
    std::string s;
    for (int i = 0; i < 23; ++i) s += "\r\n";
    return s;
  }());
}

TEST_F(OutputTest, CounterWrapsWithoutPauseToo) {
  Door.pauseEnabled = 0;
  Door.lineCounter = 23;
  NewLine();
  EXPECT_EQ(Door.lineCounter, 1);
}

TEST_F(OutputTest, EmptyTextWritesNothing) {
  WriteText("");
  WritePipe("");
  EXPECT_EQ(link.transmitCalls + link.blockCalls, 0);
  EXPECT_EQ(ConsoleWhereX(), 1);
}

// --- Text utilities ---

TEST(OutputUtilities, VisibleLength) {
  // The results are the length less 3 for each bar, but not below 0. Here 25 characters with 5
  // bars give 10. A bar counts even when WritePipe would print it, so |ab gives 0.
  EXPECT_EQ(VisibleLength("|08[ |15p|11a|03use|08d ]"), 10);
  EXPECT_EQ(VisibleLength(""), 0);
  EXPECT_EQ(VisibleLength("plain"), 5);
  EXPECT_EQ(VisibleLength("|CRab"), 2);
  EXPECT_EQ(VisibleLength("|ab"), 0);
  // More bars than room for codes: no wrap-around to a huge count of backspaces.
  EXPECT_EQ(VisibleLength("|"), 0);
  EXPECT_EQ(VisibleLength("a||"), 0);
}

TEST(OutputUtilities, NumbersToText) {
  EXPECT_EQ(IntToText(-5), "-5");
  EXPECT_EQ(IntToText(0), "0");
  // The lowest 16-bit value has no positive counterpart in 16 bits, so negating it first would not
  // work.
  EXPECT_EQ(IntToText(-32768), "-32768");
  EXPECT_EQ(IntToText(32767), "32767");
  EXPECT_EQ(WordToText(65535), "65535");
  EXPECT_EQ(WordToText(0), "0");
  EXPECT_EQ(WordToText(7), "7");
}

}  // namespace
