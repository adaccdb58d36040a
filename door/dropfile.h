// Who the caller is: DOOR.SYS, DORINFOn.DEF or a name typed at the local keyboard.
#pragma once

void LoadDropFile();
void ReadDorinfo();
void ReadDoorSys();
void LocalLogin();
