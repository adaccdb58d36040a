// `vantobel watch`: the sysop's side of the watch socket. It finds the running doors where they
// put their sockets, lists them, or attaches this terminal to one: the node's screen drawn
// by the tty console device itself, the keys typed here sent to the door as its local keys.
#pragma once

// argv[1] is "watch". Returns the exit code: 0 when detached, when the door has ended, or when
// --list listed every door; 1 on an error (with a line on standard error: none running, a node
// refused), 2 on a command line it does not understand.
int WatchCommand(int argc, char** argv);
