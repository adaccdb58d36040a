#include "platform/console/terminal.h"

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "platform/clock.h"
#include "platform/cp437.h"
#include "platform/idle.h"
#include "platform/console/keys.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/files/write_all.h"

// Last: curses defines many macros.
#include <curses.h>
#include <term.h>

namespace {

constexpr int kQueueSize = 256;
constexpr int kCallsPerClock = 16;           // KeyReady calls between two looks at the clock
constexpr long long kReadEveryNs = 5000000;  // look at the keyboard while output streams
constexpr long long kPresentEveryNs = 20000000;
constexpr long long kEscTimeoutNs = kKeyEscTimeoutMs * 1000000LL;
constexpr long long kBackgroundLookNs = 1000000000LL;  // at rest, in the background: is it ours again?

// PC colour number (0-7) to the curses one.
constexpr short kPcToCurses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                  COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

long long NowNs() { return ClockSteadyNs(); }


volatile std::sig_atomic_t resized = 0;
void OnResize(int) {
  resized = 1;
  ProcessSignalWake();  // a waiting door redraws at once
}

// The keyboard's readiness flag: the kernel sends SIGIO when input reaches the keyboard's
// descriptor, so the display's look for a key between runs costs no system call. (A wait has
// the descriptor itself in its poll set and never asks the flag.) The handler stays for the
// life of the process; only the keyboard's own open file asks for the signal.
volatile std::sig_atomic_t keySignalled = 0;
void OnKeyboardInput(int) { keySignalled = 1; }

bool ArmKeySignal(int fd) {
  static bool handled = false;
  if (!handled) {
    struct sigaction sa = {};
    sa.sa_handler = OnKeyboardInput;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGIO, &sa, nullptr) != 0) return false;
    handled = true;
  }
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETOWN, getpid()) == 0 && fcntl(fd, F_SETFL, flags | O_ASYNC) == 0;
}

// What a fatal signal may still do: put the saved modes back and write fixed reset strings.
struct EmergencyRecord {
  int fd = -1;
  termios modes{};
  char reset[128] = {};      // attributes off, cursor visible
  size_t resetLength = 0;
  char leave[128] = {};      // leave the alternate screen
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
  for (const char* p : {"xterm", "rxvt", "screen", "tmux", "alacritty", "foot", "kitty", "wezterm",
                        "vte", "gnome", "konsole", "putty", "st-", "mintty"})
    if (std::strncmp(term, p, std::strlen(p)) == 0) return true;
  return false;
}

constexpr long long kBellGapNs = 1000000000LL;  // the sysop's terminal rings at most once a second

// The terminal's own device node (/dev/pts/3), not /dev/tty, which is one node for every
// terminal: from a standard descriptor that is the controlling terminal, else by its device
// number among the nodes of /dev/pts and /dev. Empty when none is found.
std::string TerminalNode(int ttyFd) {
  for (int fd = 0; fd <= 2; ++fd) {
    char name[256];
    if (isatty(fd) && tcgetsid(fd) == getsid(0) && ttyname_r(fd, name, sizeof name) == 0 &&
        std::strcmp(name, "/dev/tty") != 0)
      return name;
  }
#ifdef TIOCGDEV
  unsigned int device = 0;
  if (ioctl(ttyFd, TIOCGDEV, &device) != 0) return {};
  for (const char* dir : {"/dev/pts/", "/dev/"}) {
    DIR* d = opendir(dir);
    if (d == nullptr) continue;
    std::string found;
    while (const dirent* e = readdir(d)) {
      std::string path = std::string(dir) + e->d_name;
      struct stat st {};
      if (path != "/dev/tty" && stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) {
        found = path;
        break;
      }
    }
    closedir(d);
    if (!found.empty()) return found;
  }
#else
  (void)ttyFd;
#endif
  return {};
}

struct Terminal final : ConsoleDevice {
  int inFd = -1;   // non-blocking, for the keyboard
  int outFd = -1;  // blocking, for curses
  int lockFd = -1; // the terminal's node, flocked while the door holds the terminal
  FILE* inFile = nullptr;
  FILE* outFile = nullptr;
  SCREEN* screen = nullptr;
  termios saved{};
  struct sigaction oldWinch{};
  std::string oldLocale;
  bool taken = false;  // held for the door, nothing drawn yet (Show starts curses)
  bool live = false;
  bool gone = false;  // the terminal hung up
  bool titleCapable = false;
  bool titlePushed = false;
  bool unicode = false;
  std::string pendingTitle;  // set before Show

