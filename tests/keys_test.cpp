/*
 * Feeds terminal bytes one at a time to a KeyDecoder and checks that the key codes of a PC
 * keyboard come out: one value for a plain character, 0 and then a scan code for a special key.
 * Both the table test and the ALT test go through Decode. What the decoder remembers between bytes
 * stays in the KeyDecoder the test owns, so a second Decode call carries on where the first
 * stopped.
 */
#include "platform/console/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// In the inputs below this byte stands for "the lone-ESC timeout passed".
#define T "\xfe"

struct KeyCase {
  const char* name;
  // A std::string and not a char pointer, so that the CtrlAt row can hold a NUL byte; its literal
  // needs the s suffix, or the string would end before it.
  std::string in;
  std::vector<int> out;
  bool ctrlBreak = false;
  bool waiting = false;  // a lone ESC still waits for its timeout at the end
};

// Some literals are split after an escape because a hex escape takes in every hex digit that
// follows: "\x1b" "c" is ESC and c, while "\x1bc" would be one value too large for a char. "\x1bx"
// needs no split, as x is no hex digit.
const KeyCase kCases[] = {
    {"Up", "\x1b[A", {0, 72}},
    {"Down", "\x1b[B", {0, 80}},
    {"Right", "\x1b[C", {0, 77}},
    {"Left", "\x1b[D", {0, 75}},
    {"UpSs3", "\x1bOA", {0, 72}},
    {"LeftSs3", "\x1bOD", {0, 75}},
    {"CtrlUpModifierIgnored", "\x1b[1;5A", {0, 72}},
    {"RxvtShiftUp", "\x1b[a", {0, 72}},
    {"RxvtCtrlLeft", "\x1bOd", {0, 75}},
    {"KeypadApplicationKeySwallowed", "\x1bOp", {}},
    {"F1Ss3", "\x1bOP", {0, 59}},
    {"F4Ss3", "\x1bOS", {0, 62}},
    {"ShiftF1Ss3Modifier", "\x1bO2P", {0, 59}},
    {"ShiftF2Csi", "\x1b[1;2Q", {0, 60}},
    {"F1Csi", "\x1b[11~", {0, 59}},
    {"F5Csi", "\x1b[15~", {0, 63}},
    {"F6Csi", "\x1b[17~", {0, 64}},
    {"F10Csi", "\x1b[21~", {0, 68}},
    {"CtrlF5Csi", "\x1b[15;5~", {0, 63}},
    {"F1Linux", "\x1b[[A", {0, 59}},
    {"F5Linux", "\x1b[[E", {0, 63}},
    {"HomeCsi", "\x1b[H", {0, 71}},
    {"HomeSs3", "\x1bOH", {0, 71}},
    {"HomeVt", "\x1b[1~", {0, 71}},
    {"HomeRxvt", "\x1b[7~", {0, 71}},
    {"EndCsi", "\x1b[F", {0, 79}},
    {"EndSs3", "\x1bOF", {0, 79}},
    {"EndVt", "\x1b[4~", {0, 79}},
    {"PgUp", "\x1b[5~", {0, 73}},
    {"PgDn", "\x1b[6~", {0, 81}},
    {"Ins", "\x1b[2~", {0, 82}},
    {"Del", "\x1b[3~", {0, 83}},
    {"ShiftDelRxvt", "\x1b[3$", {0, 83}},
    {"ShiftTab", "\x1b[Z", {0, 15}},
    {"AltC", "\x1b" "c", {0, 46}},
    {"AltShiftC", "\x1b" "C", {0, 46}},
    {"AltX", "\x1bx", {0, 45}},
    {"AltQ", "\x1bq", {0, 16}},
    {"AltM", "\x1bm", {0, 50}},
    {"LoneEscAfterTimeout", "\x1b" T, {27}},
    {"LoneEscStillWaiting", "\x1b", {}, false, true},
    {"EscEscThenUp", "\x1b\x1b[A", {27, 0, 72}},
    {"TimeoutOutsideEscIsNothing", "a" T "b", {'a', 'b'}},
    {"SplitSequenceSurvivesTimeout", "\x1b[1" T "~", {0, 71}},
    {"UnknownFinalSwallowed", "\x1b[1;5xz", {'z'}},
    {"PositionReportSwallowed", "\x1b[24;80R", {}},
    {"DeviceReplySwallowed", "\x1b[?1;2c", {}},
    {"MouseReportSwallowed", "\x1b[<0;10;5M", {}},
    {"UnknownTildeSwallowed", "\x1b[99~", {}},
    {"HugeParameterSwallowed", "\x1b[99999999999999999999~k", {'k'}},
    {"ControlAbortsSequence", "\x1b[12\rz", {13, 'z'}},
    {"EscRestartsSequence", "\x1b[1;\x1b[B", {0, 80}},
    {"LinuxGarbageSwallowed", "\x1b[[zq", {'q'}},
    {"AltDigitDropped", "\x1b" "1a", {'a'}},
    {"AltUtf8Dropped", "\x1b\xc3\xa9" "a", {'a'}},
    {"Delete", "\x7f", {8}},
    {"CtrlH", "\x08", {8}},
    {"Cr", "\r", {13}},
    {"Lf", "\n", {13}},
    {"Plain", "aZ~ \t", {'a', 'Z', '~', ' ', 9}},
    {"CtrlAt", "\0"s, {0, 3}},
    {"Utf8EAcute", "\xc3\xa9", {0x82}},
    {"Utf8BoxLine", "\xe2\x94\x80", {0xC4}},
    {"Utf8EuroHasNoCp437", "\xe2\x82\xac", {}},
    {"Utf8GlyphOfControlIsNotControl", "\xe2\x99\xa5", {}},
    {"Utf8InvalidDropped", "\xff" "a", {'a'}},
    {"Utf8CutByAscii", "\xc3" "a\xc3\xa9", {'a', 0x82}},
    {"Utf8CutByEsc", "\xe2\x82\x1b" T, {27}},
    {"CtrlCIsBreak", "\x03", {}, true},
    {"CtrlCBetweenKeys", "a\x03" "b", {'a', 'b'}, true},
    {"CtrlCInsideSequence", "\x1b[1\x03" "A", {'A'}, true},
};

