// `vantobel check` run as a host would run the door: a home and a node directory of a test's
// own, the host's switches and settings, the caller's socket handed over. Each row plants one
// fault in a home that works and wants the report to name it (FAIL, and exit 1), or names what
// works but is likely not meant (warn, exit 0); the home that works gets exit 0 and no fault.
// Whatever it finds, the check writes nothing and sends the caller nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/caller_file.h"
#include "support/door_run.h"
#include "support/day.h"
#include "support/hosts/enigma.h"
#include "support/hosts/mystic.h"
#include "support/hosts/synchronet.h"
#include "support/hosts/wwiv.h"
#include "support/shell.h"

namespace {

// Ends each line with CR LF, the last one too, so a list cut short with resize() still ends in a
// whole line. The file then lacks the later lines but has no broken one.
std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

std::vector<std::string> DoorSys(const std::string& port) {
  return {port,  "38400", "8", "1", "38400", "Y", "Y", "Y", "Y", "Jonas Fairweather", "Harbour Town, ME", "207-555-0142",
          "207-555-0199", "secret", "50", "112", "12/21/26", "2700", "45", "GR"};
}

// Put in front of the check's command line by AsNobody(), and of a trial run by CanBeNobody(), so
// both drop rights in the same way. Without --clear-groups the process would keep root's
// supplementary groups, and a group permission could let it in where a row wants a refusal.
const char* kAsNobody[] = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// A home, a node directory and an Ezycom directory as a sysop sets them up for node 3, the
// caller on COM2 over the socket the host hands over.
struct Host {
  // Declared before the paths, whose initializers call Mkdir on it: members are built in the order
  // of their declaration. It is also destroyed after them.
  TempDir t;
  std::string home = t.Mkdir("home"), node = t.Mkdir("node3"), ezy = t.Mkdir("ezycom"), watch = t.Mkdir("watch");
  DoorRun run;
  Host() {
    // Sets the mode outright, whatever the umask left: the working report wants "mode 0700", and a
    // directory others may write to is a fault of its own.
    chmod(watch.c_str(), 0700);
    // The four lines are the BBS's name, the sysop, the drop-file type and the rate. Rows that
    // spoil one line write the whole file again with the other three as they are here, so the
    // report can only complain of that line.
    t.Write("home/vantobel.cfg", "Harbour Lights BBS\r\nMarta Ostrova\r\nDOOR.SYS\r\n0\r\n");
    t.Write("home/vantobel.dat", "\x1b[1;33mHarbour Lights\r\n");
    t.Write("node3/DOOR.SYS", Lines(DoorSys("COM2:")));
    // The last record is the newest: the working report expects "2 calls today, the newest node 2"
    // with Jonas Fairweather's name. That node is the record's own and has nothing to do with the
    // /N3 the check is run with.
    WriteCallerFile(ezy + "/TODAY.BBS", {{1, "Ilse Marchetti", "", "Brindlecombe, UK", 2400, 0},
                                         {2, "Jonas Fairweather", "", "Harbour Town, ME", 38400, 0}});
    run.directory = t.path;  // not the home: VANTOBEL_HOME names it, as the wrapper's settings do
    // "check" comes first, then the switches a host would give the door. Rows that replace args
    // must name "check" again, since the assignment drops the whole list.
    run.args = {"check", "/D" + node, "/N3"};
    run.env = {"VANTOBEL_HOME=" + home, "EZY=" + ezy, "DOOR_LOG=" + t.path + "/door.log", "DOOR_WATCH_DIR=" + watch};
    run.captureStdout = true;
    run.captureStderr = true;
    run.timeoutMs = 10000;
  }
  // The door's user is not the sysop: the check runs as nobody, as a host's daemon would run
  // the door, over a tree root made.
  void AsNobody() {
    // A wrapper that is not empty is also the mark by which the test knows that the row needs
    // another user, and skips it where that can't be had.
    run.wrapper.assign(std::begin(kAsNobody), std::end(kAsNobody));
    // Another user must be able to pass through the top directory to reach the home, node and
    // Ezycom directories. Otherwise each of these rows would fail at the home, whatever it had
    // planted.
    chmod(t.path.c_str(), 0755);
    // The watch directory belongs to the user who runs the tests and has mode 0700, so for nobody
    // it would be a fault of its own. Switched off, it leaves the row with its one planted fault.
    Env("DOOR_WATCH=off");
    Env("DOOR_LOG=");  // nobody may make one in root's directory
  }
  // Replaces a setting, or takes it away when nothing follows the '='. The name is compared with
  // its '=', so "DOOR_WATCH=off" leaves DOOR_WATCH_DIR alone. The argument must hold a '=':
  // without one, npos + 1 wraps to 0, the name is empty, and every setting would match and be
  // erased.
  void Env(const std::string& setting) {
    const std::string name = setting.substr(0, setting.find('=') + 1);
    std::erase_if(run.env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    // "EZY=" only removes: the variable is then absent from the list, not present with an empty
    // value. The rows that want "is unset" in the report depend on this.
    if (setting.back() != '=') run.env.push_back(setting);
  }
};

// The report's line that starts with the verdict and the word, and holds the text.
bool Says(const std::string& report, const std::string& verdict, const std::string& what, const std::string& text) {
  // Pads the verdict to six columns before the word, so "ok" with "log" looks for "ok    log " and
  // "FAIL" for "FAIL  log ". The blank after the word keeps it from matching a longer one. Head
  // and text must be in the same line; a text found under another heading does not count.
  for (const std::string& line : SplitLines(report)) {
    std::string head = verdict;
    head.resize(6, ' ');
    head += what + " ";
    if (line.rfind(head, 0) == 0 && line.find(text) != std::string::npos) return true;
  }
  return false;
}

int Count(const std::string& report, const std::string& verdict) {
  int n = 0;
  // The verdict has to stand at the start of the line with a blank after it, so the same word
  // inside a message is not counted.
  for (const std::string& line : SplitLines(report)) n += line.rfind(verdict + " ", 0) == 0 ? 1 : 0;
  return n;
}

// Every name, size and time of change under a directory (but the run's own .stdout, .stderr
// and screen snapshot): the check must leave them all alone.
std::string Tree(const std::string& dir) {
  namespace fs = std::filesystem;
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Passes over names that start with a dot, among them the files the run itself makes for its
    // captured output.
    if (e.path().filename().string()[0] == '.') continue;
    struct stat st {};
    // lstat describes a symbolic link itself rather than its target, so the rows that plant a link
    // record the link. A link replaced by a plain file would show as a changed mode.
    lstat(e.path().c_str(), &st);
    // st_mode holds the kind of file as well as its permissions, so a chmod by the check would
    // show up even if no content changed.
    out += e.path().string() + " " + std::to_string(st.st_mode);
    if (!S_ISDIR(st.st_mode))  // a directory's own time moves with the run's files
      out += " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec);
    out += "\n";
  }
  return out;
}

// Root, setpriv, and a program that nobody may run (not under a directory only root enters).
bool CanBeNobody() {
  std::string as;
  for (const char* word : kAsNobody) as += std::string(word) + " ";
  // Found out once and kept, as neither the user nor the program changes during the run. The tests
  // stand in order of need: without root, or without setpriv, the trial command is not started at
  // all.
  static const bool can = geteuid() == 0 && Have("setpriv") && Shell(as + "test -x " + VANTOBEL_BIN).status == 0;
  return can;
}

// One row of the table. `plant` gets a Host that already works and changes it before the run; a
// row that only looks at the working home has an empty one.
struct CheckCase {
  const char* name;
  std::function<void(Host&)> plant;
  // Together with `what` this picks the line, and `text` must be in that same line. Other lines
  // may say more: one fault can bring a second complaint along.
  const char* verdict;  // "ok", "warn" or "FAIL"
  const char* what;
  std::string text;  // in that line
  // Belongs to the whole report, not to the row's line. NoDirectorySwitch wants a "warn" line and
  // still exit 1, because the drop file lies in node3 and the home, where it is then looked for,
  // has none.
  int exitCode;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages;
// without it a failed row would be shown as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// The table is built at the first call, so it does not depend on the order in which other static
// objects are set up.
const std::vector<CheckCase>& Cases() {
  static const std::vector<CheckCase> cases = {
      // The home that works, and what it says of each part.
      {"WorksHome", [](Host&) {}, "ok", "home", "/home (VANTOBEL_HOME)", 0},
      {"WorksBbsName", [](Host&) {}, "ok", "cfg", "line 1, the BBS's name: \"Harbour Lights BBS\"", 0},
      {"WorksDropFile", [](Host&) {}, "ok", "dropfile",
       "/node3/DOOR.SYS: caller \"Jonas Fairweather\", node 3, COM2, rate 38400, ANSI, 45 minutes", 0},
      {"WorksCallers", [](Host&) {}, "ok", "callers", "2 calls today, the newest node 2, \"Jonas Fairweather\"", 0},
      {"WorksCallersChosenBy", [](Host&) {}, "ok", "callers", "(EZY; VANTOBEL_CALLERS is unset)", 0},
      {"WorksLink", [](Host&) {}, "ok", "link", "COM2, DOOR_COM2=socket:", 0},
      {"WorksLog", [](Host&) {}, "ok", "log", "is not there yet: the first door makes it", 0},
      {"WorksWatch", [](Host&) {}, "ok", "watch", "mode 0700", 0},
      {"SynchronetChosenBySbbsdata",
       [](Host& h) {
         // With EZY gone, SBBSDATA is the one setting left that names a caller record, so the
         // "synchronet:" in the report can only come from it.
         h.Env("EZY=");
         SynchronetCall call;
         call.time = time(nullptr);
         call.node = 4;
         call.name = "Ilse Marchetti";
         WriteSynchronetFile(h.t.path + "/sbbs/data/logon.jsonl", {call});
         h.Env("SBBSDATA=" + h.t.path + "/sbbs/data");
       },
       "ok", "callers", "synchronet:", 0},
      {"MysticCallers",
       [](Host& h) {
         // The call is dated 60 seconds back. Just after midnight that would be yesterday, and the
         // report could not say "1 call today".
         AwayFromMidnight();
         // Two records go in and the report must count one: the older call is in the file but is
         // not today's.
         WriteMysticCallers(h.t.path + "/mystic/data/callers.dat",
                            {MysticCall{LocalNoon(1), 1, "Glasswing", "Brindlecombe"},
                             MysticCall{time(nullptr) - 60, 2, "Tidewalker", "Oban"}});
         h.Env("VANTOBEL_CALLERS=mystic:" + h.t.path + "/mystic/data");
       },
       "ok", "callers", "(VANTOBEL_CALLERS), read by user root (uid 0): 1 call today, the newest node 2, \"Tidewalker\"", 0},
      {"WwivCallers",
       [](Host& h) {
         // The same 60 seconds as in the Mystic row, and the same need for them to fall on today.
         AwayFromMidnight();
         WwivLogon call;
         call.when = time(nullptr) - 60;
         call.number = 812;
         call.name = "Tidewalker";
         call.instance = 3;
         h.t.Write("wwiv/gfiles/laston.txt", WwivLastOnFile({call}, false));
         h.Env("VANTOBEL_CALLERS=wwiv:" + h.t.path + "/wwiv/gfiles");
       },
       "ok", "callers", "1 call today, the newest \"Tidewalker\", TELNET", 0},
      {"EnigmaCallers",
       [](Host& h) {
         AwayFromMidnight();
         {
           // The inner block destroys the database object before the check reads the directory, so
           // the writer is no longer at work on it. The call's userId 1 is the id of the user
           // added just before it.
           EnigmaDb db(h.t.path + "/enigma/db");
           db.AddUser({1, "tidewalker", "Tilde Walker", "Oban"});
           EnigmaCall call;
           call.userId = 1;
           call.node = 5;
           call.at = time(nullptr) - 60;
           db.AddCall(call);
         }
         h.Env("VANTOBEL_CALLERS=enigma:" + h.t.path + "/enigma/db");
       },
       "ok", "callers", "1 call today, the newest node 5", 0},
      {"RelativeDirectoryFromTheCurrentOne", [](Host& h) { h.run.args = {"check", "/Dnode3", "/N3"}; }, "ok",
       "dropfile", "/node3/DOOR.SYS: caller \"Jonas Fairweather\"", 0},  // the host's directory, not the home
      {"SwitchLocal", [](Host& h) { h.run.args = {"check", "/L"}; }, "ok", "dropfile", "none: a local log-in", 0},
      {"HomeCurrentDirectory",
       [](Host& h) {
         // Both lines are needed: with the variable gone the current directory is the home, and
         // the run's usual directory, the tree's top, holds no vantobel.cfg.
         h.Env("VANTOBEL_HOME=");
         h.run.directory = h.home;
       },
       "ok", "home", "(the current directory: VANTOBEL_HOME is unset)", 0},

      // The faults, one each.
      {"NoHome", [](Host& h) { h.Env("VANTOBEL_HOME=" + h.t.path + "/gone"); }, "FAIL", "home",
       "/gone: No such file or directory", 1},
      {"HomeIsAFile", [](Host& h) { h.Env("VANTOBEL_HOME=" + h.home + "/vantobel.dat"); }, "FAIL", "home",
       "is not a directory", 1},
      {"NoConfig", [](Host& h) { unlink((h.home + "/vantobel.cfg").c_str()); }, "FAIL", "cfg",
       "vantobel.cfg: No such file or directory; fix: write", 1},
      {"DropFileTypeWithABlank",
       [](Host& h) { h.t.Write("home/vantobel.cfg", "Harbour Lights BBS\r\nMarta Ostrova\r\nDOOR.SYS \r\n0\r\n"); },
       "FAIL", "cfg", "line 3, the drop-file type \"DOOR.SYS \", is none the door takes (blanks around it count", 1},
      {"DropFileTypeUnknown",
       [](Host& h) { h.t.Write("home/vantobel.cfg", "Harbour Lights BBS\r\nMarta Ostrova\r\nCHAIN.TXT\r\n0\r\n"); },
       "FAIL", "cfg", "line 3, the drop-file type \"CHAIN.TXT\"", 1},
      {"RateNotInTheList",
       [](Host& h) { h.t.Write("home/vantobel.cfg", "Harbour Lights BBS\r\nMarta Ostrova\r\nDOOR.SYS\r\n33600\r\n"); },
       "FAIL", "cfg", "line 4, the rate \"33600\", is none the door takes", 1},
      {"ConfigCutShort", [](Host& h) { h.t.Write("home/vantobel.cfg", "Harbour Lights BBS\r\nMarta Ostrova\r\nDOOR.SYS\r\n"); },
       "FAIL", "cfg", "line 4, the rate \"\"", 1},
      {"NoHeader", [](Host& h) { unlink((h.home + "/vantobel.dat").c_str()); }, "FAIL", "header",
       "vantobel.dat: No such file or directory: the caller would see", 1},
      {"HeaderIsADirectory",
       [](Host& h) {
         // The name must be free before a directory can be made under it. The path then exists, so
         // this is another fault than NoHeader's missing file.
         unlink((h.home + "/vantobel.dat").c_str());
         h.t.Mkdir("home/vantobel.dat");
       },
       "FAIL", "header", "vantobel.dat", 1},
      {"NodeSwitchNoNode", [](Host& h) { h.run.args = {"check", "/D" + h.node, "/N0"}; }, "FAIL", "switches",
       "\"/N0\" is not a node number", 1},
      {"NoDropFileThere", [](Host& h) { h.run.args = {"check", "/D" + h.t.path + "/node9", "/N3"}; }, "FAIL",
       "dropfile", "the door would end with \"HEY! DOOR.SYS Can't be opened for input!\"; fix: give /D", 1},
      {"DropFileCutShort",
       [](Host& h) {
         std::vector<std::string> lines = DoorSys("COM2:");
         lines.resize(9);
         h.t.Write("node3/DOOR.SYS", Lines(lines));
       },
       "FAIL", "dropfile", "DOOR.SYS line 10 (caller's name): the file ends before it", 1},
      {"DropFilePortOfNoForm", [](Host& h) { h.t.Write("node3/DOOR.SYS", Lines(DoorSys("TELNET"))); }, "FAIL",
       "dropfile", "DOOR.SYS line 1 (port): \"TELNET\" is not", 1},
      {"DropFileOfAnotherType",
       [](Host& h) { h.t.Write("home/vantobel.cfg", "Harbour Lights BBS\r\nMarta Ostrova\r\nDORINFO.DEF\r\n0\r\n"); },
       "FAIL", "dropfile", "DORINFO3.DEF", 1},
      {"CallersSettingMalformed", [](Host& h) { h.Env("VANTOBEL_CALLERS=mystics:/srv/mystic/data"); }, "FAIL",
       "callers", "VANTOBEL_CALLERS must be <kind>:<directory>", 1},
      {"CallersNamedNowhere", [](Host& h) { h.Env("EZY="); }, "FAIL", "callers",
       "no caller record named: VANTOBEL_CALLERS, EZY and SBBSDATA are unset", 1},
      {"CallersDirectoryGone", [](Host& h) { h.Env("VANTOBEL_CALLERS=synchronet:" + h.t.path + "/sbbs/data"); },
       "FAIL", "callers", "synchronet:", 1},
      {"CallerFileGone", [](Host& h) { unlink((h.ezy + "/TODAY.BBS").c_str()); }, "FAIL", "callers",
       "the caller would see \"Caller file not found!\"", 1},
      {"LogIsALink",
       [](Host& h) {
         // The link's target is there and is a plain file, so nothing but the link itself can be
         // the complaint. It is planted at the path DOOR_LOG already names.
         h.t.Write("elsewhere.log", "");
         symlink((h.t.path + "/elsewhere.log").c_str(), (h.t.path + "/door.log").c_str());
       },
       "FAIL", "log", "is a symbolic link: the door refuses it", 1},
      {"LogInADirectoryNotThere", [](Host& h) { h.Env("DOOR_LOG=" + h.t.path + "/logs/door.log"); }, "FAIL", "log",
       "is not there, and its directory", 1},
      {"LogIsADirectory", [](Host& h) { h.Env("DOOR_LOG=" + h.t.path); }, "FAIL", "log", "is a directory", 1},
      {"WatchDirectoryOthersWrite", [](Host& h) { chmod(h.watch.c_str(), 0777); }, "FAIL", "watch",
       "can be written by others (mode 0777) (DOOR_WATCH_DIR): the door would serve no watch socket; fix: chmod 700", 1},
      {"WatchDirectoryALink",
       [](Host& h) {
         // The link leads to the very directory that passes under its own name, so only the way to
         // it is at fault.
         symlink(h.watch.c_str(), (h.t.path + "/watchlink").c_str());
         h.Env("DOOR_WATCH_DIR=" + h.t.path + "/watchlink");
       },
       "FAIL", "watch", "is a symbolic link", 1},
      {"WatchSettingUnknown", [](Host& h) { h.Env("DOOR_WATCH=no"); }, "FAIL", "watch", "DOOR_WATCH=no", 1},
      {"IdleLimitNotANumber", [](Host& h) { h.Env("DOOR_IDLE_LIMIT=5m"); }, "FAIL", "idle",
       "DOOR_IDLE_LIMIT must be a whole number", 1},
      {"ScreenSettingUnknown", [](Host& h) { h.Env("DOOR_LOCAL=curses"); }, "FAIL", "screen",
       "DOOR_LOCAL must be tty or none, not \"curses\"", 1},
      {"LinkSettingMalformed", [](Host& h) { h.run.linkOptions = ",fast"; }, "FAIL", "link", "DOOR_COM2", 1},
      {"LinkSettingMalformedWithNoDropFile",
       [](Host& h) {
         // Two faults at once: the missing drop file must not end the report before the link
         // setting has been looked at.
         unlink((h.node + "/DOOR.SYS").c_str());
         h.run.linkOptions = ",fast";
       },
       "FAIL", "link", "DOOR_COM2", 1},
      {"LinkDescriptorNotASocket",
       [](Host& h) {
         // The row gives DOOR_COM2 itself, so the run's own link is turned off first; the two
         // would otherwise be set for the same port.
         h.run.link = false;
         h.Env("DOOR_COM2=socket:2");  // standard error: a file here
       },
       "FAIL", "link", "descriptor 2 is a regular file, not a socket", 1},
      {"LinkDeviceNotThere",
       [](Host& h) {
         h.run.link = false;
         // The device name lies in the test's own tree, so the row gives the same result on a
         // machine that has a real ttyUSB0.
         h.Env("DOOR_COM2=tty:" + h.t.path + "/ttyUSB0");
       },
       "FAIL", "link", "/ttyUSB0: No such file or directory", 1},
      {"LinkDoor32WithoutDoor32",
       [](Host& h) {
         h.run.link = false;
         // "socket:door32" takes the socket from a DOOR32.SYS, but the configuration still names
         // DOOR.SYS, which brings none.
         h.Env("DOOR_COM2=socket:door32");
       },
       "FAIL", "link", "socket:door32, but the drop file is no DOOR32.SYS", 1},
      {"Door32HandsItsSocket",
       [](Host& h) {
         h.t.Write("home/vantobel.cfg", "Harbour Lights BBS\r\nMarta Ostrova\r\nDOOR32.SYS\r\n0\r\n");
         h.t.Write("node3/DOOR32.SYS", Lines({"2", "7", "38400", "Test BBS 1.0", "17", "Jonas Fairweather", "Jonas",
                                                "50", "45", "1", "3"}));
         h.run.linkVariable = "";
         h.run.linkFd = 7;
       },
       "ok", "link", "COM1, DOOR_COM1 unset: DOOR32.SYS's socket: descriptor 7 is a stream socket", 0},
      {"Door32HandleNotASocket",
       [](Host& h) {
         h.t.Write("home/vantobel.cfg", "Harbour Lights BBS\r\nMarta Ostrova\r\nDOOR32.SYS\r\n0\r\n");
         // Here the handle is 2, which is open in any run but is standard error. The fault is put
         // down to the drop file, where the number stands, and not to the link.
         h.t.Write("node3/DOOR32.SYS", Lines({"2", "2", "38400", "Test BBS 1.0", "17", "Jonas Fairweather", "Jonas",
                                                "50", "45", "1", "3"}));
         h.run.link = false;
       },
       "FAIL", "dropfile", "line 2 (handle): \"2\" is the door's standard error, not a socket", 1},

      // What the door's own user may not do, which the sysop (root) may.
      {"HomeNotTheDoorUsers",
       [](Host& h) {
         h.AsNobody();
         // The directory stays its owner's, with nothing for others. Root would get in regardless
         // of the mode, so the row shows the fault only when run as nobody.
         chmod(h.home.c_str(), 0700);
       },
       "FAIL", "home", "/home: Permission denied for user nobody (uid 65534)", 1},
      {"CallerFileNotTheDoorUsers",
       [](Host& h) {
         h.AsNobody();
         chmod((h.ezy + "/TODAY.BBS").c_str(), 0600);
       },
       "FAIL", "callers", "I/O error 5, " /* the path */, 1},
      {"LogNotTheDoorUsers",
       [](Host& h) {
         h.AsNobody();
         // Must come after AsNobody(), which takes DOOR_LOG away. The file is made beforehand, so
         // the question is whether it may be opened, not whether one could be created.
         h.Env("DOOR_LOG=" + h.t.Write("door.log", ""));
         chmod((h.t.path + "/door.log").c_str(), 0600);
       },
       "FAIL", "log", "door.log: Permission denied for user nobody (uid 65534)", 1},
      {"WatchDirectoryAnotherUsers",
       [](Host& h) {
         h.AsNobody();
         // Undoes the "off" that AsNobody() has just set; DOOR_WATCH_DIR is still in the list, so
         // the directory is looked at again and its owner is found to be user 0.
         h.Env("DOOR_WATCH=");
       },
       "FAIL", "watch", "/watch belongs to user 0, not 65534", 1},
      {"WorksAsTheDoorsUser", [](Host& h) { h.AsNobody(); }, "ok", "callers", "read by user nobody (uid 65534): 2 calls", 0},

      // What works but is likely not meant.
      {"DoorSysNodeFromItsLine",
       [](Host& h) {
         std::vector<std::string> lines = DoorSys("COM2:");
         lines[3] = "3";  // the host's node
         h.t.Write("node3/DOOR.SYS", Lines(lines));
         h.run.args = {"check", "/D" + h.node};
       },
       "ok", "dropfile", "node 3,", 0},
      {"DoorSysWithNoNode",
       [](Host& h) {
         std::vector<std::string> lines = DoorSys("COM2:");
         // An empty line, not a missing one: taking it out would move the caller's name and all
         // that follows up by one.
         lines[3] = "";
         h.t.Write("node3/DOOR.SYS", Lines(lines));
         h.run.args = {"check", "/D" + h.node};
       },
       "warn", "dropfile",
       "its line 4 names no node, so every door of DOOR.SYS is node 1 (log, watch socket); fix: give /N<node>", 0},
      {"TheSampleHeader",
       [](Host& h) {
         // Copies the header from the source tree at run time, so the row keeps testing the sample
         // as it now is.
         h.t.Write("home/vantobel.dat", ReadFile(std::string(VANTOBEL_SOURCE) + "/examples/node1/vantobel.dat"));
       },
       "warn", "header", "is the sample's: it names the Ember Lounge BBS", 0},
      {"LinkDescriptorNotOpenHere",
       [](Host& h) {
         h.run.link = false;
         // Only a warning, unlike descriptor 2 above: a descriptor that is open and no socket is
         // wrong for sure, while one that is not open in the check may still be handed to the
         // door.
         h.Env("DOOR_COM2=socket:9");
       },
       "warn", "link", "descriptor 9 is not open in this check", 0},
      {"NoDirectorySwitch", [](Host& h) { h.run.args = {"check", "/N3"}; }, "warn", "switches",
       "no /D: the drop file is looked for in the home", 1},
  };
  return cases;
}

// Holds nothing of its own; each test makes its own Host. The plain tests further down share the
// suite's name but derive from ::testing::Test, not from this class.
class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, NamesWhatItFinds) {
  const CheckCase& c = GetParam();
  Host h;
  c.plant(h);
  // Comes after plant(), because only planting tells whether the row needs another user.
  if (!h.run.wrapper.empty() && !CanBeNobody()) GTEST_SKIP() << "needs root, setpriv, and a program nobody may run";
  // Taken after planting and before the run, so the row's own changes are in both pictures and any
  // difference is the check's doing.
  const std::string before = Tree(h.t.path);
  h.run.Run();
  const std::string& report = h.run.output;
  EXPECT_EQ(h.run.exitCode, c.exitCode) << report;
  EXPECT_TRUE(Says(report, c.verdict, c.what, c.text)) << "no \"" << c.verdict << " " << c.what << "\" line with "
                                                       << c.text << " in\n"
                                                       << report;
  // Ties the exit code to the report both ways: a FAIL line with exit 0 is as wrong as exit 1 with
  // no FAIL line to explain it.
  EXPECT_EQ(Count(report, "FAIL") == 0, c.exitCode == 0) << report;
  EXPECT_NE(report.find(c.exitCode == 0 ? "vantobel check: a door would work" : "vantobel check: a door would not work"),
            std::string::npos)
      << report;
  // Nothing written: no log made, no file or directory touched, no screen snapshot, nothing
  // on the caller's link, nothing on standard error.
  EXPECT_EQ(Tree(h.t.path), before);
  EXPECT_TRUE(h.run.screen.empty());
  EXPECT_EQ(h.run.received, "");
  EXPECT_EQ(h.run.errors, "");
}

// The row's name becomes the last part of the test's name, as in
// Homes/Check.NamesWhatItFinds/NoHome, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Homes, Check, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// The home that works says nothing is wrong at all.
TEST(Check, AHomeThatWorksHasNoFaultNorWarning) {
  Host h;
  h.run.Run();
  EXPECT_EQ(h.run.exitCode, 0);
  EXPECT_EQ(Count(h.run.output, "FAIL"), 0) << h.run.output;
  EXPECT_EQ(Count(h.run.output, "warn"), 0) << h.run.output;
  // A "skip" line would mean that some part was not looked at, and then the absence of faults
  // would prove less.
  EXPECT_EQ(Count(h.run.output, "skip"), 0) << h.run.output;
}

// A value from a file reaches the sysop's terminal only as text: an escape in the BBS's name is
// shown as \x1B, never sent.
TEST(Check, ShowsWhatFilesHoldAsText) {
  Host h;
  // ESC [2J clears an ANSI terminal: sent as it is, it would wipe the part of the report already
  // shown.
  h.t.Write("home/vantobel.cfg", "Harbour \x1b[2JLights\r\nMarta Ostrova\r\nDOOR.SYS\r\n0\r\n");
  h.run.Run();
  EXPECT_EQ(h.run.output.find('\x1b'), std::string::npos);
  // Only the escape byte is replaced; the "[2J" after it is harmless without it and stays, so the
  // sysop can see what the file holds.
  EXPECT_NE(h.run.output.find("\"Harbour \\x1B[2JLights\""), std::string::npos) << h.run.output;
}

}  // namespace
