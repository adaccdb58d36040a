// The display hands whole runs of characters to the output core, which sends each as one
// block. It must send the caller the same bytes and leave the same screen as the display one
// character at a time does, with or without a local keyboard, whatever the file holds.
#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>

#include "door/console.h"
#include "door/display.h"
#include "door/input.h"
#include "door/output.h"
#include "support/door_test.h"
#include "support/exit_report.h"

using namespace std::string_literals;

namespace {

// The caller's side: records what is sent, and types each cued key once its cue has been sent.
struct CueLink final : SerialDriver {
  std::string sent;
  std::deque<std::pair<std::string, uint8_t>> cues;
  std::deque<uint8_t> ready;
  std::size_t matchFrom = 0;
  uint16_t Initialise() override { return kFossilSignature; }
  void SetRate(uint8_t) override {}
  SerialStatus Status() override {
    if (ready.empty() && !cues.empty()) {
      std::size_t at = sent.find(cues.front().first, matchFrom);
      if (at != std::string::npos) {
        matchFrom = at + cues.front().first.size();
        ready.push_back(cues.front().second);
        cues.pop_front();
      }
    }
    return {static_cast<uint8_t>(ready.empty() ? 0 : kLineDataReady), kModemCarrier};
  }
  uint8_t Receive() override {
    if (ready.empty()) return 0;
    uint8_t k = ready.front();
    ready.pop_front();
    return k;
  }
  void Transmit(uint8_t ch) override { sent.push_back(static_cast<char>(ch)); }
  void FlushOutput() override {}
  void Deinitialise() override {}
};

// The display's steps one character at a time, each with its own look for a key and its own
// driver call: the reference for the runs.
void DisplayByCharacter(const std::string& path, bool prompt) {
  const uint8_t savedAnsi = Door.ansiEnabled;
  Door.ansiEnabled = 1;
  const uint8_t fg = Door.currentForeground, bg = Door.currentBackground;
  std::ifstream in(path, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  int lines = 1;
  bool stop = false;
  for (std::size_t i = 0; i < content.size() && !stop; ++i) {
    const char ch = content[i];
    if (ch == '\x1a') break;
    bool dropped = false;
    if (ch == '\n') ++lines;
    if (lines == 24 && prompt) {
      lines = 1;
      NewLine();
      WritePipe("|09More? |07[|10Y|07/|03n|07]");
      uint8_t answer;
      GetKey(answer);
      for (int b = 0; b < 12; ++b) WriteText("\b");
      ConsoleClearEol();
      stop = answer == 'N' || answer == 'n';
      SetColours(fg, bg);
      dropped = true;
    }
    if (KeyWaitingQuiet()) {
      uint8_t key;
      GetKey(key);
      if (key == ' ' || key == 'S' || key == 's') stop = true;
    }
    if (!stop && !dropped && ch != 0) WriteText(Text(1, ch));
  }
  SetColours(fg, bg);
  Door.ansiEnabled = savedAnsi;
}

enum class Way { ByCharacter, Runs, RunsWithKeyboard };

struct RunCase {
  const char* name;
  std::string content;
  bool prompt;
  std::vector<std::pair<std::string, uint8_t>> cues;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

std::string Lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\r\n";
  return s;
}

// Fills up to the end of the display's first 64 KiB read, less `keep` bytes.
std::string UpToBlockEnd(std::size_t keep) { return std::string(65536 - keep, 'x'); }

struct Shown {
  std::string sent;
  std::string screen;
  int cursorColumn, cursorRow;
};

class DisplayRunTest : public DoorTest, public ::testing::WithParamInterface<RunCase> {
 protected:
  void SetUp() override {
    DoorTest::SetUp();
    char tmpl[] = "/tmp/vantobel-runs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    DoorTest::TearDown();
  }

  Shown Show(Way way) {
    DoorTest::TearDown();
    DoorTest::SetUp();
    CueLink cue;
    for (const auto& c : GetParam().cues) cue.cues.push_back(c);
    SerialInstall(0, &cue);
    if (way == Way::RunsWithKeyboard) UseKeyboard();  // a keyboard with no key
    const std::string path = dir + "/f.ans";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string& content = GetParam().content;
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    if (way == Way::ByCharacter)
      DisplayByCharacter(path, GetParam().prompt);
    else
      DisplayFile(path, GetParam().prompt);
    EXPECT_TRUE(cue.cues.empty()) << "not every cued key was taken";
    Shown s{cue.sent, "", ScreenCursorColumn, ScreenCursorRow};
    for (int row = 1; row <= 25; ++row) s.screen += Row(row) + "\n";
    SerialInstall(0, &link);
    return s;
  }

  std::string dir;
};

TEST_P(DisplayRunTest, RunsSendWhatCharactersSend) {
  const Shown each = Show(Way::ByCharacter);
  for (Way way : {Way::Runs, Way::RunsWithKeyboard}) {
    SCOPED_TRACE(way == Way::Runs ? "no keyboard" : "keyboard");
    const Shown runs = Show(way);
    EXPECT_EQ(NamedBytes(runs.sent), NamedBytes(each.sent));
    EXPECT_EQ(runs.screen, each.screen);
    EXPECT_EQ(runs.cursorColumn, each.cursorColumn);
    EXPECT_EQ(runs.cursorRow, each.cursorRow);
  }
}

const std::string kReport = "\x1b[6n";

std::string EveryFinal() {
  std::string s;
  for (char f = 0x40; f <= 0x7E; ++f) s += std::string("a\x1b[2") + f + "b";
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Files, DisplayRunTest,
    ::testing::Values(
        RunCase{"PagesAnsweredByTheCaller", Lines(50), true, {{"More?", 'y'}, {"More?", '\r'}}},
        RunCase{"StopAtThePrompt", Lines(50), true, {{"More?", 'n'}}},
        RunCase{"LongLinesNoPrompt", std::string(1000, 'a') + "\r\n" + std::string(700, 'b'), false, {}},
        // The emulator's answer follows the sequence's final on the line, not the run.
        RunCase{"ReportInText", "ab" + kReport + "cd\r\nef" + kReport + kReport + "gh", false, {}},
        RunCase{"ReportAcrossTheBlockEnd", UpToBlockEnd(2) + kReport + "after", false, {}},
        RunCase{"SequenceOpenAtTheBlockEnd", UpToBlockEnd(1) + "\x1b[1;3" + "1mtext" + kReport + "z", false, {}},
        RunCase{"EscapeThenEscapeIsNoSequence", "x\x1b\x1b[6ny\x1b[1\x1b[6nz", false, {}},
        RunCase{"NulInsideAReport", "a\x1b[6\0n b"s, false, {}},
        // Only a final "n" answers; a run may pass every other final.
        RunCase{"EveryFinal", EveryFinal(), false, {}},
        RunCase{"ReportEndsARun", std::string(251, 'x') + kReport + "after", false, {}},
        RunCase{"AnNAfterAReport", std::string(240, 'x') + kReport + "nn" + std::string(20, 'y'), false, {}},
        // A run the length cuts ends before an ESC near its end instead.
        RunCase{"SequenceAcrossARunEnd", std::string(250, 'x') + "\x1b[1;31mred" + std::string(300, 'y'), false, {}},
        RunCase{"ReportAcrossARunEnd", std::string(252, 'x') + kReport + "after", false, {}},
        RunCase{"NulsAndCtrlZ", "a\0b\0\0c\x1a"s + "never", true, {}},
        RunCase{"LineEndsAndColoursOnTheLastPage", Lines(22) + "\x1b[1;33mtop\r\nnext\x1b[K\r\n" + Lines(3), true,
                {{"More?", ' '}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer itself, where it stands among the characters.
TEST_F(DoorTest, ReportFollowsItsFinalWithNoKeyboard) {
  char tmpl[] = "/tmp/vantobel-runs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/r.ans";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string content = "ab" + kReport + "cd";
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  DisplayFile(path, false);
  std::filesystem::remove_all(tmpl);
  EXPECT_EQ(NamedBytes(link.sent), NamedBytes("ab" + kReport + "\x1b[1;3R" + "cd\x1b[0;37m\x1b[40m"));
}

}  // namespace
