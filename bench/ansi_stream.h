// The ANSI stream the emulator and display benchmarks share: text runs (with CP437 block
// characters), colour changes, absolute and relative cursor moves, CR LF line ends, erases.
// The same seed gives the same bytes; no NUL, Ctrl-Z or telnet IAC byte occurs in it.
#pragma once
#include <algorithm>
#include <random>
#include <string>

inline std::string MakeAnsiStream(std::size_t size) {
  std::mt19937 rng(42);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  std::string s;
  s.reserve(size + 128);
  int column = 1;
  while (s.size() < size) {
    switch (pick(0, 9)) {
      case 0:
      case 1:
      case 2:
      case 3: {  // text, up to the right edge
        int length = std::min(pick(4, 60), 81 - column);
        for (int i = 0; i < length; ++i)
          s.push_back(static_cast<char>(pick(0, 7) == 0 ? pick(0xB0, 0xDF) : pick(' ', '~')));
        column += length;
        if (column > 80) column = 1;
        break;
      }
      case 4:
        s += "\r\n";
        column = 1;
        break;
      case 5:
      case 6:  // colours
        s += pick(0, 1) ? "\x1b[0;1;3" : "\x1b[3";
        s.push_back(static_cast<char>('0' + pick(0, 7)));
        if (pick(0, 1)) {
          s += ";4";
          s.push_back(static_cast<char>('0' + pick(0, 7)));
        }
        s += 'm';
        break;
      case 7:  // absolute move
        column = pick(1, 80);
        s += "\x1b[" + std::to_string(pick(1, 25)) + ";" + std::to_string(column) + "H";
        break;
      case 8: {  // relative move
        static const char kFinal[] = "ABCD";
        s += "\x1b[" + std::to_string(pick(1, 5));
        s.push_back(kFinal[pick(0, 3)]);
        break;
      }
      case 9:
        s += "\x1b[K";
        break;
    }
  }
  return s;
}
