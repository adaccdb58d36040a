#include "door/display.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/door_test.h"
#include "support/exit_report.h"

using namespace std::string_literals;

namespace {

const std::string kRestore = "\x1b[0;37m\x1b[40m";  // back to 7 on 0
const std::string kMore = "\x1b[1;34mMore? \x1b[0;37m[\x1b[1;32mY\x1b[0;37m/\x1b[0;36mn\x1b[0;37m]";

// A sysop who answers what the screen shows: each key comes up once its cue stands on the
// cursor's row (or, with `sent`, once the caller has been sent it), so keys are not eaten by
// the display's look between runs.
struct CueKeyboard final : ConsoleDevice {
  std::deque<std::pair<std::string, uint8_t>> cues;
  std::deque<uint8_t> ready;
  const std::string* sent = nullptr;
  std::size_t cueEnd = 0;  // with `sent`: where the last cue taken ended in it
  void On(const std::string& cue, uint8_t key) { cues.emplace_back(cue, key); }
  bool HasKeyboard() override { return true; }
  bool KeyReady() override {
    if (ready.empty() && !cues.empty()) {
      std::string row;
      for (const auto& c : ScreenCells[ScreenCursorRow - 1]) row.push_back(static_cast<char>(c.ch));
      const std::string& seen = sent != nullptr ? *sent : row;
      std::size_t at = seen.find(cues.front().first);
      if (at != std::string::npos) {
        cueEnd = at + cues.front().first.size();
        ready.push_back(cues.front().second);
        cues.pop_front();
      }
    }
    return !ready.empty();
  }
  uint8_t ReadKey() override {
    uint8_t k = ready.front();
    ready.pop_front();
    return k;
  }
  void Present() override {}
  void Bell() override {}
  void CursorNormal() override {}
  void Restore() override {}
};

std::string Lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i < 10 ? "L0" : "L") + std::to_string(i) + "\r\n";
  return s;
}

