// The sysop's local console: the 80x25 screen with window, cursor and attribute, and the
// local keyboard in the PC convention (an extended key is 0, then its scan code).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "door/state.h"
#include "platform/console/screen.h"

// The console's record: the window and the cursor, absolute and 1-based, and the attribute.
// Only console.cpp writes it; the emulator reads it on every sequence, hence the inline reads.
struct ConsoleState {
  int left = 1, top = 1, right = 80, bottom = 25;
  int x = 1, y = 1;
  uint8_t attr = 0x07;
};
extern ConsoleState Console;

void ConsoleStart();  // process start: full-screen window, attribute 07h, cursor home

void ConsoleWrite(const Text& text);
void ConsoleWrite(char c);
// ConsoleWrite of a run of bytes without building a text (the emulator's plain runs).
void ConsoleWriteRun(const char* data, std::size_t length);
// The same up to the first byte below 20h the console shows as a glyph rather than acts on
// (ESC, TAB, FF: the emulator's to act on); how many bytes it wrote.
std::size_t ConsoleWritePlain(const char* data, std::size_t length);
void ConsoleWriteLine(const Text& text);
Text ConsoleReadLine();  // at most 126 characters; empty at once without a keyboard
bool ConsoleKeyPressed();
// While output waits for a caller who takes nothing, the sysop's Alt-H runs this at once.
void ConsoleOnStalledHangUp(void (*fn)());
uint8_t ConsoleReadKey();
bool ConsoleHasKeyboard();  // false on the none device: no local key can ever come
bool ConsoleWakesWaits();   // the keyboard wakes the idle waiter: a wait may sleep until a key

void ConsoleGotoXY(int column, int row);  // window-relative; outside the window: ignored
inline uint8_t ConsoleWhereX() { return static_cast<uint8_t>(Console.x - Console.left + 1); }
inline uint8_t ConsoleWhereY() { return static_cast<uint8_t>(Console.y - Console.top + 1); }
void ConsoleSetForeground(uint8_t colour);
void ConsoleSetBackground(uint8_t colour);
inline uint8_t ConsoleTextAttr() { return Console.attr; }
void ConsoleSetTextAttr(uint8_t attr);
void ConsoleClearScreen();
// A page longer than the screen (a list written to a file): every row that scrolls off the top
// of a window as wide as the screen is appended to `rows`, 80 cells each. nullptr: none kept.
void ConsoleKeepScrolledRows(std::vector<ScreenCell>* rows);
void ConsoleClearEol();
void ConsoleWindow(int left, int top, int right, int bottom);  // absolute
void ConsoleSound(uint16_t hertz);
void ConsoleNoSound();
void ConsoleDelay(uint16_t milliseconds);
void ConsolePutCells(int column, int row, const Text& text, uint8_t foreground, uint8_t background);
void ConsoleSetCursorShape(uint8_t first, uint8_t last);

// The window, absolute and 1-based, for whoever needs to know it (tests, the page break).
struct ConsoleWindowRect {
  int left, top, right, bottom;
};
inline ConsoleWindowRect ConsoleCurrentWindow() { return {Console.left, Console.top, Console.right, Console.bottom}; }

// The sysop's window title, where the console device has one; the old one comes back at the end.
void ConsoleSetTitle(const Text& title);
