// vantobel render of the 100,000 calls BM_Bulletin100k lists (the same node directory and
// records), each format a run of the built program from fork to exit, the file written whole:
//   BM_Render100k/<format>   records per second, run time, peak resident memory, file size
// Each figure is the median of several runs (their minimum and maximum beside it).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_door.h"
#include "bench_figures.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr int kRecords = 100000;
constexpr const char* kFormats[] = {"ans", "utf8", "text", "html", "json"};

struct RenderRun {
  bool ok = false;
  double seconds = 0;
  long maxRssKiB = 0;
  long long bytes = 0;
};

RenderRun Render(const BenchNode& node, const char* format, const std::string& out) {
  RenderRun r;
  const char* bin = std::getenv("VANTOBEL_BIN");
  if (bin == nullptr) bin = VANTOBEL_BIN;
  std::vector<std::string> words = {bin, "render", "--format", format, "--out", out};
  std::vector<std::string> env = {"EZY=" + node.ezy};
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(node.dir.path.c_str()) != 0) _exit(126);
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(bin, argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.maxRssKiB = usage.ru_maxrss;
  struct stat st {};
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && stat(out.c_str(), &st) == 0;
  r.bytes = st.st_size;
  return r;
}

void BM_Render100k(benchmark::State& state) {
  const char* format = kFormats[state.range(0)];
  const BenchNode node(BenchCallers(kRecords));
  malloc_trim(0);
  const std::string out = node.dir.path + "/callers." + format;
  std::vector<double> rate, seconds, rss;
  double bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      const RenderRun r = Render(node, format, out);
      if (!r.ok) {
        state.SkipWithError("render failed");
        return;
      }
      rate.push_back(kRecords / r.seconds);
      seconds.push_back(r.seconds);
      rss.push_back(static_cast<double>(r.maxRssKiB));
      bytes = static_cast<double>(r.bytes);
    }
  }
  state.SetLabel(format);
  Figure(state, "records_per_s", rate);
  Figure(state, "run_s", seconds);
  Figure(state, "max_rss_KiB", rss);
  state.counters["file_bytes"] = bytes;
  state.counters["runs"] = kRuns;
}
BENCHMARK(BM_Render100k)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
