#include "door/ansi.h"

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "door/console.h"
#include "support/door_test.h"

#define ESC "\x1b"

namespace {

// Cells expected on the screen: text from an absolute column and row; attr -1 is not checked.
struct Cells {
  int column, row;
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
  void Fresh(const AnsiCase& c) {
    TearDown();
    SetUp();
    link.sent.clear();
    for (auto& row : ScreenCells)
      for (auto& cell : row) cell = {'.', 0x07};
    Door.localMode = c.local;
    ConsoleGotoXY(c.startColumn, c.startRow);
  }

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
    {"MalformedIsReset", ESC "[1;31m" ESC "[xm", 1, 1, 1, 1, 0x07},
    {"EmptyPieceIsReset", ESC "[1;31;m", 1, 1, 1, 1, 0x07},
    {"FifthParameterApplies", ESC "[0;0;0;0;1;32;43m", 1, 1, 1, 1, 0x6A},

    // Cursor position.
    {"Position", ESC "[5;10H", 1, 1, 10, 5, 0x07},
    {"PositionF", ESC "[25;80f", 1, 1, 80, 25, 0x07},
    {"HomeEmpty", ESC "[H", 20, 10, 1, 1, 0x07},
    {"HomeZeros", ESC "[0;0H", 20, 10, 1, 1, 0x07},
    {"HomeNegative", ESC "[-3;-4H", 20, 10, 1, 1, 0x07},
    {"RowOnly", ESC "[5H", 20, 10, 1, 5, 0x07},
    {"RowEmptyColumn", ESC "[5;H", 20, 10, 1, 5, 0x07},
    {"ColumnEmptyRow", ESC "[;5H", 20, 10, 5, 1, 0x07},
    {"RowBeyond25Ignored", ESC "[30;10H", 3, 3, 3, 3, 0x07},
    {"ColumnBeyond80Ignored", ESC "[5;81H", 3, 3, 3, 3, 0x07},
    {"ThirdParameterSpoilsColumn", ESC "[5;6;7H", 3, 3, 1, 5, 0x07},  // "6;7" is no number
    {"PrivateMarkerRunsToH", ESC "[?7hHi", 10, 10, 2, 1, 0x07, {{1, 1, "i.", 0x07}, {10, 10, ".", 0x07}}},

    // Relative moves: never clamped, targets taken modulo 256.
    {"UpTooFar", ESC "[10A", 5, 3, 5, 3, 0x07},
    {"Up", ESC "[2A", 5, 3, 5, 1, 0x07},
    {"UpDefault", ESC "[A", 5, 3, 5, 2, 0x07},
    {"UpZeroIsOne", ESC "[0A", 5, 3, 5, 2, 0x07},
    {"UpOverflowIsOne", ESC "[99999A", 5, 3, 5, 2, 0x07},
    {"Down", ESC "[3B", 5, 5, 5, 8, 0x07},
    {"DownTooFar", ESC "[30B", 5, 5, 5, 5, 0x07},
    {"DownWrapsModulo256", ESC "[255B", 5, 2, 5, 1, 0x07},
    {"Right", ESC "[5C", 3, 4, 8, 4, 0x07},
    {"RightTooFar", ESC "[80C", 3, 4, 3, 4, 0x07},
    {"Left", ESC "[2D", 3, 4, 1, 4, 0x07},
    {"LeftTooFar", ESC "[5D", 3, 4, 3, 4, 0x07},
    {"LeftToZero", ESC "[3D", 3, 4, 3, 4, 0x07},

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
    {"EscInsideSequenceKept", ESC "[3;9" ESC "[5H", 9, 9, 1, 3, 0x07},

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
    {"ReportAnyParameter", ESC "[?5n", 1, 25, 1, 25, 0x07, {}, ESC "[25;1R"},
    {"ReportLocal", ESC "[6n", 10, 5, 10, 5, 0x07, {}, "", true},

