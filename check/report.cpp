// The report's lines: a word for the verdict, one for what was looked at, then what was found
// and, for a fault, its fix. One line each, so that `grep FAIL` gives every fault whole.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "check/checks.h"
#include "platform/files/write_all.h"

namespace {

int failures = 0;
int warnings = 0;
const char* part = "";

// The verdict in colour on a terminal that has them; plain in a pipe or a file, for grep.
bool Coloured() {
  static const bool coloured = [] {
    const char* term = std::getenv("TERM");
    return isatty(1) != 0 && term != nullptr && std::strcmp(term, "dumb") != 0 && std::getenv("NO_COLOR") == nullptr;
  }();
  return coloured;
}

struct VerdictColour {
  const char* verdict;
  const char* sgr;
};
constexpr VerdictColour kColours[] = {{"ok", "32"}, {"warn", "33"}, {"FAIL", "1;31"}};

void Line(const char* verdict, const char* what, const std::string& text, const std::string& fix) {
  std::string line = verdict;
  line.resize(6, ' ');
  line += what;
  if (line.size() < 16) line.resize(16, ' ');
  line += ' ';
  line += text;
  if (!fix.empty()) line += "; fix: " + fix;
  if (Coloured())
    for (const VerdictColour& c : kColours)
      if (std::strcmp(c.verdict, verdict) == 0)
        line = std::string("\x1b[") + c.sgr + "m" + verdict + "\x1b[0m" + line.substr(std::strlen(verdict));
  FdWriteAll(1, line + "\n");
}

}  // namespace

CheckFindings Findings;

void CheckOk(const char* what, const std::string& text) { Line("ok", what, text, {}); }

void CheckWarn(const char* what, const std::string& text, const std::string& fix) {
  ++warnings;
  Line("warn", what, text, fix);
}

void CheckFail(const char* what, const std::string& text, const std::string& fix) {
  ++failures;
  Line("FAIL", what, text, fix);
}

void CheckSkip(const char* what, const std::string& text) { Line("skip", what, text, {}); }

void CheckPart(const char* what) { part = what; }
const char* CheckPartNow() { return part; }

int CheckVerdict() {
  std::string verdict = failures == 0 ? "a door would work" : "a door would not work as set up";
  if (failures > 0) verdict += ": " + std::to_string(failures) + (failures == 1 ? " fault" : " faults");
  if (warnings > 0)
    verdict += (failures > 0 ? ", " : ": ") + std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings");
  FdWriteAll(1, "vantobel check: " + verdict + "\n");
  return failures == 0 ? 0 : 1;
}

int CheckFailures() { return failures; }
int CheckWarnings() { return warnings; }

std::string CheckUser() {
  const uid_t uid = geteuid();
  const passwd* pw = getpwuid(uid);
  const std::string id = "uid " + std::to_string(uid);
  return pw != nullptr ? std::string(pw->pw_name) + " (" + id + ")" : id;
}
