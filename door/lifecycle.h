// Start-up and shutdown of the door.
#pragma once

// The host's part of process start: command line, signals, the console device, the end
// steps; then DoorPlatformInit. Called first thing by main.
void DoorHostStart(int argc, char** argv);

void DoorPlatformInit();  // process start, before the application's first statement
void DoorOpen();
// Two steps of DoorOpen, for a command that shows the door's screens with no caller: the local
// window (rows 1 to 24) cleared; and the first colours and ANSI as the caller's graphics mode
// gives them, the caller's port open.
void DoorOpenWindow();
void DoorOpenColours();
void DoorExitHandler();
