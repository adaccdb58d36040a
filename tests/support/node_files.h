// Test support: a node directory as the tests' BBS leaves it for the door: vantobel.cfg (drop
// file DOOR.SYS), DOOR.SYS for Jonas Fairweather on COM2: at 19200 with ANSI, 45 minutes, and a
// header of sixteen plain rows in blue.
#pragma once
#include <string>

#include "support/temp_files.h"

inline void WriteTestNode(const TempDir& dir) {
  dir.Write("vantobel.cfg", "Test BBS\r\nMarta Ostrova\r\nDOOR.SYS\r\n38400\r\n");
  std::string doorSys;
  for (const char* l : {"COM2:", "19200", "8", "1", "19200", "Y", "Y", "Y", "Y", "Jonas Fairweather", "Harbour Town, ME",
                        "207-555-0142", "207-555-0199", "secret", "50", "112", "12/21/26", "2700", "45", "GR"})
    doorSys += std::string(l) + "\r\n";
  dir.Write("DOOR.SYS", doorSys);
  std::string header = "\x1b[0;34m";
  for (int i = 1; i <= 16; ++i) header += "header row " + std::to_string(i) + "\r\n";
  dir.Write("vantobel.dat", header);
}
