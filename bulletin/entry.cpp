// The process entry: --help and --version, `vantobel watch`, `vantobel render`, else the
// host's start-up, then the application.
#include <cstring>

#include "bulletin/run.h"
#include "bulletin/usage.h"
#include "door/lifecycle.h"
#include "platform/process.h"
#include "render/render.h"
#include "watch/watch.h"

int main(int argc, char** argv) {
  if (UsageAnswered(argc, argv)) return 0;
  if (argc >= 2 && std::strcmp(argv[1], "watch") == 0) return WatchCommand(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "render") == 0) return RenderCommand(argc, argv);
  DoorHostStart(argc, argv);
  RunBulletin();
  ProcessExit(0);
}
