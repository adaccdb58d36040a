#include "platform/process.h"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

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
volatile std::sig_atomic_t hangupFlag = 0;

void RunEnd() {
  if (ending) return;
  ending = true;
  while (ExitProc != nullptr) {
    ExitHandler h = ExitProc;
    ExitProc = nullptr;
    h();
  }
  for (auto* step : endSteps)
    if (step != nullptr) step(exitCode, ioError);
}

void OnBreak(int) { breakFlag = 1; }
void OnHangup(int) { hangupFlag = 1; }

void OnFatal(int sig) {
  for (auto* fn : emergency)
    if (fn != nullptr) fn();
  std::signal(sig, SIG_DFL);
  raise(sig);
}

void InstallSignals() {
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnBreak;
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnHangup;
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  // SIGXFSZ: a file-size limit is a write error, not the door's death.
  for (int sig : {SIGPIPE, SIGTTOU, SIGTTIN, SIGXFSZ}) sigaction(sig, &sa, nullptr);
  sa.sa_handler = OnFatal;
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
    sigaction(sig, &sa, nullptr);
}

}  // namespace

void ProcessStart(int argc, char** argv) {
  args.assign(argv, argv + argc);
  if (started) return;
  started = true;
  std::atexit(RunEnd);
  InstallSignals();
}

void ProcessSetArgs(const std::vector<std::string>& a) { args = a; }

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
  if (!message.empty()) endMessage = new std::string(message);
  if (!detail.empty()) endDetail = new std::string(detail);
}

void ProcessSetEndMessage(const std::string& message) {
  if (endMessage == nullptr && !message.empty()) endMessage = new std::string(message);
}

EndReason ProcessEndReason() { return endReason; }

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
