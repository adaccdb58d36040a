#include "platform/files/dosfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_files.h"

namespace {

// Asks for count lines without testing for the end of the file, so a count beyond the last line
// also shows what the reader gives there: an empty string.
std::vector<std::string> ReadLines(const std::string& path, int count) {
  DosTextFile f;
  EXPECT_EQ(DosTextOpen(f, path), DosOk);
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back(DosTextReadLine(f));
  DosTextClose(f);
  return lines;
}

// ---- the text reader ----

struct TextCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold just
  // letters, digits and underscores.
  const char* name;
  std::string content;
  std::vector<std::string> lines;  // read in order; the reader is asked for exactly these
};

// googletest finds this overload by the argument's type and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

std::string Line(std::size_t n, char c) { return std::string(n, c); }

// A CR as the last byte of the first 4 KiB buffer and its LF as the first of the next.
std::string SplitCrLf() {
  // Each round adds 202 bytes, so 20 rounds make 4040. The 55 b's fill offsets 4040 to 4094, which
  // puts the CR at 4095 and its LF at 4096. Changing any length moves the pair off the buffer
  // edge, and the case would still pass without testing it.
  std::string s;
  for (int i = 0; i < 20; ++i) s += Line(200, 'a') + "\r\n";  // 4040 bytes
  s += Line(55, 'b') + "\r\n";                                // CR at offset 4095
  return s + "last\r\n";
}

// Must follow SplitCrLf line for line. An LF taken as a second line end would show up as an empty
// string between the b's and "last".
std::vector<std::string> SplitCrLfLines() {
  std::vector<std::string> v(20, Line(200, 'a'));
  v.insert(v.end(), {Line(55, 'b'), "last", "", ""});
  return v;
}

const TextCase kTextCases[] = {
    {"CrLf", "one\r\ntwo\r\n", {"one", "two", "", ""}},
    {"CrOnly", "one\rtwo\r", {"one", "two", ""}},
    {"LfOnly", "one\ntwo\nthree", {"one", "two", "three", ""}},
    {"CrCrLf", "one\r\r\ntwo", {"one", "", "two", ""}},
    {"EmptyLines", "\r\n\r\nx", {"", "", "x"}},
    {"CtrlZEndsFile", "one\r\ntw\x1ao\r\nthree\r\n", {"one", "tw", "", ""}},
    {"EmptyFile", "", {"", "", ""}},
    {"LongLineKeeps255", Line(10000, 'x') + "\r\nnext\r\n", {Line(255, 'x'), "next", ""}},
    {"Exactly255", Line(255, 'y') + "\nz", {Line(255, 'y'), "z"}},
    {"CrLfAcrossBuffers", SplitCrLf(), SplitCrLfLines()},
    // A line may run to 64 KiB; one character more and the file has no more lines.
    {"LineOfTheLongestLength", Line(kDosTextLineLimit, 'x') + "\r\nnext", {Line(255, 'x'), "next"}},
    {"LinePastTheLongestEndsTheFile", Line(kDosTextLineLimit + 1, 'x') + "\r\nnext\r\n", {Line(255, 'x'), "", ""}},
    {"HighBytesKept", "\xc9\xcd\xbb\r\n", {"\xc9\xcd\xbb", ""}},
    {"ByteOrderMarkIsNoText", "\xef\xbb\xbfone\r\ntwo", {"one", "two", ""}},
};

class TextReader : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextReader, ReadsDosLines) {
  TempDir dir;
  const TextCase& c = GetParam();
  std::string path = dir.Write("t.txt", c.content);
  // The number of expected lines is also the number of reads, so adding a "" to a case makes it
  // probe one read further past the end.
  EXPECT_EQ(ReadLines(path, static_cast<int>(c.lines.size())), c.lines);
}

