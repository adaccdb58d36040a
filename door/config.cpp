#include "door/config.h"
#include <cstdlib>
void LoadConfig() {}
void ParseSwitches() {}
void FatalError(const Text&) { std::abort(); }
int32_t TextToInt(const Text&) { return 0; }
Text UpperCaseText(const Text& t) { return t; }
Text LowerCaseText(const Text& t) { return t; }
char LowerCaseChar(char c) { return c; }