class DisplayTest : public DoorTest {
 protected:
  void SetUp() override {
    DoorTest::SetUp();
    char tmpl[] = "/tmp/vantobel-display-XXXXXX";  // no "." in it: the names choose variants
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    DoorTest::TearDown();
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  void Write(const std::string& name, const std::string& content) const {
    int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  std::string Missing(const std::string& name) const {
    return "\x1b[1;31mFile: \x1b[1;36m" + Path(name) + " \x1b[1;31mMissing! Please tell the SysOp.\r\n";
  }
  void UseCues() { ScreenInstall(&cueKeys); }

  std::string dir;
  CueKeyboard cueKeys;
};

struct VariantCase {
  int mode;
  const char* name;
  std::vector<std::string> present;  // extensions on disk; each file holds its own
  const char* shown;                 // the extension shown, or "missing:" and the name named
};

void PrintTo(const VariantCase& c, std::ostream* os) {
  *os << "mode " << c.mode << " " << c.name << " with";
  for (const auto& e : c.present) *os << " " << e;
}

class VariantTest : public DisplayTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(VariantTest, ShowsTheBestVariantTheTerminalCanShow) {
  const VariantCase& c = GetParam();
  for (const auto& ext : c.present) Write("news." + ext, ext);
  Door.graphicsMode = static_cast<GraphicsMode>(c.mode);
  Door.ansiEnabled = 0;  // the display sends colour whatever the caller's terminal
  DisplayFile(Path(c.name), false);
  std::string shown = c.shown;
  if (shown.rfind("missing:", 0) == 0)
    EXPECT_EQ(link.sent, Missing(shown.substr(8)) + kRestore);
  else
    EXPECT_EQ(link.sent, shown + kRestore);
  EXPECT_EQ(Door.ansiEnabled, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, VariantTest,
    ::testing::Values(
        VariantCase{0, "news", {"ans", "asc"}, "asc"}, VariantCase{1, "news", {"rip", "ans", "asc"}, "asc"},
        VariantCase{2, "news", {"ans", "asc"}, "asc"}, VariantCase{1, "news", {"ans"}, "missing:news.asc"},
        VariantCase{3, "news", {"ans", "asc"}, "ans"}, VariantCase{3, "news", {"asc"}, "asc"},
        VariantCase{3, "news", {}, "missing:news.ans"},
        // 4 is ANSI-capable without RIP: the ANSI row.
        VariantCase{4, "news", {"rip", "ans", "asc"}, "ans"}, VariantCase{4, "news", {"asc"}, "asc"},
        VariantCase{4, "news", {}, "missing:news.ans"},
        VariantCase{5, "news", {"rip", "ans", "asc"}, "rip"}, VariantCase{5, "news", {"ans", "asc"}, "ans"},
        VariantCase{5, "news", {"asc"}, "asc"}, VariantCase{5, "news", {}, "missing:news.rip"},
        // Above 5: the RIP row.
        VariantCase{7, "news", {"rip", "asc"}, "rip"}, VariantCase{7, "news", {"asc"}, "asc"},
        VariantCase{7, "news", {}, "missing:news.rip"},
        // A name with its extension is taken as it stands.
        VariantCase{5, "news.txt", {"txt", "rip"}, "txt"}, VariantCase{3, "news.txt", {"ans"}, "missing:news.txt"}));

TEST_F(DisplayTest, FileExistsOnlyForFilesThatOpen) {
  Write("here.asc", "x");
  EXPECT_TRUE(FileExists(Path("here.asc")));
  EXPECT_FALSE(FileExists(Path("gone.asc")));
}

// The caller's stream for Lines(50) with prompts after the given lines, stopping after one.
std::string Paged(const std::vector<int>& promptsAt, const std::string& prompt, int erase, int stopAt) {
  std::string s;
  for (int i = 1; i <= 50; ++i) {
    std::string line = Lines(i).substr(Lines(i - 1).size());
    bool paged = std::find(promptsAt.begin(), promptsAt.end(), i) != promptsAt.end();
    if (!paged) {
      s += line;
      continue;
    }
    s += line.substr(0, 4) + "\r\n" + prompt + std::string(static_cast<std::size_t>(erase), '\b') + kRestore;
    if (i == stopAt) break;
  }
  return s + kRestore;
}

struct MoreCase {
  const char* name;
  std::string morePrompt;
  uint8_t answer;  // to the first prompt; the second gets Enter
  bool stops;
};

void PrintTo(const MoreCase& c, std::ostream* os) { *os << c.name; }

class MorePromptTest : public DisplayTest, public ::testing::WithParamInterface<MoreCase> {};

TEST_P(MorePromptTest, PromptsEveryTwentyThreeLines) {
  const MoreCase& c = GetParam();
  Write("long.asc", Lines(50));
  Door.morePrompt = c.morePrompt;
  std::string cue = c.morePrompt.empty() ? "More?" : "Go on?";
  UseCues();
  cueKeys.On(cue, c.answer);
  cueKeys.On(cue, '\r');
  DisplayFile(Path("long.asc"), true);

  std::string prompt = c.morePrompt.empty() ? kMore : "\x1b[1;33mGo on?";
  int erase = c.morePrompt.empty() ? 12 : 6;
  EXPECT_EQ(NamedBytes(link.sent), NamedBytes(Paged({23, 46}, prompt, erase, c.stops ? 23 : 0)));
  for (int row = 1; row <= 25; ++row) EXPECT_EQ(Row(row).find(cue), std::string::npos) << "row " << row;
  EXPECT_EQ(cueKeys.cues.size(), c.stops ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, MorePromptTest,
                         ::testing::Values(MoreCase{"n", "", 'n', true}, MoreCase{"N", "", 'N', true},
                                           MoreCase{"Y", "", 'Y', false}, MoreCase{"Enter", "", '\r', false},
                                           MoreCase{"Space", "", ' ', false},
                                           MoreCase{"Custom", "|14Go on?", 'y', false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayTest, NoPromptWhenItIsOff) {
  Write("long.asc", Lines(50));
  DisplayFile(Path("long.asc"), false);
  EXPECT_EQ(link.sent, Lines(50) + kRestore);
}

struct StopCase {
  const char* name;
  uint8_t key;
  bool stops;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopKeyTest : public DisplayTest, public ::testing::WithParamInterface<StopCase> {};

// The sysop's key comes once "L40" has gone out; the display looks for keys once per run, so a
// stop comes within 255 characters after it.
TEST_P(StopKeyTest, SpaceOrSStopsOtherKeysAreDropped) {
  const std::string file = Lines(99);
  Write("long.asc", file);
  UseCues();
  cueKeys.sent = &link.sent;
  cueKeys.On("L40", GetParam().key);
  DisplayFile(Path("long.asc"), false);
  EXPECT_TRUE(cueKeys.cues.empty());
  if (!GetParam().stops) {
    EXPECT_EQ(link.sent, file + kRestore);
    return;
  }
  ASSERT_GE(link.sent.size(), kRestore.size());
  const std::string shown = link.sent.substr(0, link.sent.size() - kRestore.size());
  EXPECT_EQ(link.sent.substr(shown.size()), kRestore);
  EXPECT_EQ(file.substr(0, shown.size()), shown);
  EXPECT_LT(shown.size(), file.size());
  EXPECT_LE(shown.size() - cueKeys.cueEnd, 255u);
}

INSTANTIATE_TEST_SUITE_P(Keys, StopKeyTest,
                         ::testing::Values(StopCase{"Space", ' ', true}, StopCase{"S", 'S', true},
                                           StopCase{"s", 's', true}, StopCase{"x", 'x', false},
                                           StopCase{"n", 'n', false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayTest, CallersSpaceStopsBeforeTheFirstCharacter) {
  Write("long.asc", Lines(50));
  link.Type(" ");
  DisplayFile(Path("long.asc"), true);
  EXPECT_EQ(link.sent, kRestore);
  EXPECT_TRUE(link.input.empty());
}

struct ContentCase {
  const char* name;
  std::string content;
  std::string sent;  // before the colour restore
};

void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

class ContentTest : public DisplayTest, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(ContentTest, SendsTheFileAsItStands) {
  Write("f.asc", GetParam().content);
  Door.ansiEnabled = 0;
  Door.currentForeground = 14;
  Door.currentBackground = 1;
  DisplayFile(Path("f.asc"), true);
  EXPECT_EQ(link.sent, GetParam().sent + "\x1b[1;33m\x1b[44m");
  EXPECT_EQ(Row(1).substr(0, GetParam().sent.size()), GetParam().sent);
  EXPECT_EQ(Door.ansiEnabled, 0);
  EXPECT_EQ(Door.currentForeground, 14);
  EXPECT_EQ(Door.currentBackground, 1);
}

INSTANTIATE_TEST_SUITE_P(Files, ContentTest,
                         ::testing::Values(ContentCase{"CtrlZEnds", "abc\x1a"s + "def", "abc"},
                                           ContentCase{"NulSkipped", "a\0b"s, "ab"},
                                           ContentCase{"PipeCodesRaw", "x|12y", "x|12y"},
                                           ContentCase{"Empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayTest, LargeFileGoesOutWhole) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  Write("big.asc", big);
  DisplayFile(Path("big.asc"), false);
  EXPECT_EQ(link.sent.size(), big.size() + kRestore.size());
  EXPECT_EQ(link.sent.substr(0, big.size()), big);
}

// The display looks at the carrier as a wait does: a caller who is gone gets no more of the
// file, and the screen is not gone through it to the end. The look comes every so many runs of
// up to 255 characters: row 1 shows a line of the first few thousand, not of the last 10,000.
TEST_F(DisplayTest, CarrierLossEndsTheDisplaySoon) {
  UseKeyboard();
  Write("long.asc", Lines(20000));
  link.carrier = false;
  EXPECT_EXIT(
      {
        ReportAtExit(link);
        DisplayFile(Path("long.asc"), false);
      },
      ::testing::ExitedWithCode(0),
      "hungUp=1 .*; screen=1:L[0-9]{1,4}/.*:User Hung up!  Returning to BBS!/ reason=hangup");
}

}  // namespace
