#include "bulletin/usage.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr UsageEntry kTable[] = {
    {UsageEntry::Switch, "/D<dir>", "drop file directory: DOOR.SYS, DOOR32.SYS or DORINFO<n>.DEF"},
    {UsageEntry::Switch, "/N<node>", "node number"},
    {UsageEntry::Switch, "/L", "no drop file: log in at the local keyboard"},
    {UsageEntry::Switch, "/Y", "list yesterday's callers (YESTER.BBS) instead of today's"},
    {UsageEntry::Switch, "/A", "show aliases instead of real names"},
    {UsageEntry::Switch, "--help, -h, /?", "this text; --version: the version"},
    {UsageEntry::Environment, "EZY", "the Ezycom directory, holding TODAY.BBS and YESTER.BBS"},
    {UsageEntry::Environment, "DOOR_COM<n>",
     "socket:<fd>|door32, tcp:[<host>:]<port>, stdio, tty:<path>\n"
     ",telnet ,raw ,utf8 ,autoutf8 ,unlocked; unset: ttyS<n-1>"},
    {UsageEntry::Environment, "DOOR_LOCAL", "tty or none (unset: tty when stdin is the terminal)"},
    {UsageEntry::Environment, "DOOR_LOG", "file to append a line to at each start, end and chat"},
    {UsageEntry::Environment, "DOOR_SCREEN_DUMP", "file to write the local screen to at the end"},
    {UsageEntry::Environment, "DOOR_IDLE_LIMIT", "seconds with no key, or no output taken, before the\n"
                                                 "door ends (default 300; 0: no key limit)"},
    {UsageEntry::ExitCode, "0", "normal end, hang-up, time up or inactivity time-out"},
    {UsageEntry::ExitCode, "1", "start-up or configuration error; standard error says why"},
    {UsageEntry::ExitCode, "2-103", "I/O error on a file: its DOS error number"},
    {UsageEntry::ExitCode, "255", "Ctrl-Break at the local keyboard"},
};

constexpr const char* kHeadings[] = {"Switches (any case):", "Environment:", "Exit codes:"};
constexpr std::size_t kNameColumn = 20;

void WriteOut(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(1, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::span<const UsageEntry> UsageTable() { return kTable; }

const char* UsageVersion() { return VANTOBEL_VERSION; }

std::string UsageText() {
  std::string out =
      "Usage: vantobel [/D<dir>] [/N<node>] [/L] [/Y] [/A]\n"
      "The last callers of an Ezycom BBS, as a door. It reads vantobel.cfg and\n"
      "vantobel.dat in the current directory, the drop file and the caller file.\n";
  for (int kind = UsageEntry::Switch; kind <= UsageEntry::ExitCode; ++kind) {
    out += kHeadings[kind];
    out += '\n';
    for (const UsageEntry& e : kTable) {
      if (e.kind != kind) continue;
      std::string line = std::string("  ") + e.name;
      line.resize(kNameColumn, ' ');
      for (const char* t = e.text; *t != '\0'; ++t) {
        line.push_back(*t);
        if (*t == '\n') line.append(kNameColumn, ' ');
      }
      out += line + '\n';
    }
  }
  return out;
}

bool UsageAnswered(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--version") == 0) {
      WriteOut(std::string("vantobel ") + UsageVersion() + "\n");
      return true;
    }
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0 || std::strcmp(a, "/?") == 0) {
      WriteOut(UsageText());
      return true;
    }
  }
  return false;
}
