// Curses for the sysop's terminal, its libraries opened the first time a run draws on it
// (platform/libs/curses.cpp). Included in place of <curses.h> and <term.h>, last, as those are.
//
// Curses keeps its state in variables as well as functions. A program linked to the library
// has the loader copy each variable it names into the program, and the library then uses that
// copy; a library opened later has no copy, so each name below stands for the object the
// library itself uses, found on first use.
#pragma once

#include <curses.h>
#include <term.h>

WINDOW*& CursesStdscr();
WINDOW*& CursesCurscr();
TERMINAL*& CursesCurTerm();
int& CursesLines();
int& CursesCols();
int& CursesColors();
int& CursesColorPairs();

#define stdscr CursesStdscr()
#define curscr CursesCurscr()
#define cur_term CursesCurTerm()
#define LINES CursesLines()
#define COLS CursesCols()
#define COLORS CursesColors()
#define COLOR_PAIRS CursesColorPairs()
