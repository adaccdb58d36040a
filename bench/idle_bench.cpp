// Doors at rest, with the built vantobel as a BBS runs it (node directory, DOOR.SYS on COM2:
// with GR, the caller on a socket pair): what a waiting door costs, and how soon it answers.
// Processor time and wake-ups are the scheduler's own count (/proc/<pid>/schedstat: the time
// on a processor, and how often the process was put on one), which sees the short wake-ups
// that the ticks of /proc/<pid>/stat miss.
//   BM_IdleDoors/N/how   N doors at their footer prompt for 10 s, all of their processor time
//                        and each door's wake-ups per second; how: 0 the watch socket served
//                        and nobody watching, 1 DOOR_WATCH=off, 2 one `vantobel watch` each, on
//                        a terminal of its own (the watchers' time counted apart)
//   BM_OneDoor/how       one door at its footer for 10 s; how: 0 no terminal, 1 the sysop's
//                        terminal attached
//   BM_SysopKeyLatency   in the chat, a key typed at the sysop's terminal to the caller having
//                        its echo (40)
//   BM_SignalToEnd       SIGTERM (SIGHUP every other try) at the footer to the door's end (40)
//   BM_HangupToEnd       the caller hanging up at the footer to the door's end (40)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_door.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMeasureSeconds = 10;
constexpr int kTries = 40;
const std::string kFooterPrompt = "\x1b[1;30mr ]";  // the end of "[ press enter ]"
const std::string kChatBanner = "CHAT, ALT-C quits";

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

BenchNode MakeNode() {
  return BenchNode({{1, "Ilse Marchetti", "", "Brindlecombe, UK", 2400, 1}, {2, "Ravi Oduya", "", "Saltmarsh Bay, FL", 57600, 0x84}});
}

bool AtTheFooter(BenchDoor& d) {
  std::size_t from = 0;
  return BenchCallerGets(d, kFooterPrompt, from, 30000);
}

