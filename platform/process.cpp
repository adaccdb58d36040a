#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

ExitHandler ExitProc = nullptr;

namespace {

std::vector<std::string> args;
int exitCode = 0;
int ioError = 0;
bool started = false;
EndReason endReason = EndReason::Normal;
bool endReasonSet = false;
std::string* endMessage = nullptr;  // never destroyed: read by the end steps
std::string* endDetail = nullptr;
bool ending = false;
void (*endSteps[static_cast<int>(EndStep::Count)])(int, int) = {};
void (*emergency[4])() = {};
void (*exitTrap)(int) = nullptr;

volatile std::sig_atomic_t breakFlag = 0;
volatile std::sig_atomic_t hangupFlag = 0;  // the signal's number
int wakePipe[2] = {-1, -1};

void RunEnd() {
  if (ending) return;
  // Set before the first handler runs, so that a ProcessExit from inside the chain takes the _exit
  // branch instead of entering std::exit a second time.
  ending = true;
  while (ExitProc != nullptr) {
    ExitHandler h = ExitProc;
    // Cleared before the call, so a handler can put an earlier one back and the loop picks it up;
    // a handler that leaves nothing ends the chain.
    ExitProc = nullptr;
    h();
  }
  for (auto* step : endSteps)
    if (step != nullptr) step(exitCode, ioError);
}

// The flag first, then the byte: a wait that wakes for the byte always finds the flag set.
void Wake() {
  const int saved = errno;
  const char byte = 0;
  if (wakePipe[1] >= 0) (void)!write(wakePipe[1], &byte, 1);  // a full pipe wakes as well
  errno = saved;
}

void OnBreak(int) {
  breakFlag = 1;
  Wake();
}

void OnHangup(int sig) {
  if (hangupFlag == 0) hangupFlag = sig;
  Wake();
}

void OpenWakePipe() {
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe[0] = wakePipe[1] = -1;
}

void DrainWakePipe() {
  char junk[64];
  while (read(wakePipe[0], junk, sizeof junk) > 0) {
  }
}

void OnFatal(int sig) {
  for (auto* fn : emergency)
    if (fn != nullptr) fn();
  // The signal is blocked while its handler runs, so the raise stays pending and kills the process
  // with the default action once OnFatal returns.
  std::signal(sig, SIG_DFL);
  raise(sig);
}

// The other signals whose default ends the process without a core: each ends the door as
// SIGTERM does. One the door was started with ignored stays ignored, one that has a handler
// already (SIGIO, the terminal's) keeps it.
constexpr int kEndingSignals[] = {
    SIGUSR1,   SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

void EndOnSignal(int sig, struct sigaction& sa) {
  struct sigaction old = {};
  if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) sigaction(sig, &sa, nullptr);
}

void InstallSignals() {
  OpenWakePipe();
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnBreak;
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnHangup;
  // Two ending signals that come together (a hang-up and the BBS's SIGTERM after it): the
  // first one's handler runs to its end before the next begins, so the first one is the reason.
  for (int sig : {SIGHUP, SIGTERM}) sigaddset(&sa.sa_mask, sig);
  for (int sig : kEndingSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&sa.sa_mask, sig);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  for (int sig : kEndingSignals) EndOnSignal(sig, sa);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) EndOnSignal(sig, sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_IGN;
  // SIGXFSZ: a file-size limit is a write error, not the door's death.
  for (int sig : {SIGPIPE, SIGTTOU, SIGTTIN, SIGXFSZ}) sigaction(sig, &sa, nullptr);
  sa.sa_handler = OnFatal;
  sa.sa_flags = static_cast<int>(SA_RESETHAND);
  for (int sig : {SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
}

}  // namespace

void ProcessStart(int argc, char** argv) {
  args.assign(argv, argv + argc);
  // A second call replaces the arguments but registers nothing again.
  if (started) return;
  started = true;
  std::atexit(RunEnd);
  InstallSignals();
}

void ProcessSetArgs(const std::vector<std::string>& a) { args = a; }

// Entry 0 is the program name, so three entries give 2.
int ParamCount() { return args.empty() ? 0 : static_cast<int>(args.size()) - 1; }

std::string ParamStr(int n) {
  if (n < 0 || n >= static_cast<int>(args.size())) return {};
  return args[static_cast<size_t>(n)];
}

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

void ProcessExit(int code) {
  if (exitTrap != nullptr) {
    exitTrap(code);
    std::abort();  // a trap that returns breaks the contract
  }
  if (ending) _exit(code);  // an end step that ends again: nothing more can be done
  exitCode = code;
  if (!endReasonSet) endReason = code == 0 ? EndReason::Normal : EndReason::Error;
  if (!started) {
    started = true;
    std::atexit(RunEnd);
  }
  std::exit(code);
}

// The number serves as exit code and I/O error alike: 5 reaches the end steps as (5, 5), a plain
// ProcessExit(5) as (5, 0).
void ProcessIoError(int dosError, const std::string& detail) {
  ioError = dosError;
  ProcessSetEndReason(EndReason::Error, {}, detail);
  ProcessExit(dosError);
}

void ProcessOnEnd(EndStep step, void (*fn)(int, int)) { endSteps[static_cast<int>(step)] = fn; }
void ProcessSetExitTrap(void (*trap)(int)) { exitTrap = trap; }

void ProcessOnEmergency(void (*fn)()) {
  for (auto*& slot : emergency) {
    if (slot == fn) return;
    if (slot == nullptr) {
      slot = fn;
      return;
    }
  }
}

bool ProcessEnding() { return ending; }

// The first reason given wins: the end that set it may run code that ends again.
void ProcessSetEndReason(EndReason reason, const std::string& message, const std::string& detail) {
  if (endReasonSet) return;
  endReasonSet = true;
  endReason = reason;
  // An empty message leaves the pointer null, which lets ProcessSetEndMessage supply one later.
  if (!message.empty()) endMessage = new std::string(message);
  if (!detail.empty()) endDetail = new std::string(detail);
}

void ProcessSetEndMessage(const std::string& message) {
  if (endMessage == nullptr && !message.empty()) endMessage = new std::string(message);
}

EndReason ProcessEndReason() { return endReason; }

void ProcessEndReasonClear() {
  endReasonSet = false;
  endReason = EndReason::Normal;
  delete endMessage;
  delete endDetail;
  endMessage = endDetail = nullptr;
}

const std::string& ProcessEndMessage() {
  static const std::string none;
  return endMessage != nullptr ? *endMessage : none;
}

const std::string& ProcessEndDetail() {
  static const std::string none;
  return endDetail != nullptr ? *endDetail : none;
}

const char* EndReasonWord(EndReason reason) {
  static constexpr const char* kWords[] = {"normal", "hangup", "timeup", "idle", "break", "signal", "sysop", "error"};
  return kWords[static_cast<int>(reason)];
}

bool BreakPending() { return breakFlag != 0; }
void BreakClear() { breakFlag = 0; }
void BreakRaise() { breakFlag = 1; }
bool HangupSignalled() { return hangupFlag != 0; }
int HangupSignal() { return hangupFlag; }

int ProcessSignalFd() { return wakePipe[0]; }
void ProcessSignalWake() { Wake(); }

int ProcessPoll(pollfd* fds, int count, int timeoutMs) {
  constexpr int kMost = 8;  // descriptors of a caller, the pipe besides
  pollfd p[kMost + 1];
  if (count < 0 || count > kMost) return -1;
  for (int i = 0; i < count; ++i) p[i] = fds[i];
  int n = count;
  if (wakePipe[0] >= 0) p[n++] = {wakePipe[0], POLLIN, 0};
  int r = poll(p, static_cast<nfds_t>(n), timeoutMs);
  if (r < 0) return errno == EINTR ? 0 : -1;
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    fds[i].revents = p[i].revents;
    if (p[i].revents != 0) ++ready;
  }
  if (n > count && p[count].revents != 0) DrainWakePipe();
  return ready;
}
