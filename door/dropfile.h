// Who the caller is: DOOR.SYS, DORINFOn.DEF, DOOR32.SYS or a name typed at the local
// keyboard. DOOR32.SYS also says how the caller is linked: it hands its socket or standard
// I/O over to port COM1 (platform/link/serial) for a DOOR_COM1 that is unset.
#pragma once

void LoadDropFile();
void ReadDorinfo();
void ReadDoorSys();
void ReadDoor32();
void LocalLogin();
