#include "door/display.h"
void DisplayFile(const Text&, bool) {}
bool FileExists(const Text&) { return false; }
