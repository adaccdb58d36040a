// What the host and the environment give the door: whose callers, the log, the watch
// directory, the inactivity limit and the caller's link. Looked at, never opened for writing:
// a descriptor is only fstat'ed, a device only stat'ed.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "callers/sources.h"
#include "check/checks.h"
#include "door/input.h"
#include "door/state.h"
#include "platform/console/screen.h"
#include "platform/link/serial.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/watch/directory.h"

namespace {

std::string Esc(const std::string& s) { return LogEscape(s, false); }

std::string ModeText(mode_t mode) {
  // The mask drops the file-type bits and keeps the permissions with setuid, setgid and sticky:
  // 0100640 becomes "0640". Four octal digits and the ending null fit in the eight bytes.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string Parent(const std::string& path) {
  // "/var/log/door.log" gives "/var/log", "/door.log" gives "/", and a bare "door.log" gives ".".
  // CheckLog and CheckWatch use it to ask whether something not there yet could be made.
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool ListsYesterday() {
  // The whole argument has to match, in either case; an argument that only begins with /Y does not
  // count.
  for (int i = 1; i <= ParamCount(); ++i)
    if (ParamStr(i) == "/Y" || ParamStr(i) == "/y") return true;
  return false;
}

std::string RowText(const CallerRow& row) {
  // Empty fields leave out their separators as well, so a host that keeps no node or location
  // gives no stray comma. LOCAL takes the place of the rate even when the row has one.
  std::string text = (row.node.empty() ? std::string() : "node " + Esc(row.node) + ", ") + ShownText(row.name);
  if (!row.location.empty()) text += " of " + ShownText(row.location);
  text += row.local ? ", LOCAL" : row.rate.empty() ? "" : ", " + Esc(row.rate);
  return text;
}

// What a file type is called in a sentence.
const char* FileKind(mode_t mode) {
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISREG(mode)) return "a regular file";
  // For what is left, such as a block device. The callers put this text after "is", so it has to
  // read on in that sentence.
  return "not a socket";
}

// The caller's socket as a descriptor the host hands over: there, and a socket. Standard
// input or output that is a terminal or a pipe the door takes as stdio, as DOOR32.SYS hosts
// on Linux hand over their own standard input.
void CheckDescriptor(const std::string& link, int fd) {
  struct stat st {};
  const std::string name = "descriptor " + std::to_string(fd);
  // Tested before fstat, which would report a negative number merely as not open; here the fault
  // is that the setting or the drop file named no descriptor at all.
  if (fd < 0) {
    CheckFail("link", link + ": no descriptor named", "name the caller's socket: socket:<fd>, or DOOR32.SYS line 2");
    return;
  }
  if (fstat(fd, &st) != 0) {
    // Only a warning: a check started from a shell does not inherit what the host hands its door,
    // so a descriptor closed here may well be open in the real one.
    CheckWarn("link", link + ": " + name + " is not open in this check",
              "the host must hand the caller's socket over as " + name +
                  " (run the check from the host's door entry to see it)");
    return;
  }
  if (S_ISSOCK(st.st_mode)) {
    int type = 0;
    socklen_t length = sizeof type;
    // Asks the kernel for the socket's type without reading or sending a byte of the caller's. A
    // datagram socket fails the comparison, and so does a getsockopt call that itself fails.
    const bool stream = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
    if (stream)
      CheckOk("link", link + ": " + name + " is a stream socket");
    else
      CheckFail("link", link + ": " + name + " is a socket, but not a stream one", "hand over the caller's TCP socket");
    return;
  }
  // Only descriptors 0 and 1 may be something other than a socket: a pipe on 0 is taken, the same
  // pipe on 5 goes on to the failure below.
  if ((fd == 0 || fd == 1) && (S_ISFIFO(st.st_mode) || isatty(fd) != 0)) {
    CheckOk("link",
            link + ": " + name + " is the door's standard " + (fd == 0 ? "input" : "output") + ", taken as stdio");
    return;
  }
  CheckFail("link", link + ": " + name + " is " + FileKind(st.st_mode) + ", not a socket",
            "the host's descriptor of the caller's socket, or stdio when the host runs the door on a terminal");
}

void CheckDevice(const std::string& link, const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a serial device is judged by the device behind it.
  // Opening a serial line can raise its modem signals or wait for a carrier, so this function asks
  // with stat and access only.
  if (stat(path.c_str(), &st) != 0) {
    const std::string why = std::strerror(errno);
    CheckFail("link", link + ": " + Esc(path) + ": " + why,
              "set DOOR_COM" + std::to_string(Door.commPort + 1) +
                  " to the link the host gives the door (socket:<fd>, stdio, tcp:<port>, tty:<device>)");
    return;
  }
  if (!S_ISCHR(st.st_mode)) {
    CheckFail("link", link + ": " + Esc(path) + " is " + FileKind(st.st_mode) + ", not a terminal device",
              "name the serial device of the caller's line");
    return;
  }
  // The caller's line carries both directions, so read and write permission are both required; one
  // without the other is a failure.
  if (access(path.c_str(), R_OK | W_OK) != 0) {
    const std::string why = std::strerror(errno);
    CheckFail("link", link + ": " + Esc(path) + ": " + why + " for user " + CheckUser(),
              "let the door's user open it (the group of the device, often dialout)");
    return;
  }
  CheckOk("link", link + ": " + Esc(path) + " is a character device user " + CheckUser() + " may open (not opened)");
}

}  // namespace

