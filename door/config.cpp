/*
 * Fills the shared Door record from a four-line configuration file, then from the command line.
 * LoadConfig stores the board's and the sysop's names, checks the drop file type and the rate, and
 * applies the switches last, so that they override the file. The checking helpers and SwitchesRead
 * report a bad value by returning false; LoadConfig and ParseSwitches turn that into a message and
 * the end of the process. Door.configFileName must be set before the load.
 */
#include "door/config.h"

#include <iterator>

#include "door/console.h"
#include "platform/files/dosfile.h"
#include "platform/log.h"
#include "platform/process.h"

namespace {

// Paired by index with kDropFileKinds: "DOOR.SYS" at 1 gives DoorSys at 1. A new type needs an
// entry in both, at the same place.
constexpr const char* kDropFileTypes[] = {"LOCAL", "DOOR.SYS", "DORINFO.DEF", "DOOR32.SYS"};
constexpr DropFileKind kDropFileKinds[] = {Local, DoorSys, Dorinfo, Door32};
constexpr const char* kRates[] = {"0", "2400", "4800", "9600", "19200", "38400", "57600", "115200"};

// A setting in the configuration file that the door cannot work with. Not FatalError: one
// bell and a longer pause, so the sysop can read both lines.
[[noreturn]] void InvalidSetting(const Text& first, const Text& second, int lineNumber, const Text& line) {
  ConsoleSetForeground(12);
  ConsoleWrite('\a');
  ConsoleWriteLine(first);
  ConsoleWriteLine(second);
  ConsoleDelay(2000);
  ProcessSetEndReason(
      EndReason::Error, first,
      DosFullPath(Door.configFileName) + " line " + std::to_string(lineNumber) + ": " + ShownText(line));
  ProcessExit(1);
}

}  // namespace

bool ConfigDropFileType(const Text& line, DropFileKind& kind) {
  const Text type = UpperCaseText(line);
  for (std::size_t i = 0; i < std::size(kDropFileTypes); ++i) {
    if (type == kDropFileTypes[i]) {
      kind = kDropFileKinds[i];
      return true;
    }
  }
  return false;
}

// Compares text, not numbers, so "09600" is refused. The rate is only checked here, not stored.
bool ConfigRateKnown(const Text& line) {
  for (const char* rate : kRates)
    if (line == rate) return true;
  return false;
}

bool ConfigReadLines(Text (&lines)[4]) {
  DosTextFile file;
  if (DosTextOpen(file, Door.configFileName) != DosOk) return false;
  for (Text& line : lines) line = DosTextReadLine(file);
  DosTextClose(file);
  return true;
}

// Splits at the first blank: "Mary Ann Smith" gives "Mary" and "Ann Smith". Without a blank the
// last name is emptied.
void ConfigSysop(const Text& line) {
  std::size_t space = line.find(' ');
  if (space == Text::npos) {
    Door.sysopFirstName = line;
    Door.sysopLastName.clear();
  } else {
    Door.sysopFirstName = line.substr(0, space);
    Door.sysopLastName = line.substr(space + 1);
  }
}

void LoadConfig() {
  Door.bbsName.clear();
  Door.sysopFirstName.clear();
  Door.sysopLastName.clear();
  Door.dropFileKind = Local;

  Text lines[4];
  if (!ConfigReadLines(lines)) {
    ConsoleSetForeground(12);
    FatalError(TextJoin("HEY! Can't Load \"", Door.configFileName, "\", which is the Config File!"), DosOpenFailure());
  }

  Door.bbsName = lines[0];
  ConfigSysop(lines[1]);

  if (!ConfigDropFileType(lines[2], Door.dropFileKind))
    InvalidSetting(TextJoin("The Drop file type you specified, \"", lines[2], "\", is not valid!"),
                   "Valid types are: LOCAL, DOOR.SYS, DORINFO.DEF and DOOR32.SYS.", 3, lines[2]);

  if (!ConfigRateKnown(lines[3]))
    InvalidSetting(TextJoin("BPS Rate in config file, \"", Door.configFileName, "\", is not valid!"),
                   "Valid rates are: 2400, 4800, 9600, 19200, 38400, 57600, and 115200.", 4, lines[3]);

  ParseSwitches();
}

namespace {

// A node number names the node's log lines, its watch socket and its DORINFO file: one that
// is not a node would put two nodes under one name.
constexpr int32_t kNodeMax = 65535;

[[noreturn]] void BadNodeSwitch(const Text& arg) {
  FatalError(TextJoin("The node number you specified, \"", arg, "\", is not valid!"),
             "/N takes a node number from 1 to " + std::to_string(kNodeMax));
}

}  // namespace

void ParseSwitches() {
  Text bad;
  if (!SwitchesRead(bad)) BadNodeSwitch(bad);
}

// Stops at the first bad /N and hands back the whole argument; switches before it have already
// taken effect. Of repeated switches the last one wins. Door.nodeNumber is left alone unless a
// valid /N comes.
bool SwitchesRead(Text& badNode) {
  Door.dropFilePath.clear();
  Door.nodeFromSwitch = 0;
  for (int i = 1; i <= ParamCount(); ++i) {
    // The letter in any case; the value as given: a directory's name is the file system's.
    const Text arg = TextFit(ParamStr(i));
    if (arg.size() < 2 || arg[0] != '/') continue;
    Text value = arg.substr(2);
    switch (UpperCaseText(Text(1, arg[1]))[0]) {
      case 'D':
        // The path ends in a separator, so "/DC:\BBS" gives "C:\BBS\". The empty test comes first
        // because back() needs a character.
        if (value.empty() || (value.back() != '\\' && value.back() != '/')) value.push_back('\\');
        Door.dropFilePath = TextFit(value);
        break;
      case 'L': Door.dropFileKind = Local; break;
      case 'N': {
        int32_t node = 0;
        // The range is checked before the cast to 16 bits, where 65536 would turn into node 0.
        if (!TextReadInt(value, true, node) || node < 1 || node > kNodeMax) {
          badNode = arg;
          return false;
        }
        Door.nodeNumber = static_cast<uint16_t>(node);
        Door.nodeFromSwitch = 1;
        break;
      }
      case 'B':  // the rate always comes from the drop file
      case 'F':
      default: break;
    }
  }
  return true;
}

void FatalError(const Text& message, const std::string& detail) {
  ConsoleSetForeground(12);
  ConsoleWriteLine("");
  ConsoleWriteLine(message);
  for (int i = 0; i < 2; ++i) {
    ConsoleSound(800);
    ConsoleDelay(100);
    ConsoleSound(1000);
    ConsoleDelay(100);
  }
  ConsoleNoSound();
  ConsoleDelay(1000);
  // The detail goes only into the end reason, not onto the screen, and must be set before
  // ProcessExit.
  ProcessSetEndReason(EndReason::Error, message, detail);
  ProcessExit(1);
}
