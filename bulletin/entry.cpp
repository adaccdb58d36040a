// The process entry: the host's start-up, then the application.
#include "bulletin/main.h"
#include "door/lifecycle.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  DoorHostStart(argc, argv);
  RunBulletin();
  ProcessExit(0);
}
