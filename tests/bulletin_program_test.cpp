// The built program, run as a BBS runs it: node directory, DOOR.SYS, an Ezycom directory named
// by EZY, the caller on a socket, the local screen in memory and its snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "support/caller_file.h"
#include "support/door_run.h"
#include "support/vterm_screen.h"

namespace {

// The opening of a control sequence, ESC and a bracket; the expected streams below add the
// parameters and the final letter to it.
const std::string E = "\x1b[";
// Eighty C4h bytes, the CP437 horizontal line, fill a row from edge to edge. The footer sends no
// CR LF after it and relies on the terminal's wrap to reach the next row.
const std::string kRule(80, '\xc4');

// Builds the drop file line by line, each ended by CR LF. Tests vary only the first line (COM2:
// for a caller on the link, COM0: for local mode) and the last, the graphics code (GR gets colours
// and cursor moves, NG plain text). The third line, the data bits, starts at byte 14: "COM2:" and
// "19200" take 7 bytes each with their line ends.
std::string DoorSysText(const std::string& port, const std::string& graphics) {
  std::vector<std::string> lines = {port, "19200", "8", "1", "19200", "Y", "Y", "Y", "Y", "Jonas Fairweather",
                                    "Harbour Town, ME", "207-555-0142", "207-555-0199", "secret", "50", "112",
                                    "12/21/26", "2700", "45", graphics};
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// A header of 16 rows, each ended by CR LF.
std::string Header() {
  // Sixteen line ends from the top of a cleared screen leave the cursor on row 17, where the list
  // begins.
  std::string h = E + "0;34m";
  for (int i = 1; i <= 16; ++i) h += "header row " + std::to_string(i) + "\r\n";
  return h;
}

// One test's node directory with a working default setup. A test changes it by writing a file of
// the same name again before it calls Run.
struct Node {
  TempDir dir;
  std::string ezy;
  explicit Node(const std::string& graphics = "GR", const std::string& port = "COM2:") {
    dir.Write("vantobel.cfg", "Test BBS\r\nMarta Ostrova\r\nDOOR.SYS\r\n38400\r\n");
    dir.Write("DOOR.SYS", DoorSysText(port, graphics));
    dir.Write("vantobel.dat", Header());
    ezy = dir.path + "/ezycom";
    // Puts the Ezycom directory in place without a caller file, so a test that calls neither Today
    // nor Yesterday meets the missing file and not a missing directory.
    dir.Write("ezycom/.keep", "");
  }
  void Today(const std::vector<CallerSpec>& callers) const { WriteCallerFile(ezy + "/TODAY.BBS", callers); }
  void Yesterday(const std::vector<CallerSpec>& callers) const { WriteCallerFile(ezy + "/YESTER.BBS", callers); }
  // Runs the door to its end and returns the finished run, so the exit code, the bytes received
  // and the local screen can be read at once. EZY is set here on each call; a test that needs it
  // unset has to fill in a DoorRun itself.
  DoorRun Run(std::vector<DoorRunStep> steps, std::vector<std::string> args = {}, std::string linkOptions = {}) const {
    DoorRun r;
    r.directory = dir.path;
    r.args = std::move(args);
    r.linkOptions = std::move(linkOptions);
    r.env = {"EZY=" + ezy};
    r.steps = std::move(steps);
    r.Run();
    return r;
  }
};

// Callers numbered from 1, on nodes 1, 2, 3, 1 and so on. The third has rate 0, which shows as
// LOCAL; the others have 38400 plus their index, so the second shows 38401. Only the first has bit
// 0, the new user flag, set, hence "01" in most expected footers; 84h on the rest is bits 2 and 7,
// the letters D and P.
std::vector<CallerSpec> Callers(int n) {
  std::vector<CallerSpec> v;
  for (int i = 0; i < n; ++i)
    v.push_back({static_cast<uint8_t>(i % 3 + 1), "Caller " + std::to_string(i + 1), "Alias" + std::to_string(i + 1),
                 "Town " + std::to_string(i + 1), i == 2 ? 0 : 38400 + i, static_cast<uint8_t>(i == 0 ? 0x01 : 0x84)});
  return v;
}

// The last colour change comes before the "d", so "d ]" arrives in one piece, and a step can wait
// for it with an ANSI caller and an ASCII one alike.
const char* kPausePromptSent = "\x1b[1;30m[ \x1b[1;37mp\x1b[1;36ma\x1b[0;36muse\x1b[1;30md ]";
// Colour codes split the words of the footer's prompt, so a wait for "enter" would not match on an
// ANSI stream. This is the prompt's end as it is sent.
const char* kFooterPromptTail = "\x1b[0;36mte\x1b[1;30mr ]";

// What the caller receives, built from the door's rules.
struct Expect {
  // Every method adds to the end and returns the object, so calls are chained in the order in
  // which the door sends things.
  std::string s;
  // Clear, home, header, then the colours again and the cursor at the first field of row 17. Row
  // moves there once more, so the first record's stream has 17;7H twice. Pass false when the
  // header is empty or the caller skipped it.
  Expect& Start(bool header = true) {
    s += E + "1;33m" + E + "40m" + E + "2J" + E + "H" + (header ? Header() : "") + E + "1;33m" + E + "40m" + E + "17;7H";
    return *this;
  }
  // One record on screen row y, counted from 1. Each field is reached by an absolute move, not by
  // padding, so nothing is sent for the blanks between fields. Names and locations go in whole
  // here: this does no cutting, so it suits only values that fit their fields.
  Expect& Row(int y, const CallerSpec& c, bool alias = false) {
    auto at = [&](int col) { return E + std::to_string(y) + ";" + std::to_string(col) + "H"; };
    s += at(7) + E + "0;36m" + std::to_string(c.node);
    s += at(12) + E + "1;36m" + (alias ? c.alias : c.name);
    s += at(35) + E + "0;36m" + c.location;
    s += at(62) + (c.rate == 0 ? E + "0;32mLOCAL" : E + "1;34m" + std::to_string(c.rate));
    s += at(70);
    const char* letters = "NUDRSOCP";
    // All eight letters are sent whatever the flags; a set bit only makes its letter bright. Bit 0
    // is N and bit 7 is P, so 84h lights D and P.
    for (int b = 0; b < 8; ++b) s += ((c.flags >> b) & 1 ? E + "1;35m" : E + "0;35m") + letters[b];
    s += "\r\n";
    return *this;
  }
  // Seven rows from 17 end on row 23, which puts the prompt on row 24. The loop erases rows 17 to
  // 23 and the eighth erase takes the prompt's own row, without a line end that could scroll the
  // screen.
  Expect& PageBreak() {
    s += kPausePromptSent;
    s += E + "17;1H";
    for (int i = 0; i < 7; ++i) s += E + "K\r\n";
    s += E + "K" + E + "17;1H";
    return *this;
  }
  Expect& Text(const std::string& t) {
    s += t;
    return *this;
  }
  // The counts come as text because their form is part of what is checked: two digits at least, as
  // in "01" or "10".
  Expect& Footer(const std::string& users, const std::string& calls) {
    s += E + "1;30m" + kRule;
    s += E + "44m   " + E + "0;36;44mNewusers: [" + E + "1;36m" + users;
    s += E + "0;36;44m]   Total Calls: [" + E + "1;36m" + calls + E + "0;36;44m]";
    // The erase is sent while the background is still blue, which carries the bar on to the right
    // edge; only then does black come back.
    s += "         " + E + "1;37mVantobel v1.5 by Orrinsbeckwald" + E + "K" + E + "40m\r\n";
    // 32 blanks before the 15 characters of the prompt put it in columns 33 to 47, about the
    // middle of the row.
    s += E + "1;30m" + kRule + std::string(32, ' ');
    s += E + "1;30m[ " + E + "1;37mp" + E + "1;36mr" + E + "0;36mes" + E + "1;30ms " + E + "1;37me" + E + "1;36mn" +
         E + "0;36mte" + E + "1;30mr ]";
    return *this;
  }
  // An ASCII caller's row: each field at its column as on an ANSI screen, cut a blank before
  // the next, no colours, a clear flag as '-', the trailing blanks cut.
  Expect& AsciiRow(const CallerSpec& c) {
    std::string line(80, ' ');
    // Columns count from 1, and next is the column of the following field. The name has 12 and 35,
    // so it may take 35 - 12 - 1 = 22 characters, and column 34 stays blank.
    auto put = [&](std::size_t column, std::size_t next, const std::string& text) {
      const std::string shown = text.substr(0, next - column - 1);
      // Replaces as many characters as it puts in, so the line stays 80 long and later fields keep
      // their columns.
      line.replace(column - 1, shown.size(), shown);
    };
    // The fields' columns are those of Row; change them in both places together.
    put(7, 12, std::to_string(c.node));
    put(12, 35, c.name);
    put(35, 62, c.location);
    put(62, 70, c.rate == 0 ? "LOCAL" : std::to_string(c.rate));
    std::string flags;
    for (int b = 0; b < 8; ++b) flags += (c.flags >> b) & 1 ? "NUDRSOCP"[b] : '-';
    // With 81 as the next column there is room for ten characters, so the eight flags are not cut.
    put(70, 81, flags);
    // The flags end in P or '-', never in a blank, so the line comes out 77 characters long
    // whatever the other fields hold.
    line.erase(line.find_last_not_of(' ') + 1);
    s += line.substr(0, 80) + "\r\n";
    return *this;
  }
  // The words and blanks of Footer without its control sequences. There is no line end after the
  // first rule here either.
  Expect& AsciiFooter(const std::string& users, const std::string& calls) {
    s += kRule + "   Newusers: [" + users + "]   Total Calls: [" + calls + "]";
    s += "         Vantobel v1.5 by Orrinsbeckwald\r\n";
    s += kRule + std::string(32, ' ') + "[ press enter ]";
    return *this;
  }
  // The colour reset the door leaves an ANSI caller with. Expectations for ASCII callers don't
  // call it, as they must hold no escape.
  Expect& End() {
    s += E + "0m";
    return *this;
  }
};

// Both sides of EXPECT_BYTES pass through this, so a mismatch is printed as readable text: ESC as
// \e, and other control and high bytes in hex.
std::string Printable(const std::string& s) {
  std::string out;
  // Unsigned, or C4h could be negative as a char and print as ffffffc4.
  for (unsigned char c : s) {
    if (c == 0x1b)
      out += "\\e";
    else if (c < 32 || c >= 127) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else
      out += static_cast<char>(c);
  }
  return out;
}

#define EXPECT_BYTES(actual, expected) EXPECT_EQ(Printable(actual), Printable(expected))

// The stream as a UTF-8 terminal gets it: every byte from 80h up as its CP437 glyph.
std::string Utf8Of(const std::string& cp437) {
  std::string out;
  char u[4];
  // Unsigned here because the byte is the index into the glyph table. Bytes below 80h pass
  // unchanged, which leaves the control sequences whole.
  for (unsigned char c : cp437) {
    if (c < 0x80)
      out.push_back(static_cast<char>(c));
    else
      out.append(u, static_cast<std::size_t>(Utf8Encode(Cp437ToUnicode[c], u)));
  }
  return out;
}

// The three bytes are one line glyph in UTF-8, followed by a request for the cursor's position.
// From column 1 a UTF-8 terminal moves one column and reports column 2; a CP437 terminal shows
// three glyphs and reports column 4.
const std::string kProbe = "\r\xE2\x94\x80\x1b[6n";  // with autoutf8, before anything else
// Goes back to column 1 and wipes whatever the probe drew, so it leaves no mark on either kind of
// terminal.
const std::string kProbeErase = "\r\x1b[K";

}  // namespace

TEST(BulletinProgram, SevenRecordsFillOnePageAndTheFooterStartsAtRow17) {
  Node node;
  auto callers = Callers(7);
  node.Today(callers);
  DoorRun r = node.Run({{"d ]", "x\r"}, {kFooterPromptTail, "\r"}});
  ASSERT_EQ(r.exitCode, 0);
  Expect e;
  e.Start();
  for (int i = 0; i < 7; ++i) e.Row(17 + i, callers[static_cast<std::size_t>(i)]);
  // The seventh row brings the page break even though no eighth record follows, so the footer
  // starts on the cleared row 17.
  e.PageBreak().Footer("01", "07").End();
  EXPECT_BYTES(r.received, e.s);
  ASSERT_EQ(r.screen.size(), 25u);
  // The screen's rows count from 0, so index 16 is row 17. Its text is UTF-8: nine bytes are three
  // line glyphs.
  EXPECT_EQ(r.screen[16].substr(0, 9), "───");
  EXPECT_NE(r.screen[17].find("Newusers: [01]   Total Calls: [07]"), std::string::npos);
  EXPECT_EQ(r.attrs[17].substr(0, 2), "18");  // blue background under the counts, the rule's grey
  EXPECT_NE(r.screen[19].find("[ press enter ]"), std::string::npos);
}

TEST(BulletinProgram, EightRecordsPutTheEighthRowOnTheNextPage) {
  Node node;
  auto callers = Callers(8);
  node.Today(callers);
  DoorRun r = node.Run({{"d ]", "\r"}, {kFooterPromptTail, "\r"}});
  ASSERT_EQ(r.exitCode, 0);
  Expect e;
  e.Start();
  for (int i = 0; i < 7; ++i) e.Row(17 + i, callers[static_cast<std::size_t>(i)]);
  // After the break the list goes on at row 17 with the eighth record, and the footer follows
  // directly below it.
  e.PageBreak().Row(17, callers[7]).Footer("01", "08").End();
  EXPECT_BYTES(r.received, e.s);
  EXPECT_NE(r.screen[16].find("Caller 8"), std::string::npos);
  EXPECT_EQ(r.screen[17].substr(0, 9), "───");
  EXPECT_EQ(r.screen[23].find("paused"), std::string::npos);  // the prompt was cleared
}

TEST(BulletinProgram, CountsOfTenHaveNoLeadingZero) {
  Node node;
  auto callers = Callers(10);
  // Makes all ten new users, so that both counts reach two digits.
  for (auto& c : callers) c.flags |= 0x01;
  node.Today(callers);
  DoorRun r = node.Run({{"d ]", "\r"}, {kFooterPromptTail, "\r"}});
  ASSERT_EQ(r.exitCode, 0);
  Expect e;
  e.Start();
  for (int i = 0; i < 7; ++i) e.Row(17 + i, callers[static_cast<std::size_t>(i)]);
  e.PageBreak();
  // Index 7 is the first record of the second page: 10 + 7 = 17, and the last one, index 9, is on
  // row 19. The footer's rule is then row 20 and the counts row 21, index 20 below.
  for (int i = 7; i < 10; ++i) e.Row(10 + i, callers[static_cast<std::size_t>(i)]);
  e.Footer("10", "10").End();
  EXPECT_BYTES(r.received, e.s);
  ASSERT_EQ(r.screen.size(), 25u);
  std::string counts = r.screen[20];
  counts.erase(counts.find_last_not_of(' ') + 1);
  EXPECT_EQ(counts, "   Newusers: [10]   Total Calls: [10]         Vantobel v1.5 by Orrinsbeckwald");
}

TEST(BulletinProgram, EmptyCallerFileShowsNoCallersAndZeroCounts) {
  Node node;
  node.Today({});
  DoorRun r = node.Run({{kFooterPromptTail, "\r"}});
  ASSERT_EQ(r.exitCode, 0);
  Expect e;
  // The message stands in the place of the rows, and with no row shown there is no page break
  // before the footer.
  e.Start().Text(E + "1;35mNo Callers Today!\r\n").Footer("00", "00").End();
  EXPECT_BYTES(r.received, e.s);
}

TEST(BulletinProgram, CallerFileCutInsideARecordEndsWithReadError) {
  Node node;
  auto callers = Callers(2);
  // The rate alone ends at byte 103 of a record, so two records need more than 200 bytes: the
  // first is whole and the second is cut.
  std::string bytes = CallerFileBytes(callers).substr(0, 200);
  node.dir.Write("ezycom/TODAY.BBS", bytes);
  DoorRun r = node.Run({});
  EXPECT_EQ(r.exitCode, 100);
  Expect e;
  // The whole record read before the error is still shown. Then come no footer and no prompt, only
  // the colour reset, which is why the run needs no steps.
  e.Start().Row(17, callers[0]).End();
  EXPECT_BYTES(r.received, e.s);
  bool reported = false;
  // The error text is looked for on the local screen; the exact comparison above shows that the
  // caller doesn't get it.
  for (auto& row : r.screen) reported |= row.find("I/O error 100") != std::string::npos;
  EXPECT_TRUE(reported);
}

TEST(BulletinProgram, MissingEzyShowsItsMessageAndTheFooter) {
  Node node;
  // Set up by hand because Node::Run would name the Ezycom directory in EZY.
  DoorRun r;
  r.directory = node.dir.path;
  r.steps = {{kFooterPromptTail, "\r"}};
  r.Run();
  ASSERT_EQ(r.exitCode, 0);
  Expect e;
  e.Start().Text(E + "1;35mEzycom (EZY) environment variable does not exist!\r\n").Footer("00", "00").End();
  EXPECT_BYTES(r.received, e.s);
}

TEST(BulletinProgram, MissingCallerFilesHaveTheirOwnMessages) {
  // The two messages differ by one blank: the one for today's file has it after the colour code,
  // the one for yesterday's (/Y) has not.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, E + "1;35m Caller file not found! Inform your sysop!\r\n"},
      {{"/Y"}, E + "1;35mCaller file not found! Inform your sysop!\r\n"},
  };
  for (const auto& c : cases) {
    Node node;
    DoorRun r = node.Run({{kFooterPromptTail, "\r"}}, c.args);
    ASSERT_EQ(r.exitCode, 0);
    Expect e;
    e.Start().Text(c.message).Footer("00", "00").End();
    EXPECT_BYTES(r.received, e.s);
  }
}

