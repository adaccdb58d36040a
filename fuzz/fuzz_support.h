// Shared set-up of the fuzz targets: the runtime with a caller link that swallows bytes, the
// screen in memory, and ProcessExit turned into an exception so a door's end ends one input.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>

struct FuzzExit {
  int code;
};

void FuzzReset();                  // fresh door state, screen, console, emulator, link
void FuzzCheckScreen();            // the cell model is whole: cursor and window on the screen
std::string FuzzTempFile(const std::string& name, const uint8_t* data, std::size_t size);

#define FUZZ_ASSERT(cond) \
  do {                    \
    if (!(cond)) std::abort(); \
  } while (0)
