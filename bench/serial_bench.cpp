// The serial link under load and at rest: output throughput and write calls, the processor
// time and wake-ups of a door waiting in GetKey, and how soon a key or a hang-up is seen.
//
//   serial_bench                                       everything, the idle wait for 1 s and 10 s
//   serial_bench --benchmark_filter='IdleWait/1/|Send|Latency'   the quick run
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "door/console.h"
#include "door/fossil.h"
#include "door/input.h"
#include "door/state.h"
#include "platform/idle.h"
#include "platform/process.h"
#include "platform/link/serial.h"
#include "platform/link/fd_link.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct BenchThreadStat {
  double ns = 0, waited = 0;
  long runs = 0;
};

// A socket link on port 0, as DOOR_COM1=socket:<fd> gives it; the test holds the peer.
struct Link {
  int peer = -1;
  std::unique_ptr<SerialDriver> driver;
  Link() {
    signal(SIGPIPE, SIG_IGN);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    peer = sv[1];
    SerialSetting s;
    s.kind = SerialSetting::Socket;
    s.fd = sv[0];
    s.telnet = true;
    driver = SerialLinkCreate(s);
    driver->Initialise();
    SerialInstall(0, driver.get());
    Door.commPort = 0;
    Door.localMode = 0;
  }
  ~Link() {
    driver->Deinitialise();
    SerialInstall(0, nullptr);
    if (peer >= 0) close(peer);
  }
};

void BM_FossilSend4MiB(benchmark::State& state) {
  constexpr size_t kTotal = 4u << 20;
  Link link;
  std::atomic<size_t> got{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    while (!stop) {
      ssize_t n = read(link.peer, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  Text text;
  for (int i = 0; i < 255; ++i) text.push_back(static_cast<char>('a' + i % 26));
  long writes = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    size_t start = got;
    long w0 = SerialWriteCalls();
    size_t sent = 0;
    while (sent < kTotal) {
      FossilSend(text);
      sent += text.size();
    }
    FossilFlush();
    while (got - start < sent) std::this_thread::yield();
    writes += SerialWriteCalls() - w0;
    bytes += sent;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["writes_per_KiB"] = static_cast<double>(writes) / (static_cast<double>(bytes) / 1024.0);
  stop = true;
  shutdown(link.peer, SHUT_RDWR);
  reader.join();
}
BENCHMARK(BM_FossilSend4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The door's wait for a key as it stands: GetKey on the socket link, no local keyboard, the
// status bar off (as the bulletin has it). The scheduler's count for this thread alone (the
// caller's thread is left out): its time on a processor and how often it was put on one.
BenchThreadStat ThisThread() {
  std::ifstream in("/proc/thread-self/schedstat");
  BenchThreadStat s;
  in >> s.ns >> s.waited >> s.runs;
  return s;
}

void ReadyToWait() {
  Door.statusBarEnabled = 0;
  Door.inChat = 0;
  IdleLimitSet(0);
}

void BM_IdleWait(benchmark::State& state) {
  Link link;
  ReadyToWait();
  const auto wait = std::chrono::seconds(state.range(0));
  double cpu = 0, wall = 0, runs = 0;
  long sleeps = 0;
  for (auto _ : state) {
    std::thread caller([&] {
      std::this_thread::sleep_for(wait);
      (void)!write(link.peer, "k", 1);
    });
    const long s0 = IdleSleeps();
    const BenchThreadStat t0 = ThisThread();
    const auto w0 = Clock::now();
    uint8_t key = 0;
    GetKey(key);
    const BenchThreadStat t1 = ThisThread();
    wall += Seconds(Clock::now() - w0);
    cpu += (t1.ns - t0.ns) / 1e9;
    runs += t1.runs - t0.runs;
    sleeps += IdleSleeps() - s0;
    caller.join();
  }
  state.counters["cpu_pct"] = 100.0 * cpu / wall;
  state.counters["wakeups_per_s"] = runs / wall;
  state.counters["sleeps_per_s"] = static_cast<double>(sleeps) / wall;
}
BENCHMARK(BM_IdleWait)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// From a byte written by the caller to GetKey having it, 40 keys.
void BM_KeyLatency(benchmark::State& state) {
  Link link;
  ReadyToWait();
  constexpr int kKeys = 40;
  std::vector<double> us;
  for (auto _ : state) {
    std::atomic<Clock::rep> sentAt{0};
    std::thread caller([&] {
      for (int i = 0; i < kKeys; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(7 + i % 17));  // lands anywhere in a sleep
        sentAt = Clock::now().time_since_epoch().count();
        if (write(link.peer, "k", 1) != 1) return;
      }
    });
    for (int got = 0; got < kKeys; ++got) {
      uint8_t key = 0;
      GetKey(key);
      auto seen = Clock::now().time_since_epoch().count();
      us.push_back(static_cast<double>(seen - sentAt.load()) / 1000.0);
    }
    caller.join();
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double u : us) sum += u;
  state.counters["mean_us"] = sum / static_cast<double>(us.size());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["max_us"] = us.back();
}
BENCHMARK(BM_KeyLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The door's end, which GetKey reaches at a hang-up, comes back here instead of ending this
// process.
struct Ended {};
[[noreturn]] void EndedHere(int) { throw Ended{}; }

// From the caller hanging up to GetKey seeing the carrier gone, 40 hang-ups while it sleeps.
void BM_HangupLatency(benchmark::State& state) {
  double worst = 0, sum = 0;
  int n = 0;
  ProcessSetExitTrap(EndedHere);
  for (auto _ : state) {
    Link link;
    ReadyToWait();
    std::atomic<Clock::rep> closedAt{0};
    std::thread caller([&, i = n] {
      std::this_thread::sleep_for(std::chrono::milliseconds(7 + i % 17));
      closedAt = Clock::now().time_since_epoch().count();
      close(link.peer);
    });
    try {
      uint8_t key = 0;
      GetKey(key);
    } catch (const Ended&) {
    }
    const double us = static_cast<double>(Clock::now().time_since_epoch().count() - closedAt.load()) / 1000.0;
    caller.join();
    link.peer = -1;
    worst = std::max(worst, us);
    sum += us;
    ++n;
  }
  ProcessSetExitTrap(nullptr);
  state.counters["mean_us"] = sum / n;
  state.counters["max_us"] = worst;
}
BENCHMARK(BM_HangupLatency)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
