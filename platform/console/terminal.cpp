// The tty console device: the sysop's terminal taken, drawn on with curses (the cells that
// changed, CP437 as the locale can show it, the bell, the window title) and given back as it
// was at every end, a fatal signal's too. Its keys, its lock and the footer have files of
// their own (tty.h).
#include "platform/console/terminal.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/clock.h"
#include "platform/console/tty.h"
#include "platform/cp437.h"
#include "platform/files/write_all.h"
#include "platform/log.h"
#include "platform/process.h"

// Last: curses defines many macros.
#include "platform/libs/curses.h"

TtyDevice tty;

namespace {

// PC colour number (0-7) to the curses one.
constexpr short kPcToCurses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                  COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

volatile std::sig_atomic_t resized = 0;
void OnResize(int) {
  resized = 1;
  ProcessSignalWake();  // a waiting door redraws at once
}

// What a fatal signal may still do: put the saved modes back and write fixed reset strings.
struct EmergencyRecord {
  int fd = -1;
  termios modes{};
  char reset[128] = {};  // attributes off, cursor visible
  size_t resetLength = 0;
  char leave[128] = {};  // leave the alternate screen
  size_t leaveLength = 0;
  volatile std::sig_atomic_t armed = 0;
  volatile std::sig_atomic_t titlePushed = 0;
};
EmergencyRecord emergency;

constexpr char kTitlePush[] = "\x1b[22;0t";
constexpr char kTitlePop[] = "\x1b[23;0t";

// A terminfo string without its padding marks ("$<5>"), which only tputs understands.
size_t CopyCapability(const char* name, const char* fallback, char* out, size_t room) {
  const char* s = tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<char*>(-1)) s = fallback;
  size_t n = 0;
  for (size_t i = 0; s[i] != '\0' && n + 1 < room; ++i) {
    if (s[i] == '$' && s[i + 1] == '<') {
      const char* end = std::strchr(s + i, '>');
      if (end != nullptr) {
        i = static_cast<size_t>(end - s);
        continue;
      }
    }
    out[n++] = s[i];
  }
  out[n] = '\0';
  return n;
}

// The glyph drawn for a CP437 byte when the locale cannot show its Unicode character in one
// column.
wchar_t AsciiGlyph(uint16_t u) {
  if (u == 0x2500 || u == 0x2550) return L'-';
  if (u == 0x2502 || u == 0x2551) return L'|';
  if (u >= 0x2500 && u <= 0x257F) return L'+';
  if (u >= 0x2580 && u <= 0x2593) return L'#';
  return L'?';
}

bool TitleCapable() {
  if (tigetflag("XT") > 0) return true;
  const char* term = std::getenv("TERM");
  if (term == nullptr) return false;
  for (const char* p : {"xterm", "rxvt", "screen", "tmux", "alacritty", "foot", "kitty", "wezterm", "vte", "gnome",
                        "konsole", "putty", "st-", "mintty"})
    if (std::strncmp(term, p, std::strlen(p)) == 0) return true;
  return false;
}

constexpr long long kBellGapNs = 1000000000LL;  // the sysop's terminal rings at most once a second

struct Terminal final : ConsoleDevice {
  FILE* inFile = nullptr;
  FILE* outFile = nullptr;
  SCREEN* screen = nullptr;
  struct sigaction oldWinch {};
  std::string oldLocale;
  bool titleCapable = false;
  bool titlePushed = false;
  bool unicode = false;
  std::string pendingTitle;  // set before Show

  wchar_t glyph[256] = {};
  attr_t styleAttr[256] = {};
  short stylePair[256] = {};

  ScreenCell shadow[kScreenRows][kScreenColumns] = {};  // by the terminal's rows
  long long lastBell = 0;

  bool Open(std::string& error);
  bool Start();
  void Close();
  void SetUpLocale();
  void SetUpStyles();
  void SetUpEmergency();
  void Resize();
  void Flush() { doupdate(); }

