#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/process.h"
#include "platform/screen.h"
#include "platform/serial.h"

namespace {

int logFd = -1;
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

void WriteLine(int fd, const std::string& line) {
  // One write: lines of several doors appending to one file never mix. A short write (a full
  // disk) is not retried, as the rest would land after another door's line.
  while (write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

std::string EndLine(int exitCode) {
  std::string message = ProcessEndMessage();
  if (message.empty()) message = "ended with exit code " + std::to_string(exitCode);
  const std::string& detail = ProcessEndDetail();
  return detail.empty() ? message : message + " (" + detail + ")";
}

// The line on standard error: never to the caller's link, and never over the sysop's screen
// while the door draws it there.
void SayOnStderr(const std::string& text) {
  if (SerialIsCallersFile(2)) return;
  const std::string line = "vantobel: " + LogEscape(text, false) + "\n";
  if (ScreenOnTerminal())
    heldNotes.push_back(line);
  else
    WriteLine(2, line);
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
  if (exitCode != 0) SayOnStderr(EndLine(exitCode));
}

}  // namespace

void LogStart() {
  ProcessOnEnd(EndStep::Record, EndRecord);
  if (logFd >= 0) return;
  std::string path = EnvValue("DOOR_LOG");
  if (path.empty()) return;
  // Non-blocking: a FIFO with no reader, or a full one, must never hold the door.
  logFd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
  if (logFd < 0) LogNote("DOOR_LOG=" + ShownText(path) + ": " + std::strerror(errno) + "; the door runs without a log");
}

void LogSetNode(int node) { logNode = node; }

void LogEvent(const char* word, const std::string& fields) {
  if (logFd < 0) return;
  WriteLine(logFd, LocalTime() + " node=" + std::to_string(logNode) + " " + word + fields + "\n");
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
  SayOnStderr(text);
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