// Terminals read in a thread, as a terminal emulator reads them: what is drawn never backs
// up. Tells whether a text has come on each.
struct Terminals {
  std::vector<int> masters;
  std::vector<std::string> tails;
  std::vector<bool> seen;
  std::string text;
  std::mutex m;
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit Terminals(std::string wanted = {}) : text(std::move(wanted)) {}
  void Add(int master) {
    std::lock_guard<std::mutex> lock(m);
    masters.push_back(master);
    tails.emplace_back();
    seen.push_back(text.empty());
  }
  void Start() {
    thread = std::thread([this] {
      std::vector<pollfd> p;
      char buf[65536];
      while (!stop) {
        {
          std::lock_guard<std::mutex> lock(m);
          p.clear();
          for (int fd : masters) p.push_back({fd, POLLIN, 0});
        }
        if (poll(p.data(), p.size(), 50) <= 0) continue;
        std::lock_guard<std::mutex> lock(m);
        for (std::size_t i = 0; i < p.size(); ++i) {
          if (p[i].revents == 0) continue;
          ssize_t n = read(p[i].fd, buf, sizeof buf);
          if (n <= 0) {
            masters[i] = -1;  // poll skips it from now on
            continue;
          }
          if (seen[i]) continue;
          tails[i].append(buf, static_cast<std::size_t>(n));
          if (tails[i].find(text) != std::string::npos) seen[i] = true;
          if (tails[i].size() > 4096) tails[i].erase(0, tails[i].size() - 256);
        }
      }
    });
  }
  bool AllSeen(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(m);
        if (std::all_of(seen.begin(), seen.end(), [](bool b) { return b; })) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  ~Terminals() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

// `vantobel watch` on a terminal of its own, attached to a node.
pid_t StartWatcher(const BenchNode& node, int number, int& master) {
  winsize ws{};
  ws.ws_row = 26;
  ws.ws_col = 80;
  const char* bin = std::getenv("VANTOBEL_BIN");
  if (bin == nullptr) bin = VANTOBEL_BIN;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    setenv("DOOR_WATCH_DIR", node.watch.path.c_str(), 1);
    const std::string n = std::to_string(number);
    execl(bin, bin, "watch", n.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0) fcntl(master, F_SETFD, FD_CLOEXEC);
  return pid;
}

// What a set of processes used over the measuring time: percent of one core, all together,
// and wake-ups per second, each.
struct Use {
  double cpuPct = 0;
  double wakeUpsPerSecond = 0;
};

struct UseOf {
  std::vector<pid_t> pids;
  BenchSchedStat before;
  void Begin() {
    before = {};
    for (pid_t p : pids) {
      BenchSchedStat s = BenchSchedOf(p);
      before.seconds += s.seconds;
      before.runs += s.runs;
    }
  }
  Use End(double wall) const {
    BenchSchedStat after;
    for (pid_t p : pids) {
      BenchSchedStat s = BenchSchedOf(p);
      after.seconds += s.seconds;
      after.runs += s.runs;
    }
    const double n = pids.empty() ? 1 : static_cast<double>(pids.size());
    return {100.0 * (after.seconds - before.seconds) / wall, static_cast<double>(after.runs - before.runs) / n / wall};
  }
};

// Measures the groups over the same 10 s.
std::vector<Use> Measure(std::vector<UseOf*> groups) {
  for (UseOf* g : groups) g->Begin();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(kMeasureSeconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<Use> out;
  for (UseOf* g : groups) out.push_back(g->End(wall));
  return out;
}

void EndWatchers(std::vector<pid_t>& watchers) {
  for (pid_t w : watchers) kill(w, SIGTERM);
  for (pid_t w : watchers) waitpid(w, nullptr, 0);
}

void BM_IdleDoors(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int how = static_cast<int>(state.range(1));
  BenchNode node = MakeNode();
  for (auto _ : state) {
    std::vector<BenchDoor> doors;
    std::vector<std::string> env;
    if (how == 1) env.push_back("DOOR_WATCH=off");
    for (int i = 1; i <= n; ++i) doors.push_back(BenchDoorStart(node, env, {"/N" + std::to_string(i)}));
    bool ok = true;
    for (BenchDoor& d : doors) ok = ok && AtTheFooter(d);
    Terminals terminals("Ctrl-] detaches");
    std::vector<pid_t> watchers;
    if (ok && how == 2) {
      for (int i = 1; i <= n; ++i) {
        int master = -1;
        pid_t w = StartWatcher(node, i, master);
        if (w < 0) break;
        watchers.push_back(w);
        terminals.Add(master);
      }
      terminals.Start();
      ok = static_cast<int>(watchers.size()) == n && terminals.AllSeen(30000);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    UseOf doorUse, watcherUse;
    for (const BenchDoor& d : doors) doorUse.pids.push_back(d.pid);
    watcherUse.pids = watchers;
    std::vector<Use> use = ok ? Measure({&doorUse, &watcherUse}) : std::vector<Use>(2);
    EndWatchers(watchers);
    for (BenchDoor& d : doors) BenchDoorEnd(d);
    if (!ok) {
      state.SkipWithError("a door or a watcher did not get going");
      return;
    }
    state.counters["doors"] = n;
    state.counters["cpu_pct"] = use[0].cpuPct;
    state.counters["wakeups_per_s"] = use[0].wakeUpsPerSecond;
    if (how == 2) {
      state.counters["watchers_cpu_pct"] = use[1].cpuPct;
      state.counters["watcher_wakeups_per_s"] = use[1].wakeUpsPerSecond;
    }
  }
}
BENCHMARK(BM_IdleDoors)
    ->Args({200, 0})
    ->Args({200, 1})
    ->Args({200, 2})
    ->Args({1000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OneDoor(benchmark::State& state) {
  const bool terminal = state.range(0) == 1;
  BenchNode node = MakeNode();
  for (auto _ : state) {
    BenchDoor d = BenchDoorStart(node, {}, {}, terminal);
    Terminals drawn;
    if (terminal) {
      drawn.Add(d.terminal);
      drawn.Start();
    }
    const int master = d.terminal;
    d.terminal = -1;  // read by the thread from now on
    const bool ok = AtTheFooter(d);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    UseOf use;
    use.pids = {d.pid};
    const Use u = ok ? Measure({&use})[0] : Use{};
    BenchDoorEnd(d);
    if (master >= 0) close(master);
    if (!ok) {
      state.SkipWithError("the door did not reach its footer");
      return;
    }
    state.counters["cpu_pct"] = u.cpuPct;
    state.counters["wakeups_per_s"] = u.wakeUpsPerSecond;
  }
}
BENCHMARK(BM_OneDoor)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void Percentiles(benchmark::State& state, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["max_us"] = us.back();
}

void BM_SysopKeyLatency(benchmark::State& state) {
  BenchNode node = MakeNode();
  std::vector<double> us;
  for (auto _ : state) {
    BenchDoor d = BenchDoorStart(node, {}, {}, true);
    Terminals drawn;
    drawn.Add(d.terminal);
    drawn.Start();
    const int master = d.terminal;
    d.terminal = -1;
    std::size_t from = 0;
    bool ok = AtTheFooter(d);
    if (ok) (void)!write(master, "\x1b" "c", 2);  // ALT-C: the chat echoes every key at once
    ok = ok && BenchCallerGets(d, kChatBanner, from);
    for (int i = 0; ok && i < kTries; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(7 + i % 17));  // lands anywhere in a sleep
      const auto t0 = Clock::now();
      (void)!write(master, "z", 1);
      ok = BenchCallerGets(d, "z", from, 1000);
      if (ok) us.push_back(Us(Clock::now() - t0));
    }
    (void)!write(master, "\x1b", 1);
    BenchDoorEnd(d);
    close(master);
    if (!ok) {
      state.SkipWithError("a key went missing");
      return;
    }
  }
  Percentiles(state, us);
}
BENCHMARK(BM_SysopKeyLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// From an event at the footer to the door's end, for kTries doors one after another.
template <typename Event>
void EndLatency(benchmark::State& state, Event event) {
  BenchNode node = MakeNode();
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < kTries; ++i) {
      BenchDoor d = BenchDoorStart(node, {}, {});
      if (!AtTheFooter(d)) {
        BenchDoorEnd(d);
        state.SkipWithError("the door did not reach its footer");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(7 + i % 17));
      const auto t0 = Clock::now();
      event(d, i);
      waitpid(d.pid, nullptr, 0);
      us.push_back(Us(Clock::now() - t0));
      if (d.caller >= 0) close(d.caller);
    }
  }
  Percentiles(state, us);
}

void BM_SignalToEnd(benchmark::State& state) {
  EndLatency(state, [](BenchDoor& d, int i) { kill(d.pid, i % 2 ? SIGHUP : SIGTERM); });
}
BENCHMARK(BM_SignalToEnd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HangupToEnd(benchmark::State& state) {
  EndLatency(state, [](BenchDoor& d, int) {
    close(d.caller);
    d.caller = -1;
  });
}
BENCHMARK(BM_HangupToEnd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
