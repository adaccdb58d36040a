// Pipe-coded text into the output path and the emulator: any byte stream keeps the cell model
// whole and the cursor on the screen. The fast paths (the emulator's run and in-view sequence
// handling, the console's row-at-a-time runs, the link's block sends) must leave exactly what
// the byte-at-a-time paths leave; a text the caller gets too reaches the line with each of
// the emulator's answers right after its request, as one character at a time puts it; in local
// mode nothing reaches the link.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "door/ansi.h"
#include "door/console.h"
#include "door/fossil.h"
#include "door/output.h"
#include "door/state.h"
#include "fuzz_support.h"
#include "platform/link/codec.h"
#include "platform/link/fd_link.h"

namespace {

struct Snapshot {
  ScreenCell cells[kScreenRows][kScreenColumns];
  int column, row;
  ConsoleWindowRect window;
  uint8_t attr;
  AnsiState emulator;
  std::string sent;
};

Snapshot Take() {
  Snapshot s;
  std::memcpy(s.cells, ScreenCells, sizeof s.cells);
  s.column = ScreenCursorColumn;
  s.row = ScreenCursorRow;
  s.window = ConsoleCurrentWindow();
  s.attr = ConsoleTextAttr();
  s.emulator = Emulator;
  s.sent = FuzzCaller.sent;
  return s;
}

void ExpectSame(const Snapshot& a, const Snapshot& b) {
  FUZZ_ASSERT(std::memcmp(a.cells, b.cells, sizeof a.cells) == 0);
  FUZZ_ASSERT(a.column == b.column && a.row == b.row);
  FUZZ_ASSERT(a.window.left == b.window.left && a.window.top == b.window.top && a.window.right == b.window.right &&
              a.window.bottom == b.window.bottom);
  FUZZ_ASSERT(a.attr == b.attr);
  const AnsiState &x = a.emulator, &y = b.emulator;
  FUZZ_ASSERT(x.escapePending == y.escapePending && x.sequenceOpen == y.sequenceOpen &&
              x.sequenceDropped == y.sequenceDropped);
  FUZZ_ASSERT(x.paramText == y.paramText);
  FUZZ_ASSERT(x.savedColumn == y.savedColumn && x.savedRow == y.savedRow && x.savedAttribute == y.savedAttribute);
  FUZZ_ASSERT(x.sgrForeground == y.sgrForeground && x.sgrBackground == y.sgrBackground && x.sgrBold == y.sgrBold);
  FUZZ_ASSERT(a.sent == b.sent);  // the line, the cursor reports in their places
}

// The caller's bytes through the emulator and to the line: in chunks cut by the fuzzer (fast
// paths), then each byte sent and shown alone, from the same start.
void EmulatorAgreesWithItself(const uint8_t* data, std::size_t size, uint8_t cuts) {
  FuzzReset();
  Door.localMode = 0;
  std::size_t at = 0, step = 1 + cuts % 97;
  while (at < size) {
    std::size_t n = size - at < step ? size - at : step;
    AnsiWriteSent(reinterpret_cast<const char*>(data + at), n);
    FuzzCheckScreen();
    at += n;
    step = step * 7 % 131 + 1;
  }
  Snapshot fast = Take();

  FuzzReset();
  Door.localMode = 0;
  for (std::size_t i = 0; i < size; ++i) {
    FossilSend(std::string_view(reinterpret_cast<const char*>(data + i), 1));
    AnsiPutChar(data[i]);
  }
  FuzzCheckScreen();
  ExpectSame(fast, Take());
}

// Plain bytes on the console: one run, then one byte at a time.
void ConsoleAgreesWithItself(const uint8_t* data, std::size_t size) {
  FuzzReset();
  ConsoleWindow(1 + data[0] % 40, 1 + data[0] % 12, 41 + data[0] % 40, 13 + data[0] % 13);
  ConsoleWriteRun(reinterpret_cast<const char*>(data), size);
  FuzzCheckScreen();
  Snapshot run = Take();
  FuzzReset();
  ConsoleWindow(1 + data[0] % 40, 1 + data[0] % 12, 41 + data[0] % 40, 13 + data[0] % 13);
  for (std::size_t i = 0; i < size; ++i) ConsoleWrite(static_cast<char>(data[i]));
  FuzzCheckScreen();
  ExpectSame(run, Take());
}

// The texts of an input as the application writes them; counts the ESC bytes in them.
std::size_t WriteTexts(const uint8_t* data, std::size_t size, uint8_t flags) {
  std::size_t at = 1, escapesIn = 0;
  while (at < size) {
    std::size_t n = size - at < 255 ? size - at : 255;
    std::size_t cut = n;
    for (std::size_t i = 0; i < n; ++i)
      if (data[at + i] == '\n') {
        cut = i + 1;
        break;
      }
    Text text(reinterpret_cast<const char*>(data + at), cut);
    for (char c : text) escapesIn += c == '\x1b';
    FUZZ_ASSERT(VisibleLength(text) <= text.size());
    switch ((flags >> 2) & 3) {
      case 0: WritePipe(text); break;
      case 1: WritePipeLine(TextFit(text)); break;
      case 2: WriteText(text); break;
      default:
        MoveCursor(static_cast<uint8_t>(text.size() > 0 ? text[0] : 0), static_cast<uint8_t>(text.size() > 1 ? text[1] : 0));
        WritePipe(text);
        ClearToEndOfLine();
        break;
    }
    FuzzCheckScreen();
    at += cut;
  }
  return escapesIn;
}

// The same texts again with the real link driver behind the port (telnet, UTF-8 with flag
// bit 5): the caller must get exactly the recorded bytes, each in its line form, as the
// byte-at-a-time path sends them, though the texts now reach the driver as blocks.
void ThroughTheLink(const uint8_t* data, std::size_t size, uint8_t flags, std::string recorded) {
  std::string wire;
  for (char c : recorded) {
    uint8_t out[4];
    int n = SerialEncode(static_cast<uint8_t>(c), true, (flags & 0x20) != 0, out);
    wire.append(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  // Room for everything an input can make, so no write waits in this one thread.
  int room = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  SerialSetting s;
  s.kind = SerialSetting::Socket;
  s.fd = sv[0];
  s.telnet = true;
  s.utf8 = (flags & 0x20) != 0;
  auto link = SerialLinkCreate(s);
  FUZZ_ASSERT(link->Initialise() == kFossilSignature);
  FuzzReset();
  SerialInstall(0, link.get());
  Door.ansiEnabled = flags & 1;
  Door.localMode = (flags >> 1) & 1;
  Door.pauseEnabled = 0;
  WriteTexts(data, size, flags);
  link->FlushOutput();
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  FUZZ_ASSERT(got == wire);
  link->Deinitialise();
  SerialInstall(0, &FuzzCaller);
  close(sv[0]);
  close(sv[1]);
}

// Application texts: pipe codes, both sides.
void PipeText(const uint8_t* data, std::size_t size) {
  FuzzReset();
  const uint8_t flags = data[0];
  Door.ansiEnabled = flags & 1;
  Door.localMode = (flags >> 1) & 1;
  Door.pauseEnabled = 0;
  const std::size_t escapesIn = WriteTexts(data, size, flags);
  if (Door.localMode) FUZZ_ASSERT(FuzzCaller.sent.empty());
  if (!Door.ansiEnabled) {
    // Colour, cursor and clear do nothing for an ASCII caller: every ESC it gets was in the text.
    std::size_t escapesOut = 0;
    for (char c : FuzzCaller.sent) escapesOut += c == '\x1b';
    FUZZ_ASSERT(escapesOut <= escapesIn);
  }
  if ((flags & 0x10) != 0) ThroughTheLink(data, size, flags, FuzzCaller.sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  signal(SIGPIPE, SIG_IGN);
  switch (data[0] >> 6) {
    case 0: EmulatorAgreesWithItself(data + 2, size - 2, data[1]); break;
    case 1: ConsoleAgreesWithItself(data + 1, size - 1); break;
    default: PipeText(data + 1, size - 1); break;
  }
  return 0;
}