// With DOOR_IDLE_LIMIT unset and nothing wrong, no line is written at all. Zero is a valid value
// and is reported as no limit.
void CheckIdleLimit() {
  int32_t seconds = 0;
  std::string why;
  if (!IdleLimitRead(seconds, why))
    CheckFail("idle", Esc(why) + ": the door would end", "unset DOOR_IDLE_LIMIT, or give it a number of seconds");
  else if (!EnvValue("DOOR_IDLE_LIMIT").empty())
    CheckOk("idle", "DOOR_IDLE_LIMIT " + std::to_string(seconds) + (seconds == 0 ? " (no limit)" : " seconds"));
}

// Reports only a bad setting; a valid one adds no line to the report.
void CheckScreen() {
  std::string why;
  if (!ScreenSettingValid(why))
    CheckFail("screen", Esc(why) + ": the door would end", "unset DOOR_LOCAL (under a host), or tty or none");
}

void CheckCallers() {
  CallerChoice choice;
  std::string why;
  // There are two different misses: false means a setting is there but can not be used, while true
  // with an empty dir means that no setting named a record. Only past both tests is choice.source
  // opened.
  if (!CallerSourceFind(choice, why)) {
    CheckFail("callers", Esc(why) + ": the door would end",
              "VANTOBEL_CALLERS=<kind>:<directory>, e.g. synchronet:/sbbs/data");
    return;
  }
  if (choice.dir.empty()) {
    CheckFail(
        "callers",
        "no caller record named: VANTOBEL_CALLERS, EZY and SBBSDATA are unset (the caller would see \"Ezycom (EZY) "
        "environment variable does not exist!\")",
        "set VANTOBEL_CALLERS=<kind>:<directory>, kind one of " + CallerKindList());
    return;
  }
  std::string chosen = std::string(choice.kind) + ":" + Esc(choice.dir) + " (" + choice.setting;
  // Wrapped in std::string so that the text is compared; comparing two plain character pointers
  // would compare their addresses.
  if (std::string(choice.setting) == "SBBSDATA")
    chosen += ", which Synchronet sets; VANTOBEL_CALLERS and EZY are unset";
  if (std::string(choice.setting) == "EZY") chosen += "; VANTOBEL_CALLERS is unset";
  chosen += ")";
  const bool yesterday = ListsYesterday();
  const char* day = yesterday ? "yesterday" : "today";
  // The day follows /Y as it would in the door, so the record opened and the word in the report
  // always agree.
  if (!choice.source->Open(yesterday ? CallerDay::Yesterday : CallerDay::Today, why)) {
    CheckFail(
        "callers",
        chosen + ": " + Esc(why) + " for user " + CheckUser() + ": the caller would see \"Caller file not found!\"",
        "name the host's own directory in VANTOBEL_CALLERS, and let the door's user read it and its files");
    return;
  }
  long calls = 0;
  CallerRow row, newest;
  // Reads to the end, both to count and to reach the last row, which is taken as the newest. The
  // copy is needed because the next call is handed the same `row`; `newest` is shown only when at
  // least one row came.
  while (choice.source->Next(row)) {
    ++calls;
    newest = row;
  }
  choice.source->Close();
  std::string text = chosen + ", read by user " + CheckUser() + ": ";
  // A day without calls is a good result, since the record itself could be opened and read.
  if (calls == 0)
    text += std::string("no calls ") + day;
  else
    text += std::to_string(calls) + (calls == 1 ? " call " : " calls ") + day + ", the newest " + RowText(newest);
  CheckOk("callers", text);
}

