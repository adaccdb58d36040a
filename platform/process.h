// The host process: command line, environment, exit codes and the exit-handler chain.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

using ExitHandler = void (*)();

// The installed exit handler. At every end of the process the chain runs: the handler is
// taken out, called, and whatever it left in ExitProc runs next, until none is left.
extern ExitHandler ExitProc;

// Called once by main before anything else.
void ProcessStart(int argc, char** argv);

int ParamCount();
std::string ParamStr(int n);             // 1-based; empty past the last
std::string EnvValue(const char* name);  // empty when unset

// Ends the process. The exit-handler chain runs first, then the end-of-process steps
// (local report of an I/O error, terminal restore, screen snapshot).
[[noreturn]] void ProcessExit(int code);

// An unhandled I/O error on a file: ends the process with the DOS error number. The detail
// names the file and the system's reason, for the sysop's line.
[[noreturn]] void ProcessIoError(int dosError, const std::string& detail = {});

// Why the process ends: one fixed set, shared by the log, the watchers and the line on
// standard error. The place that ends the door says why before it calls ProcessExit; an end
// that says nothing is Normal with exit code 0 and Error otherwise. The message is the one the
// local screen shows; the detail is what a sysop needs to act on it (a file's full path and
// the system's reason, a port's setting), for standard error and the log only. Sysop: the sysop
// ended the call (Alt-H), at the door's keyboard or a watcher's.
enum class EndReason : uint8_t { Normal, Hangup, Timeup, Idle, Break, Signal, Sysop, Error };
void ProcessSetEndReason(EndReason reason, const std::string& message = {}, const std::string& detail = {});
// The message of an end whose reason was given without one (the I/O error report, written
// by an end step).
void ProcessSetEndMessage(const std::string& message);
EndReason ProcessEndReason();
const std::string& ProcessEndMessage();
const std::string& ProcessEndDetail();
const char* EndReasonWord(EndReason reason);  // "normal", "hangup", ...

// Steps that run after the exit-handler chain, in the order given by their slot. Link sends
// what the serial drivers still hold and gives their devices back; Watch sends the watchers
// the last screen and the end (after the caller's bytes); Record writes the log's end line and
// the line on standard error (after Screen, so it lands on the sysop's restored terminal).
enum class EndStep { Report, Screen, Link, Watch, Record, Snapshot, Count };
void ProcessOnEnd(EndStep step, void (*fn)(int exitCode, int ioError));

// The door's code run inside something else (a fuzz target, vantobel render): when a trap is
// set, ProcessExit calls it (it must not return: it throws) instead of ending the process;
// nothing else runs.
void ProcessSetExitTrap(void (*trap)(int code));

// Tests and fuzzing: forget the end's reason, message and detail (a new run in one process).
void ProcessEndReasonClear();

// Test seam: replace the command line.
void ProcessSetArgs(const std::vector<std::string>& args);

// Signals, as the door sees them. SIGINT is Ctrl-Break; SIGHUP and SIGTERM drop the carrier,
// and so does every other signal that would end the process without a core (SIGUSR1, SIGALRM,
// the real-time ones...): the door ends as at SIGTERM, its end line and the caller's colour
// reset included. SIGPIPE is ignored, and so are SIGTTOU and SIGTTIN: a door in a background
// process group must never stop; SIGXFSZ too (the write fails instead). The signals that stand
// for a fault or ask for a core run the emergency step (async-signal-safe terminal restore)
// and then end the process as the signal would.
bool BreakPending();
void BreakClear();
void BreakRaise();  // the local keyboard's Ctrl-C
bool HangupSignalled();
int HangupSignal();  // the signal that dropped the carrier (SIGHUP, SIGTERM, ...), or 0

// Every handler of ours (SIGHUP, SIGTERM, SIGINT and the others above, and the terminal's
// SIGWINCH) also writes a byte into a pipe, so that a wait that has the pipe in its poll set
// ends at once. The flags say what came; the pipe only wakes.
int ProcessSignalFd();     // the read end, -1 before ProcessStart
void ProcessSignalWake();  // async-signal-safe: wake whoever waits (for a handler of another file)
// poll() on the descriptors and the signal pipe, which is emptied when it woke the call: the
// number of the given descriptors that are ready, 0 at the timeout or a signal, -1 on error.
struct pollfd;
int ProcessPoll(pollfd* fds, int count, int timeoutMs);
// Adds an emergency step (up to four; the same function once). They run in the order added.
void ProcessOnEmergency(void (*fn)());

// True once the end of the process has begun (the exit-handler chain or the end steps run).
bool ProcessEnding();
