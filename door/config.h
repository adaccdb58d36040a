// The configuration file, the command-line switches, fatal errors and the text helpers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "door/state.h"

void LoadConfig();
void ParseSwitches();
// The detail (a file's full path and the system's reason, a port's setting) goes only to the
// sysop's line on standard error and the log, never to the screen.
[[noreturn]] void FatalError(const Text& message, const std::string& detail = {});
int32_t TextToInt(const Text& text);
// The one number reader: leading spaces, an optional sign, then decimal digits or (when hex is
// allowed) "$" and hexadecimal digits, and nothing after them, within 32 bits. False when the
// text is not such a number. TextToInt, pipe codes and the emulator's parameters all use it.
// Nearly every number is a few bare digits (the emulator reads one per parameter): those are
// read here, inline, in one loop (nine digits cannot overflow), the rest by TextReadIntRest.
bool TextReadIntRest(std::string_view text, bool hexAllowed, int32_t& value);
inline bool TextReadInt(std::string_view text, bool hexAllowed, int32_t& value) {
  const std::size_t n = text.size();
  if (n - 1 < 9) {
    int32_t v = 0;
    std::size_t i = 0;
    while (i < n && static_cast<unsigned>(text[i] - '0') < 10) v = v * 10 + (text[i++] - '0');
    if (i == n) {
      value = v;
      return true;
    }
  }
  return TextReadIntRest(text, hexAllowed, value);
}
Text UpperCaseText(const Text& text);
Text LowerCaseText(const Text& text);
char LowerCaseChar(char c);