// Each line again from where it began, the last first (so from outside the buffer where the
// file is longer than one), after a writer has added to the file: the lines as they were read,
// a last line without its end not run on into what came after.
TEST_P(TextReader, ReadsEachLineAgainFromWhereItBegan) {
  TempDir dir;
  const TextCase& c = GetParam();
  std::string path = dir.Write("t.txt", c.content);
  DosTextFile f;
  ASSERT_EQ(DosTextOpen(f, path), DosOk);
  std::vector<int64_t> at;
  for (std::size_t i = 0; i < c.lines.size(); ++i) {
    at.push_back(DosTextAt(f));
    DosTextReadLine(f);
  }
  const int64_t end = DosTextAt(f);
  std::ofstream(path, std::ios::binary | std::ios::app) << "more\r\n" << Line(5000, 'm') << "\r\n";
  for (std::size_t i = c.lines.size(); i-- > 0;) {
    DosTextSeek(f, at[i], end);
    EXPECT_EQ(DosTextReadLine(f), c.lines[i]) << "line " << i;
  }
  DosTextSeek(f, end, end);
  EXPECT_EQ(DosTextReadLine(f), "");
  EXPECT_TRUE(f.ended);
  DosTextClose(f);
}

INSTANTIATE_TEST_SUITE_P(Files, TextReader, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the path resolver ----

class Resolver : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    // The tree needs a case-sensitive file system: node2 holds three spellings of one name and
    // node3 two, which would otherwise fall together into one file.
    dir.Write("Srv/BBS/node1/door.sys", "x");
    dir.Write("Srv/BBS/node2/Door.Sys", "x");
    dir.Write("Srv/BBS/node2/door.sys", "x");
    dir.Write("Srv/BBS/node2/DOOR.sys", "x");
    dir.Write("Srv/BBS/node3/DOOR.SYS", "x");
    dir.Write("Srv/BBS/node3/door.sys", "x");
    dir.Write("plain", "x");
  }
  std::string P(const std::string& rest) const { return dir.path + "/" + rest; }
  // Turns the slashes of the temporary directory's own path too, so the resolver gets a path with
  // no forward slash in it.
  std::string Dos(const std::string& rest) const {
    std::string s = P(rest);
    for (char& c : s)
      if (c == '/') c = '\\';
    return s;
  }
};

// Each part of the path is matched by itself: an exact spelling wins, otherwise the first match in
// byte order. Capitals sort before small letters, so for DOOR.SYS in node2 "DOOR.sys" comes before
// "Door.Sys" and "door.sys". A doubled slash shrinks to one, while "." and a trailing separator
// stay.
TEST_F(Resolver, FindsNamesWhateverTheirCase) {
  struct {
    std::string asked, found;
  } cases[] = {
      {P("Srv/BBS/node1/door.sys"), P("Srv/BBS/node1/door.sys")},
      {P("SRV/BBS/NODE1/DOOR.SYS"), P("Srv/BBS/node1/door.sys")},
      {Dos("SRV/BBS/NODE1/DOOR.SYS"), P("Srv/BBS/node1/door.sys")},
      {P("SRV/BBS/NODE1\\DOOR.SYS"), P("Srv/BBS/node1/door.sys")},
      {P("srv//bbs/./node1/DOOR.SYS"), P("Srv/BBS/./node1/door.sys")},
      // DOOR.SYS is written exactly in node3, so it wins over door.sys.
      {P("SRV/BBS/NODE3/DOOR.SYS"), P("Srv/BBS/node3/DOOR.SYS")},
      {P("SRV/BBS/NODE3/door.sys"), P("Srv/BBS/node3/door.sys")},
      // No exact name in node2: the first of the three in byte order.
      {P("SRV/BBS/NODE2/DOOR.SYS"), P("Srv/BBS/node2/DOOR.sys")},
      {P("srv/bbs/node2/Door.Sys"), P("Srv/BBS/node2/Door.Sys")},
      {P("SRV/BBS/NODE1\\"), P("Srv/BBS/node1/")},
  };
  for (const auto& c : cases) EXPECT_EQ(DosResolvePath(c.asked), c.found) << c.asked;
}