  bool HasKeyboard() override { return TtyKeyQueued() || ((tty.live || tty.taken) && !tty.gone); }
  bool KeyReady() override { return TtyKeyReady(); }
  uint8_t ReadKey() override { return TtyReadKey(); }
  void Present() override;
  void Bell() override;
  void CursorNormal() override;
  void SetTitle(const char* text) override;
  void Restore() override { Close(); }
  void EmergencyRestore() override;
  int KeyboardFd() override { return tty.live && !tty.gone ? tty.inFd : -1; }
  bool WakesWaits() override { return true; }
  void Show() override;
};

Terminal terminal;

void Terminal::SetUpLocale() {
  const char* before = std::setlocale(LC_CTYPE, nullptr);
  oldLocale = before != nullptr ? before : "C";
  std::setlocale(LC_CTYPE, "");
  unicode = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  if (!unicode) {
    // No locale chosen at all: today's terminals speak UTF-8. A chosen 8-bit one is respected.
    const char* now = std::setlocale(LC_CTYPE, nullptr);
    if (now != nullptr && (std::strcmp(now, "C") == 0 || std::strcmp(now, "POSIX") == 0) &&
        std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr)
      unicode = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  }
  for (int b = 0; b < 256; ++b) {
    uint16_t u = Cp437ToUnicode[b];
    // The table maps every control byte to a glyph; the guard keeps it that way.
    bool printable = u >= 0x20 && u != 0x7F && !(u >= 0x80 && u < 0xA0);
    bool fits = printable && (u < 0x7F || wcwidth(static_cast<wchar_t>(u)) == 1);
    glyph[b] = fits ? static_cast<wchar_t>(u) : AsciiGlyph(u);
  }
}

void Terminal::SetUpStyles() {
  bool colour = has_colors() && start_color() == OK;
  bool sixteen = colour && COLORS >= 16 && COLOR_PAIRS >= 129;
  int combos = sixteen ? 128 : 64;
  // Pair 0 is the terminal's own default colours; the PC screen needs black, so pair 0 is
  // avoided when the terminal has pairs enough, else left to black on black.
  int base = COLOR_PAIRS > combos ? 1 : 0;
  colour = colour && COLORS >= 8 && COLOR_PAIRS >= 64;
  if (colour) {
    for (int bg = 0; bg < 8; ++bg)
      for (int fg = 0; fg < (sixteen ? 16 : 8); ++fg) {
        int pair = base + bg * (sixteen ? 16 : 8) + fg;
        short f = static_cast<short>(kPcToCurses[fg & 7] + (fg >= 8 ? 8 : 0));
        if (pair != 0) init_pair(static_cast<short>(pair), f, kPcToCurses[bg]);
      }
  }
  for (int a = 0; a < 256; ++a) {
    int fg = a & 15, bg = (a >> 4) & 7;
    attr_t at = (a & 0x80) != 0 ? A_BLINK : A_NORMAL;
    short pair = 0;
    if (sixteen) {
      pair = static_cast<short>(base + bg * 16 + fg);
    } else if (colour) {
      pair = static_cast<short>(base + bg * 8 + (fg & 7));
      if (fg >= 8) at |= A_BOLD;
    } else {
      if (fg >= 8) at |= A_BOLD;
      if (bg != 0) at |= A_REVERSE;
    }
    styleAttr[a] = at;
    stylePair[a] = pair;
  }
}

void Terminal::SetUpEmergency() {
  size_t n = CopyCapability("sgr0", "\x1b[0m", emergency.reset, sizeof emergency.reset);
  n += CopyCapability("cnorm", "", emergency.reset + n, sizeof emergency.reset - n);
  emergency.resetLength = n;
  emergency.leaveLength = CopyCapability("rmcup", "", emergency.leave, sizeof emergency.leave);
  emergency.fd = tty.outFd;
  emergency.modes = tty.saved;
  emergency.titlePushed = 0;
  emergency.armed = 1;
}

