// `vantobel check`: a door's start-up gone through with what the host gives the door (the same
// switches, the same environment), saying line by line what would work and what would not,
// each fault with its fix. It reads what the door reads and writes nothing anywhere: not the
// log, not the host's files, not the caller's link (a descriptor is looked at, never used).
#pragma once

// argv[1] is "check". Returns the exit code: 0 when a door would work, 1 otherwise.
int CheckCommand(int argc, char** argv);