TEST(BulletinProgram, YesterdayWithAliases) {
  Node node;
  // Two records today and three yesterday: the rows and the total of 03 show which file was read.
  auto today = Callers(2);
  auto yesterday = Callers(3);
  yesterday[1].alias = "Nightjar";
  node.Today(today);
  node.Yesterday(yesterday);
  // One switch in lower case and one in upper case, given together; both must take effect.
  DoorRun r = node.Run({{kFooterPromptTail, "\r"}}, {"/a", "/Y"});
  ASSERT_EQ(r.exitCode, 0);
  Expect e;
  e.Start();
  for (int i = 0; i < 3; ++i) e.Row(17 + i, yesterday[static_cast<std::size_t>(i)], true);
  e.Footer("01", "03").End();
  EXPECT_BYTES(r.received, e.s);
}

TEST(BulletinProgram, RateAbove65535KeepsAllFourBytes) {
  Node node;
  auto callers = Callers(3);
  callers[1].rate = 115200;
  // Checks the test's own data first: 115200 is 1C200h, stored low byte first. Were only two bytes
  // kept, the rate would show as C200h, 49664. The length is given because the string holds zero
  // bytes.
  ASSERT_EQ(CallerBytes(callers[1]).substr(99, 4), std::string("\x00\xc2\x01\x00", 4));
  node.Today(callers);
  DoorRun r = node.Run({{kFooterPromptTail, "\r"}});
  ASSERT_EQ(r.exitCode, 0);
  Expect e;
  e.Start();
  for (int i = 0; i < 3; ++i) e.Row(17 + i, callers[static_cast<std::size_t>(i)]);
  e.Footer("01", "03").End();
  EXPECT_BYTES(r.received, e.s);
  ASSERT_EQ(r.screen.size(), 25u);
  EXPECT_EQ(r.screen[17].substr(61, 9), "115200  N");  // columns 62 to 70
}

