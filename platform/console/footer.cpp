// The watcher's footer: its line below the screen or beside it, and on a terminal too small
// for the whole screen, which of its rows are shown.
#include <cstdint>
#include <string>

#include "platform/console/screen.h"
#include "platform/console/terminal.h"
#include "platform/console/tty.h"

// Last: curses defines many macros.
#include "platform/libs/curses.h"

TtyView ttyView;

namespace {

void DrawText(int row, int column, int width, const std::string& text, uint8_t attr) {
  for (int i = 0; i < width; ++i) {
    uint8_t ch = static_cast<size_t>(i) < text.size() ? static_cast<uint8_t>(text[static_cast<size_t>(i)]) : ' ';
    TtyPut(row, column + i, ch, attr);
  }
}

}  // namespace

void TtyDrawFooter(int rows, int cols) {
  ttyView.footerChanged = false;
  const std::string& footer = ttyView.footer;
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
bool TtyLayout() {
  const bool spare = LINES > kScreenRows || COLS > kScreenColumns + 1;
  int rows = LINES < kScreenRows ? LINES : kScreenRows;
  if (!ttyView.footer.empty() && ttyView.footerMust && !spare && LINES > 1) rows = LINES - 1;
  int top = ttyView.viewTop;
  const int cursor = ScreenCursorRow - 1;
  if (rows <= 0 || ttyView.footer.empty()) {
    top = 0;
  } else {
    if (cursor < top) top = cursor;
    if (cursor >= top + rows) top = cursor - rows + 1;
    if (top > kScreenRows - rows) top = kScreenRows - rows;
    if (top < 0) top = 0;
  }
  if (rows == ttyView.viewRows && top == ttyView.viewTop) return false;
  ttyView.viewRows = rows;
  ttyView.viewTop = top;
  werase(stdscr);
  tty.full = true;
  return true;
}

void TerminalSetFooter(const std::string& text, bool must) {
  if (text == ttyView.footer && must == ttyView.footerMust) return;
  ttyView.footer = text;
  ttyView.footerMust = must;
  ttyView.footerChanged = true;
}

void TerminalSize(int& width, int& height) {
  width = tty.live ? COLS : 0;
  height = tty.live ? LINES : 0;
}
