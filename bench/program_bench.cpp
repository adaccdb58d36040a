// The whole program as a BBS runs it: the built vantobel in a node directory (vantobel.cfg,
// DOOR.SYS on COM2: at 19200 with GR, vantobel.dat, an Ezycom directory named by EZY), the
// caller on a socket pair as DOOR_COM2, the local screen in memory. This side plays the caller:
// it reads everything and answers each pause prompt and the footer with Enter.
//
// Every figure is the median of several runs of the process (the runs' minimum and maximum
// beside it):
//   BM_Bulletin100k   listing 100,000 callers: records per second, from fork to exit;
//                     peak resident memory of the run (wait4's ru_maxrss), the door's CPU time
//   BM_StartUp        fork to the first byte on the caller's socket, with a one-page list
//   BM_Synchronet100k, BM_StartUpSynchronet   the same calls from Synchronet's logon.jsonl
//                     (a line of about 1.4 KB each, dated today), VANTOBEL_CALLERS naming it
//   BM_Enigma100k, BM_EnigmaStartUp   the same calls from an ENiGMA½ db/ (VANTOBEL_CALLERS)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_door.h"
#include "support/day.h"
#include "support/hosts/synchronet.h"
#include "support/hosts/enigma.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListRuns = 5;
constexpr int kStartRuns = 21;
constexpr int kRecords = 100000;
constexpr int kRowsPerPage = 7;  // below the 16-row header, on rows 17 to 23
constexpr int kRunTimeoutMs = 120000;

const std::string kPausePrompt = "\x1b[1;30md ]";   // the end of "[ paused ]" as sent
const std::string kFooterPrompt = "\x1b[1;30mr ]";  // the end of "[ press enter ]"

std::vector<CallerSpec> Callers(int n) {
  std::vector<CallerSpec> v;
  v.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    v.push_back({static_cast<uint8_t>(i % 3 + 1), "Caller " + std::to_string(i + 1), "Alias" + std::to_string(i + 1),
                 "Town " + std::to_string(i + 1), i % 10 == 2 ? 0 : 38400 + i % 1000,
                 static_cast<uint8_t>(i % 50 == 0 ? 0x01 : 0x84)});
  return v;
}

// The same calls as Synchronet writes them, in data/ of the node's directory: the rate column's
// word in place of the number (a local call, Ezycom's rate 0, came in over SSH). Written a
// line at a time, and the heap given back after: a door forked from here starts with the
// benchmark's resident pages, which its peak memory would count.
std::string SynchronetData(const BenchNode& node, int n) {
  const std::string data = node.dir.path + "/sbbs/data";
  std::filesystem::create_directories(data);
  std::ofstream out(data + "/logon.jsonl", std::ios::binary);
  const time_t noon = LocalNoon(0);
  long i = 0;
  for (const CallerSpec& c : Callers(n)) {
    SynchronetCall s;
    s.time = noon + static_cast<time_t>(i / 10);
    s.node = c.node;
    s.protocol = s.connection = c.rate == 0 ? "SSH" : "Telnet";
    s.name = c.name;
    s.alias = c.alias;
    s.location = c.location;
    s.totalLogons = c.flags & 0x01 ? 1 : 12;
    out << SynchronetLine(s, 4100 + i++);
  }
  malloc_trim(0);
  return "VANTOBEL_CALLERS=synchronet:" + data;
}

struct ProcessRun {
  bool ok = false;
  std::string why;
  double seconds = 0;     // fork to exit (and the caller's end drained)
  double firstByte = 0;   // fork to the first byte read
  long maxRssKiB = 0;
  double cpuSeconds = 0;  // the door's own, user and system
  long prompts = 0;
  std::size_t received = 0;
};

// Counts the places where `pattern` ends in a stream read piece by piece.
struct Matcher {
  std::string pattern, tail;
  long Feed(const char* data, std::size_t n) {
    std::string s = tail;
    s.append(data, n);
    long found = 0;
    for (std::size_t at = s.find(pattern); at != std::string::npos; at = s.find(pattern, at + pattern.size()))
      ++found;
    std::size_t keep = std::min(s.size(), pattern.size() - 1);
    tail = s.substr(s.size() - keep);
    return found;
  }
};

ProcessRun RunDoor(const BenchNode& node, std::vector<std::string> env = {}) {
  ProcessRun r;
  if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
  int fd = -1;
  const auto t0 = Clock::now();
  pid_t pid = BenchStartDoor(node, env, {}, fd);
  if (pid < 0) {
    r.why = "fork";
    return r;
  }

  Matcher pause{kPausePrompt, {}}, footer{kFooterPrompt, {}};
  std::vector<char> buf(1 << 16);
  bool first = true, timedOut = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, kRunTimeoutMs);
    if (ready == 0) {
      timedOut = true;
      break;
    }
    if (ready < 0) continue;
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;  // the door has ended: its end of the socket is closed
    if (first) {
      r.firstByte = std::chrono::duration<double>(Clock::now() - t0).count();
      first = false;
    }
    r.received += static_cast<std::size_t>(n);
    const long pages = pause.Feed(buf.data(), static_cast<std::size_t>(n));
    const long ends = footer.Feed(buf.data(), static_cast<std::size_t>(n));
    r.prompts += pages;
    for (long i = 0; i < pages + ends; ++i) (void)!write(fd, "\r", 1);
  }
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  r.maxRssKiB = usage.ru_maxrss;
  r.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (timedOut)
    r.why = "timed out";
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    r.why = "exit status " + std::to_string(status);
  else
    r.ok = true;
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Figure(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
  state.counters[name] = Median(v);
  state.counters[name + "_min"] = *std::min_element(v.begin(), v.end());
  state.counters[name + "_max"] = *std::max_element(v.begin(), v.end());
}

