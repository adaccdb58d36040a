// What the formats share: texts from CP437, the fields and the flags.
#include <cstdio>

#include "door/output.h"
#include "platform/cp437.h"
#include "render/files.h"

// Turns CP437 and pipe-coded texts into UTF-8, tests cells for showing nothing and writes dates,
// for the format writers to share. The table's index is the bit number in a call's flags, so
// moving an entry relabels that flag in both the HTML and the JSON.
const RenderFlag kRenderFlags[8] = {
    {'N', "newUser", "new user"},   {'U', "upload", "upload"},         {'D', "download", "download"},
    {'R', "readMail", "read mail"}, {'S', "sentMail", "sent mail"},    {'O', "door", "outside door"},
    {'C', "chat", "chat"},          {'P', "paged", "paged the sysop"},
};

std::string RenderUtf8(std::string_view cp437) {
  std::string out;
  out.reserve(cp437.size());
  for (char c : cp437) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      out.push_back(c);
      continue;
    }
    char u[4];
    out.append(u, static_cast<std::size_t>(Utf8Encode(Cp437ToUnicode[b], u)));
  }
  return out;
}

std::string RenderField(const Text& text) { return RenderUtf8(PipePlainText(text)); }

// The mask F0h takes in background and blink: a blank with attribute 07h shows nothing, one with
// 17h shows blue.
bool RenderBlank(const ScreenCell& c) { return (c.ch == ' ' || c.ch == 0 || c.ch == 0xFF) && (c.attr & 0xF0) == 0; }

std::string RenderDate(const CallerDate& date) {
  char s[40];
  std::snprintf(s, sizeof s, "%04d-%02d-%02d", date.year, date.month, date.day);
  return s;
}
