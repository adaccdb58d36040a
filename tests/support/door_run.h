// Runs the built vantobel as a BBS would: in a node directory, with the caller on one end of
// a socket pair, answering the door's prompts from a script.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "support/temp_files.h"

struct DoorRunStep {
  std::string waitFor;  // sent bytes to wait for (after the previous step's match)
  std::string reply;    // bytes the caller types then
  bool hangUp = false;  // close the caller's end instead of replying
};

struct DoorRun {
  std::string directory;                 // the node directory (current directory of the door)
  std::vector<std::string> args;         // command-line arguments
  std::vector<std::string> env;          // NAME=value, added to a clean environment
  std::vector<DoorRunStep> steps;
  bool link = true;                      // caller on a socket as DOOR_COM2
  int timeoutMs = 20000;

  // Results.
  std::string received;  // every byte the caller received
  int exitCode = -1;     // -2: killed by the timeout, -3: ended by a signal
  std::vector<std::string> screen;  // the snapshot's 25 text rows (UTF-8)
  std::vector<std::string> attrs;   // its 25 attribute rows (hex)
  std::string cursor;               // its "cursor C R" line
  bool completedSteps = false;

  void Run();
};

std::string ReadFile(const std::string& path);
