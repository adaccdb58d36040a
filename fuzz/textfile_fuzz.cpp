// Text files from outside: the DOS text reader, the configuration and both drop files.
#include "door/config.h"
#include "door/dropfile.h"
#include "door/state.h"
#include "fuzz_support.h"
#include "platform/dosfile.h"

namespace {

void Guarded(void (*fn)()) {
  try {
    fn();
  } catch (const FuzzExit&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzReset();
  std::string path = FuzzTempFile("text.txt", data, size);
  DosTextFile f;
  FUZZ_ASSERT(DosTextOpen(f, path) == DosOk);
  for (int i = 0; i < 40; ++i) FUZZ_ASSERT(DosTextReadLine(f).size() <= 255);
  DosTextClose(f);

  std::string dir = path.substr(0, path.rfind('/') + 1);
  FuzzTempFile("vantobel.cfg", data, size);
  FuzzTempFile("DOOR.SYS", data, size);
  FuzzTempFile("DORINFO1.DEF", data, size);

  Door.configFileName = dir + "vantobel.cfg";
  Guarded(LoadConfig);
  FuzzCheckScreen();

  FuzzReset();
  Door.dropFilePath = dir;
  Door.nodeNumber = 1;
  Guarded(ReadDoorSys);
  FUZZ_ASSERT(Door.userFullName.size() <= 255 && Door.userLastName.size() <= 255);
  FuzzReset();
  Door.dropFilePath = dir;
  Door.nodeNumber = 1;
  Guarded(ReadDorinfo);
  FUZZ_ASSERT(Door.userFullName.size() <= 255);
  FuzzCheckScreen();
  return 0;
}