// When one part is missing, the whole path comes back in the spelling asked for. SRV, BBS and
// NODE1 exist under other spellings here, yet they are not replaced; the backslashes are still
// turned.
TEST_F(Resolver, MissingNamesComeBackTurned) {
  EXPECT_EQ(DosResolvePath(Dos("SRV/BBS/NODE9/DOOR.SYS")), P("SRV/BBS/NODE9/DOOR.SYS"));
  EXPECT_EQ(DosResolvePath(Dos("SRV/BBS/NODE1/DORINFO1.DEF")), P("SRV/BBS/NODE1/DORINFO1.DEF"));
  EXPECT_EQ(DosResolvePath("C:\\BBS\\DOOR.SYS"), "C:/BBS/DOOR.SYS");
  EXPECT_EQ(DosResolvePath(""), "");
}

TEST_F(Resolver, RelativePathsStartAtTheCurrentDirectory) {
  // The current directory belongs to the whole process, so it is put back at the end. The checks
  // between are EXPECTs, which do not leave the test early and skip that step.
  std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  EXPECT_EQ(DosResolvePath("SRV\\BBS\\NODE1\\DOOR.SYS"), "Srv/BBS/node1/door.sys");
  EXPECT_EQ(DosResolvePath("PLAIN"), "plain");
  EXPECT_EQ(DosResolvePath("srv\\..\\PLAIN"), "Srv/../plain");
  EXPECT_TRUE(DosFindFirst("srv\\bbs\\node2\\DOOR.SYS"));
  DosTextFile f;
  EXPECT_EQ(DosTextOpen(f, "Srv\\bbs\\NODE1\\Door.sys"), DosOk);
  DosTextClose(f);
  std::filesystem::current_path(was);
}

TEST_F(Resolver, FindFirstSeesEveryKindOfEntry) {
  dir.Write("Srv/.hidden", "");
  EXPECT_TRUE(DosFindFirst(Dos("SRV/BBS/NODE1/DOOR.SYS")));
  EXPECT_TRUE(DosFindFirst(Dos("SRV/BBS")));
  EXPECT_TRUE(DosFindFirst(Dos("srv/.HIDDEN")));
  EXPECT_FALSE(DosFindFirst(Dos("SRV/BBS/NODE1/DOOR.BAK")));
  // "plain" is a file, so nothing can be found below it.
  EXPECT_FALSE(DosFindFirst(Dos("PLAIN/DOOR.SYS")));
  EXPECT_FALSE(DosFindFirst(""));
}

// ---- open errors ----

TEST_F(Resolver, OpenReportsDosErrors) {
  // Mode 0 refuses the open to an ordinary user. Root is not bound by it, hence the geteuid test
  // before this file is tried.
  std::string locked = dir.Write("locked", "x");
  chmod(locked.c_str(), 0);
  struct {
    std::string path;
    int error;
  } cases[] = {
      {Dos("SRV/BBS/NODE1/DOOR.SYS"), DosOk},
      {Dos("SRV/BBS/NODE1/NOPE.SYS"), DosFileNotFound},
      {Dos("SRV/NOPE/NODE1/DOOR.SYS"), DosPathNotFound},
      {Dos("PLAIN/DOOR.SYS"), DosPathNotFound},  // a file where a directory should be
      {Dos("SRV/BBS"), DosAccessDenied},         // a directory opened as a file
      {"", DosFileNotFound},
  };
  // Both kinds of open must report the same error. A missing last name is file not found, a
  // missing directory on the way is path not found. The closes also run after failed opens.
  for (const auto& c : cases) {
    DosTextFile t;
    EXPECT_EQ(DosTextOpen(t, c.path), c.error) << c.path;
    DosTextClose(t);
    DosFile d;
    EXPECT_EQ(DosFileOpen(d, c.path), c.error) << c.path;
    EXPECT_EQ(d.fd >= 0, c.error == DosOk);
    DosFileClose(d);
  }
  if (geteuid() != 0) {
    DosFile d;
    EXPECT_EQ(DosFileOpen(d, locked), DosAccessDenied);
  }
}

// A FIFO with no writer would hold the open, a device may never end: both are refused as a
// directory is, at once.
TEST_F(Resolver, OnlyRegularFilesOpen) {
  std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
    DosTextFile t;
    EXPECT_EQ(DosTextOpen(t, path), DosAccessDenied) << path;
    EXPECT_EQ(t.fd, -1);
    DosFile d;
    EXPECT_EQ(DosFileOpen(d, path), DosAccessDenied) << path;
    EXPECT_EQ(d.fd, -1);
  }
}

