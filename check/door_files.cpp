// The door's own files and command line: the home, vantobel.cfg, the switches, the drop file
// and the header, read by the door's own readers in the door's order.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "check/checks.h"
#include "door/config.h"
#include "door/dropfile.h"
#include "door/settings.h"
#include "door/state.h"
#include "platform/files/dosfile.h"
#include "platform/log.h"
#include "platform/process.h"

namespace {

constexpr char kConfig[] = "vantobel.cfg";
constexpr char kHeader[] = "vantobel.dat";
// Where the package puts the sample BBS, header and all.
constexpr char kSampleNode[] = "/usr/share/doc/vantobel/examples/node1";
// These two lists are only wording for the fixes. ConfigDropFileType and ConfigRateKnown decide
// what is taken, so a type or rate added there has to be added here by hand.
constexpr char kTypes[] = "LOCAL, DOOR.SYS, DORINFO.DEF or DOOR32.SYS";
constexpr char kRates[] = "0, 2400, 4800, 9600, 19200, 38400, 57600 or 115200";

std::string Shown(const std::string& s) { return ShownText(s); }

// /D's directory without the separator the door puts after it.
std::string ShownDirectory(std::string dir) {
  // One separator is taken off, and a lone one stays: "/bbs/node1/" is shown as "/bbs/node1",
  // while "/" remains "/" instead of becoming an empty text.
  if (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

const char* KindName(DropFileKind kind) {
  switch (kind) {
    case Local: return "LOCAL";
    case DoorSys: return "DOOR.SYS";
    case Dorinfo: return "DORINFO.DEF";
    case Door32: return "DOOR32.SYS";
  }
  // Reached only by a value that none of the cases names. With no default case, a compiler's
  // switch warning can still point here when a kind is added.
  return "?";
}

const char* GraphicsName(uint8_t mode) {
  // Rip has to be compared before the range test, which would call it ANSI if its value lies above
  // Ansi's.
  return mode == Rip ? "RIP" : mode >= Ansi ? "ANSI" : "ASCII";  // the door's rule: 3 and up is ANSI
}

// The same text with blanks off both ends, when that alone would make it right.
std::string BlanksHint(const Text& line, bool right) {
  // `right` is the caller's verdict on the trimmed text, asked for after the raw line was refused.
  // If " 2400" is refused and "2400" is taken, the hint appears; for "abc" it does not, as
  // trimming changes nothing.
  return right && TextTrimmed(line) != line ? " (blanks around it count: take them out)" : "";
}

}  // namespace

// Findings.homeThere becomes true only after all three tests (there, a directory, readable and
// enterable). Each early return leaves it false, and CheckConfig and CheckHeader then skip their
// files instead of reporting the same fault again.
void CheckHome() {
  const std::string set = EnvValue("VANTOBEL_HOME");
  std::string from = "VANTOBEL_HOME";
  Findings.home = set;
  if (set.empty()) {
    char cwd[4096];
    // getcwd gives null when the path does not fit the buffer or the directory has been removed.
    // "." still names the same place, so the stat below can judge it.
    Findings.home = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    from = "the current directory: VANTOBEL_HOME is unset";
  }
  const std::string shown = LogEscape(Findings.home, false);
  struct stat st {};
  if (stat(Findings.home.c_str(), &st) != 0) {
    // The reason is copied before the message is put together, since the calls that build the
    // message may change errno.
    const std::string why = std::strerror(errno);
    CheckFail("home", shown + ": " + why + " (" + from + ")",
              "mkdir -p " + shown +
                  " and put vantobel.cfg and vantobel.dat in it, or set VANTOBEL_HOME to the directory that has them");
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    CheckFail("home", shown + " is not a directory (" + from + ")",
              "set VANTOBEL_HOME to the directory of vantobel.cfg and vantobel.dat");
    return;
  }
  // Reading lets the door list the directory and the execute bit lets it reach the files inside.
  // This comes after the directory test because on a plain file the same bits mean something else.
  if (access(Findings.home.c_str(), R_OK | X_OK) != 0) {
    const std::string why = std::strerror(errno);
    CheckFail("home", shown + ": " + why + " for user " + CheckUser() + " (" + from + ")",
              "let the door's user read and enter it: chmod a+rx " + shown + ", or chown it to that user");
    return;
  }
  Findings.homeThere = true;
  CheckOk("home", shown + " (" + from + ")");
}

void CheckConfig() {
  if (!Findings.homeThere) {
    CheckSkip("cfg", "vantobel.cfg not looked for: no home");
    return;
  }
  // ConfigReadLines is given no path, so the name is put in Door first; the messages below take
  // the path they show from the same field.
  Door.configFileName = HomeFile(kConfig);
  Door.dropFileKind = Local;  // as LoadConfig starts
  Text lines[4];
  if (!ConfigReadLines(lines)) {
    CheckFail("cfg", LogEscape(DosOpenFailure(), false),
              "write " + LogEscape(DosFullPath(Door.configFileName), false) +
                  ": four lines, the BBS's name, the sysop's name, the drop-file type (" + kTypes + ") and 0");
    return;
  }
  const std::string path = LogEscape(DosFullPath(Door.configFileName), false);
  if (lines[0].empty())
    CheckWarn("cfg", path + " line 1, the BBS's name, is empty", "write the BBS's name on line 1");
  else
    CheckOk("cfg", path + " line 1, the BBS's name: " + Shown(lines[0]));
  // This has to run before the message below, which shows the first and last name from Door and
  // not the raw line.
  ConfigSysop(lines[1]);
  if (lines[1].empty())
    CheckWarn("cfg", path + " line 2, the sysop's name, is empty",
              "write the sysop's name on line 2: a local log-in offers it as the caller's");
  else
    CheckOk("cfg", path + " line 2, the sysop: first name " + Shown(Door.sysopFirstName) + ", last name " +
                       Shown(Door.sysopLastName));
  const bool typeKnown = ConfigDropFileType(lines[2], Door.dropFileKind);
  if (typeKnown) {
    CheckOk("cfg", path + " line 3, the drop file: " + KindName(Door.dropFileKind) +
                       (Door.dropFileKind == Local ? " (no drop file: the caller is asked for at the keyboard)" : ""));
  } else {
    // The second try on the trimmed text writes its kind here and not into Door, so a line that
    // the door refuses leaves no kind behind from the hint's test.
    DropFileKind trimmed = Local;
    CheckFail("cfg",
              path + " line 3, the drop-file type " + Shown(lines[2]) + ", is none the door takes" +
                  BlanksHint(lines[2], ConfigDropFileType(TextTrimmed(lines[2]), trimmed)),
              std::string("write the type the host writes: ") + kTypes + " (any case)");
  }
  if (ConfigRateKnown(lines[3]))
    CheckOk("cfg", path + " line 4, the rate: " + Shown(lines[3]) + " (checked, not used: the drop file's rate is)");
  else
    CheckFail("cfg",
              path + " line 4, the rate " + Shown(lines[3]) + ", is none the door takes" +
                  BlanksHint(lines[3], ConfigRateKnown(TextTrimmed(lines[3]))),
              std::string("write one of ") + kRates + " (0 will do: the drop file gives the caller's rate)");
  Door.bbsName = lines[0];
  Findings.configRead = typeKnown;
}

void CheckSwitches() {
  // Node 1 is the starting value that stays when neither /N nor the drop file gives another, so it
  // must be set before SwitchesRead.
  Door.nodeNumber = 1;
  // Without a configuration any kind but Local will do: only /L makes it Local then.
  if (!Findings.configRead) Door.dropFileKind = DoorSys;
  // Kept because /L can turn the kind into Local while the switches are read. Comparing the two
  // afterwards tells the cases apart: DOOR.SYS before and Local after means /L was given, Local
  // both times means vantobel.cfg says LOCAL.
  const DropFileKind configured = Door.dropFileKind;
  Text bad;
  if (!SwitchesRead(bad)) {
    CheckFail("switches", Shown(bad) + " is not a node number from 1 to 65535: the door would end",
              "give the host's node number, /N1 to /N65535");
    // Returning here leaves switchesRead false, so CheckDropFile skips and CheckLink falls back to
    // reading through the DOOR_COM settings without a port.
    return;
  }
  Findings.switchesRead = true;
  std::string text;
  if (Door.dropFileKind == Local)
    text = configured == Local ? "no drop file (LOCAL)" : "/L: no drop file, the caller is asked for at the keyboard";
  else if (Door.dropFilePath.empty())
    text = "no /D: the drop file is looked for in the home";
  else
    text = "the drop file's directory " + LogEscape(ShownDirectory(Door.dropFilePath), false) + " (/D)";
  text += Door.nodeFromSwitch ? ", node " + std::to_string(Door.nodeNumber) + " (/N)" : ", no /N";
  // A missing /D is worth a warning only when the kind came from vantobel.cfg. If that was not
  // read, the DoorSys set above is no finding, and the fault is already in the report.
  if (Door.dropFilePath.empty() && Door.dropFileKind != Local && Findings.configRead)
    CheckWarn("switches", text, "give /D<the node's directory>, where the host writes the drop file");
  else
    CheckOk("switches", text);
}

void CheckDropFile() {
  if (!Findings.configRead || !Findings.switchesRead) {
    CheckSkip("dropfile", "not read: its type (vantobel.cfg line 3) or the switches are not known");
    return;
  }
  if (Door.dropFileKind == Local) {
    CheckOk("dropfile", "none: a local log-in (no caller's link; the name is asked for at the keyboard)");
    // Nothing was read, but the flag stands for "the caller's way in is known". CheckLink tests it
    // first and then localMode; both must be set here, or it would go on to look for a port.
    Findings.dropFileRead = true;
    Door.localMode = 1;
    return;
  }
  // Both fields get known values before the read, so that nothing from earlier remains where the
  // drop file's reader leaves them alone.
  Door.commPort = 0;
  Door.localMode = 1;
  // A reference into Findings, not a local copy: CheckLink later takes the link and the handle
  // that DOOR32.SYS named from the same result.
  DropFileResult& r = Findings.dropFile;
  if (!DropFileRead(r)) {
    const std::string what = LogEscape(r.detail, false) + ": the door would end with \"" + r.message + "\"";
    // An opened file that fails is cut short or of another type, so the fix speaks of its content;
    // one that could not be opened points to /D and the type's file name instead.
    if (r.opened)
      CheckFail("dropfile", what,
                std::string("have the host write a whole ") + KindName(Door.dropFileKind) +
                    ", or name the type it writes on vantobel.cfg line 3");
    else
      CheckFail("dropfile", what,
                std::string("give /D the directory where the host writes ") + KindName(Door.dropFileKind) +
                    " for the node, and name that type on vantobel.cfg line 3");
    return;
  }
  Findings.dropFileRead = true;
  std::string text = LogEscape(DosFullPath(r.path), false) + ": caller " + Shown(Door.userFullName) + ", node " +
                     std::to_string(Door.nodeNumber) + ", ";
  // commPort counts from 0 and the names from 1: 0 is shown as COM1 and 3 as COM4. CheckLink adds
  // the same 1.
  text += Door.localMode ? std::string("a local caller") : "COM" + std::to_string(Door.commPort + 1);
  text += ", rate " + std::to_string(Door.fullBaudRate) + ", " + GraphicsName(Door.graphicsMode) + ", " +
          std::to_string(Door.timeLeftMinutes) + " minutes";
  if (Door.dropFileKind == DoorSys && !Door.nodeFromSwitch) {
    // Line 4 is the host's node when /N is not given: without a number there every door of
    // the host is node 1.
    const Text node = TextTrimmed(r.nodeLine);
    // Wider than a node number, so that a line such as "70000" can be read and then turned down by
    // the range test. "abc", an empty line and "0" end in the warning too, while " 3 " passes
    // because it was trimmed.
    int32_t n = 0;
    if (!TextReadInt(node, false, n) || n < 1 || n > 65535)
      CheckWarn("dropfile",
                text + "; its line 4 names no node, so every door of DOOR.SYS is node 1 (log, watch socket)",
                "give /N<node> with the host's node number");
    else
      CheckOk("dropfile", text);
  } else
    CheckOk("dropfile", text);
}

// Needs the home but not a readable vantobel.cfg. It still has to run after CheckConfig, since the
// test for the sample compares the header with the Door.bbsName set there.
void CheckHeader() {
  if (!Findings.homeThere) {
    CheckSkip("header", "vantobel.dat not looked for: no home");
    return;
  }
  DosFile file;
  const Text header = HomeFile(kHeader);
  if (DosFileOpen(file, header) != DosOk) {
    CheckFail("header", LogEscape(DosOpenFailure(), false) + ": the caller would see \"File: vantobel.dat Missing!\"",
              std::string("put a header screen there (ANSI art, CP437), e.g. cp ") + kSampleNode + "/vantobel.dat " +
                  LogEscape(Findings.home, false) + "/");
    return;
  }
  const int64_t size = DosFileSize(file);
  // The sample's own words: a header of another BBS shown to this one's callers.
  std::string start(4096, '\0');
  // A header can be shorter than the 4096 bytes asked for; cutting the string to the count
  // returned leaves only the file's own bytes to search.
  start.resize(DosFileReadSome(file, start.data(), start.size()));
  DosFileClose(file);
  const std::string path = LogEscape(DosFullPath(header), false);
  if (size == 0) {
    CheckWarn("header", path + " is empty: the list has no header above it",
              "put a header screen there (ANSI art, CP437)");
  } else if (start.find("Ember Lounge") != std::string::npos && Door.bbsName.find("Ember Lounge") == Text::npos) {
    // Reached only when this BBS's name does not itself contain those words, so a board really
    // called that is not warned. It is a warning because the header would still be shown.
    CheckWarn("header", path + " is the sample's: it names the Ember Lounge BBS",
              "draw a header of this BBS's own (ANSI art, CP437)");
  } else {
    CheckOk("header", path + ", " + std::to_string(size) + " bytes");
  }
}