// Takes the terminal for the door and checks that it can show a screen. Nothing is written to
// it yet: curses starts at Show, once the door knows the terminal is not its caller's.
bool Terminal::Open(std::string& error) {
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') {
    error = "TERM is not set";
    return false;
  }
  if (!TtyTake(error)) {
    TtyCloseFds();
    return false;
  }
  const std::string type = "TERM=" + ShownText(term);
  int status = 0;
  if (setupterm(term, tty.outFd, &status) != OK) {
    error = type + " has no terminfo entry";
    TtyCloseFds();
    return false;
  }
  auto lacks = [](const char* name) {
    const char* cap = tigetstr(name);
    return cap == nullptr || cap == reinterpret_cast<char*>(-1);
  };
  // A terminal that cannot place the cursor or clear cannot show a screen.
  const char* missing = lacks("cup")     ? "has no cursor addressing (cup)"
                        : lacks("clear") ? "cannot clear the screen (clear)"
                                         : nullptr;
  del_curterm(cur_term);
  if (missing != nullptr) {
    error = type + " " + missing;
    TtyCloseFds();
    return false;
  }
  tty.taken = true;
  return true;
}

// Curses on the terminal Open took.
bool Terminal::Start() {
  const char* term = std::getenv("TERM");
  inFile = fdopen(tty.inFd, "r");
  outFile = fdopen(tty.outFd, "w");
  SetUpLocale();
  // Our own handler, set before curses looks: it would install one that acts only in getch.
  struct sigaction sa = {};
  sa.sa_handler = OnResize;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, &oldWinch);
  resized = 0;
  screen = term != nullptr && inFile != nullptr && outFile != nullptr ? newterm(term, outFile, inFile) : nullptr;
  if (screen == nullptr) {
    sigaction(SIGWINCH, &oldWinch, nullptr);
    std::setlocale(LC_CTYPE, oldLocale.c_str());
    if (inFile != nullptr)
      fclose(inFile);
    else
      close(tty.inFd);
    if (outFile != nullptr)
      fclose(outFile);
    else
      close(tty.outFd);
    inFile = outFile = nullptr;
    tty.inFd = tty.outFd = -1;
    TtyCloseFds();
    return false;
  }
  set_term(screen);
  raw();
  noecho();
  nonl();
  typeahead(-1);  // never cut a refresh short because keys wait: we read them ourselves
  scrollok(stdscr, FALSE);
  leaveok(stdscr, FALSE);
  // Bytes in unstripped and untranslated, no flow control, a read returns what is there.
  termios modes{};
  if (tcgetattr(tty.outFd, &modes) == 0) {
    modes.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    tcsetattr(tty.outFd, TCSANOW, &modes);
    def_prog_mode();
  }
  SetUpStyles();
  titleCapable = TitleCapable();
  titlePushed = false;
  SetUpEmergency();
  tty.gone = false;
  tty.full = true;
  ttyView.viewRows = ttyView.viewTop = 0;
  tty.live = true;
  tty.lastPresent = 0;
  werase(stdscr);
  TtyKeysStart();
  Present();
  return true;
}

void Terminal::Show() {
  if (!tty.taken) return;
  tty.taken = false;
  if (!Start()) return;  // the screen stays in memory
  if (!pendingTitle.empty()) SetTitle(pendingTitle.c_str());
  pendingTitle.clear();
}

void Terminal::Close() {
  if (tty.taken) {  // never drawn on: only the lock to give back
    tty.taken = false;
    TtyCloseFds();
    return;
  }
  if (!tty.live) return;
  tty.live = false;
  TtyKeysStop();
  if (!tty.gone) {
    Flush();
    if (titlePushed) FdWriteAll(tty.outFd, kTitlePop, sizeof kTitlePop - 1);
  }
  endwin();
  tcsetattr(tty.outFd, TCSANOW, &tty.saved);
  emergency.armed = 0;  // only now: a crash inside endwin still gets the terminal back
  delscreen(screen);
  screen = nullptr;
  sigaction(SIGWINCH, &oldWinch, nullptr);
  fclose(inFile);
  fclose(outFile);
  inFile = outFile = nullptr;
  tty.inFd = tty.outFd = -1;
  TtyCloseFds();  // the lock, only now that the modes are back
  std::setlocale(LC_CTYPE, oldLocale.c_str());
}

