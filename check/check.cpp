// The command: the door's start-up in its order, each step a check of its own, then the verdict.
#include "check/check.h"

#include <string>
#include <vector>

#include "check/checks.h"
#include "platform/files/write_all.h"
#include "platform/log.h"
#include "platform/process.h"

namespace {

// A host's record that cannot be read ends the reading with its DOS error, as it would end the
// door: the report says so before the process goes.
void ReportIoError(int, int ioError) {
  if (ioError != 0)
    CheckFail("read", "I/O error " + std::to_string(ioError) + ": " + LogEscape(ProcessEndDetail(), false),
              "the file named is damaged or cut short: a door would end with this exit code too");
}

}  // namespace

int CheckCommand(int argc, char** argv) {
  // The command line is the door's: the host's switches (and "check", which the door's own
  // switch reader passes over as it does every word without a slash). No signal of the door's
  // own: Ctrl-C ends a check as it ends any command.
  ProcessSetArgs(std::vector<std::string>(argv, argv + argc));
  ProcessOnEnd(EndStep::Report, ReportIoError);
  CheckIdleLimit();
  CheckHome();
  CheckConfig();
  CheckSwitches();
  CheckDropFile();
  CheckHeader();
  CheckCallers();
  CheckLog();
  CheckWatch();
  CheckLink();
  const int failures = CheckFailures(), warnings = CheckWarnings();
  std::string verdict = failures == 0 ? "a door would work" : "a door would not work as set up";
  if (failures > 0) verdict += ": " + std::to_string(failures) + (failures == 1 ? " fault" : " faults");
  if (warnings > 0)
    verdict += (failures > 0 ? ", " : ": ") + std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings");
  FdWriteAll(1, "vantobel check: " + verdict + "\n");
  return failures == 0 ? 0 : 1;
}
