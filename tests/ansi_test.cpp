/*
 * Drives the ANSI emulator and the console with escape sequences and compares what is left behind:
 * cells, cursor, window, attribute, parser state and the bytes sent to the caller. The table cases
 * name their result and are fed whole, byte by byte and cut in two; the window and erase cases
 * check how a region changes positions and blanking. The random tests have no fixed answers: they
 * put one text through the one-character functions and through the run functions and compare two
 * snapshots. Screen and emulator are globals, so a test that loops has to restore its starting
 * state before each new input.
 */
#include "door/ansi.h"

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "door/console.h"
#include "door/fossil.h"
#include "support/door_test.h"

// A macro and not a constant, so that it joins the literals beside it. The break between literals
// also ends the hex escape: in ESC "C" the C stays a letter and is not read as a further hex
// digit.
#define ESC "\x1b"

namespace {

// Cells expected on the screen: text from an absolute column and row; attr -1 is not checked.
struct Cells {
  int column, row;
  // Fresh fills the screen with '.', so a '.' here says the cell was not touched and a space says
  // it was blanked. The text has to fit its row, as Check only steps the column.
  std::string text;
  int attr = -1;
};

struct AnsiCase {
  const char* name;
  std::string input;
  int startColumn, startRow;  // where the cursor stands before the input
  int column, row;            // the cursor afterwards, window-relative (the window is rows 1-25)
  int attr;                   // the console attribute afterwards
  std::vector<Cells> cells = {};
  std::string sent = {};      // what the caller receives
  bool local = false;
};

void PrintTo(const AnsiCase& c, std::ostream* os) { *os << c.name; }

// How the input reaches the emulator: whole, byte by byte, or cut in two at every place.
enum class Feed { Whole, Bytes, Split };

class AnsiTableTest : public DoorTest, public ::testing::WithParamInterface<std::tuple<AnsiCase, Feed>> {
 protected:
  // Sets up again by hand, because the split feed runs many inputs within one test. `sent` is
  // emptied after SetUp, so only bytes caused by the input are compared, and the cursor is placed
  // through the console, not by a sequence.
  void Fresh(const AnsiCase& c) {
    TearDown();
    SetUp();
    link.sent.clear();
    for (auto& row : ScreenCells)
      for (auto& cell : row) cell = {'.', 0x07};
    Door.localMode = c.local;
    ConsoleGotoXY(c.startColumn, c.startRow);
  }

  // A case also has to leave the parser at rest, with no escape pending and no parameter text
  // kept, or the text after it would be read as part of a sequence.
  void Check(const AnsiCase& c) {
    EXPECT_EQ(ConsoleWhereX(), c.column);
    EXPECT_EQ(ConsoleWhereY(), c.row);
    EXPECT_EQ(ConsoleTextAttr(), c.attr);
    for (const Cells& want : c.cells) {
      for (std::size_t i = 0; i < want.text.size(); ++i) {
        int col = want.column + static_cast<int>(i);
        SCOPED_TRACE(testing::Message() << "cell " << col << "," << want.row);
        EXPECT_EQ(Char(col, want.row), static_cast<uint8_t>(want.text[i]));
        if (want.attr >= 0) {
          EXPECT_EQ(Attr(col, want.row), want.attr);
        }
      }
    }
    EXPECT_EQ(link.sent, c.sent);
    EXPECT_FALSE(Emulator.escapePending);
    EXPECT_TRUE(Emulator.paramText.empty());
  }
};

TEST_P(AnsiTableTest, Renders) {
  const auto& [c, feed] = GetParam();
  switch (feed) {
    case Feed::Whole:
      Fresh(c);
      AnsiWrite(c.input);
      Check(c);
      break;
    case Feed::Bytes:
      Fresh(c);
      for (char ch : c.input) AnsiPutChar(static_cast<uint8_t>(ch));
      Check(c);
      break;
    case Feed::Split:
      // Both parts hold at least one byte, so n bytes give n - 1 runs: ESC[2A is cut after 1, 2
      // and 3. Each cut starts from a fresh screen.
      for (std::size_t k = 1; k < c.input.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "cut after " << k);
        Fresh(c);
        AnsiWrite(c.input.substr(0, k));
        AnsiWrite(c.input.substr(k));
        Check(c);
      }
      break;
  }
}

