// Keys from both sides, the carrier watch, the pause prompt and the inactivity limit.
#pragma once
#include <cstdint>
#include <string>

void GetKey(uint8_t& key);
bool KeyWaiting();
bool KeyWaitingQuiet();
void PausePrompt();

// One sleep of a wait that takes its keys itself: until something happens or dueMs (ClockMs)
// passes, where every device can wake the door; a short poll's sleep otherwise. Returns the
// clock.
int64_t WaitForInput(int64_t dueMs);

// Ends the door as a hang-up when the caller's carrier is gone, or, in local mode, when no
// local key can ever come. Every wait runs it.
void CheckCarrier();

// The inactivity limit: a wait for a key that sees no key from either side for this many
// seconds tells both sides and ends the door as at a hang-up. DOOR_IDLE_LIMIT; 0 is no limit.
constexpr int kIdleLimitDefault = 300;
// Start-up: reads DOOR_IDLE_LIMIT (anything but a whole number ends the door with exit 1) and
// gives the serial link the same limit for a caller who takes no output.
void IdleLimitStart();
// DOOR_IDLE_LIMIT as the start reads it (the default when unset); false and why for a value
// the door would end at.
bool IdleLimitRead(int32_t& seconds, std::string& why);
void IdleLimitSet(int seconds);  // tests: the limit without the environment
