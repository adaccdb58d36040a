// Watching a node, with the built vantobel as a BBS runs it (node directory, DOOR.SYS on COM2:
// with GR, the caller on a socket pair, the local screen in memory) and watchers that speak the
// protocol from here:
//   BM_WatchLatency    in a chat opened by the watcher: from a key the caller types to the
//                      watcher having the changed cells (update_*), and from a key the watcher
//                      sends to the caller having its echo (key_*), 40 of each
// (Doors at rest, watched or not, are idle_bench's.)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/watch/codec.h"
#include "bench_door.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeys = 40;
const std::string kFooterPrompt = "\x1b[1;30mr ]";  // the end of "[ press enter ]"
const std::string kChatBanner = "CHAT, ALT-C quits";

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

using Door = BenchDoor;

BenchNode MakeNode() {
  return BenchNode({{1, "Ilse Marchetti", "", "Brindlecombe, UK", 2400, 1}, {2, "Ravi Oduya", "", "Saltmarsh Bay, FL", 57600, 0x84}});
}

Door Start(const BenchNode& node, int number) { return BenchDoorStart(node, {}, {"/N" + std::to_string(number)}); }

bool CallerGets(Door& d, const std::string& text, std::size_t& from, int ms = 10000) {
  return BenchCallerGets(d, text, from, ms);
}

void End(Door& d) { BenchDoorEnd(d); }

struct Watcher {
  int fd = -1;
  WatchDecoder in;
  explicit Watcher(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    std::string hello;
    WatchPutAttach(hello);
    (void)!send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  }
  ~Watcher() {
    if (fd >= 0) close(fd);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  void Key(std::initializer_list<uint8_t> key) const {
    std::string s;
    std::vector<uint8_t> k(key);
    WatchPutKey(s, k.data(), static_cast<int>(k.size()));
    (void)!send(fd, s.data(), s.size(), MSG_NOSIGNAL);
  }
  // Waits for cells; false after ms. With ms 0, takes what is there.
  bool Cells(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) return false;
      uint8_t buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      WatchDecoderFeed(in, buf, static_cast<std::size_t>(n));
      bool cells = false;
      WatchMessage m;
      while (WatchDecoderNext(in, m)) cells = cells || m.type == WatchType::Cells;
      if (cells) return true;
    }
  }
  void Drain() {
    while (Cells(50)) {
    }
  }
};

std::string SocketOf(const BenchNode& node, int number) { return node.watch.path + "/node" + std::to_string(number) + ".sock"; }

void Percentiles(benchmark::State& state, const std::string& name, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  state.counters[name + "_p50_us"] = us[us.size() / 2];
  state.counters[name + "_max_us"] = us.back();
}

void BM_WatchLatency(benchmark::State& state) {
  BenchNode node = MakeNode();
  std::vector<double> update, key;
  for (auto _ : state) {
    Door d = Start(node, 1);
    std::size_t from = 0;
    if (!CallerGets(d, kFooterPrompt, from)) {
      state.SkipWithError("the door did not reach its footer");
      End(d);
      return;
    }
    Watcher w(SocketOf(node, 1));
    if (w.fd < 0 || !w.Cells(5000)) {
      state.SkipWithError("no screen for the watcher");
      End(d);
      return;
    }
    w.Key({0, 46});  // ALT-C: the chat, where every key of either side is echoed at once
    if (!CallerGets(d, kChatBanner, from)) {
      state.SkipWithError("no chat");
      End(d);
      return;
    }
    w.Drain();
    for (int i = 0; i < kKeys; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(7 + i % 17));  // lands anywhere in a sleep
      const auto t0 = Clock::now();
      (void)!write(d.caller, "a", 1);
      if (!w.Cells(1000)) break;
      update.push_back(Us(Clock::now() - t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      w.Drain();
    }
    std::size_t echo = d.seen.size();
    for (int i = 0; i < kKeys; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(7 + i % 17));
      const auto t0 = Clock::now();
      w.Key({static_cast<uint8_t>(i % 2 ? 'b' : 'c')});
      if (!CallerGets(d, i % 2 ? "b" : "c", echo, 1000)) break;
      key.push_back(Us(Clock::now() - t0));
    }
    End(d);
  }
  if (update.size() != kKeys || key.size() != kKeys) {
    state.SkipWithError("a key or an update went missing");
    return;
  }
  Percentiles(state, "update", update);
  Percentiles(state, "key", key);
}
BENCHMARK(BM_WatchLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
