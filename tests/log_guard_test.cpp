// The door log and the sysop's notes under faults and other users: a line cut by a file-size
// limit never swallows the next door's, a log that takes no more says so once, a symbolic link
// at the log's name is refused (and one on the way, another user's file, a second name), doors
// that share a log add no empty line, DOOR_LOG=- is standard error, and a note written while
// the door draws on the sysop's terminal reaches standard error only once the terminal is back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/caller_file.h"
#include "support/door_run.h"
#include "support/shell.h"
#include "support/vterm_screen.h"

namespace {

const char* kFooterPrompt = "r ]";  // the end of "[ press enter ]" as the caller receives it
const std::string kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d )";
const std::string kStart = kStamp + R"(node=1 start name="Jonas Fairweather" driver=socket:\d+ graphics=ansi minutes=45)";
const std::string kEnd = kStamp + "node=1 end exit=0 reason=normal";

std::string Literal(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

struct Node {
  TempDir dir;
  std::string path;  // as the door sees it (no symbolic links)
  Node() {
    char real[PATH_MAX];
    path = realpath(dir.path.c_str(), real) != nullptr ? real : dir.path;
    dir.Write("vantobel.cfg", Crlf({"Test BBS", "Marta Ostrova", "DOOR.SYS", "38400"}));
    dir.Write("DOOR.SYS", Crlf({"COM2:", "19200", "8", "1", "19200", "Y", "Y", "Y", "Y", "Jonas Fairweather",
                               "Harbour Town, ME", "207-555-0142", "207-555-0199", "secret", "50", "112", "12/21/26",
                               "2700", "45", "GR"}));
    std::string header;
    for (int i = 1; i <= 5; ++i) header += "header row " + std::to_string(i) + "\r\n";
    dir.Write("vantobel.dat", header);
    dir.Write("ezycom/TODAY.BBS", CallerFileBytes({{1, "Ilse Marchetti", "", "Brindlecombe, UK", 2400, 1}}));
  }
  std::string File(const std::string& name) const { return path + "/" + name; }
  DoorRun Prepared(const std::string& log) const {
    DoorRun r;
    r.directory = path;
    r.env = {"EZY=" + path + "/ezycom", "DOOR_LOG=" + log};
    r.captureStderr = true;
    r.steps = {{kFooterPrompt, "\r"}};
    return r;
  }
};

// A door under a file-size limit that cuts its first line, then a door with none: the torn
// line stays a line of its own, the second door's lines are whole, and the first said once
// that it stopped.
TEST(DoorLogFaults, ALineCutShortNeverSwallowsTheNextDoorsLine) {
  if (!Have("prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  Node node;
  std::string earlier;
  for (int i = 0; earlier.size() < 16000; ++i) earlier += "an earlier line " + std::to_string(1000 + i) + "\n";
  const std::string log = node.dir.Write("door.log", earlier);
  const std::size_t limit = earlier.size() + 30;  // the snapshot and the lines on standard error fit
  DoorRun first = node.Prepared(log);
  first.wrapper = {"prlimit", "--fsize=" + std::to_string(limit), "--"};
  first.Run();
  EXPECT_EQ(first.exitCode, 0) << first.errors;
  EXPECT_TRUE(std::regex_match(first.errors, std::regex("vantobel: DOOR_LOG=\"" + Literal(log) +
                                                        R"(": a line cut short \(30 of \d+ bytes written\); )"
                                                        "the door writes no more to the log\n")))
      << first.errors;
  DoorRun second = node.Prepared(log);
  second.Run();
  EXPECT_EQ(second.exitCode, 0) << second.errors;
  EXPECT_EQ(second.errors, "");

  const std::string text = ReadFile(log);
  ASSERT_EQ(text.substr(0, earlier.size()), earlier);
  std::vector<std::string> added = SplitLines(text.substr(earlier.size()));
  ASSERT_EQ(added.size(), 3u) << text.substr(earlier.size());
  EXPECT_EQ(added[0].size(), 30u);
  EXPECT_TRUE(std::regex_match(added[0], std::regex(kStamp + "node"))) << added[0];
  EXPECT_TRUE(std::regex_match(added[1], std::regex(kStart))) << added[1];
  EXPECT_TRUE(std::regex_match(added[2], std::regex(kEnd))) << added[2];
  EXPECT_EQ(text.back(), '\n');
}

// A log that takes no line at all: the note once, and the door runs on.
TEST(DoorLogFaults, ALogThatFailsIsSaidOnce) {
  Node node;
  DoorRun r = node.Prepared("/dev/full");
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.errors, "vantobel: DOOR_LOG=\"/dev/full\": No space left on device; the door writes no more to the log\n");
}

struct LinkCase {
  const char* name;
  bool targetThere;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class DoorLogLink : public ::testing::TestWithParam<LinkCase> {};

// Another user's link at the log's name, in a directory all may write: neither followed to a
// file of the door's user nor used to make one.
TEST_P(DoorLogLink, IsRefusedWithANote) {
  Node node;
  const std::string shared = node.dir.Mkdir("shared");
  chmod(shared.c_str(), 01777);
  const std::string target = node.File("kept");
  if (GetParam().targetThere) node.dir.Write("kept", "the door's user's own file\n");
  const std::string link = shared + "/door.log";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  if (geteuid() == 0) {
    EXPECT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  }
  DoorRun r = node.Prepared(link);
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.errors, "vantobel: DOOR_LOG=\"" + link + "\" is a symbolic link; the door runs without a log\n");
  if (GetParam().targetThere) {
    EXPECT_EQ(ReadFile(target), "the door's user's own file\n");
  } else {
    struct stat st {};
    EXPECT_NE(lstat(target.c_str(), &st), 0) << "no file was made through the link";
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, DoorLogLink,
                         ::testing::Values(LinkCase{"ToAFile", true}, LinkCase{"Dangling", false}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// Doors starting all at once beside others that write long lines: the look at whether the log
// ends inside a torn line never meets a line half copied in, so no empty line is ever added.
// Each door here ends at start-up with a line of some 130 KB (its message quotes the setting).
TEST(DoorLogShared, DoorsStartingBesideLongWritersAddNoEmptyLine) {
  Node node;
  const std::string log = node.File("door.log");
  setenv("LONG_VALUE", std::string(130000, 'x').c_str(), 1);
  const Shelled ran = Shell("for i in 1 2 3 4 5 6 7 8 9 10 11 12; do (for j in $(seq 40); do "
                            "env -i DOOR_WATCH=\"$LONG_VALUE\" DOOR_LOCAL=none DOOR_LOG=" + log + " " VANTOBEL_BIN
                            " </dev/null >/dev/null 2>&1; done) & done; wait");
  unsetenv("LONG_VALUE");
  ASSERT_EQ(ran.status, 0);
  const std::vector<std::string> lines = SplitLines(ReadFile(log));
  EXPECT_EQ(lines.size(), 480u);
  std::size_t empty = 0, other = 0;
  for (const std::string& line : lines) {
    if (line.empty())
      ++empty;
    else if (line.size() != lines[0].size())
      ++other;
  }
  EXPECT_EQ(empty, 0u);
  EXPECT_EQ(other, 0u) << "every line whole";
}

struct PlaceCase {
  const char* name;
  // Lays out the log's place in a directory of the other user's (theirs) and a directory of
  // root's alone (secret); returns DOOR_LOG.
  std::string (*setUp)(const std::string& theirs, const std::string& secret);
  const char* why;  // after DOOR_LOG="...": @ is theirs
  const char* leftIn;  // the file that must be left as it was ("" none: nothing made in secret)
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

const PlaceCase kLogPlaces[] = {
    {"ALinkedDirectoryOnTheWay",
     [](const std::string& theirs, const std::string& secret) {
       const std::string link = theirs + "/logs";
       EXPECT_EQ(symlink(secret.c_str(), link.c_str()), 0);
       EXPECT_EQ(lchown(link.c_str(), 65534, 65534), 0);
       return link + "/door.log";
     },
     ": @/logs is a symbolic link another user can change", ""},
    {"AnotherUsersOwnFile",
     [](const std::string& theirs, const std::string&) {
       const std::string file = theirs + "/door.log";
       std::ofstream(file) << "their own\n";
       EXPECT_EQ(chown(file.c_str(), 65534, 65534), 0);
       chmod(file.c_str(), 0666);
       return file;
     },
     " belongs to user 65534", "@/door.log"},
    {"ASecondNameOfRootsFile",
     [](const std::string& theirs, const std::string& secret) {
       const std::string file = secret + "/kept", name = theirs + "/door.log";
       std::ofstream(file) << "their own\n";
       EXPECT_EQ(link(file.c_str(), name.c_str()), 0);
       return name;
     },
     " has another name (a hard link)", "#/kept"},
};

class DoorLogPlace : public ::testing::TestWithParam<PlaceCase> {};

// A root door whose DOOR_LOG another user can lay out: no line goes through their link, into
// their file, or into a file of root's they gave a second name; a note says why.
TEST_P(DoorLogPlace, ThatAnotherUserLaidOutIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const PlaceCase& c = GetParam();
  Node node;
  const std::string theirs = node.dir.Mkdir("theirs"), secret = node.dir.Mkdir("secret");
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  chmod(secret.c_str(), 0700);
  const std::string log = c.setUp(theirs, secret);
  auto place = [&](const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p)
      out += *p == '@' ? theirs : *p == '#' ? secret : std::string(1, *p);
    return out;
  };
  DoorRun r = node.Prepared(log);
  r.Run();
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.errors, "vantobel: DOOR_LOG=\"" + log + "\"" + place(c.why) + "; the door runs without a log\n");
  if (*c.leftIn != '\0') {
    EXPECT_EQ(ReadFile(place(c.leftIn)), "their own\n");
  } else {
    EXPECT_TRUE(std::filesystem::is_empty(secret)) << "nothing was made in root's directory";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DoorLogPlace, ::testing::ValuesIn(kLogPlaces),
                         [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

// DOOR_LOG=-: the lines on standard error, for a host that keeps it, and an end with an error
// said once there (its message and detail are in the end line).
TEST(DoorLogOnStandardError, HoldsEveryLineOnce) {
  Node node;
  DoorRun r = node.Prepared("-");
  r.Run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(std::regex_match(r.errors, std::regex(kStart + "\n" + kEnd + "\n"))) << r.errors;

  std::remove(node.File("ezycom/TODAY.BBS").c_str());
  node.dir.Mkdir("ezycom/TODAY.BBS");
  DoorRun failed = node.Prepared("-");
  failed.steps.clear();
  failed.Run();
  EXPECT_EQ(failed.exitCode, 5);
  std::vector<std::string> lines = SplitLines(failed.errors);
  ASSERT_EQ(lines.size(), 2u) << failed.errors;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStart))) << lines[0];
  EXPECT_NE(lines[1].find(" end exit=5 reason=error message=\"I/O error 5 (access denied): the door has ended.\" detail=\"" +
                          node.File("ezycom/TODAY.BBS") + ": Is a directory\""),
            std::string::npos)
      << lines[1];
}

// Standard error on the caller's link: the log's lines would reach the caller, so they go nowhere.
TEST(DoorLogOnStandardError, NeverReachesTheCallersLink) {
  Node node;
  DoorRun r = node.Prepared("-");
  r.captureStderr = false;
  r.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" 2>&\"${DOOR_COM2#socket:}\""};
  r.Run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.received.find("header row 1"), std::string::npos);
  EXPECT_EQ(r.received.find(" start "), std::string::npos) << r.received;
}

// A note while the door draws on the sysop's terminal (standard error is that terminal): the
// log has it at once, the terminal only after the door has given it back, and the screen's
// first row was never written over.
TEST(LogNoteHeld, WaitsForTheTerminalToBeGivenBack) {
  Node node;
  TempDir watch;
  const std::string lockPath = watch.path + "/node1.lock";
  int lock = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);  // another door serves node 1
  DoorRun r = node.Prepared(node.File("door.log"));
  r.env.push_back("DOOR_WATCH_DIR=" + watch.path);
  r.localPty = true;
  r.captureStderr = false;
  r.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" 2>/dev/tty"};
  r.Run();
  close(lock);
  EXPECT_TRUE(r.completedSteps);
  EXPECT_EQ(r.exitCode, 0);
  const std::string note = "another door serves node 1 (" + watch.path + "/node1.sock); the door runs without a watch socket";
  const std::size_t at = r.localReceived.find("vantobel: " + note + "\r\n");
  const std::size_t givenBack = r.localReceived.rfind("\x1b[?1049l");
  ASSERT_NE(at, std::string::npos) << r.localReceived;
  ASSERT_NE(givenBack, std::string::npos);
  EXPECT_GT(at, givenBack) << "the note came while the door drew";
  VtermScreen drawn(25, 80, VtermCharset::Utf8);
  drawn.Feed(r.localReceived.substr(0, givenBack));
  EXPECT_EQ(drawn.Row(1), "header row 1");
  std::vector<std::string> log = SplitLines(ReadFile(node.File("door.log")));
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(std::regex_match(log[1], std::regex(kStamp + "node=1 note text=\"" + Literal(note) + "\""))) << log[1];
}

}  // namespace
