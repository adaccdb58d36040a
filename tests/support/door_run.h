// Runs the built vantobel as a BBS would: in a node directory, with the caller on one end of
// a socket pair (or a loopback TCP connection, one the door makes, or a pseudo-terminal),
// answering the door's prompts from a script.
// The sysop's terminal can be a pseudo-terminal, the door can be started under a wrapper
// (valgrind), and a step can signal the door or look at it while it waits. The door's watch
// socket is served in a directory of the run's own, removed after it, unless the run's env
// names a DOOR_WATCH_DIR (a test that attaches watchers).
#pragma once
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_files.h"

// What the door offers first on a telnet socket or tcp: link it negotiates itself: WILL ECHO,
// WILL SUPPRESS-GO-AHEAD, DO SUPPRESS-GO-AHEAD, DO TIMING-MARK.
const std::string kTelnetOffer = "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03\xff\xfd\x06";

struct DoorRunStep {
  std::string waitFor;  // sent bytes to wait for (after the previous step's match)
  std::string reply;    // bytes the caller types then
  bool hangUp = false;  // close the caller's end instead of replying
  // Additions for fault runs.
  bool reset = false;      // with hangUp: close with SO_LINGER 0, so the door reads ECONNRESET (tcp)
  int signal = 0;          // send this signal to the door (after any reply)
  bool local = false;      // reply and hangUp act on the sysop's terminal (localPty), not the link
  bool waitLocal = false;  // wait for bytes drawn on the sysop's terminal instead of the caller's
  bool repeat = false;     // answer every further match until the next step's text comes
  std::function<void(pid_t door)> check = nullptr;  // runs at the match, before the reply
  // A caller who stops reading. stopReading: after this step the caller's end is no longer read
  // (it stays open: the door's output backs up). untilStalled: the step acts only once the
  // link has taken nothing more for a while, that is once the door waits to write.
  bool stopReading = false;
  bool untilStalled = false;
};

struct DoorRun {
  std::string directory;                 // the node directory (current directory of the door)
  std::vector<std::string> args;         // command-line arguments
  std::vector<std::string> env;          // NAME=value, added to a clean environment
  std::vector<DoorRunStep> steps;
  bool link = true;                      // caller on a socket as DOOR_COM2
  std::string linkOptions;               // after DOOR_COM2=socket:<fd> (or stdio), e.g. ",autoutf8"
  bool stdio = false;                    // with link: the socket is the door's stdin and stdout (DOOR_COM2=stdio)
  int timeoutMs = 20000;
  // Additions for fault runs.
  bool tcp = false;             // the link is a loopback TCP connection, not a socket pair
  bool localPty = false;        // the door's controlling terminal is a pty; DOOR_LOCAL=tty
  std::string term = "xterm-256color";  // TERM with localPty
  bool captureStderr = false;   // keep what the door writes to standard error in `errors`
  bool captureStdout = false;   // keep what it writes to standard output in `output`
  bool noTerminal = false;      // start the door in a session of its own: no controlling terminal
  bool resetFirst = false;      // tcp: the caller resets the connection before the door starts
  std::size_t keepReceived = 0; // 0: keep every byte; else only about the last this many
  int linkBuffer = 0;           // small socket buffers on the link (bytes): a stop soon stalls
  std::string snapshot;         // DOOR_SCREEN_DUMP, left as it is before the run ("": .screen-dump)
  // Links as BBS hosts hand them over.
  std::string linkVariable = "DOOR_COM2";  // names the socket (socket:<fd>, or stdio); empty: nothing does
  int linkFd = -1;              // the door's end of the socket as this descriptor (-1: any)
  bool listen = false;          // the door calls a loopback listener: linkVariable=tcp:<port>
  bool callerPty = false;       // the caller is on a pseudo-terminal: the door's standard I/O
                                // (standard error too) and controlling terminal (no socket)
  bool callerPipes = false;     // the caller on two pipes, the door's standard input and output
                                // (linkVariable=stdio); a hang-up closes both
  bool callerDevice = false;    // the caller on a pseudo-terminal the door opens as its serial
                                // device (linkVariable=tty:<its name>); a hang-up closes the master
  bool bbsKeepsLink = false;    // the BBS holds the door's end too: `leftInLink` afterwards
  // The caller's terminal behind whatever host: sees every chunk the door sent and gives back
  // what the terminal answers.
  std::function<std::string(const std::string&)> callerTerminal = nullptr;
  // A command put in front of the program, e.g. {"valgrind", "--error-exitcode=99"}. Empty:
  // the words of $VANTOBEL_WRAPPER, if set. The timeout grows tenfold under a wrapper.
  std::vector<std::string> wrapper;

  // Results.
  std::string received;  // every byte the caller received, but the telnet offer first (below)
  bool offered = false;  // the door's bytes began with kTelnetOffer (taken out of `received`)
  int exitCode = -1;     // -2: killed by the timeout, -3: ended by a signal
  std::vector<std::string> screen;  // the snapshot's 25 text rows (UTF-8)
  std::vector<std::string> attrs;   // its 25 attribute rows (hex)
  std::string cursor;               // its "cursor C R" line
  bool completedSteps = false;
  std::size_t receivedBytes = 0;    // counted even when keepReceived drops them
  std::vector<int> matches;         // how often each step matched
  std::string errors;               // standard error, with captureStderr
  std::string output;               // standard output, with captureStdout
  std::string localReceived;        // what the sysop's terminal was sent, with localPty
  termios localBefore{}, localAfter{};  // the sysop's terminal modes before and after
  int signalNumber = 0;             // the signal that ended the door (exitCode -3)
  std::string leftInLink;           // with bbsKeepsLink: what the BBS reads from the link after the end
  bool linkEnded = false;           // the caller's end read the connection's end (with bbsKeepsLink
                                    // only when the door shut the connection down)

  void Run();
  bool ScreenHas(const std::string& text) const;  // any snapshot row holds it
  bool LocalModesKept() const;                    // localAfter equals localBefore
};

std::string ReadFile(const std::string& path);

// A caller who presses Enter at every page prompt ("[ paused ]") and at the footer's.
std::vector<DoorRunStep> EnterAtEveryPage();