void Terminal::EmergencyRestore() {
  if (emergency.armed == 0) return;
  emergency.armed = 0;
  FdWriteAll(emergency.fd, emergency.reset, emergency.resetLength);
  if (emergency.titlePushed != 0) FdWriteAll(emergency.fd, kTitlePop, sizeof kTitlePop - 1);
  FdWriteAll(emergency.fd, emergency.leave, emergency.leaveLength);
  FdWriteAll(emergency.fd, "\r\n", 2);
  tcsetattr(emergency.fd, TCSANOW, &emergency.modes);
}

void Terminal::Resize() {
  resized = 0;
  winsize ws{};
  if (ioctl(tty.outFd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) resizeterm(ws.ws_row, ws.ws_col);
  // The terminal may have reflowed or cleared what it showed: paint it all again.
  werase(stdscr);
  clearok(curscr, TRUE);
  tty.full = true;
}

void Terminal::Present() {
  if (!tty.live || tty.gone) return;
  if (resized != 0) Resize();
  const bool moved = TtyLayout();
  if (!ScreenTakeDirty() && !tty.full && !ttyView.footerChanged && !moved) return;
  const int rows = ttyView.viewRows;
  const int cols = COLS < kScreenColumns ? COLS : kScreenColumns;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      ScreenCell cell = ScreenCells[ttyView.viewTop + r][c];
      ScreenCell& old = shadow[r][c];
      if (!tty.full && old.ch == cell.ch && old.attr == cell.attr) continue;
      old = cell;
      TtyPut(r, c, cell.ch, cell.attr);
    }
  if (tty.full || ttyView.footerChanged) TtyDrawFooter(rows, cols);
  tty.full = false;
  if (rows > 0 && cols > 0) {
    int y = ScreenCursorRow - 1 - ttyView.viewTop, x = ScreenCursorColumn - 1;
    y = y < 0 ? 0 : (y >= rows ? rows - 1 : y);
    x = x < 0 ? 0 : (x >= cols ? cols - 1 : x);
    wmove(stdscr, y, x);
  }
  wnoutrefresh(stdscr);
  doupdate();
  tty.lastPresent = ClockSteadyNs();
}

void Terminal::Bell() {
  if (!tty.live || tty.gone) return;
  long long now = ClockSteadyNs();
  if (lastBell != 0 && now - lastBell < kBellGapNs) return;
  lastBell = now;
  beep();
  Flush();
}

void Terminal::CursorNormal() {
  if (!tty.live || tty.gone) return;
  curs_set(1);
  Flush();
}

void Terminal::SetTitle(const char* text) {
  if (tty.taken && text != nullptr) {
    pendingTitle = text;
    return;
  }
  if (!tty.live || tty.gone || !titleCapable || text == nullptr) return;
  std::string out;
  if (!titlePushed) {
    out += kTitlePush;
    titlePushed = true;
    emergency.titlePushed = 1;
  }
  out += "\x1b]0;";
  char u[4];
  for (size_t i = 0; text[i] != '\0' && i < 255; ++i) {
    wchar_t w = glyph[static_cast<uint8_t>(text[i])];
    if (w < 0x80)
      out.push_back(static_cast<char>(w));
    else if (unicode)
      out.append(u, static_cast<size_t>(Utf8Encode(static_cast<uint32_t>(w), u)));
    else
      out.push_back('?');
  }
  out += "\x07";
  Present();
  Flush();
  FdWriteAll(tty.outFd, out.data(), out.size());
}

}  // namespace

void TtyPresent() { terminal.Present(); }

void TtyPut(int row, int column, uint8_t ch, uint8_t attr) {
  wchar_t text[2] = {terminal.glyph[ch], L'\0'};
  cchar_t cc;
  setcchar(&cc, text, terminal.styleAttr[attr], terminal.stylePair[attr], nullptr);
  mvwadd_wchnstr(stdscr, row, column, &cc, 1);
}

void TtyRedrawAll() {
  clearok(curscr, TRUE);
  tty.full = true;
}

ConsoleDevice* TerminalOpen(std::string& error) {
  if (tty.live || tty.taken) return &terminal;
  if (!terminal.Open(error)) return nullptr;
  return &terminal;
}