// ctrlBreak is only ever raised here, never cleared, so the caller must set it to false first.
std::vector<int> Decode(KeyDecoder& d, const std::string& in, bool& ctrlBreak) {
  std::vector<int> out;
  for (char ch : in) {
    // Where char is signed, the marker byte would read as -2 and never equal 0xFE without this
    // cast.
    uint8_t b = static_cast<uint8_t>(ch);
    KeyEvents ev = KeyDecoderPut(d, b == 0xFE ? kKeyTimeout : b);
    ctrlBreak = ctrlBreak || ev.ctrlBreak;
    // One byte may add nothing, as a lone ESC does while it waits, or several values.
    out.insert(out.end(), ev.bytes, ev.bytes + ev.count);
  }
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in KeyCase's namespace.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeysTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeysTest, DecodesToPcKeys) {
  const KeyCase& c = GetParam();
  KeyDecoder d;
  bool ctrlBreak = false;
  EXPECT_EQ(Decode(d, c.in, ctrlBreak), c.out);
  EXPECT_EQ(ctrlBreak, c.ctrlBreak);
  EXPECT_EQ(KeyDecoderWaiting(d), c.waiting);
  // A case that still waits is left out: its ESC would join the q and give ALT-Q, {0, 16}.
  if (!c.waiting) {
    // Nothing of the case is left behind: the next key comes out as itself.
    bool unused = false;
    EXPECT_EQ(Decode(d, "q", unused), std::vector<int>{'q'});
  }
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, KeysTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// All ALT letters, against the PC's keyboard rows.
TEST(KeysAlt, EveryLetterHasItsScanCode) {
  const char* rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  // The scan code of each row's first letter; the rest count up from it, so c, at index 2 of the
  // third row, is 44 + 2 = 46.
  const int starts[] = {16, 30, 44};
  for (int r = 0; r < 3; ++r)
    for (int i = 0; rows[r][i] != '\0'; ++i) {
      KeyDecoder d;
      bool unused = false;
      std::string in = std::string("\x1b") + rows[r][i];
      EXPECT_EQ(Decode(d, in, unused), (std::vector<int>{0, starts[r] + i})) << rows[r][i];
    }
}

}  // namespace
