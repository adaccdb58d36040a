#include "platform/terminal.h"

// Filled in with the curses device.
ConsoleDevice* TerminalOpen(std::string& error) {
  error = "the terminal device is not built yet";
  return nullptr;
}
