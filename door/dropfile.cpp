#include "door/dropfile.h"

#include <string>

#include "door/config.h"
#include "door/console.h"
#include "door/output.h"
#include "door/state.h"
#include "platform/dosfile.h"

namespace {

// One space off the front, then every space off the end.
Text Trimmed(Text s) {
  if (!s.empty() && s.front() == ' ') s.erase(0, 1);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

void LoadDropFile() {
  Door.baudRate = 0;
  switch (Door.dropFileKind) {
    case Local:
      LocalLogin();
      break;
    case DoorSys:
      ReadDoorSys();
      break;
    case Dorinfo:
      ReadDorinfo();
      break;
  }
  // Port 1 of the drop file is FOSSIL port 0.
  Door.commPort = static_cast<int16_t>(Door.commPort - 1);
  Door.userFirstName = UpperCaseText(Door.userFirstName);
  Door.userLastName = UpperCaseText(Door.userLastName);
  if (Door.nodeNumber == 0) Door.nodeNumber = 1;
}

void ReadDorinfo() {
  const Text node = std::to_string(Door.nodeNumber);
  DosTextFile file;
  if (DosTextOpen(file, TextJoin(Door.dropFilePath, "DORINFO", node, ".DEF")) != DosOk)
    FatalError(TextJoin("HEY! DORINFO", node, ".DEF Can't be opened for input!"), DosOpenFailure());
  Door.localMode = 0;
  for (int n = 1; n <= 12; ++n) {
    Text line = DosTextReadLine(file);
    switch (n) {
      case 4:
        // A line too short to hold the port digit is taken like a non-digit there: port 0,
        // which means a local caller.
        Door.commPort = line.size() >= 4 ? static_cast<int16_t>(TextToInt(line.substr(3, 1))) : 0;
        if (Door.commPort == 0) Door.localMode = 1;
        break;
      case 5: {
        // "19200 BAUD,N,8,1": the rate ends two characters before the word.
        Text rate = UpperCaseText(line);
        std::size_t at = rate.find("BAUD");
        rate = at == Text::npos || at == 0 ? Text() : rate.substr(0, at - 1);
        if (!rate.empty() && rate.front() == ' ') rate.erase(0, 1);
        Door.baudRate = static_cast<uint16_t>(TextToInt(rate));
        if (Door.baudRate == 0) Door.localMode = 1;
        break;
      }
      case 7:
        Door.userFirstName = line;
        break;
      case 8:
        Door.userLastName = line;
        break;
      case 10: {
        int32_t mode = TextToInt(Trimmed(line));
        Door.graphicsMode = mode == 0   ? Ascii
                            : mode == 1 ? Ansi
                            : mode == 2 ? Rip
                                        : static_cast<GraphicsMode>(static_cast<uint8_t>(mode));
        break;
      }
      case 11:
        Door.securityLevel = static_cast<int16_t>(TextToInt(Trimmed(line)));
        break;
      case 12:
        Door.timeLeftMinutes = static_cast<int16_t>(TextToInt(Trimmed(line)));
        break;
      default:
        break;
    }
  }
  DosTextClose(file);
  Door.userFullName = Door.userLastName.empty() ? Door.userFirstName
                                                : TextJoin(Door.userFirstName, " ", Door.userLastName);
  Door.userFirstName = UpperCaseText(Door.userFirstName);
  Door.userLastName = UpperCaseText(Door.userLastName);
}

void ReadDoorSys() {
  DosTextFile file;
  if (DosTextOpen(file, TextJoin(Door.dropFilePath, "DOOR.SYS")) != DosOk)
    FatalError("HEY! DOOR.SYS Can't be opened for input!", DosOpenFailure());
  for (int n = 1; n <= 20; ++n) {
    Text line = DosTextReadLine(file);
    switch (n) {
      case 1: {
        // "COM2:" -> "2:" -> "2"; a two-digit port keeps its colon and reads as no number.
        Text port = line.size() > 3 ? line.substr(3) : Text();
        if (port.size() >= 2) port.erase(1, 1);
        Door.commPort = static_cast<int16_t>(TextToInt(port));
        Door.localMode = Door.commPort == 0 ? 1 : 0;
        break;
      }
      case 5:
        Door.baudRate = static_cast<uint16_t>(TextToInt(line));
        break;
      case 10: {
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
        break;
      }
      case 11:
        Door.userLocation = line;
        break;
      case 12:
        Door.userPhone = line;
        break;
      case 15:
        Door.securityLevel = static_cast<int16_t>(TextToInt(line));
        break;
      case 19:
        Door.timeLeftMinutes = static_cast<int16_t>(TextToInt(line));
        break;
      case 20:
        Door.graphicsMode = line == "GR" ? Ansi : line == "RIP" ? Rip : Ascii;
        break;
      default:
        break;
    }
  }
  DosTextClose(file);
}

void LocalLogin() {
  int32_t node = TextToInt(TextFit(ParamStr(1)));
  if (static_cast<int16_t>(node) > 0) Door.nodeNumber = static_cast<uint8_t>(node);

  Door.localMode = 1;
  Door.graphicsMode = Ansi;
  Door.ansiEnabled = 1;
  Door.timeLeftMinutes = 120;
  Door.securityLevel = 255;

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