// After the input come the starting column and row, the final column and row, and the attribute,
// background in the high digit: ESC[33;41m gives 46h, as colour 3 becomes 6 and colour 1 becomes
// 4. In the overlong cases 252 zeros and "5;7" make 255 characters, so losing the last leaves "5;"
// and column 1; with 251 zeros the H is the 255th, and the 7 survives.
const AnsiCase kCases[] = {
    // Colour sequences. The emulator starts white (15) on black, the console at 07h.
    {"ResetEmpty", ESC "[1;31m" ESC "[mx", 1, 1, 2, 1, 0x07, {{1, 1, "x", 0x07}}},
    {"ResetZero", ESC "[1;44m" ESC "[0m", 1, 1, 1, 1, 0x07},
    {"ResetEndsBold", ESC "[1m" ESC "[0m" ESC "[32m", 1, 1, 1, 1, 0x02},
    {"BoldRed", ESC "[1;31m", 1, 1, 1, 1, 0x0C},
    {"FaintKeepsBright", ESC "[1;31m" ESC "[2m", 1, 1, 1, 1, 0x0C},
    {"FaintThenColourIsDark", ESC "[1;31m" ESC "[2m" ESC "[32m", 1, 1, 1, 1, 0x02},
    {"FaintThenReset", ESC "[1;31m" ESC "[2m" ESC "[0m", 1, 1, 1, 1, 0x07},
    {"BoldAppliesToLaterColours", ESC "[1m" ESC "[34m", 1, 1, 1, 1, 0x09},
    {"ReverseOfGrey", ESC "[0m" ESC "[7m", 1, 1, 1, 1, 0x70},
    {"ReverseOfWhite", ESC "[0;1m" ESC "[7m", 1, 1, 1, 1, 0x7F},
    {"ReverseOfRed", ESC "[0;31;7m", 1, 1, 1, 1, 0x74},
    {"UnderlineIsBlue", ESC "[0;4m", 1, 1, 1, 1, 0x01},
    {"UnderlineEndsBold", ESC "[1m" ESC "[4m", 1, 1, 1, 1, 0x01},
    {"StartsWhite", ESC "[44m", 1, 1, 1, 1, 0x1F},
    {"ColourMap", ESC "[33;41mx" ESC "[36;42my" ESC "[35;46mz", 1, 1, 4, 1, 0x35,
     {{1, 1, "x", 0x46}, {2, 1, "y", 0x23}, {3, 1, "z", 0x35}}},
    {"UnknownChangesNothing", ESC "[1;31m" ESC "[5m" ESC "[99m" ESC "[39;49m", 1, 1, 1, 1, 0x0C},
    {"MalformedIsReset", ESC "[1;31m" ESC "[:m", 1, 1, 1, 1, 0x07},
    {"EmptyPieceIsReset", ESC "[1;31;m", 1, 1, 1, 1, 0x07},
    {"FifthParameterApplies", ESC "[0;0;0;0;1;32;43m", 1, 1, 1, 1, 0x6A},

    // Cursor position.
    {"Position", ESC "[5;10H", 1, 1, 10, 5, 0x07},
    {"PositionF", ESC "[25;80f", 1, 1, 80, 25, 0x07},
    {"HomeEmpty", ESC "[H", 20, 10, 1, 1, 0x07},
    {"HomeZeros", ESC "[0;0H", 20, 10, 1, 1, 0x07},
    {"RowOnly", ESC "[5H", 20, 10, 1, 5, 0x07},
    {"RowEmptyColumn", ESC "[5;H", 20, 10, 1, 5, 0x07},
    {"ColumnEmptyRow", ESC "[;5H", 20, 10, 5, 1, 0x07},
    {"RowBeyondWindowClamped", ESC "[30;10H", 3, 3, 10, 25, 0x07},
    {"ColumnBeyondWindowClamped", ESC "[5;81H", 3, 3, 80, 5, 0x07},
    {"BeyondEightBitsClamped", ESC "[260;300H", 3, 3, 80, 25, 0x07},  // not rows 4, column 44
    {"ThirdParameterSpoilsColumn", ESC "[5;6;7H", 3, 3, 1, 5, 0x07},  // "6;7" is no number

    // Relative moves: the whole count, stopping at the window's edge.
    {"UpTooFar", ESC "[10A", 5, 3, 5, 1, 0x07},
    {"Up", ESC "[2A", 5, 3, 5, 1, 0x07},
    {"UpDefault", ESC "[A", 5, 3, 5, 2, 0x07},
    {"UpZeroIsOne", ESC "[0A", 5, 3, 5, 2, 0x07},
    {"UpOverflowIsOne", ESC "[99999A", 5, 3, 5, 2, 0x07},  // beyond 16 bits reads 0
    {"UpBeyondEightBits", ESC "[257A", 5, 5, 5, 1, 0x07},
    {"Down", ESC "[3B", 5, 5, 5, 8, 0x07},
    {"DownTooFar", ESC "[30B", 5, 5, 5, 25, 0x07},
    {"DownFullCount", ESC "[255B", 5, 2, 5, 25, 0x07},
    {"Right", ESC "[5C", 3, 4, 8, 4, 0x07},
    {"RightToEdge", ESC "[80C", 3, 4, 80, 4, 0x07},
    {"RightBeyondEightBits", ESC "[300C", 3, 4, 80, 4, 0x07},
    {"Left", ESC "[2D", 3, 4, 1, 4, 0x07},
    {"LeftTooFar", ESC "[5D", 3, 4, 1, 4, 0x07},
    {"LeftFullCount", ESC "[255D", 70, 4, 1, 4, 0x07},
    {"MoveThenText", ESC "[99Cab", 3, 4, 2, 5, 0x07, {{79, 4, ".a"}, {1, 5, "b."}}},

    // What ends a sequence: any final; a marker, an intermediate or an unknown final drops it.
    {"WrapModeDropped", ESC "[?7hHi", 10, 10, 12, 10, 0x07, {{1, 1, "."}, {10, 10, "Hi."}}},
    {"HideCursorDropped", ESC "[?25lHi", 10, 10, 12, 10, 0x07, {{10, 10, "Hi."}}},
    {"BlinkModeDropped", ESC "[?33hHi", 10, 10, 12, 10, 0x07, {{10, 10, "Hi."}}},
    {"UnknownFinalsDropped", ESC "[5GH" ESC "[2@i" ESC "[4hj" ESC "[x", 10, 10, 13, 10, 0x07, {{10, 10, "Hij."}}},
    {"MarkerDropsKnownFinal", ESC "[?5H" ESC "[>1m" ESC "[=2J" ESC "[<1A", 10, 10, 10, 10, 0x07, {{1, 1, "."}}},
    {"IntermediateDropsKnownFinal", ESC "[5 H" ESC "[!1m" ESC "[-3;-4H" ESC "[+2A", 10, 10, 10, 10, 0x07},
    {"MarkerAfterDigitsDrops", ESC "[5;7?H", 10, 10, 10, 10, 0x07},
    {"DelIsCollected", ESC "[5\x7f;3H", 10, 10, 3, 1, 0x07},  // "5<DEL>" is no number
    {"EscStartsAnew", ESC "[3;9" ESC "[5H", 9, 9, 1, 5, 0x07},
    {"EscThenOtherEscape", ESC "[3;9" ESC "A", 9, 9, 9, 8, 0x07},
    {"CanDrops", ESC "[5;5\x18Hi", 9, 9, 11, 9, 0x07, {{9, 9, "Hi."}}},
    {"SubDrops", ESC "[5;5\x1aHi", 9, 9, 11, 9, 0x07, {{9, 9, "Hi."}}},
    {"CarriageReturnInside", ESC "[1\r;5H", 9, 9, 5, 1, 0x07},
    {"LineFeedInside", "ab" ESC "[\n2C", 1, 3, 5, 4, 0x07, {{1, 3, "ab."}, {1, 4, "....."}}},
    {"BackspaceInside", "ab" ESC "[\b2C", 1, 3, 4, 3, 0x07, {{1, 3, "ab.."}}},
    {"TabInside", ESC "[1\t;20H", 1, 1, 20, 1, 0x07, {{1, 1, "       ."}}},
    {"OtherControlShownInside", ESC "[3\x01" "C", 1, 1, 5, 1, 0x07, {{1, 1, "\x01..."}}},

    // Single-character escapes.
    {"EscUpThenText", ESC "AHi", 1, 3, 3, 2, 0x07, {{1, 2, "Hi.", 0x07}, {1, 3, "...", 0x07}}},
    {"EscUpOnTopRow", ESC "A", 4, 1, 4, 1, 0x07},
    {"EscDown", ESC "B", 4, 1, 4, 2, 0x07},
    {"EscRight", ESC "C", 4, 1, 5, 1, 0x07},
    {"EscRightAtEdge", ESC "C", 80, 1, 80, 1, 0x07},
    {"EscHome", ESC "H", 4, 9, 1, 1, 0x07},
    {"EscErase", ESC "K", 78, 2, 78, 2, 0x07, {{76, 2, "..   "}}},
    {"EscUnknownDropped", ESC "xHi", 1, 1, 3, 1, 0x07, {{1, 1, "Hi.", 0x07}}},
    {"EscEscDropsSecond", ESC ESC "[5H", 1, 1, 4, 1, 0x07, {{1, 1, "[5H.", 0x07}}},

    // Save and restore.
    {"RestoreBeforeSave", ESC "8", 10, 5, 10, 5, 0x00},
    {"SaveRestoreAttribute", ESC "[1;34m" ESC "7" ESC "[0m" ESC "[20;30H" ESC "8x", 10, 5, 11, 5, 0x09,
     {{10, 5, "x", 0x09}}},
    {"SaveRestoreNoAttribute", ESC "[1;34m" ESC "[s" ESC "[0m" ESC "[20;30H" ESC "[u", 10, 5, 10, 5, 0x07},
    {"SavedPositionShared", ESC "7" ESC "[20;30H" ESC "[u", 10, 5, 10, 5, 0x07},

    // Erasing.
    {"EraseLine", ESC "[44m" ESC "[K", 78, 2, 78, 2, 0x1F, {{77, 2, ".", 0x07}, {78, 2, "   ", 0x1F}}},
    {"EraseLineAnyParameter", ESC "[2K", 78, 2, 78, 2, 0x07, {{77, 2, ".   "}}},
    {"FormFeed", ESC "[44m\f", 30, 9, 1, 1, 0x1F, {{1, 1, "  ", 0x1F}, {80, 25, " ", 0x1F}}},
    {"EraseScreen", ESC "[44m" ESC "[2J", 30, 9, 1, 1, 0x1F, {{1, 1, "  ", 0x1F}, {80, 25, " ", 0x1F}}},
    {"EraseOtherValue", ESC "[3J", 30, 9, 30, 9, 0x07, {{1, 1, ".", 0x07}}},

    // TAB stops at multiples of 8.
    {"TabFromOne", "\t", 1, 3, 8, 3, 0x07, {{1, 3, "       .", 0x07}}},
    {"TabFromEight", "\t", 8, 3, 16, 3, 0x07, {{7, 3, ".        .", 0x07}}},
    {"TabFromSeventyNine", "\t", 79, 3, 80, 3, 0x07, {{78, 3, ". .", 0x07}}},
    {"TabFromEightyWraps", "\t", 80, 3, 8, 4, 0x07, {{79, 3, ". "}, {1, 4, "       ."}}},
    {"TabInCurrentColours", ESC "[44m\t", 1, 1, 8, 1, 0x1F, {{1, 1, "       ", 0x1F}}},

    // The console's own control characters.
    {"ConsoleControls", "ab\bc\rX\nY", 1, 1, 3, 2, 0x07, {{1, 1, "Xc.", 0x07}, {1, 2, ".Y.", 0x07}}},

    // Cursor position report.
    {"Report", ESC "[6n", 10, 5, 10, 5, 0x07, {}, ESC "[5;10R"},
    {"ReportAnyParameter", ESC "[5n", 1, 25, 1, 25, 0x07, {}, ESC "[25;1R"},
    {"PrivateReportDropped", ESC "[?6n", 1, 25, 1, 25, 0x07, {}, ""},
    {"ReportLocal", ESC "[6n", 10, 5, 10, 5, 0x07, {}, "", true},

    // Overlong parameter text: 255 characters kept, then the final takes the last one off.
    {"LongestParameters", ESC "[" + std::string(251, '0') + "5;7H", 9, 9, 7, 5, 0x07},
    {"OverlongParameters", ESC "[" + std::string(252, '0') + "5;7H", 9, 9, 1, 5, 0x07},
    {"OverlongDigits", ESC "[" + std::string(254, '0') + "5;7H", 9, 9, 1, 1, 0x07},
    {"MarkerPastTheLimitDrops", ESC "[" + std::string(260, '0') + "?5H", 9, 9, 9, 9, 0x07},
};

