#include "door/ansi.h"

#include "door/console.h"

AnsiState Emulator{};

// Placeholder until the emulator lands: plain console output.
void AnsiReset() { Emulator = AnsiState{}; }
void AnsiWrite(const Text& text) { ConsoleWrite(text); }
void AnsiWrite(const char* data, std::size_t length) { ConsoleWrite(Text(data, length)); }
void AnsiPutChar(uint8_t ch) { ConsoleWrite(static_cast<char>(ch)); }
void AnsiCommand(uint8_t) {}
