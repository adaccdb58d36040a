// The tty console device's shared state, for its own files only: terminal.cpp (the device and
// its drawing), keyboard.cpp (the sysop's keys), lock.cpp (the terminal's node and its lock)
// and footer.cpp (the watcher's footer and the rows shown).
#pragma once
#include <termios.h>

#include <cstdint>
#include <string>

// The terminal as the door holds it.
struct TtyDevice {
  int inFd = -1;    // non-blocking, for the keyboard
  int outFd = -1;   // blocking, for curses
  int lockFd = -1;  // the terminal's node, flocked while the door holds the terminal
  termios saved{};
  bool taken = false;  // held for the door, nothing drawn yet (Show starts curses)
  bool live = false;
  bool gone = false;  // the terminal hung up
  bool full = true;   // the shadow says nothing: draw every visible cell
  long long lastPresent = 0;
};
extern TtyDevice tty;

// The watcher's footer and which rows of the screen the terminal shows.
struct TtyView {
  std::string footer;
  bool footerMust = false;  // shown even where it takes the screen's last row
  bool footerChanged = false;
  int viewRows = 0;  // rows of the screen shown, from viewTop
  int viewTop = 0;
};
extern TtyView ttyView;

// Drawing (terminal.cpp).
void TtyPresent();
void TtyPut(int row, int column, uint8_t ch, uint8_t attr);  // one cell, in the screen's glyphs and colours
void TtyRedrawAll();  // the terminal may show anything: every cell is drawn again

// The sysop's keys (keyboard.cpp).
void TtyKeysStart();  // an empty queue, the idle waiter's hooks and SIGIO
void TtyKeysStop();
bool TtyKeyQueued();
bool TtyKeyReady();
uint8_t TtyReadKey();

// The terminal's descriptors and its lock (lock.cpp).
bool TtyTake(std::string& error);
void TtyCloseFds();

// The footer and the rows shown (footer.cpp).
bool TtyLayout();
void TtyDrawFooter(int rows, int cols);
