// ENiGMA½'s database files as the caller source opens them through SQLite: read only, never
// made, removed, chowned or chmoded, and only regular files (callers/enigma_files.cpp).
#pragma once
#include <string>

// The file layer, registered with SQLite on first use.
void EnigmaFilesRegister();

// While one lives the door is inside SQLite on the host's files: the layer's system calls act.
struct EnigmaReading {
  EnigmaReading();
  ~EnigmaReading();
  EnigmaReading(const EnigmaReading&) = delete;
  EnigmaReading& operator=(const EnigmaReading&) = delete;
  bool was;
};

// The last file taken for not being a regular file (or a refused link), with why; empty
// when none was since the outermost EnigmaReading began.
const std::string& EnigmaRefused();

// The URI of a file read as it stands (immutable: no lock, no side file looked for).
std::string EnigmaStillUri(const std::string& path);
