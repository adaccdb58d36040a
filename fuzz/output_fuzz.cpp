// Pipe-coded text into the output path and the emulator: any byte stream keeps the cell model
// whole and the cursor on the screen.
#include "door/output.h"
#include "door/state.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzReset();
  if (size == 0) return 0;
  Door.ansiEnabled = data[0] & 1;
  Door.localMode = (data[0] >> 1) & 1;
  Door.pauseEnabled = 0;
  std::size_t at = 1;
  while (at < size) {
    std::size_t n = size - at < 255 ? size - at : 255;
    std::size_t cut = n;
    for (std::size_t i = 0; i < n; ++i)
      if (data[at + i] == '\n') {
        cut = i + 1;
        break;
      }
    Text text(reinterpret_cast<const char*>(data + at), cut);
    if (data[0] & 4)
      WritePipeLine(TextFit(text));
    else
      WritePipe(text);
    FuzzCheckScreen();
    at += cut;
  }
  return 0;
}
