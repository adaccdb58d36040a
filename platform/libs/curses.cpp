// Curses' functions and variables as the sysop's terminal uses them. Terminfo's (all that
// taking the terminal needs) open libtinfo alone; the rest open libncursesw, whose lookups
// also find what the build keeps in libtinfo, its dependency.
#define NCURSES_NOMACROS
#include "platform/libs/curses.h"

#include <dlfcn.h>

#include "platform/libs/lazy.h"

namespace {

LazyLibrary tinfo{VANTOBEL_TINFO_SONAME};
LazyLibrary ncursesw{VANTOBEL_NCURSESW_SONAME};

// Where the library's own code finds the variable: the loader looks in the program and what
// it links first, so a program that links curses itself (a test may) has its copy found.
void* Variable(LazyLibrary& library, const char* name) {
  void* p = dlsym(RTLD_DEFAULT, name);
  return p != nullptr ? p : LazySymbol(library, name);
}

}  // namespace

#define LAZY(library, ret, name, params, args)                              \
  extern "C" ret name params {                                              \
    static const auto real = LazyFunction<decltype(&name)>(library, #name); \
    return real args;                                                       \
  }

#define VARIABLE(library, type, accessor, name)                               \
  type& accessor() {                                                          \
    static type* const object = static_cast<type*>(Variable(library, #name)); \
    return *object;                                                           \
  }

// clang-format off
LAZY(tinfo, int, setupterm, (const char* term, int fd, int* status), (term, fd, status))
LAZY(tinfo, char*, tigetstr, (const char* name), (name))
LAZY(tinfo, int, tigetflag, (const char* name), (name))
LAZY(tinfo, int, del_curterm, (TERMINAL* term), (term))
VARIABLE(tinfo, TERMINAL*, CursesCurTerm, cur_term)

LAZY(ncursesw, SCREEN*, newterm, (const char* term, FILE* out, FILE* in), (term, out, in))
LAZY(ncursesw, SCREEN*, set_term, (SCREEN* screen), (screen))
LAZY(ncursesw, void, delscreen, (SCREEN* screen), (screen))
LAZY(ncursesw, int, endwin, (), ())
LAZY(ncursesw, int, raw, (), ())
LAZY(ncursesw, int, noecho, (), ())
LAZY(ncursesw, int, nonl, (), ())
LAZY(ncursesw, int, typeahead, (int fd), (fd))
LAZY(ncursesw, int, def_prog_mode, (), ())
LAZY(ncursesw, int, curs_set, (int visibility), (visibility))
LAZY(ncursesw, int, beep, (), ())
LAZY(ncursesw, bool, has_colors, (), ())
LAZY(ncursesw, int, start_color, (), ())
LAZY(ncursesw, int, init_pair, (short pair, short fg, short bg), (pair, fg, bg))
LAZY(ncursesw, int, resizeterm, (int height, int width), (height, width))
LAZY(ncursesw, int, scrollok, (WINDOW* w, bool on), (w, on))
LAZY(ncursesw, int, leaveok, (WINDOW* w, bool on), (w, on))
LAZY(ncursesw, int, clearok, (WINDOW* w, bool on), (w, on))
LAZY(ncursesw, int, werase, (WINDOW* w), (w))
LAZY(ncursesw, int, wmove, (WINDOW* w, int y, int x), (w, y, x))
LAZY(ncursesw, int, setcchar, (cchar_t* cc, const wchar_t* text, const attr_t attrs, short pair, const void* options),
     (cc, text, attrs, pair, options))
LAZY(ncursesw, int, wadd_wchnstr, (WINDOW* w, const cchar_t* cells, int n), (w, cells, n))
LAZY(ncursesw, int, wnoutrefresh, (WINDOW* w), (w))
LAZY(ncursesw, int, doupdate, (), ())
VARIABLE(ncursesw, WINDOW*, CursesStdscr, stdscr)
VARIABLE(ncursesw, WINDOW*, CursesCurscr, curscr)
VARIABLE(ncursesw, int, CursesLines, LINES)
VARIABLE(ncursesw, int, CursesCols, COLS)
VARIABLE(ncursesw, int, CursesColors, COLORS)
VARIABLE(ncursesw, int, CursesColorPairs, COLOR_PAIRS)
// clang-format on
