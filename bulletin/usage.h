// What the program says of itself: --help and --version. Its switches, environment settings
// and exit codes are one table, for the usage texts and for a manual page: the door's, and
// those of `vantobel watch` (its own --help).
#pragma once
#include <span>
#include <string>

struct UsageEntry {
  enum Kind { Switch, Environment, ExitCode } kind;
  const char* name;  // "/D<dir>", "DOOR_COM<n>", "2-103"
  const char* text;  // a line end in it continues the text on the next line
  enum Program { Door, Watch, Render } program = Door;
  const char* manual = nullptr;  // the manual page's fuller text, where --help has no room
};

std::span<const UsageEntry> UsageTable();
const char* UsageVersion();  // the project's version, from project() in CMakeLists.txt
std::string UsageText(UsageEntry::Program program = UsageEntry::Door);  // what --help prints
// "vantobel watch [--dir DIR] ...": in both --help texts, and in the watcher's line for a
// command line it does not understand.
const char* UsageWatchSynopsis();
const char* UsageRenderSynopsis();  // "vantobel render --format ...", the same way

// --help, -h, /? or --version among the arguments: prints its text to standard output and
// returns true, before anything else is done and without reading any file. After "watch" or
// "render", --help and -h give that command's text.
bool UsageAnswered(int argc, char** argv);
