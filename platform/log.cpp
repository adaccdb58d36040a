#include "platform/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/console/screen.h"
#include "platform/files/trusted_path.h"
#include "platform/link/serial.h"
#include "platform/process.h"

namespace {

int logFd = -1;
bool logIsStderr = false;   // DOOR_LOG=-: the lines go to standard error, for a host that keeps it
bool lookAtTheEnd = false;  // the first line looks whether the log ends inside a (torn) line
int readFd = -1;            // the log for reading its last byte, till the first line is out
bool lockable = false;      // a regular file: the lines go out under its lock
std::string logName;        // DOOR_LOG, for the note when the log fails
int logNode = 0;
std::vector<std::string> heldNotes;  // for standard error once the sysop's terminal is given back

std::string LocalTime() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buf[40];
  // One byte is held back for the colon added below. The shift overwrites the terminator, so the
  // string is built from n.
  size_t n = strftime(buf, sizeof buf - 1, "%Y-%m-%dT%H:%M:%S%z", &local);
  if (n >= 5) {  // +0100 -> +01:00
    buf[n] = buf[n - 1];
    buf[n - 1] = buf[n - 2];
    buf[n - 2] = ':';
    ++n;
  }
  return std::string(buf, n);
}

// One write: lines of several doors appending to one file never mix. A short write (a full
// disk, a file-size limit) is not retried, as the rest would land after another door's line.
// False when the line did not go out whole; errno is 0 for a short write.
bool WriteLine(int fd, const std::string& line, ssize_t& written) {
  do {
    written = write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written >= 0) errno = 0;
  return written == static_cast<ssize_t>(line.size());
}

void WriteLine(int fd, const std::string& line) {
  ssize_t written = 0;
  WriteLine(fd, line, written);
}

// Standard error, never the caller's link; while the door draws on the sysop's terminal a line
// there would land on the screen, so it waits for the terminal to be given back.
void Stderr(const std::string& line) {
  if (SerialIsCallersFile(2)) return;
  if (ScreenOnTerminal())
    heldNotes.push_back(line);
  else
    WriteLine(2, line);
}

std::string EndLine(int exitCode) {
  std::string message = ProcessEndMessage();
  if (message.empty()) message = "ended with exit code " + std::to_string(exitCode);
  const std::string& detail = ProcessEndDetail();
  return detail.empty() ? message : message + " (" + detail + ")";
}

void SayOnStderr(const std::string& text) { Stderr("vantobel: " + LogEscape(text, false) + "\n"); }

// The log took a line only in part, or not at all: what follows would be glued to a torn line
// or lost one by one, so the log is given up for the run, and the sysop told once.
void LogFailed(ssize_t written, std::size_t length) {
  const int error = errno;
  if (!logIsStderr) close(logFd);
  if (readFd >= 0) close(readFd);
  logFd = readFd = -1;
  const std::string why = written >= 0 ? "a line cut short (" + std::to_string(written) + " of " +
                                             std::to_string(length) + " bytes written)"
                                       : std::string(std::strerror(error));
  SayOnStderr("DOOR_LOG=" + ShownText(logName) + ": " + why + "; the door writes no more to the log");
}

// The doors sharing a log take its lock around each line: a reader of the log's last byte
// would otherwise see another door's line half copied in and take it for a torn one. Held for
// one write only; should a door hold it longer, a line goes out without it (still whole).
constexpr int kLockTries = 100;

