/*
 * Fills the console's character cells, has them written out as a text snapshot and checks the file
 * line by line, then its mode, its replacement and a failed write. The cells and the cursor are
 * globals shared by the tests, so the fixture blanks them before each of its own. Starting the
 * screen with a bad DOOR_LOCAL ends the process, so those cases run in a child and are judged by
 * exit code and message. The write under a file-size limit runs in a child too, because the limit
 * holds for a whole process.
 */
#include "platform/console/screen.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iterator>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "support/temp_files.h"

namespace {

std::vector<std::string> SnapshotLines() {
  // mkstemp fills in the X's in place, so this must be a writable array and not a string literal.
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
  // Checked on the whole text because getline returns a last line the same way with or without its
  // newline.
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  std::stringstream split(text);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  return lines;
}

size_t CodePoints(const std::string& utf8) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. "é" is C3 A9: C3 counts,
  // A9 does not, which gives 1.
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
  // The loop above filled columns 0 to 30. The five cells from here to 35 make 36 in use, hence
  // the 80 - 36 spaces expected below.
  ScreenCells[0][31] = {0x00, 0x07};
  ScreenCells[0][32] = {0x7F, 0x07};
  ScreenCells[0][33] = {0xC4, 0x07};
  ScreenCells[0][34] = {0x82, 0x07};
  ScreenCells[0][35] = {'A', 0x07};
  // The last cell of the screen, so a row or column cut short shows up.
  ScreenCells[24][79] = {0xDB, 0xAF};
  // Must follow the loop, which gave this cell 0x07.
  ScreenCells[0][0].attr = 0x1E;
  ScreenCursorColumn = 7;
  ScreenCursorRow = 3;

  std::vector<std::string> lines = SnapshotLines();
  // 25 rows of characters, 25 of attributes and the cursor line. It is an ASSERT because the
  // checks below index up to lines[50].
  ASSERT_EQ(lines.size(), 51u);
  for (int r = 0; r < 25; ++r) EXPECT_EQ(CodePoints(lines[r]), 80u) << "row " << r + 1;
  EXPECT_EQ(lines[0], "☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼"
                      " ⌂─éA" + std::string(80 - 36, ' '));
  EXPECT_EQ(lines[1], std::string(80, ' '));
  EXPECT_EQ(lines[24], std::string(79, ' ') + "█");

  // Two hex digits for each of the 80 cells.
  for (int r = 25; r < 50; ++r) EXPECT_EQ(lines[r].size(), 160u) << "attribute row " << r - 24;
  EXPECT_EQ(lines[25].substr(0, 6), "1e0707");
  std::string plain;
  for (int i = 0; i < 80; ++i) plain += "07";
  EXPECT_EQ(lines[26], plain);
  // Offset 154 is 160 - 6: the last three cells, of which only the corner was changed.
  EXPECT_EQ(lines[49].substr(154), "0707af");
  EXPECT_EQ(lines[50], "cursor 7 3");
}

struct BadSetting {
  const char* name;
  const char* local;
  bool detach;  // lose the controlling terminal first
  // Searched for as a regular expression in the child's standard error, so part of the message is
  // enough.
  const char* message;
};

// GoogleTest finds this by argument type and prints the case's name instead of the raw bytes of
// the struct.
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

// The names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, ScreenStartError, ::testing::ValuesIn(kBad),
                         [](const ::testing::TestParamInfo<BadSetting>& info) { return std::string(info.param.name); });

TEST(ScreenStartNone, KeepsTheScreenInMemory) {
  setenv("DOOR_LOCAL", "none", 1);
  // Dirtied first, so that the blank cell found below is the work of the start.
  ScreenCells[3][3] = {'x', 0x4F};
  ScreenStart();
  EXPECT_FALSE(Screen().HasKeyboard());
  EXPECT_FALSE(Screen().KeyReady());
  EXPECT_EQ(ScreenCells[3][3].ch, ' ');  // start blanks video memory
  EXPECT_EQ(ScreenCells[3][3].attr, 0x07);
}