    // Overlong parameter text: 255 characters kept, then the final takes the last one off.
    {"LongestParameters", ESC "[" + std::string(251, ' ') + "5;7H", 9, 9, 7, 5, 0x07},
    {"OverlongParameters", ESC "[" + std::string(252, ' ') + "5;7H", 9, 9, 1, 5, 0x07},
    {"OverlongDigits", ESC "[" + std::string(254, '0') + "5;7H", 9, 9, 1, 1, 0x07},
};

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

TEST_F(AnsiWindowTest, RegionSetsWindowOneRowLower) {
  const WindowCase cases[] = {
      {"Empty", ESC "[r", {1, 1, 80, 1}, 1, 1},
      {"DoorWindow", ESC "[0;23r", {1, 1, 80, 24}, 1, 1},
      {"Inner", ESC "[4;9r", {1, 5, 80, 10}, 1, 1},
      {"BottomBeyond25", ESC "[5;30r", {1, 1, 80, 25}, 7, 9},
      {"Reversed", ESC "[9;4r", {1, 1, 80, 25}, 7, 9},
      {"ModuloTopRow", ESC "[0;279r", {1, 1, 80, 24}, 1, 1},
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

// The door's window (rows 1-24), the screen full of 'x' in white on blue, the cursor at
// column 5, row 10.
class AnsiEraseTest : public DoorTest {
 protected:
  void SetUp() override {
    DoorTest::SetUp();
    for (auto& row : ScreenCells)
      for (auto& cell : row) cell = {'x', 0x1F};
    ConsoleWindow(1, 1, 80, 24);
    AnsiWrite(ESC "[1;44m" ESC "[10;5H");
  }
  static bool Blank(int row) { return Row(row) == std::string(80, ' ') && Attr(1, row) == 0x0F; }
  static bool Kept(int row) { return Row(row) == std::string(80, 'x') && Attr(1, row) == 0x1F; }
  static void ExpectAfterDance(int column, int row) {
    auto w = ConsoleCurrentWindow();
    EXPECT_EQ(std::tie(w.left, w.top, w.right, w.bottom), std::make_tuple(1, 2, 80, 25));
    EXPECT_EQ(ConsoleWhereX(), column);
    EXPECT_EQ(ConsoleWhereY(), row);
    EXPECT_EQ(ConsoleTextAttr(), 0x0F);  // the background stays black
    EXPECT_EQ(Emulator.savedColumn, 5);
    EXPECT_EQ(Emulator.savedRow, 10);
  }
};

TEST_F(AnsiEraseTest, BelowBlanksToScreenBottom) {
  for (const char* seq : {ESC "[J", ESC "[0J", ESC "[zJ"}) {
    SCOPED_TRACE(seq + 1);
    SetUp();
    AnsiWrite(seq);
    for (int r = 1; r <= 10; ++r) EXPECT_TRUE(Kept(r)) << r;
    for (int r = 11; r <= 25; ++r) EXPECT_TRUE(Blank(r)) << r;
    ExpectAfterDance(5, 10);  // one screen row lower than before
  }
}

TEST_F(AnsiEraseTest, AboveBlanksFromRowTwo) {
  AnsiWrite(ESC "[1J");
  EXPECT_TRUE(Kept(1));
  for (int r = 2; r <= 10; ++r) EXPECT_TRUE(Blank(r)) << r;
  for (int r = 11; r <= 25; ++r) EXPECT_TRUE(Kept(r)) << r;
  ExpectAfterDance(5, 10);
  AnsiWrite("y");
  EXPECT_EQ(Char(5, 11), 'y');
}

TEST_F(AnsiEraseTest, InvalidWindowBlanksWholeWindow) {
  // Row 1 with "J" 1 asks for screen rows 2 to 1: the window stays and is cleared whole.
  AnsiWrite(ESC "[1;5H" ESC "[1J");
  for (int r = 1; r <= 24; ++r) EXPECT_TRUE(Blank(r)) << r;
  EXPECT_TRUE(Kept(25));
  auto w = ConsoleCurrentWindow();
  EXPECT_EQ(std::tie(w.top, w.bottom), std::make_tuple(2, 25));
  EXPECT_EQ(ConsoleWhereX(), 5);
  EXPECT_EQ(ConsoleWhereY(), 1);
}

TEST_F(AnsiEraseTest, ScreenClearKeepsColours) {
  AnsiWrite(ESC "[2J");
  for (int r = 1; r <= 24; ++r) EXPECT_EQ(Row(r), std::string(80, ' ')) << r;
  EXPECT_TRUE(Kept(25));
  EXPECT_EQ(ConsoleTextAttr(), 0x1F);
  auto w = ConsoleCurrentWindow();
  EXPECT_EQ(std::tie(w.top, w.bottom), std::make_tuple(1, 24));
}

// --- State ---

using AnsiStateTest = DoorTest;

TEST_F(AnsiStateTest, ColourParametersFillFourSlots) {
  AnsiWrite(ESC "[1;2;3;4;5m");
  EXPECT_EQ(std::vector<int16_t>(Emulator.params, Emulator.params + 4), (std::vector<int16_t>{1, 2, 3, 4}));
  AnsiWrite(ESC "[7m");
  EXPECT_EQ(std::vector<int16_t>(Emulator.params, Emulator.params + 4), (std::vector<int16_t>{7, 0, 0, 0}));
  EXPECT_EQ(Emulator.sgrBackground, 7);
}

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
  uint8_t escapePending, sequenceOpen, savedColumn, savedRow, savedAttribute, fg, bg, bold;
  std::string paramText, sent;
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
  static const std::string kPieces[] = {std::string(120, '1'), std::string(200, ' '),
      ESC "[", ESC, "[", ";", "0", "1", "2", "5", "9", "25", "80", "255", "?", " ", "-",
      "A",     "B", "C", "D", "H", "f", "J", "K", "m", "n", "r", "s",   "u", "7", "8",
      "\t",    "\f", "\b", "\r", "\n", "x", "Hello", "31", "44", "\x07", "\xb0", "                    "};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::string s;
  while (s.size() < length) s += kPieces[pick(rng)];
  return s;
}

TEST_F(AnsiStateTest, WholeWritesMatchSingleCharacters) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    std::string stream = RandomStream(rng, 600);
    std::uniform_int_distribution<std::size_t> cut(0, stream.size());
    std::size_t a = cut(rng), b = cut(rng);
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

// The console's run writer must keep every rule of its one-character writer.
TEST_F(AnsiStateTest, ConsoleRunsMatchSingleCharacters) {
  std::mt19937 rng(99);
  const char alphabet[] = "abcdefgh \x07\b\r\n\xdb";
  std::uniform_int_distribution<int> pick(0, sizeof alphabet - 2);
  const ConsoleWindowRect windows[] = {{1, 1, 80, 25}, {1, 1, 80, 24}, {5, 3, 20, 6}, {80, 25, 80, 25}};
  for (const auto& w : windows) {
    for (int round = 0; round < 20; ++round) {
      std::string stream;
      for (int i = 0; i < 3000; ++i) stream.push_back(alphabet[pick(rng)]);

      SetUp();
      ConsoleWindow(w.left, w.top, w.right, w.bottom);
      ConsoleSetTextAttr(static_cast<uint8_t>(round));
      for (char ch : stream) ConsoleWrite(ch);
      Snapshot single = Take(link);

      SetUp();
      ConsoleWindow(w.left, w.top, w.right, w.bottom);
      ConsoleSetTextAttr(static_cast<uint8_t>(round));
      ConsoleWriteRun(stream.data(), stream.size());
      Snapshot run = Take(link);
      ASSERT_TRUE(single == run) << w.left << "," << w.top << " round " << round;
    }
  }
}

}  // namespace
