// Keys from both sides, the carrier watch, the pause prompt and the sysop chat.
#pragma once
#include <cstdint>

void GetKey(uint8_t& key);
bool KeyWaiting();
bool KeyWaitingQuiet();
void PausePrompt();
void SysopChat();

// Ends the door as a hang-up when the caller's carrier is gone, or, in local mode, when no
// local key can ever come. Every wait runs it.
void CheckCarrier();
