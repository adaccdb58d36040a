// A display file end to end: DisplayFile of a 4 MiB ANSI file, the caller on a socket pair
// behind the real socket driver, the local screen in memory (DOOR_LOCAL=none). A reader thread
// drains the caller's end; the time runs from the call until the reader has the last byte.
// The same with a keyboard that never has a key, with the sysop's real terminal (curses on
// a pseudo-terminal, in a child process that has it as its controlling terminal), with one
// watcher attached to the door's watch socket (a thread here takes and applies every update),
// and in local mode with no caller. `cat` of the same file into the same kind of socket, for
// scale.
//
//   display_bench                                        all, timed
//   strace -c -o out display_bench --benchmark_filter=DisplayFileOnce
//                                                        one display, for the system calls
//                                                        of the door's thread per character
//   strace -c -o out display_bench --benchmark_filter=DisplayFileWatcherOnce
//                                                        the same with a watcher (its thread
//                                                        left out, as the reader's)
//   strace -ff -o out display_bench --benchmark_filter=DisplayFileTerminalOnce
//                                                        the same with the terminal: the
//                                                        child's calls between two getppid()
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ansi_stream.h"
#include "door/ansi.h"
#include "door/console.h"
#include "door/display.h"
#include "door/fossil.h"
#include "door/state.h"
#include "platform/idle.h"
#include "platform/console/screen.h"
#include "platform/link/serial.h"
#include "platform/link/fd_link.h"
#include "platform/console/terminal.h"
#include "platform/watch/watch.h"
#include "platform/watch/directory.h"
#include "platform/watch/codec.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kStreamSize = 4u << 20;

// The display file, written once with a single write: nothing of its making shows up in the
// system calls of a traced display.
struct DisplayFileOnDisk {
  std::string dir, path;
  std::size_t size = 0;
  DisplayFileOnDisk() {
    char pattern[] = "/tmp/vantobel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    path = dir + "/art.ans";
    const std::string bytes = MakeAnsiStream(kStreamSize);
    size = bytes.size();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    close(fd);
  }
  ~DisplayFileOnDisk() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const DisplayFileOnDisk& File() {
  static const DisplayFileOnDisk file;
  return file;
}

// Reads the caller's end until the door's side is shut; counts what came, and when the first
// and the last bytes came. The transfer is timed as the reader sees it, from the end of its
// first read to the end of its last, for the bytes after the first read: the same terms for
// the display and for cat, whose process start and the display's start-up (its first 64 KiB,
// which the door holds until its buffer is full) fall outside.
struct Drain {
  int fd;
  std::size_t got = 0, first = 0;
  Clock::time_point firstAt{}, lastAt{};
  std::thread thread;
  explicit Drain(int peer) : fd(peer), thread([this] {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      lastAt = Clock::now();
      if (got == 0) {
        firstAt = lastAt;
        first = static_cast<std::size_t>(n);
      }
      got += static_cast<std::size_t>(n);
    }
  }) {}
  void Join() { thread.join(); }
  double TransferSeconds() const { return std::chrono::duration<double>(lastAt - firstAt).count(); }
  std::size_t Transferred() const { return got - first; }
};

// The door as the bulletin has it when it shows its header: open on a socket link as port 0,
// an ANSI caller, the window rows 1-24.
void OpenDoor(int fd, std::unique_ptr<SerialDriver>& driver) {
  DoorStateReset();
  Door.commPort = 0;
  Door.localMode = 0;
  Door.graphicsMode = Ansi;
  Door.currentForeground = 14;
  Door.currentBackground = 0;
  AnsiReset();
  ConsoleStart();
  ConsoleWindow(1, 1, 80, 24);
  SerialSetting s;
  s.kind = SerialSetting::Socket;
  s.fd = fd;
  s.telnet = true;
  driver = SerialLinkCreate(s);
  driver->Initialise();
  SerialInstall(0, driver.get());
}

struct DisplayRun {
  double seconds = 0;          // from the call until the reader has the last byte
  double transferSeconds = 0;  // first byte to last byte at the reader
  std::size_t transferred = 0;  // the bytes after the first read
  std::size_t received = 0;
  long writes = 0;
  long sleeps = 0;
};

DisplayRun DisplayOnce(const std::string& path) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  std::unique_ptr<SerialDriver> driver;
  OpenDoor(sv[0], driver);
  Drain drain(sv[1]);
  DisplayRun run;
  const long w0 = SerialWriteCalls(), s0 = IdleSleeps();
  const auto t0 = Clock::now();
  DisplayFile(path, false);
  FossilFlush();
  shutdown(sv[0], SHUT_WR);
  drain.Join();
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.transferSeconds = drain.TransferSeconds();
  run.transferred = drain.Transferred();
  run.writes = SerialWriteCalls() - w0;
  run.sleeps = IdleSleeps() - s0;
  run.received = drain.got;
  driver->Deinitialise();
  SerialInstall(0, nullptr);
  close(sv[0]);
  close(sv[1]);
  return run;
}

