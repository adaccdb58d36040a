#include "door/dropfile.h"

#include <sys/stat.h>
#include <unistd.h>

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

bool IsSocket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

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

// DORINFO's rate line: "19200 BAUD,N,8,1" (the rate ends two characters before the word;
// nothing before the word reads as 0), a bare rate with or without the line format after a
// comma ("57600", "57600,N,8,1"), or LOCAL; a rate of 0 is a local caller. False for anything
// else: junk would make a caller local, and so unserved, without a word.
bool ReadDorinfoRate(const Text& line, int32_t& rate) {
  const Text upper = UpperCaseText(line);
  const std::size_t at = upper.find("BAUD");
  Text digits;
  if (at == Text::npos) {
    digits = upper.substr(0, upper.find(','));
    if (Blankless(digits) == "LOCAL") {
      rate = 0;
      return true;
    }
  } else {
    digits = at == 0 ? Text() : upper.substr(0, at - 1);
    if (!digits.empty() && digits.front() == ' ') digits.erase(0, 1);
  }
  while (!digits.empty() && IsBlank(digits.back())) digits.pop_back();
  while (!digits.empty() && IsBlank(digits.front())) digits.erase(0, 1);
  if (digits.empty() && at != Text::npos) {
    rate = 0;
    return true;
  }
  return AllDigits(digits) && TextReadInt(digits, false, rate);
}

// The line format's data bits: DORINFO's "19200 BAUD,E,7,1" (its third field), DOOR.SYS's
// parity line ("7E", "7", "8N1").
bool DorinfoSevenBits(const Text& line) {
  std::size_t first = line.find(',');
  if (first == Text::npos) return false;
  std::size_t second = line.find(',', first + 1);
  if (second == Text::npos) return false;
  return Blankless(line.substr(second + 1, line.find(',', second + 1) - second - 1)) == "7";
}

bool DoorSysSevenBits(const Text& line) {
  const Text bits = Blankless(line);
  return !bits.empty() && bits[0] == '7';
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
  // The line that ran on with no end in sight, which ended the file there, and what it holds.
  int ranOnLine = 0;
  const char* ranOnWhat = nullptr;
};

// `what` names what the line holds; nullptr for a line the door skips.
bool DropFileDamagedAt(DropFile& d, int line, const char* what, const std::string& found, DropFileResult& fault) {
  DosTextClose(d.file);
  fault.message = TextJoin("HEY! ", d.name, " is not valid!");
  fault.detail = DosFullPath(d.path) + " line " + std::to_string(line) +
                 (what != nullptr ? std::string(" (") + what + ")" : "") + ": " + found;
  return false;
}

bool DropFileDamaged(DropFile& d, const char* what, const std::string& found, DropFileResult& fault) {
  return DropFileDamagedAt(d, d.line, what, found, fault);
}

// A value as the sysop is shown it: its start, quoted.
std::string Found(const Text& line) {
  constexpr std::size_t kShown = 40;
  return line.size() > kShown ? ShownText(line.substr(0, kShown)) + "..." : ShownText(line);
}

// The next line; `needed` names it when the door reads it (nullptr: it is skipped). False
// when the file ends before a needed one.
bool DropFileLine(DropFile& d, const char* needed, Text& line, DropFileResult& fault) {
  ++d.line;
  if (needed != nullptr && DosTextEnded(d.file)) {
    // A line with no end in sight ended the file: that line is the fault, not this one.
    if (d.ranOnLine != 0)
      return DropFileDamagedAt(d, d.ranOnLine, d.ranOnWhat,
                               "runs on past " + std::to_string(kDosTextLineLimit) + " characters with no line end",
                               fault);
    return DropFileDamaged(d, needed, "the file ends before it", fault);
  }
  line = DosTextReadLine(d.file);
  if (d.file.ranOn && d.ranOnLine == 0) {
    d.ranOnLine = d.line;
    d.ranOnWhat = needed;
  }
  return true;
}

// Minutes beyond 16 bits are a whole day and more, not a negative number.
int16_t Minutes(int32_t m) { return static_cast<int16_t>(std::clamp<int32_t>(m, INT16_MIN, INT16_MAX)); }

