// The emulator against libvterm on what both agree on: text that stays left of column 80,
// CR LF above the bottom row, colours 0, 1, 30-37 and 40-47, moves and positions (clamped at
// the edges), erase to the end of the line and of the screen and from its start, and
// sequences a terminal takes in without a visible change. Full screen window, vterm 80x25.
#include <vterm.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "door/ansi.h"
#include "door/console.h"
#include "support/door_test.h"
#include "support/vterm_screen.h"

namespace {

// ANSI colour number to PC colour.
constexpr uint8_t kPcColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct VTermDeleter {
  void operator()(VTerm* vt) const { vterm_free(vt); }
};

// One random stream and where its cursor ends, tracked as both terminals must see it.
class StreamMaker {
 public:
  explicit StreamMaker(uint32_t seed) : rng_(seed) {}

  std::string Make(int pieces) {
    std::string s = "\x1b[0m";  // our emulator starts white, vterm at its default grey
    column_ = row_ = 1;
    for (int i = 0; i < pieces; ++i) {
      switch (Pick(0, 11)) {
        case 0:
        case 1:
        case 2:
          Text(s);
          break;
        case 3:
          if (row_ < 25) {
            s += "\r\n";
            ++row_;
            column_ = 1;
          } else {
            s += "\r";
            column_ = 1;
          }
          break;
        case 4:
        case 5:
          Colour(s);
          break;
        case 6:
          Position(s);
          break;
        case 7:
        case 8:
          Move(s);
          break;
        case 9:
          s += "\x1b[K";
          break;
        case 10:
          Erase(s);
          break;
        case 11:
          Unseen(s);
          break;
      }
    }
    return s;
  }

  int column() const { return column_; }
  int row() const { return row_; }

 private:
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  void Text(std::string& s) {
    if (column_ > 79) return;
    int length = Pick(1, std::min(30, 80 - column_));
    for (int i = 0; i < length; ++i) s.push_back(static_cast<char>(Pick(' ', '~')));
    column_ += length;
  }

  void Colour(std::string& s) {
    s += "\x1b[";
    int count = Pick(1, 3);
    for (int i = 0; i < count; ++i) {
      if (i > 0) s += ';';
      int kind = Pick(0, 3);
      int v = kind == 0 ? 0 : kind == 1 ? 1 : kind == 2 ? 30 + Pick(0, 7) : 40 + Pick(0, 7);
      s += std::to_string(v);
    }
    s += 'm';
  }

  void Position(std::string& s) {
    switch (Pick(0, 3)) {
      case 0:
        s += "\x1b[H";
        column_ = row_ = 1;
        return;
      case 1:
        row_ = Pick(1, 25);
        column_ = 1;
        s += "\x1b[" + std::to_string(row_) + "H";
        return;
      case 2: {  // beyond the edges
        const int row = Pick(1, 300), column = Pick(1, 300);
        s += "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
        row_ = std::min(row, 25);
        column_ = std::min(column, 80);
        return;
      }
      default:
        row_ = Pick(1, 25);
        column_ = Pick(1, 80);
        s += "\x1b[" + std::to_string(row_) + ";" + std::to_string(column_) + (Pick(0, 1) ? "H" : "f");
        return;
    }
  }

  void Erase(std::string& s) {
    static const char* const kErase[] = {"\x1b[J", "\x1b[0J", "\x1b[1J"};
    s += kErase[Pick(0, 2)];
  }

  // A mode the terminal has on already, the cursor's look, a sequence cancelled halfway.
  void Unseen(std::string& s) {
    static const char* const kUnseen[] = {"\x1b[?7h", "\x1b[?25l", "\x1b[?33h", "\x1b[5;5\x18", "\x1b[2\x1a"};
    s += kUnseen[Pick(0, 4)];
  }

  void Move(std::string& s) {
    static const char kFinals[] = "ABCD";
    const int direction = Pick(0, 3);
    const int room[4] = {row_ - 1, 25 - row_, 80 - column_, column_ - 1};
    // Now and then past the edge, where both stop.
    int n = Pick(0, 3) == 0 ? Pick(1, 300) : Pick(1, std::max(1, room[direction]));
    s += "\x1b[";
    if (n > 1 || Pick(0, 1)) s += std::to_string(n);
    s += kFinals[direction];
    n = std::min(n, room[direction]);
    switch (direction) {
      case 0: row_ -= n; break;
      case 1: row_ += n; break;
      case 2: column_ += n; break;
      case 3: column_ -= n; break;
    }
  }

