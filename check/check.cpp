// The command: the door's start-up in its order, each step a check of its own, then the verdict.
#include "check/check.h"

#include <string>
#include <vector>

#include "check/checks.h"
#include "platform/files/write_all.h"
#include "platform/log.h"
#include "platform/process.h"

namespace {

// A host's record that cannot be read ends the reading with its DOS error, as it ends the door
// (Ezycom's files always have): the report says so, and what was not looked at, before the
// process goes with the check's own exit code.
void ReportIoError(int, int ioError) {
  if (ioError == 0) return;
  CheckFail(CheckPartNow(),
            "I/O error " + std::to_string(ioError) + ", " + LogEscape(ProcessEndDetail(), false) +
                ": a door would end with exit code " + std::to_string(ioError) + " here",
            "let the door's user read it, or mend the file");
  CheckSkip("rest", "not looked at after the I/O error");
  ProcessExit(CheckVerdict());  // inside the end: ends at once with this code
}

struct Part {
  const char* what;
  void (*check)();
};
// In the door's order, so the first fault a door would stop at comes first.
constexpr Part kParts[] = {
    {"idle", CheckIdleLimit},    {"screen", CheckScreen},     {"home", CheckHome},     {"cfg", CheckConfig},
    {"switches", CheckSwitches}, {"dropfile", CheckDropFile}, {"header", CheckHeader}, {"callers", CheckCallers},
    {"log", CheckLog},           {"watch", CheckWatch},       {"link", CheckLink},
};

}  // namespace

int CheckCommand(int argc, char** argv) {
  // The command line is the door's: the host's switches (and "check", which the door's own
  // switch reader passes over as it does every word without a slash). No signal of the door's
  // own: Ctrl-C ends a check as it ends any command.
  ProcessSetArgs(std::vector<std::string>(argv, argv + argc));
  ProcessOnEnd(EndStep::Report, ReportIoError);
  for (const Part& p : kParts) {
    CheckPart(p.what);
    p.check();
  }
  return CheckVerdict();
}
