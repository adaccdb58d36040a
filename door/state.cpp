/*
 * Defines the one shared Door record, zeroed at start and on reset.
 */
#include "door/state.h"

DoorState Door{};

Text TextFit(std::string_view s) { return Text(s.substr(0, kTextMax)); }

void DoorStateReset() { Door = DoorState{}; }