TEST(BulletinProgram, LocalModeSendsNothingOnTheLink) {
  Node node("GR", "COM0:");
  node.Today(Callers(3));
  DoorRun r = node.Run({});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.received, "");
  bool hungUp = false;
  for (auto& row : r.screen) hungUp |= row.find("User Hung up!  Returning to BBS!") != std::string::npos;
  EXPECT_TRUE(hungUp);  // no local keyboard: the first wait ends the door
  // The list and the footer are on the local screen only; the message's two lines scrolled
  // the window up by one row.
  EXPECT_NE(r.screen[15].find("Caller 1"), std::string::npos);
  // Three callers on rows 17 to 19 put the prompt on row 23, index 22; the scroll by one row makes
  // it 21.
  EXPECT_NE(r.screen[21].find("[ press enter ]"), std::string::npos);
}

TEST(BulletinProgram, CallerHangingUpEndsTheDoorAtEveryWait) {
  for (const char* at : {"d ]", "r ]"}) {
    Node node;
    node.Today(Callers(9));
    std::vector<DoorRunStep> steps;
    // Nine callers give one page break and then the footer's prompt. To hang up at the second
    // wait, the first has to be answered.
    if (std::string(at) == "r ]") steps.push_back({"d ]", "\r"});
    steps.push_back({at, "", true});
    DoorRun r = node.Run(steps);
    EXPECT_EQ(r.exitCode, 0) << at;
    bool hungUp = false;
    for (auto& row : r.screen) hungUp |= row.find("User Hung up!  Returning to BBS!") != std::string::npos;
    EXPECT_TRUE(hungUp) << at;
  }
}

