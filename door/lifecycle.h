// Start-up and shutdown of the door.
#pragma once

void DoorPlatformInit();  // process start, before the application's first statement
void DoorOpen();
void DoorExitHandler();
