#include "door/lifecycle.h"
void DoorPlatformInit() {}
void DoorOpen() {}
void DoorExitHandler() {}