void Report(benchmark::State& state, std::size_t bytes, std::size_t received, long writes, long sleeps) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["chars"] = static_cast<double>(File().size);
  state.counters["received_per_char"] = static_cast<double>(received) / static_cast<double>(bytes);
  state.counters["writes_per_KiB"] = static_cast<double>(writes) / (static_cast<double>(bytes) / 1024.0);
  state.counters["idle_sleeps"] = static_cast<double>(sleeps);
}

// Bytes per second from the reader's first byte to its last (for the bytes after the first read).
void ReportTransfer(benchmark::State& state, std::size_t transferred, double seconds) {
  state.counters["transfer_bytes_per_second"] = seconds > 0 ? static_cast<double>(transferred) / seconds : 0;
}

void RunDisplays(benchmark::State& state) {
  const std::string& path = File().path;
  std::size_t bytes = 0, received = 0, transferred = 0;
  double transferSeconds = 0;
  long writes = 0, sleeps = 0;
  for (auto _ : state) {
    DisplayRun run = DisplayOnce(path);
    state.SetIterationTime(run.seconds);
    bytes += File().size;
    received += run.received;
    transferred += run.transferred;
    transferSeconds += run.transferSeconds;
    writes += run.writes;
    sleeps += run.sleeps;
  }
  Report(state, bytes, received, writes, sleeps);
  ReportTransfer(state, transferred, transferSeconds);
}

void BM_DisplayFile(benchmark::State& state) { RunDisplays(state); }
BENCHMARK(BM_DisplayFile)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// The same with a local keyboard that never has a key (a sysop who only watches): the display
// looks for a key after every run, and this keyboard answers at once.
struct WatchingSysop final : ConsoleDevice {
  bool HasKeyboard() override { return true; }
  bool KeyReady() override { return false; }
  uint8_t ReadKey() override { return 0; }
  void Present() override {}
  void Bell() override {}
  void CursorNormal() override {}
  void Restore() override {}
};

void BM_DisplayFileKeyboard(benchmark::State& state) {
  WatchingSysop sysop;
  ScreenInstall(&sysop);
  RunDisplays(state);
  ScreenInstall(nullptr);
}
BENCHMARK(BM_DisplayFileKeyboard)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// One watcher attached: the door serves its socket as a door does (the watch device in front of
// the screen in memory), and a thread here is the watcher, taking every update and applying
// it to a screen of its own.
struct Watched {
  std::string dir;
  int fd = -1;
  std::atomic<bool> attached{false};
  std::thread watcher;
  Watched() {
    char pattern[] = "/tmp/vantobel-bench-watch-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    setenv("DOOR_WATCH_DIR", dir.c_str(), 1);
    unsetenv("DOOR_WATCH");
    WatchConfigure();
    WatchServe(1, "Bench Caller", 45);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir + "/" + WatchSocketName(1);
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (!WatchServing() || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    std::string hello;
    WatchPutAttach(hello);
    if (send(fd, hello.data(), hello.size(), 0) != static_cast<ssize_t>(hello.size())) std::abort();
    watcher = std::thread([this] {
      static ScreenCell screen[kScreenRows][kScreenColumns];
      WatchDecoder in;
      std::vector<uint8_t> buf(1 << 16);
      for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        WatchDecoderFeed(in, buf.data(), static_cast<std::size_t>(n));
        WatchMessage m;
        while (WatchDecoderNext(in, m)) {
          if (m.type == WatchType::Cells) {
            WatchApplyCells(m.cells, screen);
            attached = true;
          }
        }
      }
    });
    // The door takes the watcher in at its next look.
    for (int i = 0; i < 2000 && !attached; ++i) {
      IdleSleep(1);
      Screen().KeyReady();
    }
    if (!attached) std::abort();
  }
  ~Watched() {
    WatchFinish(0);  // the end closes the watcher's socket: its thread ends
    watcher.join();
    close(fd);
    std::filesystem::remove_all(dir);
    setenv("DOOR_WATCH", "off", 1);
    WatchConfigure();
  }
};

void BM_DisplayFileWatcher(benchmark::State& state) {
  Watched watched;
  RunDisplays(state);
}
BENCHMARK(BM_DisplayFileWatcher)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

void BM_DisplayFileWatcherOnce(benchmark::State& state) {
  Watched watched;
  for (auto _ : state) {
    DisplayRun run = DisplayOnce(File().path);
    state.SetIterationTime(run.seconds);
    Report(state, File().size, run.received, run.writes, run.sleeps);
  }
}
BENCHMARK(BM_DisplayFileWatcherOnce)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The sysop's terminal: a child process makes a pseudo-terminal its controlling terminal and
// opens the real console device on it; a thread here reads what curses draws, as a terminal
// emulator would. The child shows the file each time it is asked and sends back its timing.
struct TerminalDoor {
  pid_t pid = -1;
  int master = -1, ask = -1, answer = -1;
  std::thread screen;