TEST_F(Resolver, FindFirstCountsALinkByWhereItLeads) {
  std::string file = dir.Write("real", "x");
  ASSERT_EQ(symlink(file.c_str(), (dir.path + "/good").c_str()), 0);
  // The target is relative to the link's own directory, where nothing is called "gone", so the
  // link can be listed but leads nowhere.
  ASSERT_EQ(symlink("gone", (dir.path + "/dangling").c_str()), 0);
  EXPECT_TRUE(DosFindFirst(Dos("GOOD")));
  EXPECT_FALSE(DosFindFirst(Dos("DANGLING")));
}

// The DOS numbers are written out rather than named, so a changed constant fails here. 100 and 103
// are also the exit codes the death tests expect.
TEST(DosErrors, MapFromErrno) {
  struct {
    int err, dos;
  } cases[] = {{ENOENT, 2}, {ENOTDIR, 3}, {ENAMETOOLONG, 3}, {EMFILE, 4}, {ENFILE, 4},
               {EACCES, 5}, {EISDIR, 5},  {EPERM, 5},        {EIO, 100},  {ENOSPC, 101},
               {EBADF, 103}, {EINVAL, 100}};
  for (const auto& c : cases) EXPECT_EQ(DosErrorFromErrno(c.err), c.dos) << c.err;
}

// ---- record files ----

TEST(RecordFile, ReadsRecordsAndKnowsItsEnd) {
  TempDir dir;
  dir.Write("Rec.Bin", "ABCDEFGHIJ");
  DosFile f;
  ASSERT_EQ(DosFileOpen(f, dir.Dos() + "REC.BIN"), DosOk);
  EXPECT_EQ(DosFileSize(f), 10);
  char rec[4];
  DosFileRead(f, rec, 4);
  EXPECT_EQ(std::string(rec, 4), "ABCD");
  EXPECT_FALSE(DosFileEof(f));
  char some[8];
  // Four of the ten bytes are gone, so a request for 8 returns the 6 left and the next one returns
  // 0. DosFileReadSome reports a short count where DosFileRead would end the process.
  EXPECT_EQ(DosFileReadSome(f, some, 8), 6u);
  EXPECT_EQ(std::string(some, 6), "EFGHIJ");
  EXPECT_TRUE(DosFileEof(f));
  EXPECT_EQ(DosFileReadSome(f, some, 8), 0u);
  DosFileClose(f);
  EXPECT_EQ(f.fd, -1);
}

// What is appended after the open is not read: the file ends where it ended then.
TEST(RecordFile, EndsWhereItEndedWhenOpened) {
  TempDir dir;
  std::string path = dir.Write("grows", "ABCDEFGHIJ");
  DosFile f;
  ASSERT_EQ(DosFileOpen(f, path), DosOk);
  char rec[4];
  DosFileRead(f, rec, 4);
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(20000, 'K');
  // Large enough for the 6 old bytes and all 20000 new ones, so it is the size noted at the open,
  // not the buffer, that limits the read.
  std::string rest(30000, '\0');
  EXPECT_EQ(DosFileReadSome(f, rest.data(), rest.size()), 6u);
  EXPECT_TRUE(DosFileEof(f));
  DosFileClose(f);
}

