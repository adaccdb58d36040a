#include "door/input.h"
void GetKey(uint8_t& key) { key = 13; }
bool KeyWaiting() { return false; }
bool KeyWaitingQuiet() { return false; }
void PausePrompt() {}
void SysopChat() {}
void CheckCarrier() {}
