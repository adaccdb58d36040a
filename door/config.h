// The configuration file, the command-line switches, fatal errors and the text helpers.
#pragma once
#include <cstdint>

#include "door/state.h"

void LoadConfig();
void ParseSwitches();
[[noreturn]] void FatalError(const Text& message);
int32_t TextToInt(const Text& text);
Text UpperCaseText(const Text& text);
Text LowerCaseText(const Text& text);
char LowerCaseChar(char c);