// Lines of a file of text records: across the buffer's edge, longer than kept, a CR kept as
// a byte of the line, and a last line the writer has not ended yet.
TEST(RecordFile, ReadsLinesUpToTheirLineFeed) {
  TempDir dir;
  const std::string edge(8191, 'e'), longLine(70000, 'L');
  std::string path = dir.Write("lines", "one\n\n" + edge + "\ntwo\r\n" + longLine + "\nafter\nhalf a li");
  DosFile f;
  ASSERT_EQ(DosFileOpen(f, path), DosOk);
  struct Want {
    DosLine kind;
    std::string line;
  } want[] = {{DosLine::Whole, "one"},          {DosLine::Whole, ""},
              {DosLine::Whole, edge},           {DosLine::Whole, "two\r"},
              {DosLine::TooLong, longLine.substr(0, 10000)}, {DosLine::Whole, "after"},
              {DosLine::Unended, "half a li"},  {DosLine::None, ""}};
  std::string line = "left over";
  for (const Want& w : want) {
    EXPECT_EQ(DosFileReadLine(f, line, 10000), w.kind) << w.line.substr(0, 10);
    EXPECT_TRUE(line == w.line) << line.size() << " bytes: " << line.substr(0, 10);
  }
  DosFileClose(f);
}

// A line that runs on past what any line may hold ends the file there: nothing after it is
// read, so a file with no line end costs no more than that.
TEST(RecordFile, ALineBeyondTheReadLimitEndsTheFile) {
  TempDir dir;
  const std::string path = dir.Write("lines", "one\n" + std::string(kDosLineReadLimit + 1, 'x') + "\nafter\n");
  DosFile f;
  ASSERT_EQ(DosFileOpen(f, path), DosOk);
  std::string line;
  EXPECT_EQ(DosFileReadLine(f, line, 100), DosLine::Whole);
  EXPECT_EQ(DosFileReadLine(f, line, 100), DosLine::Endless);
  EXPECT_EQ(line, std::string(100, 'x'));
  EXPECT_EQ(DosFileReadLine(f, line, 100), DosLine::None);
  DosFileClose(f);
}

// Reading at an offset leaves the reading position alone; a seek moves it, within the size
// the file had at the open.
TEST(RecordFile, ReadsAtAnOffsetAndFromOne) {
  TempDir dir;
  const std::string path = dir.Write("lines", "one\ntwo\nthree\n");
  DosFile f;
  ASSERT_EQ(DosFileOpen(f, path), DosOk);
  std::ofstream(path, std::ios::binary | std::ios::app) << "appended\n";
  char at[8];
  EXPECT_EQ(DosFileReadAt(f, 4, at, sizeof at), 8u);
  EXPECT_EQ(std::string(at, 8), "two\nthre");
  EXPECT_EQ(DosFileReadAt(f, 12, at, sizeof at), 2u);  // "e\n": not what was appended
  std::string line;
  EXPECT_EQ(DosFileReadLine(f, line, 100), DosLine::Whole);
  EXPECT_EQ(line, "one");
  DosFileSeek(f, 8);
  EXPECT_EQ(DosFileReadLine(f, line, 100), DosLine::Whole);
  EXPECT_EQ(line, "three");
  EXPECT_EQ(DosFileReadLine(f, line, 100), DosLine::None);
  DosFileClose(f);
}

TEST(RecordFileDeathTest, RecordCutShortEndsWithReadError) {
  TempDir dir;
  std::string path = dir.Write("short", "ABCDEF");
  // The first read takes 4 of the 6 bytes and the second finds 2 where it needs 4. Exit code 2
  // marks a failed open, so that it cannot pass for the read error 100.
  EXPECT_EXIT(
      {
        DosFile f;
        if (DosFileOpen(f, path) != DosOk) _exit(2);
        char rec[4];
        DosFileRead(f, rec, 4);
        DosFileRead(f, rec, 4);
      },
      ::testing::ExitedWithCode(100), "");
}

TEST(TextReaderDeathTest, ReadErrorEndsTheProcess) {
  // Reading a process's memory at offset 0 fails with EIO: a file that opens and cannot be read.
  EXPECT_EXIT(
      {
        DosTextFile f;
        if (DosTextOpen(f, "/proc/self/mem") != DosOk) _exit(2);
        DosTextReadLine(f);
      },
      ::testing::ExitedWithCode(100), "");
}

// The file was never opened, so the read fails with 103, the number EBADF maps to.
TEST(TextReaderDeathTest, ReadingAClosedFileIsError103) {
  EXPECT_EXIT(
      {
        DosTextFile f;
        DosTextReadLine(f);
      },
      ::testing::ExitedWithCode(103), "");
}

}  // namespace
