// The door's texts: at most 255 characters each, the one number reader, case and blanks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Every text value of the door holds at most 255 characters.
using Text = std::string;
constexpr std::size_t kTextMax = 255;

// Keeps the first 255 characters: every text the door builds passes through here.
Text TextFit(std::string_view s);
template <class... Parts>
Text TextJoin(const Parts&... parts) {
  std::string s;
  (s.append(std::string_view(parts)), ...);
  return TextFit(s);
}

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
Text IntToText(int16_t n);
Text WordToText(uint16_t n);
Text UpperCaseText(const Text& text);
Text LowerCaseText(const Text& text);
char LowerCaseChar(char c);
// Without the blanks at either end.
Text TextTrimmed(std::string_view text);