// DORINFO<n>.DEF, and for nodes from 10 the names other hosts write: the node in hex
// (DORINFOA.DEF for 10), or one character, '0' for 10 and then 'a' for 11, 'b' for 12...
bool OpenDorinfo(DropFile& d, const Text& node, std::string& failure, bool& notFound) {
  notFound = false;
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
  notFound = true;
  if (count > 1)
    failure += count == 2 ? "; no " + names[1] + " either" : "; no " + names[1] + " or " + names[2] + " either";
  return false;
}

// On a node whose DORINFO is not there, the one other DORINFO<n>.DEF beside it and the /N
// that reads it, for the sysop's line ("" when there is none, or more than one).
std::string OtherDorinfo() {
  std::string other;
  int count = 0;
  for (const std::string& name : DosDirectoryNames(Door.dropFilePath)) {
    const Text upper = UpperCaseText(TextFit(name));
    if (upper.size() < 12 || upper.rfind("DORINFO", 0) != 0 || upper.compare(upper.size() - 4, 4, ".DEF") != 0)
      continue;
    const Text digits = upper.substr(7, upper.size() - 11);
    if (!AllDigits(digits) || digits[0] == '0' || digits.size() > 5) continue;
    const uint16_t node = NodeNumber(TextToInt(digits));
    if (node == 0 || node == Door.nodeNumber) continue;
    ++count;
    other = name + " is there: /N" + std::to_string(node) + " reads it";
  }
  return count == 1 ? other : std::string();
}

}  // namespace

