// Display files: plain, ANSI or RIP variants, shown to both sides.
#pragma once
#include "door/state.h"

void DisplayFile(const Text& name, bool prompt);
bool FileExists(const Text& name);
// For a caller without ANSI: the file is drawn on the local screen alone, and the caller gets
// the text of each screen row it wrote, CR LF after each. ANSI art is laid out with cursor
// moves; with its escapes stripped it would come out scrambled.
void DisplayFileAsText(const Text& name);
