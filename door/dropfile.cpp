#include "door/dropfile.h"
void LoadDropFile() {}
void ReadDorinfo() {}
void ReadDoorSys() {}
void LocalLogin() {}
