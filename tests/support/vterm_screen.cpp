/*
 * Emulates the caller's terminal with libvterm and translates its cells back into PC terms. Feed
 * turns incoming bytes into UTF-8 where needed and drives the emulator; Row, Attr and the cursor
 * methods then read the resulting state. Replies the emulator produces while being fed wait in its
 * output buffer until TakeAnswer drains them. Callers count rows and columns from 1, libvterm from
 * 0.
 */
#include "support/vterm_screen.h"

#include <vterm.h>

#include "platform/cp437.h"

namespace {

// ANSI colour number to PC colour.
constexpr uint8_t kPcColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Palette entries 8 to 15 keep their brightness: 9, bright red, becomes 4 | 8 = 12. Colours given
// as RGB fall back to the defaults, 7 or 0.
uint8_t PcColour(const VTermColor& c, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return foreground ? 7 : 0;
  if (!VTERM_COLOR_IS_INDEXED(&c)) return foreground ? 7 : 0;
  uint8_t i = c.indexed.idx;
  return static_cast<uint8_t>(kPcColour[i & 7] | (i >= 8 && i < 16 ? 8 : 0));
}

}  // namespace

VtermScreen::VtermScreen(int rows, int columns, VtermCharset charset)
    : rows_(rows), columns_(columns), charset_(charset), vt_(vterm_new(rows, columns)) {
  // Always UTF-8 inside: a CP437 terminal's bytes are turned into their glyphs first, so that
  // 80h-9Fh are letters, not C1 controls.
  vterm_set_utf8(vt_, 1);
  // The screen layer must exist before the first Feed, or the input would not reach its cells. It
  // belongs to vt_ and is freed with it.
  VTermScreen* screen = vterm_obtain_screen(vt_);
  vterm_screen_reset(screen, 1);
}

VtermScreen::~VtermScreen() { vterm_free(vt_); }

void VtermScreen::Feed(const std::string& bytes) {
  if (charset_ == VtermCharset::Utf8) {
    vterm_input_write(vt_, bytes.data(), bytes.size());
    return;
  }
  std::string out;
  out.reserve(bytes.size() * 2);
  char u[4];
  for (char c : bytes) {
    auto b = static_cast<uint8_t>(c);
    // ASCII passes unchanged, so escape sequences and control characters still work.
    if (b < 0x80)
      out.push_back(c);
    else
      out.append(u, static_cast<std::size_t>(Utf8Encode(Cp437ToUnicode[b], u)));
  }
  vterm_input_write(vt_, out.data(), out.size());
}

std::string VtermScreen::TakeAnswer() {
  std::string out;
  char buf[256];
  std::size_t n;
  while ((n = vterm_output_read(vt_, buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

std::string VtermScreen::Row(int row) const {
  VTermScreen* screen = vterm_obtain_screen(vt_);
  std::string out;
  char u[4];
  for (int column = 0; column < columns_; ++column) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen, VTermPos{row - 1, column}, &cell);
    if (cell.width == 0) continue;  // the right half of a wide glyph
    // A cell never written holds 0 and is read as a blank. Only the first code point counts;
    // combining marks are dropped.
    uint32_t cp = cell.chars[0] == 0 ? ' ' : cell.chars[0];
    out.append(u, static_cast<std::size_t>(Utf8Encode(cp, u)));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

uint8_t VtermScreen::Attr(int column, int row) const {
  VTermScreenCell cell{};
  vterm_screen_get_cell(vterm_obtain_screen(vt_), VTermPos{row - 1, column - 1}, &cell);
  // Bold red on blue gives 4 | 8 = 12 over 1, so the result is 1Ch.
  uint8_t fg = PcColour(cell.fg, true);
  if (cell.attrs.bold) fg |= 8;
  uint8_t bg = PcColour(cell.bg, false) & 7;
  if (cell.attrs.reverse) std::swap(fg, bg);
  return static_cast<uint8_t>(bg << 4 | fg);
}

int VtermScreen::CursorColumn() const {
  VTermPos p{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
  return p.col + 1;
}

int VtermScreen::CursorRow() const {
  VTermPos p{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
  return p.row + 1;
}
