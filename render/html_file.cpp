// The list as one web page, self-contained (no script, no other file): the screen in its
// sixteen colours, CP437's glyphs as Unicode, 80 columns of a monospace font; and the calls as
// a table, kept out of sight, for screen readers and search engines, which get no picture.
#include "bulletin/list.h"
#include "bulletin/row.h"
#include "platform/cp437.h"
#include "render/files.h"

namespace {

// The PC's sixteen text colours as VGA shows them.
constexpr const char* kColours[16] = {"#000000", "#0000aa", "#00aa00", "#00aaaa", "#aa0000", "#aa00aa",
                                      "#aa5500", "#aaaaaa", "#555555", "#5555ff", "#55ff55", "#55ffff",
                                      "#ff5555", "#ff55ff", "#ffff55", "#ffffff"};

// Goes byte by byte, which is sound for UTF-8: the bytes of a longer sequence are all 80h or above
// and match no case. With the double quote escaped too, the result also fits inside a quoted
// attribute.
void Escaped(std::string& out, std::string_view utf8) {
  for (char c : utf8) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

std::string Html(std::string_view utf8) {
  std::string out;
  Escaped(out, utf8);
  return out;
}

std::string Style() {
  // A blinking glyph is shown for half of each second and transparent for the other half, while
  // its background stays. The sr rule clips the table to nothing instead of using display:none,
  // which would hide it from screen readers as well.
  std::string css =
      "body{margin:0;padding:1em 0;background:#000;color:#aaaaaa}"
      ".screen{margin:0 auto;width:80ch;font:16px/1 \"DejaVu Sans Mono\",\"Liberation Mono\",monospace;"
      "white-space:pre;background:#000}"
      ".screen span{display:inline}"
      ".k{animation:k 1s steps(1) infinite}@keyframes k{50%{color:transparent}}"
      ".sr{position:absolute;width:1px;height:1px;margin:-1px;padding:0;border:0;overflow:hidden;"
      "clip:rect(0 0 0 0);clip-path:inset(50%);white-space:nowrap}";
  // The class numbers are the attribute's own colour values, as Run writes them. Backgrounds stop
  // at 7 because the attribute's top bit is blink, not brightness.
  for (int c = 0; c < 16; ++c) css += ".f" + std::to_string(c) + "{color:" + kColours[c] + "}";
  for (int c = 0; c < 8; ++c) css += ".b" + std::to_string(c) + "{background:" + kColours[c] + "}";
  return css;
}

// Takes glyphs already escaped, all of one attribute. For example, 9Eh gives the classes f14, b1
// and k: yellow on blue, blinking. Attribute 07h is the page's own grey on black, so its glyphs go
// out without a span.
void Run(std::string& out, uint8_t attr, const std::string& glyphs) {
  if (attr == 0x07) {
    out += glyphs;
    return;
  }
  out += "<span class=\"f" + std::to_string(attr & 15);
  if ((attr & 0x70) != 0) out += " b" + std::to_string((attr >> 4) & 7);
  if ((attr & 0x80) != 0) out += " k";
  out += "\">" + glyphs + "</span>";
}

void Screen(std::string& out, const RenderedList& list) {
  for (int r = 0; r < list.Rows(); ++r) {
    const ScreenCell* row = &list.cells[static_cast<std::size_t>(r) * kScreenColumns];
    // Blank cells at the end of a row are dropped; the block's fixed width and black background
    // make them look the same.
    int n = kScreenColumns;
    while (n > 0 && RenderBlank(row[n - 1])) --n;
    std::string glyphs;
    for (int i = 0; i < n; ++i) {
      char u[4];
      const uint16_t cp = row[i].ch == 0 ? ' ' : Cp437ToUnicode[row[i].ch];
      // Escaping comes after the conversion to UTF-8, so a glyph such as < reaches the page as
      // text, not as markup.
      Escaped(glyphs, std::string_view(u, static_cast<std::size_t>(Utf8Encode(cp, u))));
      // A run ends at the row's last kept cell or where the next cell's attribute differs. The end
      // test comes first: with n at 80, row[i + 1] would already be the next row's cell, or past
      // the page's end on the last row.
      if (i + 1 == n || row[i + 1].attr != row[i].attr) {
        Run(out, row[i].attr, glyphs);
        glyphs.clear();
      }
    }
    // A row with nothing to show still gets its line end, which keeps the rows below it at their
    // height.
    if (r + 1 < list.Rows()) out += '\n';
  }
}

void Table(std::string& out, const RenderedList& list) {
  out += "<div class=\"sr\"><table>\n<caption>" + Html(RenderUtf8(list.bbsName)) + ": " +
         (list.yesterday ? "yesterday's callers, " : "today's callers, ") + RenderDate(list.day) + "</caption>\n";
  out += "<thead><tr><th scope=\"col\">Node</th><th scope=\"col\">";
  out += list.aliases ? "Alias" : "Name";
  out +=
      "</th><th scope=\"col\">Location</th><th scope=\"col\">Rate</th><th scope=\"col\">Activity</th></tr></thead>\n";
  out += "<tbody>\n";
  for (const CallerRow& call : list.calls) {
    out += "<tr><td>" + Html(RenderField(call.node)) + "</td><td>" +
           Html(RenderField(list.aliases ? call.alias : call.name)) + "</td><td>" + Html(RenderField(call.location)) +
           "</td><td>" + Html(call.local ? std::string("LOCAL") : RenderField(call.rate)) + "</td><td>";
    // The separator is empty until a first flag is written, so a call with only bits 0 and 2 set
    // reads "N D", with no blank before or after.
    const char* between = "";
    for (uint8_t bit = 0; bit < 8; ++bit) {
      if (!BitIsSet(bit, call.flags)) continue;
      out += between;
      between = " ";
      // The words and letters go in unescaped, which holds as long as the flag table has no markup
      // characters in it.
      out += std::string("<abbr title=\"") + kRenderFlags[bit].words + "\">" + kRenderFlags[bit].letter + "</abbr>";
    }
    out += "</td></tr>\n";
  }
  out += "</tbody>\n<tfoot>";
  if (!list.note.empty()) out += "<tr><td colspan=\"5\">" + Html(RenderField(list.note)) + "</td></tr>";
  out += "<tr><td colspan=\"5\">Newusers: " + ListCount(list.newUsers) +
         ", Total Calls: " + ListCount(list.totalCalls) + "</td></tr></tfoot>\n</table></div>\n";
}

}  // namespace

std::string RenderHtmlFile(const RenderedList& list) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>" + Html(RenderUtf8(list.bbsName)) + ": last callers, " + RenderDate(list.day) + "</title>\n";
  // The style sheet must not go through Html: a browser does not decode entities inside a style
  // element, and the quoted font names would break.
  out += "<style>" + Style() + "</style>\n</head>\n<body>\n";
  // With calls to list, the table says it all; with none, the screen's own message is the page's text.
  // The line end after <pre> is the parser's to drop, not the first row's.
  out += list.calls.empty() ? "<pre class=\"screen\">\n" : "<pre class=\"screen\" aria-hidden=\"true\">\n";
  Screen(out, list);
  out += "</pre>\n";
  if (!list.calls.empty()) Table(out, list);
  out += "</body>\n</html>\n";
  return out;
}
