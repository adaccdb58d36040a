// What the program says of itself: --help and --version. Its switches, environment settings
// and exit codes are one table, for the usage texts and for a manual page: the door's, and
// those of `vantobel watch` and `vantobel check` (each its own --help).
#pragma once
#include <span>
#include <string>

struct UsageEntry {
  enum Kind { Switch, Environment, ExitCode } kind;
  const char* name;  // "/D<dir>", "DOOR_COM<n>", "2-103"
  const char* text;  // a line end in it continues the text on the next line; "": the manual
                     // page's alone (--help's head names the setting)
  enum Program { Door, Watch, Check, Render } program = Door;
  const char* manual = nullptr;  // the manual page's fuller text, where --help has no room
};

std::span<const UsageEntry> UsageTable();
const char* UsageVersion();  // the project's version, from project() in CMakeLists.txt
std::string UsageText(UsageEntry::Program program = UsageEntry::Door);  // what --help prints
// "vantobel watch [--dir DIR] ...": in the watcher's --help, and in its line for a command
// line it does not understand.
const char* UsageWatchSynopsis();
const char* UsageRenderSynopsis();  // "vantobel render --format ...", the same way

// --help, -h, /? or --version among the arguments: prints its text to standard output and
// returns true, before anything else is done and without reading any file. After "watch" or
// "check" or "render", --help and -h give that command's text.
bool UsageAnswered(int argc, char** argv);
