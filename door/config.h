// The configuration file, the command-line switches, fatal errors and the text helpers.
#pragma once
#include <cstdint>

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
bool TextReadInt(std::string_view text, bool hexAllowed, int32_t& value);
Text UpperCaseText(const Text& text);
Text LowerCaseText(const Text& text);
char LowerCaseChar(char c);