// Makes names such as ResetEmpty_Whole. GoogleTest needs them unique and free of spaces, so two
// cases cannot share a name. kFeed is indexed by the enum's value and has to keep the order of
// Feed.
std::string CaseName(const testing::TestParamInfo<std::tuple<AnsiCase, Feed>>& info) {
  static const char* kFeed[] = {"Whole", "Bytes", "Split"};
  return std::string(std::get<0>(info.param).name) + "_" + kFeed[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Sequences, AnsiTableTest,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(Feed::Whole, Feed::Bytes, Feed::Split)),
                         CaseName);

// --- Windows: "r" and "J" ---

using AnsiWindowTest = DoorTest;

struct WindowCase {
  const char* name;
  std::string input;
  ConsoleWindowRect window;  // afterwards
  int column, row;           // window-relative
};

// Starting with 25 rows and the cursor at 7,9 tells the two outcomes apart. An accepted region
// sends the cursor to 1,1 and ends at row 24 at the latest, even for ESC[r or a bottom of 30. A
// region without at least two rows, as in 4;4 and 9;4, changes neither window nor cursor.
TEST_F(AnsiWindowTest, RegionTakesRowsOfTheDoorsWindow) {
  const WindowCase cases[] = {
      {"Empty", ESC "[r", {1, 1, 80, 24}, 1, 1},
      {"Zeros", ESC "[0;0r", {1, 1, 80, 24}, 1, 1},
      {"Inner", ESC "[4;9r", {1, 4, 80, 9}, 1, 1},
      {"TopOnly", ESC "[5r", {1, 5, 80, 24}, 1, 1},
      {"BottomOnly", ESC "[;10r", {1, 1, 80, 10}, 1, 1},
      {"BottomClamped", ESC "[5;30r", {1, 5, 80, 24}, 1, 1},
      {"TopClampedOntoBottom", ESC "[30;40r", {1, 1, 80, 25}, 7, 9},
      {"Reversed", ESC "[9;4r", {1, 1, 80, 25}, 7, 9},
      {"OneRow", ESC "[4;4r", {1, 1, 80, 25}, 7, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleWindow(1, 1, 80, 25);
    ConsoleGotoXY(7, 9);
    AnsiWrite(c.input);
    auto w = ConsoleCurrentWindow();
    EXPECT_EQ(std::tie(w.left, w.top, w.right, w.bottom),
              std::tie(c.window.left, c.window.top, c.window.right, c.window.bottom));
    EXPECT_EQ(ConsoleWhereX(), c.column);
    EXPECT_EQ(ConsoleWhereY(), c.row);
  }
}

// In the region of rows 5-10, row 3 is screen row 5 + 3 - 1 = 7. Row 20 and column 99 stop at the
// region's sixth row and at column 80. ESC[r then gives back rows 1-24, so row 24 can be reached
// again.
TEST_F(AnsiWindowTest, PositionsAndMovesStayInsideARegion) {
  ConsoleWindow(1, 1, 80, 24);
  AnsiWrite(ESC "[5;10r" ESC "[3;4Ha");
  EXPECT_EQ(Char(4, 7), 'a');  // relative to the region
  AnsiWrite(ESC "[99B" ESC "[20;99H");
  EXPECT_EQ(ConsoleWhereY(), 6);
  EXPECT_EQ(ConsoleWhereX(), 80);
  AnsiWrite(ESC "[r" ESC "[24;1Hz");
  EXPECT_EQ(Char(1, 24), 'z');
}

// The screen full of 'x' in grey on black, the door's window (rows 1-24), white on blue.
class AnsiEraseTest : public DoorTest {
 protected:
  // The erase test calls this again for each case, so it has to restore cells, window and colours.
  // The 'x' cells keep 07h while the current colours become 1Fh, so a cell's attribute shows
  // whether the erase wrote it.
  void SetUp() override {
    DoorTest::SetUp();
    for (auto& row : ScreenCells)
      for (auto& cell : row) cell = {'x', 0x07};
    ConsoleWindow(1, 1, 80, 24);
    AnsiWrite(ESC "[1;44m");
  }
};

struct EraseCase {
  const char* name;
  std::string input;
  int fromColumn, fromRow, toColumn, toRow;  // the blanked cells, absolute, row by row
  ConsoleWindowRect window;                  // afterwards, as before
  int column, row;                           // the cursor, window-relative, as before
};

// In the region of rows 5-10, ESC[3;7H stands on screen row 7, so J blanks from 7,7 to the end of
// row 10, and 1J from the start of row 5 up to and including 7,7. Cursor, window and colours have
// to come out unchanged.
TEST_F(AnsiEraseTest, ErasesAroundTheCursorInPlace) {
  const EraseCase cases[] = {
      {"Below", ESC "[10;5H" ESC "[J", 5, 10, 80, 24, {1, 1, 80, 24}, 5, 10},
      {"BelowZero", ESC "[10;5H" ESC "[0J", 5, 10, 80, 24, {1, 1, 80, 24}, 5, 10},
      {"BelowMalformed", ESC "[10;5H" ESC "[:J", 5, 10, 80, 24, {1, 1, 80, 24}, 5, 10},
      {"BelowFromLastCell", ESC "[24;80H" ESC "[J", 80, 24, 80, 24, {1, 1, 80, 24}, 80, 24},
      {"BelowFromHome", ESC "[H" ESC "[J", 1, 1, 80, 24, {1, 1, 80, 24}, 1, 1},
      {"Above", ESC "[10;5H" ESC "[1J", 1, 1, 5, 10, {1, 1, 80, 24}, 5, 10},
      {"AboveFromHome", ESC "[H" ESC "[1J", 1, 1, 1, 1, {1, 1, 80, 24}, 1, 1},
      {"BelowInRegion", ESC "[5;10r" ESC "[3;7H" ESC "[J", 7, 7, 80, 10, {1, 5, 80, 10}, 7, 3},
      {"AboveInRegion", ESC "[5;10r" ESC "[3;7H" ESC "[1J", 1, 5, 7, 7, {1, 5, 80, 10}, 7, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    AnsiWrite(c.input);
    for (int row = 1; row <= 25; ++row) {
      for (int column = 1; column <= 80; ++column) {
        // Row first, because pairs compare by their first member: row 10, column 80 comes before
        // row 11, column 1, which is reading order.
        const auto at = std::make_pair(row, column);
        const bool blank = at >= std::make_pair(c.fromRow, c.fromColumn) && at <= std::make_pair(c.toRow, c.toColumn);
        SCOPED_TRACE(testing::Message() << "cell " << column << "," << row);
        ASSERT_EQ(Char(column, row), blank ? ' ' : 'x');
        ASSERT_EQ(Attr(column, row), blank ? 0x1F : 0x07);  // the current background, not black
      }
    }
    auto w = ConsoleCurrentWindow();
    EXPECT_EQ(std::tie(w.left, w.top, w.right, w.bottom),
              std::tie(c.window.left, c.window.top, c.window.right, c.window.bottom));
    EXPECT_EQ(ConsoleWhereX(), c.column);
    EXPECT_EQ(ConsoleWhereY(), c.row);
    EXPECT_EQ(ConsoleTextAttr(), 0x1F);
    EXPECT_EQ(Emulator.savedColumn, 0);  // the saved position is the sequences' own
    EXPECT_EQ(Emulator.savedRow, 0);
  }
}

TEST_F(AnsiEraseTest, ClearTheTerminalWayKeepsTheDoorsRows) {
  // ESC[H ESC[J, then writing on: nothing lands on row 25.
  AnsiWrite(ESC "[H" ESC "[J" ESC "[24;1Hy");
  EXPECT_EQ(Char(1, 24), 'y');
  EXPECT_EQ(Row(25), std::string(80, 'x'));
}

// Unlike J and 1J, 2J moves the cursor, here from column 5, row 10 to 1,1. It clears the window
// only, so row 25 keeps its 'x'.
TEST_F(AnsiEraseTest, ScreenClearKeepsColours) {
  AnsiWrite(ESC "[10;5H" ESC "[2J");
  for (int r = 1; r <= 24; ++r) EXPECT_EQ(Row(r), std::string(80, ' ')) << r;
  EXPECT_EQ(Row(25), std::string(80, 'x'));
  EXPECT_EQ(ConsoleTextAttr(), 0x1F);
  EXPECT_EQ(ConsoleWhereX(), 1);
  EXPECT_EQ(ConsoleWhereY(), 1);
  auto w = ConsoleCurrentWindow();
  EXPECT_EQ(std::tie(w.top, w.bottom), std::make_tuple(1, 24));
}

// --- State ---

using AnsiStateTest = DoorTest;

// The four slots read here hold 1 to 4; a fifth number still takes effect, as
// FifthParameterApplies shows. A shorter sequence has to zero the slots it does not fill, or 2, 3
// and 4 would still stand there after ESC[7m.
TEST_F(AnsiStateTest, ColourParametersFillFourSlots) {
  AnsiWrite(ESC "[1;2;3;4;5m");
  EXPECT_EQ(std::vector<int16_t>(Emulator.params, Emulator.params + 4), (std::vector<int16_t>{1, 2, 3, 4}));
  AnsiWrite(ESC "[7m");
  EXPECT_EQ(std::vector<int16_t>(Emulator.params, Emulator.params + 4), (std::vector<int16_t>{7, 0, 0, 0}));
  EXPECT_EQ(Emulator.sgrBackground, 7);
}

// ESC[1;32m arrives in three writes, cut even between the digits of 32, so its parameters have to
// be kept as text until the final comes. The result is bright, 8, plus green, 2: 0Ah.
TEST_F(AnsiStateTest, OpenSequenceSurvivesBetweenWrites) {
  AnsiWrite(ESC "[1");
  EXPECT_TRUE(Emulator.escapePending);
  EXPECT_TRUE(Emulator.sequenceOpen);
  EXPECT_EQ(Emulator.paramText, "1");
  AnsiWrite(";3");
  AnsiWrite("2mok");
  EXPECT_FALSE(Emulator.escapePending);
  EXPECT_EQ(Row(1).substr(0, 3), "ok ");
  EXPECT_EQ(Attr(1, 1), 0x0A);
}

// An empty text must not count as a character, or it would end the escape that waits for its
// second byte. After ESC alone `escapePending` is set and `sequenceOpen` is not: that one needs
// the '['.
TEST_F(AnsiStateTest, EmptyWriteDoesNothing) {
  AnsiWrite(Text());
  AnsiWrite(ESC);
  AnsiWrite(Text());
  EXPECT_TRUE(Emulator.escapePending);
  EXPECT_FALSE(Emulator.sequenceOpen);
  EXPECT_EQ(ConsoleWhereX(), 1);
}

// --- The fast path against the byte-by-byte one ---

struct Snapshot {
  std::vector<uint8_t> cells;
  int x, y, left, top, right, bottom, attr;
  // Parser state is compared as well, since two paths can draw the same screen and still stand at
  // different points of a sequence; the difference would show only with the next write.
  uint8_t escapePending, sequenceOpen, sequenceDropped, savedColumn, savedRow, savedAttribute, fg, bg, bold;
  std::string paramText, sent;
  // Compares each member in turn. The numbers have no initial value, so a member added here has to
  // be set in Take as well, or two equal states may compare unequal.
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const RecordingDriver& link) {
  Snapshot s;
  s.cells.resize(sizeof ScreenCells);
  std::memcpy(s.cells.data(), ScreenCells, sizeof ScreenCells);
  auto w = ConsoleCurrentWindow();
  s.x = ConsoleWhereX();
  s.y = ConsoleWhereY();
  s.left = w.left;
  s.top = w.top;
  s.right = w.right;
  s.bottom = w.bottom;
  s.attr = ConsoleTextAttr();
  const AnsiState& e = Emulator;
  s.escapePending = e.escapePending;
  s.sequenceOpen = e.sequenceOpen;
  s.sequenceDropped = e.sequenceDropped;
  s.savedColumn = e.savedColumn;
  s.savedRow = e.savedRow;
  s.savedAttribute = e.savedAttribute;
  s.fg = e.sgrForeground;
  s.bg = e.sgrBackground;
  s.bold = e.sgrBold;
  s.paramText = e.paramText;
  s.sent = link.sent;
  return s;
}

// Streams heavy in everything the emulator and the console treat specially.
std::string RandomStream(std::mt19937& rng, std::size_t length) {
  // Joined at random, the pieces give whole sequences, broken ones and digits as plain text. Three
  // runs of 120 ones go past the 255 characters of parameter text that are kept; 200 spaces fill
  // more than two rows.
  static const std::string kPieces[] = {std::string(120, '1'), std::string(200, ' '),
      ESC "[", ESC, "[", ";", "0", "1", "2", "5", "9", "25", "80", "255", "?", " ", "-",
      "A",     "B", "C", "D", "H", "f", "J", "K", "m", "n", "r", "s",   "u", "7", "8",
      "\t",    "\f", "\b", "\r", "\n", "x", "Hello", "31", "44", "\x07", "\xb0", "                    ",
      "\x18", "\x1a", "\x7f", "<", ">", "=", "!", "G", "@", "h", "l", ESC "[6n", ESC "[?6n"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  // The last piece is added whole, so the stream is `length` to `length` + 199 bytes long.
  std::string s;
  while (s.size() < length) s += kPieces[pick(rng)];
  return s;
}

// Feeds one stream twice from the same start, byte by byte and in three writes, and wants equal
// snapshots. The seed is fixed, so a failing round comes up again in the next run. A cut may fall
// at 0, at the end or twice on the same place, which makes empty writes part of the test.
TEST_F(AnsiStateTest, WholeWritesMatchSingleCharacters) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    std::string stream = RandomStream(rng, 600);
    std::uniform_int_distribution<std::size_t> cut(0, stream.size());
    std::size_t a = cut(rng), b = cut(rng);
    // The parts are cut at `a` and then at `b`, so `a` must not be the larger: `b - a` is unsigned
    // and would wrap.
    if (a > b) std::swap(a, b);

    SetUp();
    link.sent.clear();
    for (char ch : stream) AnsiPutChar(static_cast<uint8_t>(ch));
    Snapshot bytes = Take(link);

    SetUp();
    link.sent.clear();
    AnsiWrite(stream.data(), a);
    AnsiWrite(stream.data() + a, b - a);
    AnsiWrite(stream.data() + b, stream.size() - b);
    Snapshot whole = Take(link);
    ASSERT_TRUE(bytes == whole) << "round " << round;
  }
}

// The line as when each character goes to the caller and then to the emulator, one at a time.
std::string OneAtATime(RecordingDriver& link, const std::string& data) {
  link.sent.clear();
  for (char ch : data) {
    // Sent first and only then given to the emulator, so the answer to ESC[6n lands right after
    // its n and before the next character of the text.
    FossilSend(std::string_view(&ch, 1));
    AnsiPutChar(static_cast<uint8_t>(ch));
  }
  return link.sent;
}

// A text the caller gets too reaches the line once the emulator has read it, each answer
// right after the final of its request (`at`: the bytes of the text before the answer), and
// nowhere else: from every state the emulator can stand in when the text starts.
TEST_F(AnsiStateTest, AnswersFollowTheirRequestsOnTheLine) {
  struct AnswerCase {
    const char* name;
    std::string before;  // already fed
    std::string data;
    std::size_t at;      // the data's size: no answer, or one at the very end
  };
  // `at` counts bytes of `data` alone: in Report "ab" is 2 and ESC[6n is 4, so 6. OpenSequence has
  // its ESC[6 in `before`, so the answer comes after 1 byte, the n. PrivateReport gets no answer
  // to its first request and one to its second at 5 + 4 = 9, the very end.
  const AnswerCase cases[] = {
      {"Report", "", "ab" ESC "[6nxy", 6},
      {"ReportAnyParameter", "", ESC "[n" ESC "[6n", 3},
      {"NoReport", "", "ab" ESC "[6;1H" ESC "[5m", 12},
      {"PrivateReport", "", ESC "[?6n" ESC "[6n", 9},
      {"IntermediateReport", "", ESC "[6 n" ESC "[6n", 9},
      {"ControlInside", "", ESC "[6\r\nn.", 6},
      {"EscStartsAnew", "", ESC "[?6" ESC "[6n.", 8},
      {"CanDrops", "", ESC "[6\x18n" ESC "[n", 8},
      {"EscEscIsNoSequence", "", ESC ESC "[6n", 5},
      {"OtherEscape", "", ESC "7[6n", 5},
      {"OpenSequence", ESC "[6", "n..", 1},
      {"OpenDropped", ESC "[?", "6n" ESC "[n", 5},
      {"OpenEscape", ESC, "[6n.", 3},
      {"OverlongStillAnswers", ESC "[" + std::string(300, '0'), "n.", 1},
      {"ThirdEscStartsOne", "", ESC ESC ESC "[6n.", 6},
      {"OpenEscapeTakesAnEsc", ESC, ESC "[6n" ESC "[n", 7},
      {"OpenEscapeBeforeTwoEscs", ESC, ESC ESC "[6n", 5},
      {"DigitsBeforeAPlainN", "", "x5n;n" ESC "[5n", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    AnsiWrite(c.before);
    const std::string expected = OneAtATime(link, c.data);
    // The reference is itself checked against the table before it is used: up to `at` the line has
    // to be the text alone, with no earlier answer.
    ASSERT_EQ(expected.compare(0, c.at, c.data, 0, c.at), 0);
    if (c.at < c.data.size()) {
      ASSERT_GT(expected.size(), c.data.size());
      EXPECT_EQ(expected[c.at], '\x1b');
    }
    SetUp();
    AnsiWrite(c.before);
    link.sent.clear();
    AnsiWriteSent(c.data.data(), c.data.size());
    EXPECT_EQ(link.sent, expected);
  }
}

// Texts cut anywhere, inside a sequence or just after an ESC as well, as the display's runs
// and pipe texts are.
TEST_F(AnsiStateTest, SentTextsMatchSingleCharacters) {
  std::mt19937 rng(77);
  // At least 1, so the loop below moves on with each turn; at most 300, so a stream of 600 bytes
  // or more goes out in two parts or more.
  std::uniform_int_distribution<std::size_t> cut(1, 300);
  for (int round = 0; round < 200; ++round) {
    std::string stream = RandomStream(rng, 600);
    SetUp();
    OneAtATime(link, stream);
    Snapshot bytes = Take(link);

    SetUp();
    link.sent.clear();
    for (std::size_t i = 0; i < stream.size();) {
      const std::size_t n = std::min(cut(rng), stream.size() - i);
      AnsiWriteSent(stream.data() + i, n);
      i += n;
    }
    Snapshot runs = Take(link);
    ASSERT_TRUE(bytes == runs) << "round " << round;
  }
}

// The console's run writer must keep every rule of its one-character writer.
TEST_F(AnsiStateTest, ConsoleRunsMatchSingleCharacters) {
  std::mt19937 rng(99);
  const char alphabet[] = "abcdefgh \x07\b\r\n\xdb";
  // `sizeof` counts the closing zero byte and the range includes its upper end, so - 2 stops at
  // the last real character.
  std::uniform_int_distribution<int> pick(0, sizeof alphabet - 2);
  // The whole screen, the door's rows, a box of 16 columns by 4 rows, and a single cell in the
  // corner, where the cursor is at the right and the bottom edge at once.
  const ConsoleWindowRect windows[] = {{1, 1, 80, 25}, {1, 1, 80, 24}, {5, 3, 20, 6}, {80, 25, 80, 25}};
  for (const auto& w : windows) {
    for (int round = 0; round < 20; ++round) {
      std::string stream;
      // About one character in fourteen is a line feed, so 3000 of them run well past 25 rows and
      // scrolling is tested too.
      for (int i = 0; i < 3000; ++i) stream.push_back(alphabet[pick(rng)]);

      SetUp();
      ConsoleWindow(w.left, w.top, w.right, w.bottom);
      ConsoleSetTextAttr(static_cast<uint8_t>(round));
      for (char ch : stream) ConsoleWrite(ch);
      Snapshot single = Take(link);

      SetUp();
      ConsoleWindow(w.left, w.top, w.right, w.bottom);
      ConsoleSetTextAttr(static_cast<uint8_t>(round));
      // One call for the whole stream: controls and wraps now fall inside the run and have to act
      // there just as they do in ConsoleWrite.
      ConsoleWriteRun(stream.data(), stream.size());
      Snapshot run = Take(link);
      ASSERT_TRUE(single == run) << w.left << "," << w.top << " round " << round;
    }
  }
}

}  // namespace
