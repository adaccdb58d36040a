#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/console/screen.h"
#include "platform/link/serial.h"
#include "platform/process.h"

namespace {

int logFd = -1;
bool logIsStderr = false;   // DOOR_LOG=-: the lines go to standard error, for a host that keeps it
bool lineEndFirst = false;  // the log ended inside a line (a torn one): the next line starts anew
std::string logName;        // DOOR_LOG, for the note when the log fails
int logNode = 0;
std::vector<std::string> heldNotes;  // for standard error once the sysop's terminal is given back

std::string LocalTime() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buf[40];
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
  logFd = -1;
  const std::string why = written >= 0 ? "a line cut short (" + std::to_string(written) + " of " +
                                             std::to_string(length) + " bytes written)"
                                       : std::string(std::strerror(error));
  SayOnStderr("DOOR_LOG=" + ShownText(logName) + ": " + why + "; the door writes no more to the log");
}

// A log whose last byte is not a line end holds a line torn by an earlier door's short write.
// The log is opened for writing only (a FIFO must not count the door as its reader), so the
// byte is read through a second descriptor, of the same file.
bool EndsInsideALine() {
  struct stat log {
  }, seen{};
  if (fstat(logFd, &log) != 0 || !S_ISREG(log.st_mode) || log.st_size == 0) return false;
  const int fd = open(logName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  char last = '\n';
  if (fstat(fd, &seen) != 0 || seen.st_dev != log.st_dev || seen.st_ino != log.st_ino ||
      pread(fd, &last, 1, seen.st_size - 1) != 1)
    last = '\n';
  close(fd);
  return last != '\n';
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
  // Non-blocking: a FIFO with no reader, or a full one, must never hold the door. A link at the
  // name is not followed: it could make the door append to (or create) any file it can write.
  logFd = open(logName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (logFd < 0) {
    const int error = errno;
    struct stat st {};
    // ELOOP, or EACCES where the system protects links in shared directories.
    const bool link = lstat(logName.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    LogNote("DOOR_LOG=" + ShownText(logName) +
            (link ? std::string(" is a symbolic link") : ": " + std::string(std::strerror(error))) +
            "; the door runs without a log");
    return;
  }
  lineEndFirst = EndsInsideALine();
}

void LogSetNode(int node) { logNode = node; }

void LogEvent(const char* word, const std::string& fields) {
  if (logFd < 0) return;
  std::string line = lineEndFirst ? "\n" : "";
  line += LocalTime() + " node=" + std::to_string(logNode) + " " + word + fields + "\n";
  if (logIsStderr) {
    Stderr(line);
    return;
  }
  ssize_t written = 0;
  if (!WriteLine(logFd, line, written)) {
    LogFailed(written, line.size());
    return;
  }
  lineEndFirst = false;
}

std::string LogField(const char* key, const std::string& value) {
  std::string escaped = LogEscape(value, true);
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