void CheckLog() {
  const std::string name = EnvValue("DOOR_LOG");
  if (name.empty()) {
    CheckOk("log", "none (DOOR_LOG is unset)");
    return;
  }
  if (name == "-") {
    CheckOk("log", "standard error (DOOR_LOG=-)");
    return;
  }
  const std::string shown = Esc(name);
  struct stat st {};
  // lstat looks at the name itself, not at what a link points to. Even a link to a missing file is
  // therefore reported as a link, and not as a log still to be made.
  if (lstat(name.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      CheckFail("log", "DOOR_LOG " + shown + " is a symbolic link: the door refuses it and keeps no log",
                "name the file itself, not a link to it");
      return;
    }
    // A pipe is let through beside a regular file; a directory, a device or a socket is refused
    // before its permissions are asked for.
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
      CheckFail("log", "DOOR_LOG " + shown + " is " + FileKind(st.st_mode) + ": the door keeps no log", "name a file");
      return;
    }
    if (access(name.c_str(), W_OK) != 0) {
      const std::string why = std::strerror(errno);
      CheckFail("log", "DOOR_LOG " + shown + ": " + why + " for user " + CheckUser() + ": the door keeps no log",
                "chown the log to the door's user (it is made 0600), or name another");
      return;
    }
    CheckOk("log", "DOOR_LOG " + shown + ", writable by user " + CheckUser() + " (mode " + ModeText(st.st_mode) + ")");
    return;
  }
  const std::string dir = Parent(name);
  // Making a file takes write permission on the directory to add the name and execute permission
  // to reach it. For "/var/log/door.log" the question is put to "/var/log".
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    const std::string why = std::strerror(errno);
    CheckFail("log",
              "DOOR_LOG " + shown + " is not there, and its directory " + Esc(dir) + " can not be written by user " +
                  CheckUser() + ": " + why,
              "make the file for the door's user: install -m 600 -o <user> /dev/null " + shown);
    return;
  }
  CheckOk("log", "DOOR_LOG " + shown + " is not there yet: the first door makes it (mode 0600)");
}

void CheckWatch() {
  const std::string watch = EnvValue("DOOR_WATCH");
  // The match is exact: "off" and unset are the only two values accepted, so "OFF" or "0" ends in
  // the failure below.
  if (watch == "off") {
    CheckOk("watch", "off (DOOR_WATCH=off): no watch socket, vantobel watch sees no door");
    return;
  }
  if (!watch.empty()) {
    CheckFail("watch", "DOOR_WATCH=" + Esc(watch) + " is neither unset nor off: the door would end",
              "unset DOOR_WATCH, or set it to off");
    return;
  }
  std::string why;
  // The name is asked for with the effective user id, and the same id goes to WatchDirectoryOpen
  // and the owner test below, so all three speak of one user.
  const std::string dir = WatchDirectoryName(geteuid());
  const std::string from =
      EnvValue("DOOR_WATCH_DIR").empty() ? " (the default: DOOR_WATCH_DIR is unset)" : " (DOOR_WATCH_DIR)";
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    const std::string parent = Parent(dir);
    // A directory not made yet is no fault as long as its parent lets this user create it; only a
    // parent without write and execute permission is.
    if (access(parent.c_str(), W_OK | X_OK) != 0)
      CheckFail("watch",
                Esc(dir) + from + " is not there, and user " + CheckUser() + " can not make it in " + Esc(parent) +
                    ": the door would serve no watch socket",
                "mkdir -m 700 " + Esc(dir) + " as the door's user, or set DOOR_WATCH_DIR to a directory of its own");
    else
      CheckOk("watch", Esc(dir) + from + " is not there yet: the first door makes it (mode 0700)");
    return;
  }
  // The door's own walk and rules, through a descriptor of what was checked.
  const int held = WatchDirectoryOpen(dir, geteuid(), false, why);
  if (held < 0) {
    std::string fix = "set DOOR_WATCH_DIR to a directory of the door's user, writable by nobody else";
    // chmod helps only when this is a real directory that the user already owns. For a link,
    // another kind of file or another user's directory, the fix stays with naming a different
    // place.
    if (!S_ISLNK(st.st_mode) && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) fix = "chmod 700 " + Esc(dir);
    CheckFail("watch", Esc(why) + from + ": the door would serve no watch socket", fix);
    return;
  }
  // The descriptor served only to apply the rules; the mode reported below comes from the earlier
  // lstat.
  close(held);
  CheckOk("watch", Esc(dir) + from + ", user " + CheckUser() + "'s, mode " + ModeText(st.st_mode));
}