namespace {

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

bool DorinfoFile(DropFileResult& r) {
  const Text node = std::to_string(Door.nodeNumber);
  DropFile d;
  std::string failure;
  bool notFound = false;
  if (!OpenDorinfo(d, node, failure, notFound)) {
    if (const std::string other = notFound ? OtherDorinfo() : std::string(); !other.empty()) failure += "; " + other;
    r.path = TextJoin(Door.dropFilePath, "DORINFO", node, ".DEF");
    r.message = TextJoin("HEY! DORINFO", node, ".DEF Can't be opened for input!");
    r.detail = failure;
    return false;
  }
  r.path = d.path;
  r.opened = true;
  Door.localMode = 0;
  for (int n = 1; n <= 12; ++n) {
    Text line;
    if (!DropFileLine(d, Needed(kDorinfoLines, n), line, r)) return false;
    switch (n) {
      case 4:
        // "COM1", "COM10", "1"; "COM0" and "0" are a local caller.
        if (!ReadPortLine(line, Door.commPort))
          return DropFileDamaged(d, "port", Found(line) + " is not COM<n>, a port number or LOCAL", r);
        if (Door.commPort == 0) Door.localMode = 1;
        break;
      case 5: {
        int32_t rate = 0;
        if (!ReadDorinfoRate(line, rate))
          return DropFileDamaged(d, "rate", Found(line) + " is not <rate> BAUD, a rate or LOCAL", r);
        SetRate(rate);
        if (Door.fullBaudRate == 0) Door.localMode = 1;  // 65536 is a rate, not 0
        Door.sevenBitLine = DorinfoSevenBits(line) ? 1 : 0;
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
  return true;
}

// DOOR.SYS or DOOR32.SYS in the drop file's directory; false with the door's message when
// it will not open.
bool OpenDropFile(DropFile& d, const char* name, DropFileResult& r) {
  d.name = name;
  d.path = r.path = TextJoin(Door.dropFilePath, d.name);
  if (DosTextOpen(d.file, d.path) != DosOk) {
    r.message = TextJoin("HEY! ", d.name, " Can't be opened for input!");
    r.detail = DosOpenFailure();
    return false;
  }
  r.opened = true;
  return true;
}

bool DoorSysFile(DropFileResult& r) {
  DropFile d;
  if (!OpenDropFile(d, "DOOR.SYS", r)) return false;
  for (int n = 1; n <= 20; ++n) {
    Text line;
    if (!DropFileLine(d, Needed(kDoorSysLines, n), line, r)) return false;
    switch (n) {
      case 1:
        if (!ReadPortLine(line, Door.commPort))
          return DropFileDamaged(d, "port", Found(line) + " is not COM<n>:, COM<n> or LOCAL", r);
        Door.localMode = Door.commPort == 0 ? 1 : 0;
        break;
      case 3: Door.sevenBitLine = DoorSysSevenBits(line) ? 1 : 0; break;
      case 4:
        // The node, as DOOR32.SYS's line 11 gives it: a host that runs several nodes writes
        // it here, and /N still wins.
        r.nodeLine = line;
        if (!Door.nodeFromSwitch) {
          if (const uint16_t node = NodeNumber(NumberLine(line)); node != 0) Door.nodeNumber = node;
        }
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
  return true;
}

bool Door32File(DropFileResult& r) {
  DropFile d;
  if (!OpenDropFile(d, "DOOR32.SYS", r)) return false;
  int32_t commType = 0, handle = 0;
  for (int n = 1; n <= 11; ++n) {
    Text line;
    if (!DropFileLine(d, Needed(kDoor32Lines, n), line, r)) return false;
    switch (n) {
      case 1: {
        const Text type = Blankless(line);
        if (type != "0" && type != "1" && type != "2")
          return DropFileDamaged(d, "comm type", Found(line) + " is not 0, 1 or 2", r);
        commType = type[0] - '0';
        break;
      }
      case 2:
        if (!TextReadInt(Blankless(line), false, handle))
          return DropFileDamaged(d, "handle", Found(line) + " is not a number", r);
        // Standard error that is no socket is where the sysop is told what went wrong, never
        // the caller's link: handed over, the door could tell no one why it ended.
        if (handle == STDERR_FILENO && commType == 2 && !SerialPortNamed(0) && !IsSocket(STDERR_FILENO))
          return DropFileDamaged(d, "handle", Found(line) + " is the door's standard error, not a socket", r);
        break;
      case 3: SetRate(NumberLine(line)); break;
      case 4: r.synchronet = UpperCaseText(line).find("SYNCHRONET") != Text::npos; break;  // the BBS's name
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
  r.link = SerialHandedLink::Default;
  r.handle = handle;
  Door.localMode = 0;
  Door.commPort = 1;
  if (commType != 1 && handle < 0) {
    r.link = SerialHandedLink::Stdio;
  } else if (commType == 2) {
    r.link = SerialHandedLink::Socket;
  } else if (commType == 0 && !SerialPortNamed(0)) {
    Door.localMode = 1;
    Door.commPort = 0;
  }
  return true;
}

// What every reader leaves alike: port 1 of the drop file is FOSSIL port 0.
void DropFileDone() {
  Door.commPort = static_cast<int16_t>(Door.commPort - 1);
  Door.userFirstName = UpperCaseText(Door.userFirstName);
  Door.userLastName = UpperCaseText(Door.userLastName);
  if (Door.nodeNumber == 0) Door.nodeNumber = 1;
}

[[noreturn]] void DropFileFatal(const DropFileResult& r) { FatalError(r.message, r.detail); }

}  // namespace

void LoadDropFile() {
  Door.baudRate = 0;
  Door.fullBaudRate = 0;
  Door.sevenBitLine = 0;
  switch (Door.dropFileKind) {
    case Local: LocalLogin(); break;
    case DoorSys: ReadDoorSys(); break;
    case Dorinfo: ReadDorinfo(); break;
    case Door32: ReadDoor32(); break;
  }
  DropFileDone();
}

bool DropFileRead(DropFileResult& result) {
  Door.baudRate = 0;
  Door.fullBaudRate = 0;
  Door.sevenBitLine = 0;
  bool ok = true;
  switch (Door.dropFileKind) {
    case Local: break;
    case DoorSys: ok = DoorSysFile(result); break;
    case Dorinfo: ok = DorinfoFile(result); break;
    case Door32: ok = Door32File(result); break;
  }
  if (ok) DropFileDone();
  return ok;
}

void ReadDorinfo() {
  DropFileResult r;
  if (!DorinfoFile(r)) DropFileFatal(r);
}

void ReadDoorSys() {
  DropFileResult r;
  if (!DoorSysFile(r)) DropFileFatal(r);
}

void ReadDoor32() {
  DropFileResult r;
  if (!Door32File(r)) DropFileFatal(r);
  SerialHandOver(0, r.link, r.handle, r.synchronet);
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