  std::mt19937 rng_;
  int column_ = 1, row_ = 1;
};

struct VCell {
  uint8_t ch, foreground, background;
};

VCell ReadVTerm(VTermScreen* screen, int column, int row) {
  VTermScreenCell cell{};
  vterm_screen_get_cell(screen, VTermPos{row - 1, column - 1}, &cell);
  VCell out{};
  out.ch = cell.chars[0] == 0 ? ' ' : static_cast<uint8_t>(cell.chars[0]);
  out.foreground = VTERM_COLOR_IS_INDEXED(&cell.fg) && !VTERM_COLOR_IS_DEFAULT_FG(&cell.fg)
                       ? kPcColour[cell.fg.indexed.idx & 7]
                       : 7;
  if (cell.attrs.bold) out.foreground |= 8;  // bold is the bright foreground here
  out.background = VTERM_COLOR_IS_INDEXED(&cell.bg) && !VTERM_COLOR_IS_DEFAULT_BG(&cell.bg)
                       ? kPcColour[cell.bg.indexed.idx & 7]
                       : 0;
  return out;
}

using AnsiVTermTest = DoorTest;

TEST_F(AnsiVTermTest, GeneratedStreamsRenderAlike) {
  Door.localMode = 1;
  int coloured = 0;  // streams that left something other than grey on black: the check bites
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SetUp();
    Door.localMode = 1;
    StreamMaker maker(seed);
    const std::string stream = maker.Make(200);

    std::unique_ptr<VTerm, VTermDeleter> vt(vterm_new(25, 80));
    vterm_set_utf8(vt.get(), 0);
    VTermScreen* screen = vterm_obtain_screen(vt.get());
    vterm_screen_reset(screen, 1);
    vterm_input_write(vt.get(), stream.data(), stream.size());

    AnsiWrite(stream);

    VTermPos cursor{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt.get()), &cursor);
    ASSERT_EQ(cursor.col + 1, maker.column()) << "seed " << seed;
    ASSERT_EQ(cursor.row + 1, maker.row()) << "seed " << seed;
    ASSERT_EQ(ConsoleWhereX(), maker.column()) << "seed " << seed;
    ASSERT_EQ(ConsoleWhereY(), maker.row()) << "seed " << seed;

    bool colour = false;
    for (int row = 1; row <= 25; ++row) {
      for (int column = 1; column <= 80; ++column) {
        const VCell want = ReadVTerm(screen, column, row);
        const uint8_t attr = Attr(column, row);
        const uint8_t ch = Char(column, row);
        ASSERT_EQ(ch, want.ch) << "seed " << seed << " at " << column << "," << row;
        ASSERT_EQ(attr >> 4, want.background) << "seed " << seed << " at " << column << "," << row;
        if (ch != ' ') {  // a blank's foreground shows nowhere
          ASSERT_EQ(attr & 0x0F, want.foreground) << "seed " << seed << " at " << column << "," << row;
        }
        colour = colour || attr != 0x07;
      }
    }
    coloured += colour;
  }
  EXPECT_GT(coloured, 250);
}

}  // namespace

// The caller-side terminal of the program tests: a CP437 terminal shows 80h-FFh as glyphs
// (9Bh is not a CSI), a UTF-8 one decodes, colours read back as PC attributes.
TEST(VtermScreenTest, ShowsWhatTheCallersTerminalWould) {
  VtermScreen cp437;
  cp437.Feed("\xc4\x9b\x1b[1;31mA\x1b[0;34;47mB\x1b[6n");
  EXPECT_EQ(cp437.Row(1), "\u2500\u00a2AB");
  EXPECT_EQ(cp437.Attr(3, 1), 0x0C);
  EXPECT_EQ(cp437.Attr(4, 1), 0x71);
  EXPECT_EQ(cp437.TakeAnswer(), "\x1b[1;5R");

  VtermScreen utf8(24, 80, VtermCharset::Utf8);
  utf8.Feed("\xe2\x94\x80x\r\n\x1b[2J\x1b[Hy");
  EXPECT_EQ(utf8.Row(1), "y");
  EXPECT_EQ(utf8.CursorColumn(), 2);
  EXPECT_EQ(utf8.CursorRow(), 1);
}
