// The node's local screen for watchers: a door that runs with no terminal (under a BBS daemon)
// still has a screen and a keyboard the sysop can take from a shell with `vantobel watch`.
// Each door listens on a Unix socket, node<N>.sock, in a directory of its user's own; a
// watcher of the same user (or root) is sent the screen as it changes and sends keys back in
// the PC convention. The watch device stands in front of the chosen console device: that one
// (the tty, or memory) stays as it is, and every watcher sees the same cells.
//
// A watcher never holds the door up: updates are sent without blocking; one whose unsent
// updates pass 64 KiB gets a single full screen once it takes bytes again, one that takes
// nothing for 10 s is dropped, and one that breaks the protocol is closed.
#pragma once
#include <cstddef>
#include <string>

// Reads DOOR_WATCH: unset serves, "off" does not; any other value ends the door (exit 1).
// Called at start-up, before the screen is taken.
void WatchConfigure();

// Starts serving the screen of this node, once the door knows it (the caller's name and the
// minutes left are what `vantobel watch --list` shows). A directory or a socket that cannot
// be had is a note on standard error, and the door runs without watchers.
void WatchServe(int node, const std::string& callerName, int minutesLeft);

// The door's end: the last screen and how it ended go to every watcher, then the socket goes.
void WatchFinish(int exitCode);

// Whether the key byte read last came from a watcher, not from the door's own keyboard.
bool WatchKeyFromWatcher();

// For tests and benchmarks.
bool WatchServing();
int WatchAttached();                // watchers that have said hello
std::size_t WatchLargestBacklog();  // most bytes waiting for one watcher since serving began
void WatchSetStallLimitMs(int ms);  // the 10 s of a watcher that takes nothing