  wchar_t glyph[256] = {};
  attr_t styleAttr[256] = {};
  short stylePair[256] = {};

  ScreenCell shadow[kScreenRows][kScreenColumns] = {};  // by the terminal's rows
  bool full = true;  // the shadow says nothing: draw every visible cell
  std::string footer;
  bool footerMust = false;  // shown even where it takes the screen's last row
  bool footerChanged = false;
  int viewRows = 0;  // rows of the screen shown, from viewTop
  int viewTop = 0;

  KeyDecoder decoder;
  long long escAt = 0;
  bool drained = true;  // the last read took everything the kernel had
  uint8_t queue[kQueueSize] = {};
  int head = 0, count = 0;
  int calls = 0;
  bool afterSleep = false;  // a short sleep (or a stalled send) served the sysop's side: read
  bool background = false;  // reads fail with EIO: the door's group is not the foreground one
  bool keySignal = false;  // SIGIO is armed on inFd: keySignalled tells when to read
  long long lastRead = 0, lastPresent = 0, lastBell = 0;

  bool Open(std::string& error);
  bool Start();
  bool Take(std::string& error);
  void CloseFds();
  void Close();
  void SetUpLocale();
  void SetUpStyles();
  void SetUpEmergency();
  void Resize();
  void Fill(long long now);
  void Read(long long now);
  void Expire(long long now);
  long long DueNs() const;
  void Feed(int input);
  void Foreground();
  void Flush() { doupdate(); }
  void DrawText(int row, int column, int width, const std::string& text, uint8_t attr);
  void DrawFooter(int rows, int cols);
  bool Layout();

  bool HasKeyboard() override { return count > 0 || ((live || taken) && !gone); }
  bool KeyReady() override;
  uint8_t ReadKey() override;
  void Present() override;
  void Bell() override;
  void CursorNormal() override;
  void SetTitle(const char* text) override;
  void Restore() override { Close(); }
  void EmergencyRestore() override;
  int KeyboardFd() override { return live && !gone ? inFd : -1; }
  bool WakesWaits() override { return true; }
  void Show() override;
};

Terminal terminal;

// A wait that sleeps until something happens reports what it saw instead.
void OnIdleSleep() {
  if (!IdleAtRest()) terminal.afterSleep = true;
  terminal.Present();
}

// A lone ESC becomes the Esc key after its timeout; a terminal in another group's hands is
// tried again now and then.
int64_t KeyboardDue() {
  const long long due = terminal.DueNs();
  if (due == 0) return kIdleNever;
  const long long left = due - NowNs();
  return ClockMs() + (left > 0 ? (left + 999999) / 1000000 : 0);
}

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
  emergency.fd = outFd;
  emergency.modes = saved;
  emergency.titlePushed = 0;
  emergency.armed = 1;
}

