/*
 * Holds the single shared door record and its reset to zero.
 */
#include "door/state.h"

DoorState Door{};

void DoorStateReset() { Door = DoorState{}; }
