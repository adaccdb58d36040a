#include "platform/screen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log.h"

namespace {

std::vector<std::string> SnapshotLines() {
  char path[] = "/tmp/vantobel-snapshot-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  ScreenWriteSnapshot(path);
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  unlink(path);
  std::string text = all.str();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  std::stringstream split(text);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  return lines;
}

size_t CodePoints(const std::string& utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScreenBlank();
  }
};

TEST_F(ScreenTest, SnapshotHasCharactersAttributesAndCursor) {
  // Row 1: every control byte, then NUL, 7Fh and a few CP437 letters.
  for (int b = 1; b < 32; ++b) ScreenCells[0][b - 1] = {static_cast<uint8_t>(b), 0x07};
  ScreenCells[0][31] = {0x00, 0x07};
  ScreenCells[0][32] = {0x7F, 0x07};
  ScreenCells[0][33] = {0xC4, 0x07};
  ScreenCells[0][34] = {0x82, 0x07};
  ScreenCells[0][35] = {'A', 0x07};
  ScreenCells[24][79] = {0xDB, 0xAF};
  ScreenCells[0][0].attr = 0x1E;
  ScreenCursorColumn = 7;
  ScreenCursorRow = 3;

  std::vector<std::string> lines = SnapshotLines();
  ASSERT_EQ(lines.size(), 51u);
  for (int r = 0; r < 25; ++r) EXPECT_EQ(CodePoints(lines[r]), 80u) << "row " << r + 1;
  EXPECT_EQ(lines[0], "☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼"
                      " ⌂─éA" + std::string(80 - 36, ' '));
  EXPECT_EQ(lines[1], std::string(80, ' '));
  EXPECT_EQ(lines[24], std::string(79, ' ') + "█");

  for (int r = 25; r < 50; ++r) EXPECT_EQ(lines[r].size(), 160u) << "attribute row " << r - 24;
  EXPECT_EQ(lines[25].substr(0, 6), "1e0707");
  std::string plain;
  for (int i = 0; i < 80; ++i) plain += "07";
  EXPECT_EQ(lines[26], plain);
  EXPECT_EQ(lines[49].substr(154), "0707af");
  EXPECT_EQ(lines[50], "cursor 7 3");
}

struct BadSetting {
  const char* name;
  const char* local;
  bool detach;  // lose the controlling terminal first
  const char* message;
};

void PrintTo(const BadSetting& b, std::ostream* os) { *os << b.name; }

class ScreenStartError : public ::testing::TestWithParam<BadSetting> {};

TEST_P(ScreenStartError, EndsWithOneAndSaysWhy) {
  const BadSetting& b = GetParam();
  EXPECT_EXIT(
      {
        if (b.detach) setsid();
        setenv("DOOR_LOCAL", b.local, 1);
        LogStart();  // the end's line on standard error
        ScreenStart();
      },
      ::testing::ExitedWithCode(1), b.message);
}

const BadSetting kBad[] = {
    {"Bogus", "bogus", false, "DOOR_LOCAL must be tty or none, not \"bogus\""},
    {"CaseMatters", "TTY", false, "DOOR_LOCAL must be tty or none"},
    {"TtyWithoutTerminal", "tty", true, "DOOR_LOCAL=tty, but there is no terminal"},
};

INSTANTIATE_TEST_SUITE_P(Table, ScreenStartError, ::testing::ValuesIn(kBad),
                         [](const ::testing::TestParamInfo<BadSetting>& info) { return std::string(info.param.name); });

TEST(ScreenStartNone, KeepsTheScreenInMemory) {
  setenv("DOOR_LOCAL", "none", 1);
  ScreenCells[3][3] = {'x', 0x4F};
  ScreenStart();
  EXPECT_FALSE(Screen().HasKeyboard());
  EXPECT_FALSE(Screen().KeyReady());
  EXPECT_EQ(ScreenCells[3][3].ch, ' ');  // start blanks video memory
  EXPECT_EQ(ScreenCells[3][3].attr, 0x07);
}

}  // namespace