  explicit TerminalDoor(bool markers) {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 25;
    int slave = -1, go[2], back[2];
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0 || pipe(go) != 0 || pipe(back) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      close(master);
      close(go[1]);
      close(back[0]);
      // The slave stays open: with no end open on it the master reads end of file.
      if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(2);
      setenv("TERM", "xterm-256color", 1);
      std::string error;
      ConsoleDevice* tty = TerminalOpen(error);
      if (tty == nullptr) _exit(3);
      tty->Show();
      ScreenInstall(tty);
      char c;
      while (read(go[0], &c, 1) == 1) {
        if (markers) getppid();  // for strace: the display's calls follow
        DisplayRun run = DisplayOnce(File().path);
        if (markers) getppid();
        if (write(back[1], &run, sizeof run) != static_cast<ssize_t>(sizeof run)) break;
      }
      tty->Restore();
      _exit(0);
    }
    close(slave);
    close(go[0]);
    close(back[1]);
    ask = go[1];
    answer = back[0];
    screen = std::thread([this] {
      char buf[1 << 16];
      while (read(master, buf, sizeof buf) > 0) {
      }
    });
  }
  bool Once(DisplayRun& run) {
    return write(ask, "x", 1) == 1 && read(answer, &run, sizeof run) == static_cast<ssize_t>(sizeof run);
  }
  ~TerminalDoor() {
    close(ask);
    int status = 0;
    waitpid(pid, &status, 0);
    screen.join();  // the pty's last user is gone: the read ends
    close(master);
    close(answer);
  }
};

void BM_DisplayFileTerminal(benchmark::State& state) {
  TerminalDoor door(false);
  std::size_t bytes = 0, received = 0;
  long writes = 0, sleeps = 0;
  for (auto _ : state) {
    DisplayRun run;
    if (!door.Once(run)) {
      state.SkipWithError("the terminal's door failed");
      break;
    }
    state.SetIterationTime(run.seconds);
    bytes += File().size;
    received += run.received;
    writes += run.writes;
    sleeps += run.sleeps;
  }
  Report(state, bytes, received, writes, sleeps);
}
BENCHMARK(BM_DisplayFileTerminal)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

void BM_DisplayFileTerminalOnce(benchmark::State& state) {
  TerminalDoor door(true);
  for (auto _ : state) {
    DisplayRun run;
    if (!door.Once(run)) {
      state.SkipWithError("the terminal's door failed");
      break;
    }
    state.SetIterationTime(run.seconds);
    Report(state, File().size, run.received, run.writes, run.sleeps);
  }
}
BENCHMARK(BM_DisplayFileTerminalOnce)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// One display and nothing else of note: for counting the door's system calls under strace
// (without -f, which leaves the reader thread untraced).
void BM_DisplayFileOnce(benchmark::State& state) {
  const std::string& path = File().path;
  for (auto _ : state) {
    DisplayRun run = DisplayOnce(path);
    state.SetIterationTime(run.seconds);
    Report(state, File().size, run.received, run.writes, run.sleeps);
  }
}
BENCHMARK(BM_DisplayFileOnce)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The same display with no caller at all (local mode): the emulator and the display's own
// loop, what the display costs before the link and the cursor-report check add theirs.
void BM_DisplayFileLocal(benchmark::State& state) {
  const std::string& path = File().path;
  std::size_t bytes = 0;
  for (auto _ : state) {
    DoorStateReset();
    Door.localMode = 1;
    Door.graphicsMode = Ansi;
    AnsiReset();
    ConsoleStart();
    ConsoleWindow(1, 1, 80, 24);
    const auto t0 = Clock::now();
    DisplayFile(path, false);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    bytes += File().size;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DisplayFileLocal)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// cat with its standard output on the socket; the time runs from the fork until the reader
// has the last byte (cat's exit closes the door's side), and the transfer alone as for the
// display.
void BM_Cat(benchmark::State& state) {
  const std::string& path = File().path;
  std::size_t bytes = 0, transferred = 0;
  double transferSeconds = 0;
  for (auto _ : state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    Drain drain(sv[1]);
    const auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      dup2(sv[0], 1);
      execlp("cat", "cat", path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(sv[0]);
    drain.Join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    int status = 0;
    waitpid(pid, &status, 0);
    close(sv[1]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || drain.got != File().size) {
      state.SkipWithError("cat failed");
      break;
    }
    state.SetIterationTime(seconds);
    bytes += File().size;
    transferred += drain.Transferred();
    transferSeconds += drain.TransferSeconds();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  ReportTransfer(state, transferred, transferSeconds);
}
BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("DOOR_LOCAL", "none", 1);
  ScreenStart();
  File();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
