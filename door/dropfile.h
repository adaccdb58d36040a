// Who the caller is: DOOR.SYS, DORINFOn.DEF, DOOR32.SYS or a name typed at the local
// keyboard. DOOR32.SYS also says how the caller is linked: it hands its socket or standard
// I/O over to port COM1 (platform/link/serial) for a DOOR_COM1 that is unset.
#pragma once
#include <cstdint>
#include <string>

#include "door/state.h"
#include "platform/link/serial.h"

void LoadDropFile();
void ReadDorinfo();
void ReadDoorSys();
void ReadDoor32();
void LocalLogin();

// Where the drop file was looked for, and what a door would stop at.
struct DropFileResult {
  std::string path;     // the file as opened (or the first name looked for)
  bool opened = false;  // it was there to read: what stops the door is in its lines
  Text message;         // the door's message at its end
  std::string detail;   // the sysop's: the full path and the reason, or the line and what stands there
  SerialHandedLink link = SerialHandedLink::Default;  // DOOR32.SYS: COM1's while DOOR_COM1 is unset
  int32_t handle = -1;                                // DOOR32.SYS line 2
  Text nodeLine;                                      // DOOR.SYS line 4, the host's node
  bool synchronet = false;                            // DOOR32.SYS line 4 names Synchronet: a raw socket
};
// The drop file of Door.dropFileKind into Door as LoadDropFile reads it, but never ending the
// process nor handing a link over: false and what the door would stop at. A local log-in reads
// nothing and asks nothing here.
bool DropFileRead(DropFileResult& result);
