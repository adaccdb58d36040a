// The process entry: --help and --version, the settings file, `vantobel watch`, `vantobel
// check` and `vantobel render`, else the host's start-up, then the application.
#include <cstring>

#include "bulletin/run.h"
#include "bulletin/usage.h"
#include "check/check.h"
#include "door/lifecycle.h"
#include "door/settings.h"
#include "platform/process.h"
#include "render/render.h"
#include "watch/watch.h"

int main(int argc, char** argv) {
  if (UsageAnswered(argc, argv)) return 0;
  SettingsLoad();  // the sysop's settings, before anything reads one: the door's and the watcher's
  if (argc >= 2 && std::strcmp(argv[1], "watch") == 0) return WatchCommand(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "check") == 0) return CheckCommand(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "render") == 0) return RenderCommand(argc, argv);
  DoorHostStart(argc, argv);
  RunBulletin();
  ProcessExit(0);
}
