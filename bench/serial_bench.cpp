// The serial link under load and at rest: output throughput and write calls, the processor
// time of a door waiting for a key, and how soon a key or a hang-up is seen.
//
//   serial_bench                                       everything, the idle wait for 1 s and 10 s
//   serial_bench --benchmark_filter='IdleWait/1/|Send|Latency'   the quick run
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "door/console.h"
#include "door/fossil.h"
#include "door/multitask.h"
#include "door/state.h"
#include "platform/idle.h"
#include "platform/serial.h"
#include "platform/serial_link.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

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

// GetKey's polling pass, as it stands: carrier, serial key, local keyboard, and every 1000th
// pass the time slice (and the status bar).
struct Pass {
  long passes = 0;
  int counter = 0;
  // 1: a serial key, 2: carrier lost, 0: nothing yet.
  int Once(uint8_t& key) {
    ++passes;
    if (!CarrierDetected()) return 2;
    if (ReadRemoteKey(key)) return 1;
    ConsoleKeyPressed();
    if (++counter == 1000) {
      ReleaseTimeSlice();
      counter = 0;
    }
    return 0;
  }
};

void BM_IdleWait(benchmark::State& state) {
  Link link;
  const double seconds = static_cast<double>(state.range(0));
  double cpu = 0, wall = 0;
  long passes = 0, sleeps = 0;
  for (auto _ : state) {
    Pass pass;
    uint8_t key = 0;
    long s0 = IdleSleeps();
    double c0 = CpuSeconds();
    auto t0 = Clock::now();
    for (;;) {
      pass.Once(key);
      if (pass.counter == 0 && Seconds(Clock::now() - t0) >= seconds) break;
    }
    wall += Seconds(Clock::now() - t0);
    cpu += CpuSeconds() - c0;
    passes += pass.passes;
    sleeps += IdleSleeps() - s0;
  }
  state.counters["cpu_pct"] = 100.0 * cpu / wall;
  state.counters["ms_per_1000_passes"] = 1000.0 * wall / static_cast<double>(passes) * 1000.0;
  state.counters["sleeps_per_s"] = static_cast<double>(sleeps) / wall;
}
BENCHMARK(BM_IdleWait)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// From a byte written by the caller to the moment the waiting loop has it as a key.
void BM_KeyLatency(benchmark::State& state) {
  Link link;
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
    Pass pass;
    for (int got = 0; got < kKeys;) {
      uint8_t key = 0;
      if (pass.Once(key) == 1) {
        auto seen = Clock::now().time_since_epoch().count();
        us.push_back(static_cast<double>(seen - sentAt.load()) / 1000.0);
        ++got;
      }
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

// From the caller hanging up to the loop seeing the carrier gone.
void BM_HangupLatency(benchmark::State& state) {
  double worst = 0, sum = 0;
  int n = 0;
  for (auto _ : state) {
    Link link;
    Pass pass;
    uint8_t key = 0;
    for (int i = 0; i < 5000; ++i) pass.Once(key);  // well into the idle rhythm
    auto t0 = Clock::now();
    close(link.peer);
    while (pass.Once(key) != 2) {
    }
    double us = Seconds(Clock::now() - t0) * 1e6;
    worst = std::max(worst, us);
    sum += us;
    ++n;
    link.peer = -1;
  }
  state.counters["mean_us"] = sum / n;
  state.counters["max_us"] = worst;
}
BENCHMARK(BM_HangupLatency)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
