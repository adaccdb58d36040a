/*
 * Cuts texts to the length limit, turns numbers into text and back, and changes the case of ASCII
 * letters only. The header's inline reader settles bare runs of one to nine digits and passes
 * other input here. No call leaves state behind.
 */
#include "door/text.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Text TextFit(std::string_view s) { return Text(s.substr(0, kTextMax)); }

Text IntToText(int16_t n) { return std::to_string(n); }
Text WordToText(uint16_t n) { return std::to_string(n); }

bool TextReadIntRest(std::string_view text, bool hexAllowed, int32_t& value) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && text[i] == ' ') ++i;
  bool negative = false;
  // The sign comes before the $: -$1F reads as -31, while $-1F is refused.
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (hexAllowed && i < n && text[i] == '$') {
    base = 16;
    ++i;
  }
  if (i == n) return false;
  // The magnitude is kept just past the 32-bit range, so a long run of digits cannot overflow.
  constexpr int64_t kLimit = int64_t{1} << 32;
  int64_t v = 0;
  for (; i < n; ++i) {
    int d = base == 16 ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (d < 0) return false;
    v = v * base + d;
    // From the cap, one more hex digit reaches at most 16 * 2^32 + 15, well within 64 bits.
    if (v > kLimit) v = kLimit;
  }
  if (negative) v = -v;
  // Testing after the negation lets -2147483648 through, though its magnitude exceeds INT32_MAX.
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

int32_t TextToInt(const Text& text) {
  int32_t v = 0;
  return TextReadInt(text, true, v) ? v : 0;
}

Text UpperCaseText(const Text& text) {
  Text out = text;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

char LowerCaseChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Text LowerCaseText(const Text& text) {
  Text out = text;
  for (char& c : out) c = LowerCaseChar(c);
  return out;
}

Text TextTrimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // Cut only after trimming, so leading blanks use up none of the 255 characters.
  return TextFit(text);
}
