// The screen as an ANSI file: each row's cells in their colours, rows joined by CR LF, so that
// it shows the same on a terminal of any height and after any output before it; and the
// SAUCE record ANSI files carry (title, author, group, date, size, 80 columns, rows).
#include <cstring>

#include "platform/cp437.h"
#include "render/files.h"

namespace {

constexpr char kAnsiDigit[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};

// The whole attribute each time: a reset, then brightness, blink and both colours.
void Sgr(std::string& out, uint8_t attr) {
  out += "\x1b[0;";
  if ((attr & 0x08) != 0) out += "1;";
  if ((attr & 0x80) != 0) out += "5;";
  out += '3';
  out += kAnsiDigit[attr & 7];
  out += ";4";
  out += kAnsiDigit[(attr >> 4) & 7];
  out += 'm';
}

// A glyph below 20h that a terminal would act on instead of show is a blank in a CP437 file.
bool Acts(uint8_t ch) { return ch == 0 || (ch >= 7 && ch <= 15) || ch == 0x1A || ch == 0x1B; }

void Glyph(std::string& out, uint8_t ch, bool utf8) {
  if (!utf8) {
    out.push_back(Acts(ch) ? ' ' : static_cast<char>(ch));
    return;
  }
  char u[4];
  out.append(u, static_cast<std::size_t>(Utf8Encode(ch == 0 ? ' ' : Cp437ToUnicode[ch], u)));
}

// A SAUCE text field: CP437, blanks for control bytes, padded with blanks.
void Field(std::string& out, const std::string& text, std::size_t width) {
  std::string f = text.substr(0, width);
  for (char& c : f)
    if (static_cast<uint8_t>(c) < 0x20) c = ' ';
  f.resize(width, ' ');
  out += f;
}

void Little(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string Sauce(const RenderedList& list, std::size_t size) {
  std::string s = "SAUCE00";
  Field(s, "Last callers of " + RenderDate(list.day), 35);
  Field(s, list.sysopName, 20);
  Field(s, list.bbsName, 20);
  const CallerDate today = CallerDayDate(CallerDay::Today);
  std::string date = RenderDate(today);
  date.erase(7, 1);
  date.erase(4, 1);
  s += date;
  Little(s, static_cast<uint32_t>(size), 4);
  s.push_back(1);  // character data
  s.push_back(1);  // ANSi
  Little(s, kScreenColumns, 2);
  Little(s, static_cast<uint32_t>(list.Rows()), 2);
  Little(s, 0, 2);
  Little(s, 0, 2);
  s.push_back(0);  // no comment lines
  s.push_back(0);  // blink is blink; no letter spacing or aspect asked for
  std::string font = "IBM VGA";
  font.resize(22, '\0');
  return s + font;
}

}  // namespace

std::string RenderAnsFile(const RenderedList& list, bool utf8) {
  std::string out = "\x1b[0m\x1b[2J\x1b[H";
  int current = -1;
  bool full = false;
  for (int r = 0; r < list.Rows(); ++r) {
    const ScreenCell* row = &list.cells[static_cast<std::size_t>(r) * kScreenColumns];
    int n = kScreenColumns;
    while (n > 0 && RenderBlank(row[n - 1])) --n;
    // After a full row the terminal wraps at the next glyph (at once, or when one comes), so
    // a row after it begins with one, and a line end after it would be one line too many.
    if (full && n == 0) n = 1;
    for (int i = 0; i < n; ++i) {
      if (row[i].attr != current) {
        current = row[i].attr;
        Sgr(out, row[i].attr);
      }
      Glyph(out, row[i].ch, utf8);
    }
    full = n == kScreenColumns;
    if (!full) out += "\r\n";
  }
  out += "\x1b[0m";
  if (utf8) return out;
  const std::size_t size = out.size();
  out.push_back('\x1a');
  return out + Sauce(list, size);
}