// ---- the snapshot, written so that it cannot hurt

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  // The iterator leaves out "." and "..", and its order is unspecified, so the callers compare
  // with one name or none.
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(SnapshotFile, ANewOneIsTheOwnersOnly) {
  TempDir dir;
  const std::string path = dir.path + "/dump";
  ScreenWriteSnapshot(path.c_str());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Entries(dir.path), std::vector<std::string>{"dump"});
}

// The new snapshot is a new file put in place of the old: the old one's mode stays, and
// nothing is left beside it.
TEST(SnapshotFile, AnOldOneIsReplacedWhole) {
  TempDir dir;
  const std::string path = dir.Write("dump", "old");
  // Differs from the 0600 a new snapshot gets, so a mode that was kept can be told from a default.
  chmod(path.c_str(), 0640);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ScreenBlank();
  ScreenWriteSnapshot(path.c_str());
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  // Another inode shows that the old file was not rewritten in place.
  EXPECT_NE(after.st_ino, before.st_ino);
  // A row is 80 spaces or 160 hex digits plus a newline: 2025 + 4025 + 11 = 6061 bytes. This holds
  // only for a blank screen, as many glyphs take more than one byte.
  EXPECT_EQ(after.st_size, 25 * 81 + 25 * 161 + static_cast<off_t>(std::string("cursor 1 1\n").size()));
  EXPECT_EQ(Entries(dir.path), std::vector<std::string>{"dump"});
}

// The new file is made beside the snapshot, not in the working directory: a rename does not
// cross file systems, and a snapshot on another one than the door's directory is written all
// the same.
TEST(SnapshotFile, OnAnotherFileSystemThanTheWorkingDirectory) {
  TempDir work;
  struct stat here {};
  ASSERT_EQ(stat(work.path.c_str(), &here), 0);
  std::string there;
  for (std::string base : {"/dev/shm", "/run"}) {
    struct stat st {};
    std::string pattern = base + "/vantobel-XXXXXX";
    // mkdtemp comes last so that no directory is made under a base that is turned down. It writes
    // the final name into pattern.
    if (stat(base.c_str(), &st) != 0 || st.st_dev == here.st_dev || mkdtemp(pattern.data()) == nullptr) continue;
    there = pattern;
    break;
  }
  if (there.empty()) GTEST_SKIP() << "no file system to write on beside the one of " << work.path << " (/dev/shm, /run)";
  const std::string path = there + "/dump";
  const std::string saved = std::filesystem::current_path();
  std::filesystem::current_path(work.path);
  ScreenWriteSnapshot(path.c_str());
  // Put back before the checks, since the working directory belongs to the whole process and the
  // temporary one goes away with the test.
  std::filesystem::current_path(saved);
  EXPECT_EQ(Entries(there), std::vector<std::string>{"dump"});
  EXPECT_TRUE(Entries(work.path).empty());
  std::filesystem::remove_all(there);
}

// A full disk stands in as a file-size limit: the write fails half way, and the old file is
// still there, whole, with nothing beside it.
[[noreturn]] void SnapshotOnAFullDisk(const std::string& dir, const std::string& path) {
  // With the signal's default action the child would be killed at the limit; ignored, the write
  // fails with EFBIG, "File too large".
  signal(SIGXFSZ, SIG_IGN);
  // Below the 6061 bytes of even a blank snapshot, so the write cannot finish.
  const rlimit limit = {1000, 1000};
  setrlimit(RLIMIT_FSIZE, &limit);
  ScreenWriteSnapshot(path.c_str());
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Code 3 tells a damaged old file or a leftover beside it from success. _exit runs no
  // destructors, so the child does not remove the parent's directory.
  _exit(content == "old" && Entries(dir).size() == 1 ? 0 : 3);
}

TEST(SnapshotFileDeathTest, AWriteErrorLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.Write("dump", "old");
  EXPECT_EXIT(SnapshotOnAFullDisk(dir.path, path), ::testing::ExitedWithCode(0),
              "DOOR_SCREEN_DUMP: cannot write .*: File too large; " + path + " is left as it was");
}

}  // namespace
