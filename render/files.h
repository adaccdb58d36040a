// The render command's file formats, each from the one RenderedList.
#pragma once
#include <string>
#include <string_view>

#include "render/render.h"

// The screen as one continuous ANSI page: CP437 with its SAUCE record, or UTF-8 without one.
std::string RenderAnsFile(const RenderedList& list, bool utf8);
// One page that looks like the screen, with the calls as a table for readers that cannot see it.
std::string RenderHtmlFile(const RenderedList& list);
// The day, the counts and the calls' fields.
std::string RenderJsonFile(const RenderedList& list);

// A CP437 text as UTF-8, a record's field as the row shows it: colour codes out.
std::string RenderUtf8(std::string_view cp437);
std::string RenderField(const Text& text);
// A cell that shows nothing: a blank glyph on black, not blinking.
bool RenderBlank(const ScreenCell& cell);
// The day as 2027-01-04.
std::string RenderDate(const CallerDate& date);

// The eight flags, bit 0 first: the row's letter, the name a script reads, the words a reader hears.
struct RenderFlag {
  char letter;
  const char* name;
  const char* words;
};
extern const RenderFlag kRenderFlags[8];
