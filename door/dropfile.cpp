#include "door/dropfile.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "door/config.h"
#include "door/console.h"
#include "door/output.h"
#include "door/state.h"
#include "platform/console/screen.h"
#include "platform/files/dosfile.h"
#include "platform/link/serial.h"
#include "platform/log.h"
#include "platform/process.h"

namespace {

// One space off the front, then every space off the end.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

Text Blankless(const Text& s) {
  Text out;
  for (char c : s)
    if (!IsBlank(c)) out.push_back(c);
  return out;
}

// Blanks off both ends: hosts pad numbers now and then.
int32_t NumberLine(Text s) {
  while (!s.empty() && IsBlank(s.back())) s.pop_back();
  std::size_t first = 0;
  while (first < s.size() && IsBlank(s[first])) ++first;
  return TextToInt(s.substr(first));
}

bool AllDigits(const Text& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// 1 to 65535, else 0 (which the door takes as node 1): never another node's number.
uint16_t NodeNumber(int32_t n) { return n >= 1 && n <= 65535 ? static_cast<uint16_t>(n) : 0; }

void SetRate(int32_t rate) {
  Door.fullBaudRate = rate;
  Door.baudRate = static_cast<uint16_t>(rate);
}

// The caller's name as one line: the first word, and every other word joined without spaces.
void SplitFullName(const Text& line) {
  Door.userFullName = line;
  Door.userFirstName.clear();
  Door.userLastName.clear();
  bool pastFirst = false;
  for (char c : UpperCaseText(line)) {
    if (c == ' ')
      pastFirst = true;
    else if (pastFirst)
      Door.userLastName.push_back(c);
    else
      Door.userFirstName.push_back(c);
  }
}

// The port line of DOOR.SYS and DORINFO<n>.DEF as hosts write it: "COM<n>", with a colon
// and anything after it or not ("COM1:", "COM1:38400", "COM2: ", WWIV's "COM1", "COM10:"),
// a bare number ("1"), or LOCAL; blanks anywhere before the colon; port 0 is a local caller.
// False for anything else: a file with another port line names no caller the door can reach.
bool ReadPortLine(const Text& line, int16_t& port) {
  Text before = UpperCaseText(Blankless(line.substr(0, line.find(':'))));
  if (before == "LOCAL") {
    port = 0;
    return true;
  }
  if (before.rfind("COM", 0) == 0) before.erase(0, 3);
  if (!AllDigits(before) || before.size() > 5) return false;
  const int32_t n = TextToInt(before);
  if (n > 255) return false;  // COM1 to COM255, the ports there are
  port = static_cast<int16_t>(n);
  return true;
}

// A drop file read line by line. The lines the door reads must be there, and the lines that
// say how the caller is reached must be of a form hosts write: else the file is no caller's,
// and the door ends at the start (exit 1), telling the sysop the file, the line and what
// stands there. Every other value is a number or a text, and a number that does not read is 0.
struct DropFile {
  DosTextFile file;
  Text name;         // as the screen names it: "DOOR.SYS", "DORINFO1.DEF"
  std::string path;  // as it was opened
  int line = 0;      // the number of the line read last
};

[[noreturn]] void DropFileDamaged(DropFile& d, const char* what, const std::string& found) {
  DosTextClose(d.file);
  FatalError(TextJoin("HEY! ", d.name, " is not valid!"),
             DosFullPath(d.path) + " line " + std::to_string(d.line) + " (" + what + "): " + found);
}

// A value as the sysop is shown it: its start, quoted.
std::string Found(const Text& line) {
  constexpr std::size_t kShown = 40;
  return line.size() > kShown ? ShownText(line.substr(0, kShown)) + "..." : ShownText(line);
}

// The next line; `needed` names it when the door reads it (nullptr: it is skipped).
Text DropFileLine(DropFile& d, const char* needed) {
  ++d.line;
  if (needed != nullptr && DosTextEnded(d.file)) DropFileDamaged(d, needed, "the file ends before it");
  return DosTextReadLine(d.file);
}

// Minutes beyond 16 bits are a whole day and more, not a negative number.
int16_t Minutes(int32_t m) { return static_cast<int16_t>(std::clamp<int32_t>(m, INT16_MIN, INT16_MAX)); }

// DORINFO<n>.DEF, and for nodes from 10 the names other hosts write: the node in hex
// (DORINFOA.DEF for 10), or one character, '0' for 10 and then 'a' for 11, 'b' for 12...
bool OpenDorinfo(DropFile& d, const Text& node, std::string& failure) {
  std::string names[3] = {TextJoin("DORINFO", node, ".DEF")};
  int count = 1;
  const int n = Door.nodeNumber;
  if (n >= 10) {
    static const char hex[] = "0123456789ABCDEF";
    Text digits;
    for (int v = n; v > 0; v /= 16) digits.insert(digits.begin(), hex[v % 16]);
    names[count++] = TextJoin("DORINFO", digits, ".DEF");
  }
  if (n >= 10 && n <= 36)
    names[count++] = TextJoin("DORINFO", Text(1, n == 10 ? '0' : static_cast<char>('a' + n - 11)), ".DEF");
  for (int i = 0; i < count; ++i) {
    d.path = TextJoin(Door.dropFilePath, names[i]);
    int result = DosTextOpen(d.file, d.path);
    if (result == DosOk) {
      d.name = names[i];
      return true;
    }
    if (i == 0) failure = DosOpenFailure();
    if (result != DosFileNotFound) return false;
  }
  if (count > 1)
    failure += count == 2 ? "; no " + names[1] + " either" : "; no " + names[1] + " or " + names[2] + " either";
  return false;
}

}  // namespace

void LoadDropFile() {
  Door.baudRate = 0;
  Door.fullBaudRate = 0;
  switch (Door.dropFileKind) {
    case Local: LocalLogin(); break;
    case DoorSys: ReadDoorSys(); break;
    case Dorinfo: ReadDorinfo(); break;
    case Door32: ReadDoor32(); break;
  }
  // Port 1 of the drop file is FOSSIL port 0.
  Door.commPort = static_cast<int16_t>(Door.commPort - 1);
  Door.userFirstName = UpperCaseText(Door.userFirstName);
  Door.userLastName = UpperCaseText(Door.userLastName);
  if (Door.nodeNumber == 0) Door.nodeNumber = 1;
}

// The lines each drop file must have, by what they hold; the table in docs/architecture.md
// lists them with the forms accepted.
struct NeededLine {
  int number;
  const char* what;
};
constexpr NeededLine kDorinfoLines[] = {{4, "port"},         {5, "rate"},      {7, "first name"},
                                        {8, "last name"},    {10, "graphics"}, {11, "security level"},
                                        {12, "minutes left"}};
constexpr NeededLine kDoorSysLines[] = {{1, "port"},          {5, "rate"},          {10, "caller's name"},
                                        {11, "location"},     {12, "phone number"}, {15, "security level"},
                                        {19, "minutes left"}, {20, "graphics"}};
constexpr NeededLine kDoor32Lines[] = {{1, "comm type"},     {2, "handle"},         {3, "rate"},
                                       {6, "caller's name"}, {8, "security level"}, {9, "minutes left"},
                                       {10, "emulation"},    {11, "node"}};

// What line n holds when the door reads it; nullptr for a line it skips.
template <std::size_t N>
const char* Needed(const NeededLine (&lines)[N], int n) {
  for (const NeededLine& l : lines)
    if (l.number == n) return l.what;
  return nullptr;
}

void ReadDorinfo() {
  const Text node = std::to_string(Door.nodeNumber);
  DropFile d;
  std::string failure;
  if (!OpenDorinfo(d, node, failure))
    FatalError(TextJoin("HEY! DORINFO", node, ".DEF Can't be opened for input!"), failure);
  Door.localMode = 0;
  for (int n = 1; n <= 12; ++n) {
    Text line = DropFileLine(d, Needed(kDorinfoLines, n));
    switch (n) {
      case 4:
        // "COM1", "COM10", "1"; "COM0" and "0" are a local caller.
        if (!ReadPortLine(line, Door.commPort))
          DropFileDamaged(d, "port", Found(line) + " is not COM<n>, a port number or LOCAL");
        if (Door.commPort == 0) Door.localMode = 1;
        break;
      case 5: {
        // "19200 BAUD,N,8,1": the rate ends two characters before the word. Without the
        // word the line is the rate ("57600").
        Text rate = UpperCaseText(line);
        std::size_t at = rate.find("BAUD");
        if (at == Text::npos) {
          SetRate(NumberLine(rate));
        } else {
          rate = at == 0 ? Text() : rate.substr(0, at - 1);
          if (!rate.empty() && rate.front() == ' ') rate.erase(0, 1);
          SetRate(TextToInt(rate));
        }
        if (Door.baudRate == 0) Door.localMode = 1;
        break;
      }
      case 7: Door.userFirstName = line; break;
      case 8: Door.userLastName = line; break;
      case 10: {
        int32_t mode = TextToInt(TextTrimmed(line));
        Door.graphicsMode = mode == 0   ? Ascii
                            : mode == 1 ? Ansi
                            : mode == 2 ? Rip
                                        : static_cast<GraphicsMode>(static_cast<uint8_t>(mode));
        break;
      }
      case 11: Door.securityLevel = static_cast<int16_t>(TextToInt(TextTrimmed(line))); break;
      case 12: Door.timeLeftMinutes = Minutes(TextToInt(TextTrimmed(line))); break;
      default: break;
    }
  }
  DosTextClose(d.file);
  Door.userFullName =
      Door.userLastName.empty() ? Door.userFirstName : TextJoin(Door.userFirstName, " ", Door.userLastName);
  Door.userFirstName = UpperCaseText(Door.userFirstName);
  Door.userLastName = UpperCaseText(Door.userLastName);
}

void ReadDoorSys() {
  DropFile d;
  d.name = "DOOR.SYS";
  d.path = TextJoin(Door.dropFilePath, d.name);
  if (DosTextOpen(d.file, d.path) != DosOk) FatalError("HEY! DOOR.SYS Can't be opened for input!", DosOpenFailure());
  for (int n = 1; n <= 20; ++n) {
    Text line = DropFileLine(d, Needed(kDoorSysLines, n));
    switch (n) {
      case 1:
        if (!ReadPortLine(line, Door.commPort))
          DropFileDamaged(d, "port", Found(line) + " is not COM<n>:, COM<n> or LOCAL");
        Door.localMode = Door.commPort == 0 ? 1 : 0;
        break;
      case 5: SetRate(TextToInt(line)); break;
      case 10: SplitFullName(line); break;
      case 11: Door.userLocation = line; break;
      case 12: Door.userPhone = line; break;
      case 15: Door.securityLevel = static_cast<int16_t>(TextToInt(line)); break;
      case 19: Door.timeLeftMinutes = Minutes(TextToInt(line)); break;
      case 20: Door.graphicsMode = line == "GR" ? Ansi : line == "RIP" ? Rip : Ascii; break;
      default: break;
    }
  }
  DosTextClose(d.file);
}

void ReadDoor32() {
  DropFile d;
  d.name = "DOOR32.SYS";
  d.path = TextJoin(Door.dropFilePath, d.name);
  if (DosTextOpen(d.file, d.path) != DosOk) FatalError("HEY! DOOR32.SYS Can't be opened for input!", DosOpenFailure());
  int32_t commType = 0, handle = 0;
  bool synchronet = false;
  for (int n = 1; n <= 11; ++n) {
    Text line = DropFileLine(d, Needed(kDoor32Lines, n));
    switch (n) {
      case 1: {
        const Text type = Blankless(line);
        if (type != "0" && type != "1" && type != "2")
          DropFileDamaged(d, "comm type", Found(line) + " is not 0, 1 or 2");
        commType = type[0] - '0';
        break;
      }
      case 2:
        if (!TextReadInt(Blankless(line), false, handle))
          DropFileDamaged(d, "handle", Found(line) + " is not a number");
        break;
      case 3: SetRate(NumberLine(line)); break;
      case 4: synchronet = UpperCaseText(line).find("SYNCHRONET") != Text::npos; break;  // the BBS's name and version
      case 6: SplitFullName(line); break;
      case 8: Door.securityLevel = static_cast<int16_t>(NumberLine(line)); break;
      case 9: Door.timeLeftMinutes = Minutes(NumberLine(line)); break;
      case 10: {
        // 0 ASCII, 1 ANSI, 2 Avatar, 3 RIP, 4 the most the terminal has: Avatar gets ANSI.
        int32_t emulation = NumberLine(line);
        Door.graphicsMode = emulation == 3 ? Rip : emulation == 1 || emulation == 2 || emulation == 4 ? Ansi : Ascii;
        break;
      }
      case 11:
        if (!Door.nodeFromSwitch) Door.nodeNumber = NodeNumber(NumberLine(line));
        break;
      default: break;
    }
  }
  DosTextClose(d.file);
  // Comm type 0 local, 1 serial (the port's own default), 2 telnet; a handle of -1 is a door
  // run on standard I/O or a pseudo-terminal, whatever the type says. A DOOR_COM1 that is set
  // decides: hosts write 0 for callers they hand over all the same (WWIV on Linux).
  SerialHandedLink link = SerialHandedLink::Default;
  Door.localMode = 0;
  Door.commPort = 1;
  if (commType != 1 && handle < 0) {
    link = SerialHandedLink::Stdio;
  } else if (commType == 2) {
    link = SerialHandedLink::Socket;
  } else if (commType == 0 && !SerialPortNamed(0)) {
    Door.localMode = 1;
    Door.commPort = 0;
  }
  SerialHandOver(0, link, handle, synchronet);
}

void LocalLogin() {
  if (const uint16_t node = NodeNumber(TextToInt(TextFit(ParamStr(1)))); node != 0) Door.nodeNumber = node;

  Door.localMode = 1;
  Door.graphicsMode = Ansi;
  Door.ansiEnabled = 1;
  Door.timeLeftMinutes = 120;
  Door.securityLevel = 255;

  ScreenShow();  // the sysop is the caller: the terminal is theirs
  if (!ConsoleHasKeyboard())
    LogNote(std::string("a local log-in, but no terminal to type a name at (") +
            (EnvValue("DOOR_LOCAL") == "none" ? "DOOR_LOCAL=none" : "the screen is kept in memory") +
            "): the sysop is taken as the caller, and the door ends at its first wait");
  ConsoleWriteLine("");
  WritePipeLine("|09Running door locally|11....");
  WritePipe(TextJoin("|11Enter your name |03[|05hit enter for ", Door.sysopFirstName));
  if (!Door.sysopLastName.empty())
    WritePipeLine(TextJoin(" ", Door.sysopLastName, "|03]"));
  else
    WritePipeLine("|03]");
  WritePipe("|15>|07 ");

  Text typed = ConsoleReadLine();
  std::size_t space = typed.find(' ');
  if (typed.empty()) {
    Door.userFirstName = UpperCaseText(Door.sysopFirstName);
    Door.userLastName = UpperCaseText(Door.sysopLastName);
    Door.userFullName = TextJoin(Door.sysopFirstName, " ", Door.sysopLastName);
  } else if (space != Text::npos) {
    Door.sysopFirstName = typed.substr(0, space);
    Door.sysopLastName = typed.substr(space + 1);
    Door.userFirstName = UpperCaseText(Door.sysopFirstName);
    Door.userLastName = UpperCaseText(Door.sysopLastName);
    Door.userFullName = typed;
  } else {
    Door.sysopFirstName = typed;
    Door.sysopLastName.clear();
    Door.userFullName = typed;
    Door.userFirstName = UpperCaseText(typed);
    Door.userLastName.clear();
  }
}
