// Headers of the kind art editors and terminals write today, shown by the built program as a
// BBS runs it: the sysop's screen (the snapshot) must show what the caller's terminal shows,
// here libvterm at 80x24 fed every byte the caller received. The headers keep clear of what
// the local screen does on purpose unlike a terminal: no row fills all 80 columns, every
// ESC[2J (the door's own too) is followed by ESC[H, and no region starts below row 1 (the
// door's positions are relative to a region, a terminal's only in origin mode).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/caller_file.h"
#include "support/door_run.h"
#include "support/vterm_screen.h"

namespace {

const std::string E = "\x1b[";
const char* kFooterPromptTail = "\x1b[0;36mte\x1b[1;30mr ]";

std::string DoorSys() {
  const char* lines[] = {"COM2:", "19200", "8", "1", "19200", "Y", "Y", "Y", "Y", "Jonas Fairweather",
                         "Harbour Town, ME", "207-555-0142", "207-555-0199", "secret", "50", "112",
                         "12/21/26", "2700", "45", "GR"};
  std::string s;
  for (const char* l : lines) s += std::string(l) + "\r\n";
  return s;
}

// The run of one header, two callers in today's file.
DoorRun RunWithHeader(const std::string& header) {
  TempDir dir;
  dir.Write("vantobel.cfg", "Test BBS\r\nMarta Ostrova\r\nDOOR.SYS\r\n38400\r\n");
  dir.Write("DOOR.SYS", DoorSys());
  dir.Write("vantobel.dat", header);
  dir.Write("ezycom/.keep", "");
  WriteCallerFile(dir.path + "/ezycom/TODAY.BBS", {{1, "Ada Lindqvist", "", "Brightwater", 38400, 0x01},
                                                   {2, "Bo Harkness", "", "Lowmoor", 0, 0x84}});
  DoorRun r;
  r.directory = dir.path;
  r.env = {"EZY=" + dir.path + "/ezycom"};
  r.steps = {{kFooterPromptTail, "\r"}};
  r.Run();
  return r;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A row's colours, one hex digit a cell: the backgrounds, and the foregrounds of the cells
// where something is drawn ('.' elsewhere, where a foreground shows nowhere).
struct RowColours {
  std::string backgrounds, foregrounds;
};

RowColours SnapshotColours(const DoorRun& r, int row) {
  const std::string& hex = r.attrs[static_cast<std::size_t>(row - 1)];
  const std::string& text = r.screen[static_cast<std::size_t>(row - 1)];
  RowColours c;
  for (std::size_t i = 0; i < 80; ++i) {
    c.backgrounds.push_back(hex[2 * i]);
    c.foregrounds.push_back(text[i] == ' ' ? '.' : hex[2 * i + 1]);
  }
  return c;
}

RowColours CallerColours(const VtermScreen& screen, int row, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  RowColours c;
  for (int column = 1; column <= 80; ++column) {
    const uint8_t attr = screen.Attr(column, row);
    c.backgrounds.push_back(kHex[attr >> 4]);
    c.foregrounds.push_back(text[static_cast<std::size_t>(column - 1)] == ' ' ? '.' : kHex[attr & 0x0F]);
  }
  return c;
}

// Rows first..last of both screens: the same text, and the same colours wherever they show.
// The rows compared hold ASCII only.
void ExpectSameRows(const DoorRun& r, int first, int last) {
  ASSERT_EQ(r.exitCode, 0);
  ASSERT_EQ(r.screen.size(), 25u);
  ASSERT_EQ(r.attrs.size(), 25u);
  VtermScreen caller(24, 80);
  caller.Feed(r.received);
  for (int row = first; row <= last; ++row) {
    SCOPED_TRACE(testing::Message() << "row " << row);
    const std::string& local = r.screen[static_cast<std::size_t>(row - 1)];
    ASSERT_EQ(local.size(), 80u);
    ASSERT_EQ(Trimmed(local), caller.Row(row));
    const RowColours mine = SnapshotColours(r, row), theirs = CallerColours(caller, row, local);
    EXPECT_EQ(mine.backgrounds, theirs.backgrounds);
    EXPECT_EQ(mine.foregrounds, theirs.foregrounds);
  }
}

}  // namespace

// Editors start their files with ESC[?7h; terminals' own strings carry ESC[?25l, ESC[?33h.
TEST(EmulatorProgram, PrivateModesDoNotSwallowTheText) {
  std::string h = E + "H" + E + "?7h" + E + "0;1;36mHello from the art editor" + E + "?25l, cursor hidden\r\n";
  h += E + "0;33m" + E + "?33hHigh intensity backgrounds, Harbour & Hill\r\n";
  h += E + "?7h" + E + "?25lHidden cursor, " + E + "1;32mgreen Heading" + E + "0m\r\n";
  h += "Fourth row" + E + "?33h ends Here\r\n";
  ExpectSameRows(RunWithHeader(h), 1, 5);
}

// A region from the top, scrolled in, then given back with ESC[r: the list rows below follow.
TEST(EmulatorProgram, RegionsAreGivenBack) {
  std::string h = E + "H" + E + "0;37;44mBanner above everything\r\n";
  h += E + "1;6r";
  for (int i = 1; i <= 9; ++i) h += E + "0;3" + std::to_string(i % 7 + 1) + "mScrolled line " + std::to_string(i) + "\r\n";
  h += E + "r" + E + "0mBack on row one\r\n";
  h += E + "10;5HRow ten, column five" + E + "16;1H" + E + "1;35mLast header row";
  ExpectSameRows(RunWithHeader(h), 1, 18);  // the header and the two caller rows
}

// Erase below and above in the colours of the moment; the window and the cursor stay.
TEST(EmulatorProgram, EraseBelowAndAboveKeepTheWindow) {
  std::string h = E + "H" + E + "J" + E + "0;37;44m";  // the clear string of terminal descriptions
  for (int i = 1; i <= 12; ++i) h += "Row " + std::to_string(i) + " of the header, a text that stays short\r\n";
  h += E + "0;30;41m" + E + "4;20H" + E + "1J" + E + "1;33mmark";
  h += E + "10;30H" + E + "0;42m" + E + "0J" + E + "1;37mafter";
  h += E + "12;1H" + E + "0mRow twelve again" + E + "16;1HRow sixteen";
  ExpectSameRows(RunWithHeader(h), 1, 16);
}

// Counts past the edge stop at it; positions beyond the window are clamped.
TEST(EmulatorProgram, MovesStopAtTheEdge) {
  std::string h = E + "H" + E + "0;1;37mTop line\r\nsecond" + E + "255Bbottom row";
  h += E + "3;1H" + E + "255C" + E + "5Dedge";
  h += E + "4;1Habc" + E + "255DX";
  h += E + "6;10H" + E + "255Aup";
  h += E + "30;90H" + E + "3DZ";
  h += E + "8;200H" + E + "10D" + E + "0;36mright";
  h += E + "12;1HRow twelve";
  const DoorRun r = RunWithHeader(h);
  ExpectSameRows(r, 1, 16);
  ExpectSameRows(r, 24, 24);
}
