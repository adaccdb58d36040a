// The process entry: --help and --version, else the host's start-up, then the application.
#include "bulletin/main.h"
#include "bulletin/usage.h"
#include "door/lifecycle.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  if (UsageAnswered(argc, argv)) return 0;
  DoorHostStart(argc, argv);
  RunBulletin();
  ProcessExit(0);
}
