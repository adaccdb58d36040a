// Text files from outside: the DOS text reader (against a plain model of its rules), the
// configuration, the three drop files and the display file.
#include <string>
#include <vector>

#include "door/config.h"
#include "door/display.h"
#include "door/dropfile.h"
#include "door/state.h"
#include "fuzz_support.h"
#include "platform/files/dosfile.h"
#include "platform/link/serial.h"

namespace {

// CR, LF or CR LF end a line, Ctrl-Z ends the file, a line keeps 255 characters, and a line
// longer than the reader's limit ends the file. A UTF-8 byte-order mark first is no text.
std::vector<std::string> ModelLines(const uint8_t* data, std::size_t size) {
  std::vector<std::string> lines;
  std::string line;
  bool open = false;
  std::size_t length = 0;
  const bool mark = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
  for (std::size_t i = mark ? 3 : 0; i < size; ++i) {
    uint8_t c = data[i];
    if (c == 26) break;
    if (c != '\r' && c != '\n' && length++ == kDosTextLineLimit) break;
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      open = false;
      length = 0;
      if (c == '\r' && i + 1 < size && data[i + 1] == '\n') ++i;
      continue;
    }
    open = true;
    if (line.size() < 255) line.push_back(static_cast<char>(c));
  }
  if (open) lines.push_back(line);
  return lines;
}

void ReaderFollowsTheModel(const std::string& path, const uint8_t* data, std::size_t size) {
  std::vector<std::string> expected = ModelLines(data, size);
  DosTextFile f;
  FUZZ_ASSERT(DosTextOpen(f, path) == DosOk);
  for (std::size_t i = 0; i < expected.size() + 2; ++i) {
    std::string line = DosTextReadLine(f);
    FUZZ_ASSERT(line == (i < expected.size() ? expected[i] : std::string()));
  }
  DosTextClose(f);
}

bool NoSpace(const Text& t) { return t.find(' ') == Text::npos; }

void Config() {
  LoadConfig();
  FUZZ_ASSERT(Door.dropFileKind == Local || Door.dropFileKind == DoorSys || Door.dropFileKind == Dorinfo ||
              Door.dropFileKind == Door32);
  FUZZ_ASSERT(Door.bbsName.size() <= 255 && Door.sysopFirstName.size() <= 255 && Door.sysopLastName.size() <= 255);
  FUZZ_ASSERT(NoSpace(Door.sysopFirstName));
}

void DoorSysFile() {
  ReadDoorSys();
  FUZZ_ASSERT(Door.localMode == (Door.commPort == 0 ? 1 : 0));
  FUZZ_ASSERT(Door.graphicsMode == Ascii || Door.graphicsMode == Ansi || Door.graphicsMode == Rip);
  FUZZ_ASSERT(Door.userFullName.size() <= 255 && Door.userLocation.size() <= 255 && Door.userPhone.size() <= 255);
  FUZZ_ASSERT(NoSpace(Door.userFirstName) && NoSpace(Door.userLastName));
}

void DorinfoFile() {
  ReadDorinfo();
  FUZZ_ASSERT(Door.userFullName.size() <= 255 && Door.userFirstName.size() <= 255 && Door.userLastName.size() <= 255);
  FUZZ_ASSERT(Door.localMode == (Door.commPort == 0 || Door.baudRate == 0 ? 1 : 0));
}

void Door32File() {
  ReadDoor32();
  FUZZ_ASSERT(Door.graphicsMode == Ascii || Door.graphicsMode == Ansi || Door.graphicsMode == Rip);
  FUZZ_ASSERT(Door.userFullName.size() <= 255 && NoSpace(Door.userFirstName) && NoSpace(Door.userLastName));
  FUZZ_ASSERT(Door.localMode == (Door.commPort == 0 ? 1 : 0));
  FUZZ_ASSERT(Door.baudRate == static_cast<uint16_t>(Door.fullBaudRate));
  SerialHandOverClear();
}

std::string displayPath;
void Display() { DisplayFile(displayPath, true); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzReset();
  const std::string dir = FuzzTempDir();
  std::string path = FuzzTempFile("text.txt", data, size);
  ReaderFollowsTheModel(path, data, size);

  FuzzTempFile("vantobel.cfg", data, size);
  FuzzTempFile("DOOR.SYS", data, size);
  FuzzTempFile("DORINFO1.DEF", data, size);
  FuzzTempFile("DOOR32.SYS", data, size);

  FuzzReset();
  Door.configFileName = dir + "vantobel.cfg";
  int code = FuzzGuarded(Config);
  FUZZ_ASSERT(code == -1 || code == 1);
  FuzzCheckScreen();

  for (void (*reader)() : {DoorSysFile, DorinfoFile, Door32File}) {
    FuzzReset();
    Door.dropFilePath = dir;
    Door.nodeNumber = 1;
    code = FuzzGuarded(reader);
    // The file is there and readable: the door goes on, or the file is no caller's (a line
    // it needs is missing, or its port line is of no form): a start-up error.
    FUZZ_ASSERT(code == -1 || code == 1);
    FuzzCheckScreen();
  }

  // The display file as the caller's ANSI terminal and the local emulator take it; the caller
  // says nothing and hangs up at the first More prompt.
  FuzzReset();
  Door.ansiEnabled = 1;
  Door.localMode = 0;
  Door.graphicsMode = Ansi;
  FuzzCaller.hangUpWhenDone = true;
  displayPath = path;
  code = FuzzGuarded(Display);
  FUZZ_ASSERT(code == -1 || code == 0);
  FuzzCheckScreen();
  return 0;
}