// Has to run after the drop file's check, which leaves the port, the local flag and DOOR32.SYS's
// handle. The way narrows step by step: no drop file, a local caller, a port out of range, an
// unset variable with its default, and last the variable's own value.
void CheckLink() {
  if (!Findings.dropFileRead) {
    // No port is known; what is set can still be read as the door would read it.
    bool any = false;
    // Ports count from 0 and variables from 1, so 0 to 254 covers DOOR_COM1 to DOOR_COM255. A
    // value that can not be read is a failure even without a known port; one that can is only
    // marked as skipped.
    for (int port = 0; port < 255; ++port) {
      const std::string variable = "DOOR_COM" + std::to_string(port + 1), value = SerialPortSetting(port);
      if (value.empty()) continue;
      any = true;
      SerialSetting s;
      std::string why;
      if (!SerialParseSetting(value, port, s, why))
        CheckFail(
            "link", Esc(why) + ": a door on that port would end",
            variable + "=socket:<fd>, socket:door32, stdio, tcp:[<host>:]<port> or tty:<device>, options after commas");
      else
        CheckSkip("link", variable + "=" + Esc(value) + " reads; not looked at further: the drop file names no port");
    }
    if (!any) CheckSkip("link", "not looked at: the drop file, which names the port, was not read");
    return;
  }
  if (Door.localMode) {
    CheckOk("link", "none: a local caller, the door opens no port");
    return;
  }
  const int port = Door.commPort;
  const std::string com = "COM" + std::to_string(port + 1);
  const std::string variable = "DOOR_" + com;
  // The name is built first so that the message can show it: port -1 reads as COM0 and port 255 as
  // COM256.
  if (port < 0 || port > 254) {
    CheckFail("link", com + ": no such port", "have the host write a port from COM1 to COM255");
    return;
  }
  const std::string value = SerialPortSetting(port);
  const DropFileResult& r = Findings.dropFile;
  // What DOOR32.SYS hands over counts for the first port only, and only while DOOR_COM1 is unset:
  // the tests on r.link stand inside the branch for an empty value, so a setting goes before the
  // drop file.
  const bool handed = Door.dropFileKind == Door32 && port == 0;
  if (value.empty()) {
    if (handed && r.link == SerialHandedLink::Stdio) {
      CheckOk("link", com + ", " + variable + " unset: the caller on standard I/O, as DOOR32.SYS hands it");
      return;
    }
    if (handed && r.link == SerialHandedLink::Socket) {
      CheckDescriptor(com + ", " + variable + " unset: DOOR32.SYS's socket", r.handle);
      return;
    }
    // The Linux serial devices count from 0 like the port: COM1 falls back to /dev/ttyS0 and COM2
    // to /dev/ttyS1.
    CheckDevice(com + ", " + variable + " unset: the door's default", "/dev/ttyS" + std::to_string(port));
    return;
  }
  SerialSetting s;
  std::string why;
  const std::string link = com + ", " + variable + "=" + Esc(value);
  if (!SerialParseSetting(value, port, s, why)) {
    CheckFail(
        "link", Esc(why) + ": the door would end",
        variable + "=socket:<fd>, socket:door32, stdio, tcp:[<host>:]<port> or tty:<device>, options after commas");
    return;
  }
  switch (s.kind) {
    case SerialSetting::Stdio: CheckOk("link", link + ": the caller on standard input and output"); break;
    case SerialSetting::Socket:
      // socket:door32 carries no number of its own and takes the drop file's handle, which only a
      // DOOR32.SYS can supply, so the kind is tested before r.handle is used. socket:<fd> uses the
      // number in the setting.
      if (s.fromDropFile && Door.dropFileKind != Door32)
        CheckFail("link", link + ": socket:door32, but the drop file is no DOOR32.SYS to name the socket",
                  "socket:<fd> with the host's descriptor, or DOOR32.SYS on vantobel.cfg line 3");
      else
        CheckDescriptor(link, s.fromDropFile ? r.handle : s.fd);
      break;
    case SerialSetting::Tty: CheckDevice(link, s.path); break;
    case SerialSetting::Tcp:
      // s.path holds the host's name or address here, whereas for tty it is the device's path.
      CheckOk("link", link + ": the door calls " + Esc(s.path) + " port " + std::to_string(s.tcpPort) +
                          " at its start (not tried here: the call is the caller's)");
      break;
  }
}
