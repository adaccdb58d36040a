/*
 * Runs commands through popen and drives a private tmux server with them. Every Tmux method adds
 * its arguments to the same base, which names the server, and hands the line to Shell. The waits
 * poll Capture, so a session must have been started before it is watched.
 */
#include "support/shell.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

Shelled Shell(const std::string& cmd) {
  Shelled r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  // A failed popen or a shell ended by a signal leaves the status at -1.
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

bool Have(const char* program) { return Shell(std::string("command -v ") + program).status == 0; }

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// "a\n\nb\n" gives "a", "" and "b": the last LF opens no further line, and an empty text gives
// none.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> v;
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t nl = s.find('\n', at);
    if (nl == std::string::npos) nl = s.size();
    v.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return v;
}

std::string Crlf(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// The pid in the server's name keeps test programs running side by side apart; /dev/null keeps the
// user's own tmux settings out.
Tmux::Tmux() : base("tmux -L vantobel-test-" + std::to_string(getpid()) + " -f /dev/null ") {}
Tmux::~Tmux() { Shell(base + "kill-server"); }

// The command goes inside single quotes, so it must not hold one itself.
void Tmux::Start(const std::string& name, const std::string& cmd, int columns, int rows) {
  Shell(base + "new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " -s " + name + " '" +
        cmd + "'");
}

std::string Tmux::Capture(const std::string& name) { return Shell(base + "capture-pane -p -t " + name).output; }

void Tmux::Keys(const std::string& name, const std::string& keys) { Shell(base + "send-keys -t " + name + " " + keys); }

namespace {

// Only the sleeps count towards ms, not the captures. A time-out returns the last pane too, so the
// caller must check its text.
std::string WaitUntil(Tmux& t, const std::string& name, const std::string& text, bool shown, int ms) {
  std::string pane;
  for (int waited = 0; waited < ms; waited += 20) {
    pane = t.Capture(name);
    if ((pane.find(text) != std::string::npos) == shown) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pane;
}

}  // namespace

std::string Tmux::WaitFor(const std::string& name, const std::string& text, int ms) {
  return WaitUntil(*this, name, text, true, ms);
}

std::string Tmux::WaitGone(const std::string& name, const std::string& text, int ms) {
  return WaitUntil(*this, name, text, false, ms);
}

pid_t Tmux::Pid(const std::string& name) {
  Shelled r = Shell(base + "display -p -t " + name + " '#{pane_pid}'");
  return r.status == 0 ? static_cast<pid_t>(std::atoi(r.output.c_str())) : 0;
}