TEST(BulletinProgram, FirstScreenIsTheSameWhereverTheBbsLeftTheCursor) {
  Node node;
  node.Today(Callers(8));
  DoorRun r = node.Run({{"d ]", "\r"}, {kFooterPromptTail, "\r"}});
  ASSERT_EQ(r.exitCode, 0);
  // The stream up to and including the first pause prompt, before the page is erased.
  std::string firstPage = r.received.substr(0, r.received.find("d ]") + 3);
  VtermScreen alone, afterMenu;
  std::string menu;
  // Thirty lines scroll the 24-row terminal and leave the cursor on its bottom row. Without the
  // door's clear and home the header would begin there, and the two screens would differ.
  for (int i = 1; i <= 30; ++i) menu += "BBS menu line " + std::to_string(i) + "\r\n";
  afterMenu.Feed(menu);
  ASSERT_EQ(afterMenu.CursorRow(), 24);
  alone.Feed(firstPage);
  afterMenu.Feed(firstPage);
  EXPECT_EQ(alone.Row(1), "header row 1");
  for (int row = 1; row <= 24; ++row) EXPECT_EQ(afterMenu.Row(row), alone.Row(row)) << "row " << row;
}

// The keys typed while the door waits for the answer come first, in order: the first to read
// them is the header's stop check, where a space skips the header.
TEST(BulletinProgram, AutoUtf8AsksTheTerminalAndKeepsTheKeysTypedMeanwhile) {
  struct Case {
    const char* name;
    std::string reply;  // what the terminal sends once it has the probe
    bool utf8;
    bool header;
  } cases[] = {
      {"CP437 terminal: the column moved by three", "\x1b[24;4R", false, true},
      {"UTF-8 terminal", "\x1b[24;2R", true, true},
      {"no answer", "", false, true},
      {"a space, then the answer", " \x1b[24;2R", true, false},
      {"a space and no answer", " ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    auto callers = Callers(8);
    node.Today(callers);
    // With an empty reply the step answers nothing, and the door must go on by itself and treat
    // the terminal as CP437.
    DoorRun r = node.Run({{"\x1b[6n", c.reply}, {"d ]", "\r"}, {kFooterPromptTail, "\r"}}, {}, ",autoutf8");
    ASSERT_EQ(r.exitCode, 0);
    Expect e;
    e.Start(c.header);
    for (int i = 0; i < 7; ++i) e.Row(17 + i, callers[static_cast<std::size_t>(i)]);
    e.PageBreak().Row(17, callers[7]).Footer("01", "08").End();
    // The probe and its erase are compared as they are, since they go out before the charset is
    // known. Only what follows is converted for a UTF-8 terminal.
    EXPECT_BYTES(r.received, kProbe + kProbeErase + (c.utf8 ? Utf8Of(e.s) : e.s));
  }
}

// Type-ahead during the wait is the door's: with no header to stop, the Enter typed before
// the answer came answers the first page break, and the report after it is not a key.
TEST(BulletinProgram, AKeyTypedDuringTheProbeReachesTheFirstPrompt) {
  Node node;
  // An empty header leaves no stop check to take the early key.
  node.dir.Write("vantobel.dat", "");
  auto callers = Callers(8);
  node.Today(callers);
  // The second step sends nothing: the Enter that came ahead of the report has to answer the
  // pause. Were it lost, the door would wait there with no key to come.
  DoorRun r = node.Run({{"\x1b[6n", "\r\x1b[24;4R"}, {"d ]", ""}, {kFooterPromptTail, "\r"}}, {}, ",autoutf8");
  ASSERT_EQ(r.exitCode, 0);
  Expect e;
  e.Start(false);
  for (int i = 0; i < 7; ++i) e.Row(17 + i, callers[static_cast<std::size_t>(i)]);
  e.PageBreak().Row(17, callers[7]).Footer("01", "08").End();
  EXPECT_BYTES(r.received, kProbe + kProbeErase + e.s);
}

TEST(BulletinProgram, AsciiCallerGetsTheHeaderAsScreenTextAndSevenRowsAPage) {
  Node node("NG");
  // Laid out with cursor moves, as ANSI art is: the rows come out in screen order.
  node.dir.Write("vantobel.dat", E + "0;34m" + E + "2;5HSecond row" + E + "1;1H" + E + "1;36mFirst row" + E + "3;1H");
  auto callers = Callers(8);
  node.Today(callers);
  // The option is on, yet the expected stream begins without the probe: an ASCII caller is not
  // asked.
  DoorRun r = node.Run({{"d ]", "\r"}, {"r ]", "\r"}}, {}, ",autoutf8");
  ASSERT_EQ(r.exitCode, 0);
  Expect e;
  // A line end comes first, in place of the clear. The second row starts at column 5, hence its
  // four blanks, though it was drawn before the first.
  e.Text("\r\nFirst row\r\n    Second row\r\n");
  for (int i = 0; i < 7; ++i) e.AsciiRow(callers[static_cast<std::size_t>(i)]);
  // The pause prompt is not erased for an ASCII caller; it stays as a line of its own between the
  // rows.
  e.Text("[ paused ]\r\n").AsciiRow(callers[7]).AsciiFooter("01", "08");
  EXPECT_BYTES(r.received, e.s);
}

// Control glyphs of the header, DEL's among them, are blanks to an ASCII caller.
TEST(BulletinProgram, AsciiCallerGetsTheHeadersControlGlyphsAsBlanks) {
  Node node("NG");
  // The literals are split because a hex escape takes in every hex digit after it: \x01 followed
  // directly by b would be 1Bh, an ESC.
  node.dir.Write("vantobel.dat", "a\x01" "b\x7f" "c\x1f" "d\r\n");
  node.Today({});
  DoorRun r = node.Run({{"r ]", "\r"}});
  ASSERT_EQ(r.exitCode, 0);
  // Eleven bytes: the opening line end, seven characters with the three control glyphs as blanks,
  // and the row's line end.
  EXPECT_EQ(r.received.substr(0, 11), "\r\na b c d\r\n") << Printable(r.received);
  EXPECT_EQ(r.received.find('\x7f'), std::string::npos);
}

TEST(BulletinProgram, AsciiCallerWithFiftyCallersGetsSevenPromptsAndNoEscape) {
  Node node("NG");
  node.Today(Callers(50));
  DoorRun r = node.Run(EnterAtEveryPage(), {}, ",autoutf8");
  ASSERT_EQ(r.exitCode, 0);
  // Seven full pages hold 49 records and the fiftieth follows the last break, so there are 50 / 7
  // = 7 prompts.
  EXPECT_EQ(r.matches[0], 7);
  EXPECT_EQ(r.received.find('\x1b'), std::string::npos);
  for (int i = 1; i <= 16; ++i) EXPECT_NE(r.received.find("header row " + std::to_string(i) + "\r\n"), std::string::npos) << i;
  // The blank after the number keeps "Caller 5" from being found in "Caller 50".
  for (int i = 1; i <= 50; ++i) EXPECT_NE(r.received.find("Caller " + std::to_string(i) + " "), std::string::npos) << i;
}

// The rows of an ASCII caller, line by line, are the rows an ANSI caller's terminal shows,
// character for character: each field at its column, a long one cut a blank before the next
// field's; but the flags, where colour tells an ANSI caller which are set and a clear one is
// a '-' to an ASCII caller. So are the sysop's.
TEST(BulletinProgram, AsciiCallersRowsAreTheAnsiCallersRowsAsText) {
  std::vector<CallerSpec> callers;
  for (int i = 0; i < 50; ++i) {
    // The remainders run at different periods so that long names, colour codes and long, short and
    // empty locations meet in many mixes. Index 10, for one, has a long name behind a colour code.
    std::string name = i % 5 == 0 ? "A Name Of Thirty-Five Characters Xy" : "Caller " + std::to_string(i + 1);
    if (i % 7 == 3) name = "|12Red " + name;  // a caller's own colour code shows nothing
    std::string location = i % 4 == 0 ? "Short" : i % 4 == 1 ? "A Location Of 25 Letters." : i % 4 == 2 ? "" : "Town " + std::to_string(i);
    // Node and flags wrap at 256: index 9 gives node 333 - 256 = 77 and flags 261 - 256 = 5, N and
    // D. The rates reach six digits, as index 1 does with 600 + 100000.
    callers.push_back({static_cast<uint8_t>(i * 37 % 256), name, "", location, i % 6 == 0 ? 0 : 300 * (i + 1) + i % 3 * 100000,
                       static_cast<uint8_t>(i * 29)});
  }
  DoorRunStep page;
  page.waitFor = "d ]";
  page.reply = "\r";
  // One step answers all the pauses, however many pages there are.
  page.repeat = true;
  std::vector<std::string> ansiRows;
  {
    Node node;
    node.Today(callers);
    DoorRun r = node.Run({page, {kFooterPromptTail, "\r"}});
    ASSERT_EQ(r.exitCode, 0);
    // Each page's rows as the terminal shows them when its prompt comes (the last page's: the footer).
    VtermScreen screen;
    std::size_t at = 0;
    while (ansiRows.size() < callers.size()) {
      // The next pause prompt marks the end of a page. After the last one there is none, and the
      // footer's rule marks it instead.
      std::size_t end = r.received.find(kPausePromptSent, at);
      if (end == std::string::npos) end = r.received.find(E + "1;30m" + kRule, at);
      ASSERT_NE(end, std::string::npos);
      screen.Feed(r.received.substr(at, end - at));
      const std::size_t onPage = std::min<std::size_t>(7, callers.size() - ansiRows.size());
      // Read before the prompt is fed, because the page break after it erases these rows.
      for (std::size_t row = 0; row < onPage; ++row) ansiRows.push_back(screen.Row(17 + static_cast<int>(row)));
      at = end;
      // Feeds the prompt's first byte and steps past it, so the next search can't find the same
      // prompt again while the terminal still gets the stream without a gap.
      screen.Feed(r.received.substr(at, 1));
      ++at;
    }
  }
  ASSERT_EQ(ansiRows.size(), callers.size());
  Node node("NG");
  node.Today(callers);
  DoorRun r = node.Run({page, {"r ]", "\r"}});
  ASSERT_EQ(r.exitCode, 0);
  std::vector<std::string> asciiRows;
  // Fifteen is the length of the last header row with its line end, so this is where the first
  // record begins.
  std::size_t at = r.received.find("header row 16\r\n") + 15;
  while (asciiRows.size() < callers.size()) {
    std::size_t eol = r.received.find("\r\n", at);
    ASSERT_NE(eol, std::string::npos);
    std::string line = r.received.substr(at, eol - at);
    at = eol + 2;
    if (line == "[ paused ]") continue;
    asciiRows.push_back(line);
  }
  for (std::size_t i = 0; i < callers.size(); ++i) {
    std::string flags;
    for (int b = 0; b < 8; ++b) flags += (callers[i].flags >> b) & 1 ? "NUDRSOCP"[b] : '-';
    ASSERT_EQ(ansiRows[i].substr(69, 8), "NUDRSOCP") << "row " << i + 1;
    // The first 69 characters must agree as they stand. The flags are compared separately, as the
    // ANSI row shows all eight letters as text.
    EXPECT_EQ(asciiRows[i], ansiRows[i].substr(0, 69) + flags) << "row " << i + 1;
  }
  // The sysop's screen shows the last rows the same way.
  ASSERT_EQ(r.screen.size(), 25u);
  bool found = false;
  // Cuts the trailing blanks of the screen's row before comparing. For an empty row the search
  // gives npos, and npos + 1 is 0, which leaves an empty string.
  for (const auto& row : r.screen) found |= row.substr(0, row.find_last_not_of(' ') + 1) == asciiRows.back();
  EXPECT_TRUE(found) << asciiRows.back();
}

TEST(BulletinProgram, ACallersBackgroundCodeStaysInItsField) {
  Node node;
  auto callers = Callers(3);
  callers[0].name = "|20Red Name";
  callers[1].location = "|19Cyan Town";
  node.Today(callers);
  DoorRun r = node.Run({{kFooterPromptTail, "\r"}});
  ASSERT_EQ(r.exitCode, 0);
  VtermScreen screen;
  screen.Feed(r.received);
  ASSERT_NE(screen.Row(18).find("Cyan Town"), std::string::npos) << screen.Row(18);
  // Looks at the background only, for the columns from and to inclusive.
  auto black = [&](int row, int from, int to) {
    for (int column = from; column <= to; ++column)
      EXPECT_EQ(screen.Attr(column, row) >> 4, 0) << "column " << column << " row " << row;
  };
  EXPECT_EQ(screen.Attr(12, 17) >> 4, 4);  // the code does colour its own field
  // From the next field on, and on the rows that follow, the background must be black again,
  // blanks included.
  black(17, 35, 80);
  black(18, 1, 34);
  // The location with its code is 12 characters, which from column 35 would reach 46; the check
  // starts after that.
  black(18, 47, 80);
  black(19, 1, 80);
}

// A long name stops a blank before the location's column, on both kinds of terminal, however
// many colour codes it holds; without colour a clear flag is a '-'.
TEST(BulletinProgram, ALongNameStopsABlankBeforeTheLocationAndAnAsciiCallerSeesTheFlagsSet) {
  const std::vector<CallerSpec> callers = {
      {1, "Maximilian Alexander von Wittenberg", "", "Wien", 2400, 0x05},
      {2, "|12Red |14Name Of Some Length Here Tail", "", "Oslo", 0, 0x80},
      {3, "Ann", "", "A Location Of 25 Letters.", 9600, 0xff},
  };
  // Lays out the expected row from offsets counted from 0, so column 12 is offset 11. The texts
  // passed in are already cut to their fields.
  auto row = [](const std::string& node, const std::string& name, const std::string& location,
                const std::string& rate, const std::string& flags) {
    std::string line(80, ' ');
    line.replace(6, node.size(), node);
    line.replace(11, name.size(), name);
    line.replace(34, location.size(), location);
    line.replace(61, rate.size(), rate);
    line.replace(69, flags.size(), flags);
    return line.substr(0, line.find_last_not_of(' ') + 1);
  };
  // The first two are cut to 22 characters. The colour codes in the second don't count towards its
  // length.
  const char* names[] = {"Maximilian Alexander v", "Red Name Of Some Lengt", "Ann"};
  const char* rates[] = {"2400", "LOCAL", "9600"};
  const char* flags[] = {"N-D-----", "-------P", "NUDRSOCP"};
  for (bool ansi : {true, false}) {
    Node node(ansi ? "GR" : "NG");
    node.Today(callers);
    DoorRun r = node.Run({{ansi ? kFooterPromptTail : "r ]", "\r"}});
    ASSERT_EQ(r.exitCode, 0);
    std::vector<std::string> rows;
    if (ansi) {
      VtermScreen screen;
      screen.Feed(r.received);
      for (int y = 17; y <= 19; ++y) rows.push_back(screen.Row(y));
    } else {
      std::size_t at = r.received.find("header row 16\r\n") + 15;
      for (int i = 0; i < 3; ++i) {
        const std::size_t eol = r.received.find("\r\n", at);
        rows.push_back(r.received.substr(at, eol - at));
        at = eol + 2;
      }
    }
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(rows[i], row(std::to_string(i + 1), names[i], callers[i].location, rates[i], ansi ? "NUDRSOCP" : flags[i]))
          << (ansi ? "ANSI" : "ASCII") << " row " << i + 1;
  }
}

// A line of 7 data bits, as DOOR.SYS's parity line or DORINFO's rate line says: every byte
// the caller gets is 7-bit, the box and block glyphs as + - | #, letters as their base
// letter, column for column. A line of 8 gets the CP437 bytes.
TEST(BulletinProgram, ASevenBitLineGetsSevenBitText) {
  // A small box with full and shaded blocks and an accented letter inside, so that each kind of
  // replacement has its glyph: the middle row becomes |##e|.
  const std::string header = "\xc9\xcd\xcd\xbb\r\n\xba\xdb\xb1\x89\xba\r\n\xc0\xc4\xc4\xd9\r\n";
  // Each drop file comes in a 7-bit and an 8-bit form. In DOOR.SYS the replace at byte 14 turns
  // the data bits line from 8 into 7E; in DORINFO the rate line says it.
  const struct {
    const char* file;
    const char* kind;
    std::string content;
    bool seven;
  } cases[] = {
      {"DOOR.SYS", "DOOR.SYS", DoorSysText("COM2:", "GR").replace(14, 1, "7E"), true},
      {"DOOR.SYS", "DOOR.SYS", DoorSysText("COM2:", "GR"), false},
      {"DORINFO1.DEF", "DORINFO.DEF",
       "BBS\r\nMARTA\r\nOSTROVA\r\nCOM2\r\n19200 BAUD,E,7,1\r\n0\r\nJonas\r\nFairweather\r\nHarbour Town\r\n1\r\n50\r\n45\r\n", true},
      {"DORINFO1.DEF", "DORINFO.DEF",
       "BBS\r\nMARTA\r\nOSTROVA\r\nCOM2\r\n19200 BAUD,N,8,1\r\n0\r\nJonas\r\nFairweather\r\nHarbour Town\r\n1\r\n50\r\n45\r\n", false},
  };
  for (const auto& c : cases) {
    Node node;
    // The third line of the configuration picks the drop file. An 8-bit DOOR.SYS from Node is
    // still there in the DORINFO cases, so the 7-bit one passes only if DORINFO is read.
    node.dir.Write("vantobel.cfg", std::string("Test BBS\r\nMarta Ostrova\r\n") + c.kind + "\r\n38400\r\n");
    node.dir.Write(c.file, c.content);
    node.dir.Write("vantobel.dat", header);
    // The name is split after \x8f because the b of "berg" is a hex digit and would join the
    // escape.
    node.Today({{1, "J\x81rgen \x8f" "berg", "", "Troms\x94", 2400, 0x01}});
    DoorRun r = node.Run({{kFooterPromptTail, "\r"}});
    ASSERT_EQ(r.exitCode, 0) << c.file;
    // Counts the bytes with the top bit set; a 7-bit line must get none at all, in header, rows or
    // footer.
    const std::size_t eighthBit = std::count_if(r.received.begin(), r.received.end(), [](char b) { return (b & 0x80) != 0; });
    if (c.seven) {
      EXPECT_EQ(eighthBit, 0u) << c.file << ": " << Printable(r.received);
      EXPECT_NE(r.received.find("+--+\r\n|##e|\r\n+--+\r\n"), std::string::npos) << Printable(r.received);
      EXPECT_NE(r.received.find("Jurgen Aberg"), std::string::npos);
      EXPECT_NE(r.received.find("Tromso"), std::string::npos);
      EXPECT_NE(r.received.find(std::string(80, '-')), std::string::npos);  // the footer's rule
    } else {
      EXPECT_NE(r.received.find(header), std::string::npos) << c.file << ": " << Printable(r.received);
      EXPECT_NE(r.received.find("J\x81rgen \x8f" "berg"), std::string::npos);
      EXPECT_NE(r.received.find(kRule), std::string::npos);
    }
    // The sysop's screen keeps CP437's glyphs either way.
    EXPECT_EQ(r.screen[0].substr(0, 12), "\xe2\x95\x94\xe2\x95\x90\xe2\x95\x90\xe2\x95\x97") << c.file;
  }
}

// ENiGMA½'s DORINFO: its user name as both names, and graphics 2, RIP, for an ANSI caller. The
// bulletin draws nothing in RIP: such a caller gets what graphics 1 gets, ANSI.
TEST(BulletinProgram, EnigmasDorinfoGivesItsAnsiCallerAnsi) {
  std::string received[2];
  for (int graphics = 1; graphics <= 2; ++graphics) {
    Node node;
    node.dir.Write("vantobel.cfg", "Test BBS\r\nMarta Ostrova\r\nDORINFO.DEF\r\n38400\r\n");
    node.dir.Write("DORINFO1.DEF", "ENiGMA BBS\r\nmarta\r\nmarta\r\nCOM2\r\n57600 BAUD,N,8,1\r\n0\r\nbob\r\nbob\r\n"
                                   "Nowhere\r\n" + std::to_string(graphics) + "\r\n10\r\n45\r\n");
    node.Today(Callers(3));
    DoorRun r = node.Run({{kFooterPromptTail, "\r"}});
    ASSERT_EQ(r.exitCode, 0);
    received[graphics - 1] = r.received;
  }
  // Equal streams alone would also pass if both callers got plain text, so this first makes sure
  // that the second one holds cursor moves and colours.
  EXPECT_NE(received[1].find(E + "17;12H" + E + "1;36mCaller 1"), std::string::npos) << Printable(received[1]);
  EXPECT_BYTES(received[1], received[0]);
}
