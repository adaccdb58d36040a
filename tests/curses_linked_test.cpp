// A program that links curses itself (this test does) has the loader copy curses' variables
// into it, and curses then works on those copies: the terminal's names must reach them too.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <curses.h>
#include <term.h>

namespace {

// This program's copies, taken before the names below stand for what the terminal reads.
const void* const kLinked[] = {&stdscr, &curscr, &cur_term, &LINES, &COLS, &COLORS, &COLOR_PAIRS};

}  // namespace

#include "platform/libs/curses.h"

namespace {

TEST(CursesLinked, TheTerminalReadsTheVariablesCursesWrites) {
  FILE* out = std::fopen("/dev/null", "w");
  FILE* in = std::fopen("/dev/null", "r");
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  setenv("LINES", "31", 1);
  setenv("COLUMNS", "97", 1);
  SCREEN* screen = newterm("xterm-256color", out, in);
  ASSERT_NE(screen, nullptr);
  start_color();
  const struct {
    const char* name;
    const void* linked;
    const void* mapped;
  } names[] = {
      {"stdscr", kLinked[0], &stdscr}, {"curscr", kLinked[1], &curscr},           {"cur_term", kLinked[2], &cur_term},
      {"LINES", kLinked[3], &LINES},   {"COLS", kLinked[4], &COLS},               {"COLORS", kLinked[5], &COLORS},
      {"COLOR_PAIRS", kLinked[6], &COLOR_PAIRS},
  };
  for (const auto& n : names) EXPECT_EQ(n.mapped, n.linked) << n.name;
  EXPECT_NE(stdscr, nullptr);
  EXPECT_EQ(LINES, 31);
  EXPECT_EQ(COLS, 97);
  EXPECT_EQ(COLORS, 256);
  endwin();
  delscreen(screen);
  std::fclose(out);
  std::fclose(in);
}

}  // namespace