// The calls of Callers(n) as ENiGMA½ keeps them, dated today: a user each, N as the
// account made in the session, D as a download (P has no ENiGMA event). Written by a child
// process: SQLite's memory for 100,000 calls would stay in this one, and every door forked
// from it later would start slower for it.
struct EnigmaNode {
  BenchNode node;
  std::string callers;
  explicit EnigmaNode(int n) : node(Callers(0)), callers("enigma:" + node.dir.path + "/db") {
    AwayFromMidnight(120);
    const pid_t writer = fork();
    if (writer == 0) {
      EnigmaDb e(node.dir.path + "/db");
      e.Begin();
      const time_t start = time(nullptr) - n / 10;
      const std::vector<CallerSpec> callers = Callers(n);
      for (std::size_t i = 0; i < callers.size(); ++i) {
        const CallerSpec& c = callers[i];
        const int id = static_cast<int>(i + 1);
        e.AddUser({id, c.alias, c.name, c.location});
        EnigmaCall call;
        call.userId = id;
        call.node = c.node;
        call.at = start + static_cast<time_t>(i / 10);
        call.ms = static_cast<int>(i % 10) * 100;
        call.newUser = (c.flags & 0x01) != 0;
        if ((c.flags & 0x04) != 0) call.events = {"dl_files"};
        e.AddCall(call);
      }
      e.Commit();
      _exit(0);
    }
    waitpid(writer, nullptr, 0);
  }
};

void ListRuns(benchmark::State& state, const BenchNode& node, const std::vector<std::string>& env) {
  std::vector<double> rate, rss, seconds, cpu;
  for (auto _ : state) {
    for (int i = 0; i < kListRuns; ++i) {
      ProcessRun r = RunDoor(node, env);
      if (!r.ok || r.prompts != kRecords / kRowsPerPage) {
        state.SkipWithError((r.ok ? "pause prompts: " + std::to_string(r.prompts) : r.why).c_str());
        return;
      }
      rate.push_back(kRecords / r.seconds);
      rss.push_back(static_cast<double>(r.maxRssKiB));
      seconds.push_back(r.seconds);
      cpu.push_back(r.cpuSeconds);
    }
  }
  Figure(state, "records_per_s", rate);
  Figure(state, "max_rss_KiB", rss);
  Figure(state, "run_s", seconds);
  Figure(state, "door_cpu_s", cpu);
  state.counters["runs"] = kListRuns;
}

void StartRuns(benchmark::State& state, const BenchNode& node, const std::vector<std::string>& env) {
  std::vector<double> ms, rss;
  for (auto _ : state) {
    for (int i = 0; i < kStartRuns; ++i) {
      ProcessRun r = RunDoor(node, env);
      if (!r.ok) {
        state.SkipWithError(r.why.c_str());
        return;
      }
      ms.push_back(r.firstByte * 1000);
      rss.push_back(static_cast<double>(r.maxRssKiB));
    }
  }
  Figure(state, "first_byte_ms", ms);
  Figure(state, "max_rss_KiB", rss);
  state.counters["runs"] = kStartRuns;
}

void BM_Bulletin100k(benchmark::State& state) {
  const BenchNode node(Callers(kRecords));
  ListRuns(state, node, {});
}
BENCHMARK(BM_Bulletin100k)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StartUp(benchmark::State& state) {
  const BenchNode node(Callers(kRowsPerPage));
  StartRuns(state, node, {});
}
BENCHMARK(BM_StartUp)->Iterations(1)->Unit(benchmark::kMillisecond);

// The list is of today: a run that would cross midnight waits for the new day.
void BM_Synchronet100k(benchmark::State& state) {
  AwayFromMidnight(120);
  const BenchNode node({});
  ListRuns(state, node, {SynchronetData(node, kRecords)});
}
BENCHMARK(BM_Synchronet100k)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StartUpSynchronet(benchmark::State& state) {
  AwayFromMidnight(60);
  const BenchNode node({});
  StartRuns(state, node, {SynchronetData(node, kRowsPerPage)});
}
BENCHMARK(BM_StartUpSynchronet)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Enigma100k(benchmark::State& state) {
  const EnigmaNode e(kRecords);
  ListRuns(state, e.node, {"VANTOBEL_CALLERS=" + e.callers});
}
BENCHMARK(BM_Enigma100k)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EnigmaStartUp(benchmark::State& state) {
  const EnigmaNode e(kRowsPerPage);
  StartRuns(state, e.node, {"VANTOBEL_CALLERS=" + e.callers});
}
BENCHMARK(BM_EnigmaStartUp)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