bool LockTheLog() {
  if (!lockable) return false;
  for (int i = 0; i < kLockTries; ++i) {
    if (flock(logFd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

// A log whose last byte is not a line end holds a line torn by an earlier door's short write.
// Looked at under the lock, just before this door's first line goes out: two doors starting
// at once must not both mend the same torn line.
bool EndsInsideALine() {
  struct stat st {};
  char last = '\n';
  if (readFd >= 0 && fstat(readFd, &st) == 0 && st.st_size > 0 && pread(readFd, &last, 1, st.st_size - 1) != 1)
    last = '\n';
  return last != '\n';
}

// Where the log is: each directory on the way held as it is reached, a link followed only
// where nobody but root or this user can have put it; and the file itself this user's or
// root's, with no other name (a hard link of another user's making): another user must not
// send a root door's lines to a file of their choosing, nor read them from a file of their own.
// Why it was refused, as the rest of the note's sentence (" is ...", ": ...").
int OpenTheLog(std::string& why) {
  std::string dirName, name;
  TrustedSplit(logName, dirName, name);
  const uid_t user = geteuid();
  const int dir = TrustedDirectoryOpen(dirName, user, why);
  if (dir < 0) {
    why = ": " + (why.empty() ? std::string(std::strerror(errno)) : why);
    return -1;
  }
  // Non-blocking: a FIFO with no reader, or a full one, must never hold the door.
  const int fd =
      openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0600);
  const int error = errno;
  struct stat st {};
  if (fd < 0) {
    // ELOOP, or EACCES where the system protects links in shared directories.
    const bool link = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    why = link ? " is a symbolic link" : ": " + std::string(std::strerror(error));
    close(dir);
    return -1;
  }
  if (fstat(fd, &st) != 0 || (st.st_uid != user && st.st_uid != 0)) {
    why = " belongs to user " + std::to_string(st.st_uid);
  } else if (S_ISREG(st.st_mode) && st.st_nlink != 1) {
    why = " has another name (a hard link)";
  } else {
    // The log is opened for writing only (a FIFO must not count the door as its reader), so
    // its last byte is read through a second descriptor, of the same file.
    struct stat seen {};
    lockable = S_ISREG(st.st_mode);
    if (lockable) readFd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (readFd >= 0 && (fstat(readFd, &seen) != 0 || seen.st_dev != st.st_dev || seen.st_ino != st.st_ino)) {
      close(readFd);
      readFd = -1;
    }
    close(dir);
    return fd;
  }
  close(fd);
  close(dir);
  return -1;
}

void EndRecord(int exitCode, int) {
  EndReason reason = ProcessEndReason();
  std::string fields = LogField("exit", exitCode) + LogField("reason", EndReasonWord(reason));
  if (reason == EndReason::Error) {
    fields += LogField("message", ProcessEndMessage());
    if (!ProcessEndDetail().empty()) fields += LogField("detail", ProcessEndDetail());
  }
  LogEvent("end", fields);
  for (const std::string& line : heldNotes) WriteLine(2, line);
  heldNotes.clear();
  // A log on standard error has the end's message and detail in its end line already.
  if (exitCode != 0 && !(logIsStderr && logFd >= 0)) SayOnStderr(EndLine(exitCode));
}

}  // namespace

void LogStart() {
  ProcessOnEnd(EndStep::Record, EndRecord);
  if (logFd >= 0) return;
  logName = EnvValue("DOOR_LOG");
  if (logName.empty()) return;
  if (logName == "-") {
    logFd = 2;
    logIsStderr = true;
    return;
  }
  std::string why;
  logFd = OpenTheLog(why);
  if (logFd < 0) {
    LogNote("DOOR_LOG=" + ShownText(logName) + why + "; the door runs without a log");
    return;
  }
  lookAtTheEnd = readFd >= 0;
}

void LogSetNode(int node) { logNode = node; }

void LogEvent(const char* word, const std::string& fields) {
  if (logFd < 0) return;
  std::string line = LocalTime() + " node=" + std::to_string(logNode) + " " + word + fields + "\n";
  if (logIsStderr) {
    Stderr(line);
    return;
  }
  const bool locked = LockTheLog();
  if (lookAtTheEnd && EndsInsideALine()) line.insert(0, 1, '\n');
  lookAtTheEnd = false;
  if (readFd >= 0) close(readFd);  // a descriptor less for the rest of the run
  readFd = -1;
  ssize_t written = 0;
  const bool whole = WriteLine(logFd, line, written);
  const int error = errno;
  if (locked) flock(logFd, LOCK_UN);
  errno = error;
  if (!whole) LogFailed(written, line.size());
}

std::string LogField(const char* key, const std::string& value) {
  std::string escaped = LogEscape(value, true);
  // Quotes go on where splitting at spaces and '=' would misread the value: an empty one gives
  // key="", a b gives key="a b", and 12 stays bare.
  bool quote = value.empty() || escaped != value || value.find_first_of(" =") != std::string::npos;
  std::string out(1, ' ');
  out += key;
  out += '=';
  if (quote) {
    out += '"';
    out += escaped;
    out += '"';
  } else {
    out += value;
  }
  return out;
}

std::string LogField(const char* key, long value) { return LogField(key, std::to_string(value)); }

void LogNote(const std::string& text) {
  LogEvent("note", LogField("text", text));
  if (!(logIsStderr && logFd >= 0)) SayOnStderr(text);
}

std::string LogEscape(const std::string& s, bool quoted) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (quoted && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(c);
    } else {
      char hex[5];
      // Without the cast, byte 0xE9 would be sign-extended where char is signed, print as FFFFFFE9
      // and be cut to \xFF by the five-byte buffer.
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

std::string ShownText(const std::string& s) {
  std::string out(1, '"');
  out += LogEscape(s, true);
  out += '"';
  return out;
}
