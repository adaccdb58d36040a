// Start-up and shutdown of the door.
#pragma once

// The host's part of process start: command line, signals, the console device, the end
// steps; then DoorPlatformInit. Called first thing by main.
void DoorHostStart(int argc, char** argv);

void DoorPlatformInit();  // process start, before the application's first statement
void DoorOpen();
void DoorExitHandler();
