// Display files: plain, ANSI or RIP variants, shown to both sides.
#pragma once
#include "door/state.h"

void DisplayFile(const Text& name, bool prompt);
bool FileExists(const Text& name);