void Terminal::CloseFds() {
  for (int* fd : {&inFd, &outFd, &lockFd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// The terminal is the door's only when its group is in the foreground (a background door
// would stop at the first mode change, or fight the foreground one for the keys) and no
// other door holds it. The lock goes with the descriptor: at every end, and at a kill too.
bool Terminal::Take(std::string& error) {
  inFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  outFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (inFd < 0 || outFd < 0) {
    error = std::string("/dev/tty: ") + std::strerror(errno);
    return false;
  }
  std::string node = TerminalNode(outFd);
  std::string named = node.empty() ? std::string("the terminal") : node;
  if (tcgetpgrp(outFd) != getpgrp()) {
    error = "the door runs in the background of " + named;
    return false;
  }
  if (!node.empty()) {
    lockFd = open(node.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (lockFd >= 0 && flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
      error = "another door holds " + named;
      return false;
    }
  }
  if (tcgetattr(outFd, &saved) != 0) {
    error = named + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Takes the terminal for the door and checks that it can show a screen. Nothing is written to
// it yet: curses starts at Show, once the door knows the terminal is not its caller's.
bool Terminal::Open(std::string& error) {
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') {
    error = "TERM is not set";
    return false;
  }
  if (!Take(error)) {
    CloseFds();
    return false;
  }
  const std::string type = "TERM=" + ShownText(term);
  int status = 0;
  if (setupterm(term, outFd, &status) != OK) {
    error = type + " has no terminfo entry";
    CloseFds();
    return false;
  }
  auto lacks = [](const char* name) {
    const char* cap = tigetstr(name);
    return cap == nullptr || cap == reinterpret_cast<char*>(-1);
  };
  // A terminal that cannot place the cursor or clear cannot show a screen.
  const char* missing = lacks("cup") ? "has no cursor addressing (cup)"
                        : lacks("clear") ? "cannot clear the screen (clear)"
                                         : nullptr;
  del_curterm(cur_term);
  if (missing != nullptr) {
    error = type + " " + missing;
    CloseFds();
    return false;
  }
  taken = true;
  return true;
}

// Curses on the terminal Open took.
bool Terminal::Start() {
  const char* term = std::getenv("TERM");
  inFile = fdopen(inFd, "r");
  outFile = fdopen(outFd, "w");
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
    if (inFile != nullptr) fclose(inFile); else close(inFd);
    if (outFile != nullptr) fclose(outFile); else close(outFd);
    inFile = outFile = nullptr;
    inFd = outFd = -1;
    CloseFds();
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
  if (tcgetattr(outFd, &modes) == 0) {
    modes.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    tcsetattr(outFd, TCSANOW, &modes);
    def_prog_mode();
  }
  SetUpStyles();
  titleCapable = TitleCapable();
  titlePushed = false;
  SetUpEmergency();
  decoder = KeyDecoder{};
  head = count = calls = 0;
  gone = false;
  background = false;
  full = true;
  viewRows = viewTop = 0;
  live = true;
  afterSleep = true;
  lastRead = lastPresent = 0;
  werase(stdscr);
  IdleWatch(IdleSource::Keyboard, inFd);
  IdleOnSleep(IdleSource::Keyboard, OnIdleSleep);
  IdleOnDue(IdleSource::Keyboard, KeyboardDue);
  keySignal = ArmKeySignal(inFd);
  Present();
  return true;
}

void Terminal::Show() {
  if (!taken) return;
  taken = false;
  if (!Start()) return;  // the screen stays in memory
  if (!pendingTitle.empty()) SetTitle(pendingTitle.c_str());
  pendingTitle.clear();
}

void Terminal::Close() {
  if (taken) {  // never drawn on: only the lock to give back
    taken = false;
    CloseFds();
    return;
  }
  if (!live) return;
  live = false;
  IdleWatch(IdleSource::Keyboard, -1);
  IdleOnSleep(IdleSource::Keyboard, nullptr);
  IdleOnDue(IdleSource::Keyboard, nullptr);
  if (!gone) {
    Flush();
    if (titlePushed) FdWriteAll(outFd, kTitlePop, sizeof kTitlePop - 1);
  }
  endwin();
  tcsetattr(outFd, TCSANOW, &saved);
  emergency.armed = 0;  // only now: a crash inside endwin still gets the terminal back
  delscreen(screen);
  screen = nullptr;
  sigaction(SIGWINCH, &oldWinch, nullptr);
  fclose(inFile);
  fclose(outFile);
  inFile = outFile = nullptr;
  inFd = outFd = -1;
  CloseFds();  // the lock, only now that the modes are back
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
  if (ioctl(outFd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) resizeterm(ws.ws_row, ws.ws_col);
  // The terminal may have reflowed or cleared what it showed: paint it all again.
  werase(stdscr);
  clearok(curscr, TRUE);
  full = true;
}

void Terminal::DrawText(int row, int column, int width, const std::string& text, uint8_t attr) {
  for (int i = 0; i < width; ++i) {
    uint8_t ch = static_cast<size_t>(i) < text.size() ? static_cast<uint8_t>(text[static_cast<size_t>(i)]) : ' ';
    wchar_t w[2] = {glyph[ch], L'\0'};
    cchar_t cc;
    setcchar(&cc, w, styleAttr[attr], stylePair[attr], nullptr);
    mvwadd_wchnstr(stdscr, row, column + i, &cc, 1);
  }
}

void Terminal::DrawFooter(int rows, int cols) {
  footerChanged = false;
  if (footer.empty()) return;
  if (LINES > rows) {
    DrawText(rows, 0, COLS, footer, 0x70);
  } else if (COLS > cols + 1) {
    // Beside the screen, as many rows as it takes, cut at blanks where it can be.
    const int width = COLS - cols - 1;
    size_t at = 0;
    for (int r = 0; r < rows; ++r) {
      size_t take = footer.size() - at < static_cast<size_t>(width) ? footer.size() - at : static_cast<size_t>(width);
      if (at + take < footer.size()) {
        size_t blank = footer.rfind(' ', at + take);
        if (blank != std::string::npos && blank > at) take = blank - at;
      }
      DrawText(r, cols + 1, width, footer.substr(at, take), at < footer.size() ? 0x70 : 0x07);
      at += take;
      while (at < footer.size() && footer[at] == ' ') ++at;
    }
  }
}

// Which rows of the screen the terminal shows. A watcher's terminal of fewer than 25 rows (or
// one whose last row the footer must have) shows as many as it can, scrolled to keep the
// cursor's row in sight; a door's own shows the top rows. True when that changed: everything
// is drawn again.
bool Terminal::Layout() {
  const bool spare = LINES > kScreenRows || COLS > kScreenColumns + 1;
  int rows = LINES < kScreenRows ? LINES : kScreenRows;
  if (!footer.empty() && footerMust && !spare && LINES > 1) rows = LINES - 1;
  int top = viewTop;
  const int cursor = ScreenCursorRow - 1;
  if (rows <= 0 || footer.empty()) {
    top = 0;
  } else {
    if (cursor < top) top = cursor;
    if (cursor >= top + rows) top = cursor - rows + 1;
    if (top > kScreenRows - rows) top = kScreenRows - rows;
    if (top < 0) top = 0;
  }
  if (rows == viewRows && top == viewTop) return false;
  viewRows = rows;
  viewTop = top;
  werase(stdscr);
  full = true;
  return true;
}

void Terminal::Present() {
  if (!live || gone) return;
  if (resized != 0) Resize();
  const bool moved = Layout();
  if (!ScreenTakeDirty() && !full && !footerChanged && !moved) return;
  const int rows = viewRows;
  const int cols = COLS < kScreenColumns ? COLS : kScreenColumns;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      ScreenCell cell = ScreenCells[viewTop + r][c];
      ScreenCell& old = shadow[r][c];
      if (!full && old.ch == cell.ch && old.attr == cell.attr) continue;
      old = cell;
      wchar_t text[2] = {glyph[cell.ch], L'\0'};
      cchar_t cc;
      setcchar(&cc, text, styleAttr[cell.attr], stylePair[cell.attr], nullptr);
      mvwadd_wchnstr(stdscr, r, c, &cc, 1);
    }
  if (full || footerChanged) DrawFooter(rows, cols);
  full = false;
  if (rows > 0 && cols > 0) {
    int y = ScreenCursorRow - 1 - viewTop, x = ScreenCursorColumn - 1;
    y = y < 0 ? 0 : (y >= rows ? rows - 1 : y);
    x = x < 0 ? 0 : (x >= cols ? cols - 1 : x);
    wmove(stdscr, y, x);
  }
  wnoutrefresh(stdscr);
  doupdate();
  lastPresent = NowNs();
}

void Terminal::Feed(int input) {
  KeyEvents ev = KeyDecoderPut(decoder, input);
  if (ev.ctrlBreak) BreakRaise();
  for (int i = 0; i < ev.count && count < kQueueSize; ++i) queue[(head + count++) % kQueueSize] = ev.bytes[i];
}

void Terminal::Foreground() {
  if (!background) return;
  background = false;
  IdleWatch(IdleSource::Keyboard, inFd);
  // Whoever had the terminal meanwhile drew on it.
  clearok(curscr, TRUE);
  full = true;
}

void Terminal::Fill(long long now) {
  Read(now);
  Expire(now);
}

void Terminal::Read(long long now) {
  lastRead = now;
  // Each byte gives at most two key bytes: read no more than the queue can take.
  size_t room = static_cast<size_t>(kQueueSize - count) / 2;
  if (room == 0) return;
  uint8_t buf[64];
  size_t want = room < sizeof buf ? room : sizeof buf;
  ssize_t n = read(inFd, buf, want);
  int err = errno;
  if (n >= 0 || err == EAGAIN || err == EWOULDBLOCK) Foreground();
  if (n > 0) {
    for (ssize_t i = 0; i < n; ++i) Feed(buf[i]);
    if (KeyDecoderWaiting(decoder)) escAt = now;
    drained = static_cast<size_t>(n) < want;
    return;
  }
  drained = true;
  if (n == 0 || (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)) {
    pollfd p{inFd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      gone = true;  // the sysop's terminal went away: nothing more to read or draw
      IdleWatch(IdleSource::Keyboard, -1);
    } else if (n < 0 && err == EIO && !background) {
      // Moved to the background: no key, and keys waiting for the foreground group must
      // not wake the idle waiter again and again.
      background = true;
      IdleWatch(IdleSource::Keyboard, -1);
    }
  }
}

// A lone ESC with nothing after it for its timeout is the Esc key.
void Terminal::Expire(long long now) {
  if (drained && KeyDecoderWaiting(decoder) && now - escAt >= kEscTimeoutNs) Feed(kKeyTimeout);
}

long long Terminal::DueNs() const {
  if (!live || gone) return 0;
  if (KeyDecoderWaiting(decoder)) return escAt + kEscTimeoutNs;
  if (background) return lastRead + kBackgroundLookNs;
  return 0;
}

bool Terminal::KeyReady() {
  if (count > 0) return true;
  if (!live || gone) return false;
  const unsigned seen = IdleReport(IdleSource::Keyboard);
  if (IdleAtRest()) {
    // The wait looked at the keyboard: it is read only when the wait saw input (or the
    // terminal may be the door's again), and a held ESC expires at its time.
    afterSleep = false;
    if (seen == 0) return false;
    const long long now = NowNs();
    if ((seen & kIdleReady) != 0 || background) {
      keySignalled = 0;  // the signal of this input: the display must not read for it again
      Read(now);
    }
    Expire(now);
    return count > 0;
  }
  // Called once per run of characters shown. The keyboard is read when a key may be there: the
  // idle waiter slept, SIGIO came, or the last read left bytes behind. The clock is looked at
  // every few calls, for the screen, a lone ESC, and a terminal that sends no signal (read
  // every few milliseconds then).
  bool maybe = afterSleep || (seen & kIdleReady) != 0 || !drained || (keySignal && keySignalled != 0);
  if (!maybe && ++calls < kCallsPerClock) return false;
  calls = 0;
  long long now = NowNs();
  if (maybe || now - lastRead >= kReadEveryNs) {
    afterSleep = false;
    keySignalled = 0;  // before the read: a key that comes after it signals again
    Fill(now);
  }
  if (now - lastPresent >= kPresentEveryNs) Present();
  return count > 0;
}

uint8_t Terminal::ReadKey() {
  if (count == 0) return 0;
  uint8_t k = queue[head];
  head = (head + 1) % kQueueSize;
  --count;
  return k;
}

void Terminal::Bell() {
  if (!live || gone) return;
  long long now = NowNs();
  if (lastBell != 0 && now - lastBell < kBellGapNs) return;
  lastBell = now;
  beep();
  Flush();
}

void Terminal::CursorNormal() {
  if (!live || gone) return;
  curs_set(1);
  Flush();
}

void Terminal::SetTitle(const char* text) {
  if (taken && text != nullptr) {
    pendingTitle = text;
    return;
  }
  if (!live || gone || !titleCapable || text == nullptr) return;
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
  FdWriteAll(outFd, out.data(), out.size());
}

}  // namespace

void TerminalSetFooter(const std::string& text, bool must) {
  if (text == terminal.footer && must == terminal.footerMust) return;
  terminal.footer = text;
  terminal.footerMust = must;
  terminal.footerChanged = true;
}

void TerminalSize(int& width, int& height) {
  width = terminal.live ? COLS : 0;
  height = terminal.live ? LINES : 0;
}

ConsoleDevice* TerminalOpen(std::string& error) {
  if (terminal.live || terminal.taken) return &terminal;
  if (!terminal.Open(error)) return nullptr;
  return &terminal;
}
