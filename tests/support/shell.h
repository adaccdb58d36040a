// Test support: commands run through the shell, the text they print, and a tmux server of the
// test's own for programs that want a terminal.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

struct Shelled {
  std::string output;  // standard output and error
  int status = -1;     // the exit status, -1 when it did not exit
};
Shelled Shell(const std::string& cmd);
bool Have(const char* program);  // on PATH

std::string TrimRight(std::string s);                      // trailing blanks cut
std::vector<std::string> SplitLines(const std::string& s);  // at each LF, which is not kept
std::string Crlf(const std::vector<std::string>& lines);   // each line with CR LF after it

// A tmux server of the test's own, gone with it; each session is one pane.
struct Tmux {
  std::string base;
  Tmux();
  ~Tmux();
  void Start(const std::string& name, const std::string& cmd, int columns = 80, int rows = 26);
  std::string Capture(const std::string& name);
  void Keys(const std::string& name, const std::string& keys);
  // The pane as last seen, once it shows the text (WaitFor) or no longer does (WaitGone), or
  // after ms.
  std::string WaitFor(const std::string& name, const std::string& text, int ms = 10000);
  std::string WaitGone(const std::string& name, const std::string& text, int ms = 10000);
  // The pane's process; 0 when there is none (never a pid to signal then).
  pid_t Pid(const std::string& name);
};
