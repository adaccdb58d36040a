// The whole program as a BBS runs it: the built vantobel in a node directory (vantobel.cfg,
// DOOR.SYS on COM2: at 19200 with GR, vantobel.dat), the caller on a socket pair as DOOR_COM2,
// the local screen in memory, and the calls of today in one host's record beside a history of
// the size a host has after a year. This side plays the caller.
//
// Every figure is the median of several runs of the process (the runs' minimum and maximum
// beside it):
//   BM_True                 /bin/true started as the door is (fork, exec, exit): the floor
//   BM_FirstPage/<host>     fork to the first page's prompt with 300 calls today: the start-up,
//                           the header and the first seven rows, the source's record read
//                           (the telnet offer, sent before anything is read, does not count)
//   BM_ListFlat/<host>      50,000 calls today, every Enter typed ahead: records per second
//                           (throughput), the door's peak resident memory and CPU time
//   BM_ListPaged/<host>     the same, one Enter per page as it comes (a round trip a page)
//   BM_Pss200/<host>        200 doors at their first page prompt: the sum of their PSS
// The hosts: ezycom (TODAY.BBS), enigma (1,000,000 calls of history and 5,000 users),
// synchronet (a logon.jsonl never rotated: a year of 2 KB lines, a full user each, the day at its end), wwiv
// (a sysop log a day for a year), mystic (its ten kept calls: it keeps no more).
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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_door.h"
#include "bench_figures.h"
#include "support/day.h"
#include "support/hosts/enigma.h"
#include "support/hosts/mystic.h"
#include "support/hosts/synchronet.h"
#include "support/hosts/wwiv.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListRuns = 5;
constexpr int kStartRuns = 21;
constexpr int kToday = 300;        // the first page's day
constexpr int kListed = 50000;     // the listing's day
constexpr int kRowsPerPage = 7;    // below the 16-row header, on rows 17 to 23
constexpr int kHistoryDays = 365;  // Synchronet's and WWIV's year
constexpr int kEnigmaHistory = 1000000, kEnigmaUsers = 5000;
constexpr int kPssDoors = 200;
constexpr int kRunTimeoutMs = 300000;

const std::string kPausePrompt = "\x1b[1;30md ]";   // the end of "[ paused ]" as sent
const std::string kFooterPrompt = "\x1b[1;30mr ]";  // the end of "[ press enter ]"

// The day's n calls, from the morning on, ten a second: a day that has begun.
time_t TodayAt(int i) { return LocalNoon(0) - 11 * 3600 + i / 10; }

// Runs fn in a child: a host's writer for a large record keeps its heap (SQLite's cache, the
// lines) and a door forked from this process later would start with those pages resident.
template <typename F>
void InChild(F fn) {
  const pid_t writer = fork();
  if (writer == 0) {
    fn();
    _exit(0);
  }
  waitpid(writer, nullptr, 0);
}

// One host's record in a node's directory, and the setting that names it.
struct HostNode {
  BenchNode node{{}};
  std::vector<std::string> env;
};

void MakeEzycom(HostNode& h, int today) {
  InChild([&] { WriteCallerFile(h.node.ezy + "/TODAY.BBS", BenchCallers(today)); });
}

void MakeSynchronet(HostNode& h, int today) {
  const std::string data = h.node.dir.path + "/sbbs/data";
  std::filesystem::create_directories(data);
  InChild([&] {
    std::ofstream out(data + "/logon.jsonl", std::ios::binary);
    long total = 4100;
    // A year never rotated: a hundred calls a day, oldest first, as the logon module appends.
    for (int d = kHistoryDays; d >= 1; --d)
      for (int i = 0; i < 100; ++i) {
        SynchronetCall s;
        s.time = LocalNoon(d) - 10 * 3600 + i * 600;
        s.node = i % 4 + 1;
        s.name = "Old Caller " + std::to_string(i);
        s.alias = "Old" + std::to_string(i);
        s.location = "Town " + std::to_string(d);
        s.fullUser = true;
        out << SynchronetLine(s, total++);
      }
    int i = 0;
    for (const CallerSpec& c : BenchCallers(today)) {
      SynchronetCall s;
      s.time = TodayAt(i++);
      s.node = c.node;
      s.protocol = s.connection = c.rate == 0 ? "SSH" : "Telnet";
      s.name = c.name;
      s.alias = c.alias;
      s.location = c.location;
      s.totalLogons = c.flags & 0x01 ? 1 : 12;
      s.fullUser = true;
      out << SynchronetLine(s, total++);
    }
  });
  h.env = {"VANTOBEL_CALLERS=synchronet:" + data};
}

void MakeWwiv(HostNode& h, int today) {
  const std::string gfiles = h.node.dir.path + "/wwiv/gfiles";
  std::filesystem::create_directories(gfiles);
  InChild([&] {
    long number = 1000;
    for (int d = kHistoryDays; d >= 1; --d) {
      std::ofstream log(gfiles + "/" + WwivLogName(LocalNoon(d)), std::ios::binary);
      for (int i = 0; i < 100; ++i) {
        WwivLogon w;
        w.when = LocalNoon(d) - 10 * 3600 + i * 600;
        w.number = number++;
        w.name = "OLD CALLER " + std::to_string(i);
        w.user = i + 2;
        log << WwivLogText(w);
      }
    }
    std::vector<WwivLogon> calls;
    int i = 0;
    for (const CallerSpec& c : BenchCallers(today)) {
      WwivLogon w;
      w.when = TodayAt(i++);
      w.number = number++;
      w.name = c.alias;
      w.user = i + 1;
      w.speed = c.rate == 0 ? "SSH" : "TELNET";
      w.instance = c.node;
      w.newUser = (c.flags & 0x01) != 0;
      calls.push_back(w);
    }
    std::ofstream log(gfiles + "/" + WwivLogName(LocalNoon(0)), std::ios::binary);
    for (const WwivLogon& w : calls) log << WwivLogText(w);
    std::ofstream(gfiles + "/laston.txt", std::ios::binary) << WwivLastOnFile(calls, false);
  });
  h.env = {"VANTOBEL_CALLERS=wwiv:" + gfiles};
}

void MakeMystic(HostNode& h, int today) {  // ten calls: written here
  const std::string data = h.node.dir.path + "/mystic/data";
  std::vector<MysticCall> calls;
  int i = 0;
  for (const CallerSpec& c : BenchCallers(today)) {
    MysticCall m;
    m.when = TodayAt(i++ * 10);
    m.node = c.node;
    m.handle = c.alias;
    m.city = c.location;
    m.newUser = (c.flags & 0x01) != 0;
    m.callNum = static_cast<uint32_t>(5000 + i);
    calls.push_back(m);
  }
  WriteMysticCallers(data + "/callers.dat", calls);
  h.env = {"VANTOBEL_CALLERS=mystic:" + data};
}

// ENiGMA½'s db/ after a long run: a million calls over the year before today, by 5,000 users,
// and the day's calls after them (the host writer's own: a user each in turn, a download by
// turns), written in a child.
void MakeEnigma(HostNode& h, int today) {
  const std::string db = h.node.dir.path + "/enigma/db";
  InChild([&] {
    EnigmaHistory history;
    history.calls = kEnigmaHistory;
    history.users = kEnigmaUsers;
    history.today = today;
    EnigmaWriteHistory(db, history);
  });
  h.env = {"VANTOBEL_CALLERS=enigma:" + db};
}

using Maker = void (*)(HostNode&, int);
const std::map<std::string, Maker> kHosts = {
    {"ezycom", MakeEzycom}, {"enigma", MakeEnigma}, {"synchronet", MakeSynchronet},
    {"wwiv", MakeWwiv},     {"mystic", MakeMystic},
};

struct ProcessRun {
  bool ok = false;
  std::string why;
  double seconds = 0;    // fork to exit (and the caller's end drained)
  double firstPage = 0;  // fork to the first page's prompt
  long maxRssKiB = 0;
  double cpuSeconds = 0;
  long prompts = 0;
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

enum class Enters { AtEachPrompt, TypedAhead, FirstPageOnly };

// One door from fork to exit, its pages answered as `enters` says (FirstPageOnly: as at each
// prompt; only the first page's time counts).
ProcessRun RunDoor(const HostNode& h, Enters enters, long pages = 0) {
  ProcessRun r;
  std::vector<std::string> env = h.env;
  if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
  int fd = -1;
  const auto t0 = Clock::now();
  pid_t pid = BenchStartDoor(h.node, env, {}, fd);
  if (pid < 0) {
    r.why = "fork";
    return r;
  }
  Matcher pause{kPausePrompt, {}}, footer{kFooterPrompt, {}};
  std::vector<char> buf(1 << 16);
  bool timedOut = false;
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
    const long seen = pause.Feed(buf.data(), static_cast<std::size_t>(n));
    const long ends = footer.Feed(buf.data(), static_cast<std::size_t>(n));
    if (r.prompts == 0 && seen + ends > 0) r.firstPage = std::chrono::duration<double>(Clock::now() - t0).count();
    if (enters == Enters::TypedAhead && r.prompts == 0 && seen + ends > 0) {
      // Every page's Enter and the footer's at once; not before: a key that comes while the
      // header is shown is read (and dropped) by the display.
      const std::string all(static_cast<std::size_t>(pages + 1), '\r');
      (void)!write(fd, all.data(), all.size());
    }
    if (enters != Enters::TypedAhead)
      for (long i = 0; i < seen + ends; ++i) (void)!write(fd, "\r", 1);
    r.prompts += seen;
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

// The same start as the door's, of a program that does nothing.
void BM_True(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state)
    for (int i = 0; i < kStartRuns * 2; ++i) {
      const auto t0 = Clock::now();
      const pid_t pid = fork();
      if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
        char* envp[] = {nullptr};
        execve("/bin/true", argv, envp);
        _exit(127);
      }
      waitpid(pid, nullptr, 0);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  Figure(state, "run_ms", ms);
  state.counters["runs"] = kStartRuns * 2;
}
BENCHMARK(BM_True)->Iterations(1)->Unit(benchmark::kMillisecond);

void FirstPage(benchmark::State& state, const std::string& host) {
  AwayFromMidnight(600);
  HostNode h;
  kHosts.at(host)(h, kToday);
  malloc_trim(0);  // a door forked from here counts the benchmark's resident pages in its peak
  std::vector<double> ms, rss;
  for (auto _ : state)
    for (int i = 0; i < kStartRuns; ++i) {
      ProcessRun r = RunDoor(h, Enters::FirstPageOnly);
      if (!r.ok || r.firstPage == 0) {
        state.SkipWithError((r.ok ? std::string("no page prompt") : r.why).c_str());
        return;
      }
      ms.push_back(r.firstPage * 1000);
      rss.push_back(static_cast<double>(r.maxRssKiB));
    }
  Figure(state, "first_page_ms", ms);
  Figure(state, "max_rss_KiB", rss);
  state.counters["runs"] = kStartRuns;
}

void List(benchmark::State& state, const std::string& host, Enters enters) {
  AwayFromMidnight(1800);
  HostNode h;
  kHosts.at(host)(h, kListed);
  malloc_trim(0);
  const long pages = kListed / kRowsPerPage;
  std::vector<double> rate, rss, cpu;
  for (auto _ : state)
    for (int i = 0; i < kListRuns; ++i) {
      ProcessRun r = RunDoor(h, enters, pages);
      if (!r.ok || r.prompts != pages) {
        state.SkipWithError((r.ok ? "pause prompts: " + std::to_string(r.prompts) : r.why).c_str());
        return;
      }
      rate.push_back(kListed / r.seconds);
      rss.push_back(static_cast<double>(r.maxRssKiB));
      cpu.push_back(r.cpuSeconds);
    }
  Figure(state, "records_per_s", rate);
  Figure(state, "max_rss_KiB", rss);
  Figure(state, "door_cpu_s", cpu);
  state.counters["runs"] = kListRuns;
}

long PssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

// 200 doors of one node directory each at its first page's prompt, then ended.
void Pss200(benchmark::State& state, const std::string& host) {
  AwayFromMidnight(600);
  HostNode h;
  kHosts.at(host)(h, kToday);
  std::vector<std::string> env = h.env;
  if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
  for (auto _ : state) {
    std::vector<BenchDoor> doors;
    bool ok = true;
    for (int i = 0; i < kPssDoors && ok; ++i) {
      doors.push_back(BenchDoorStart(h.node, env, {"/N" + std::to_string(i + 1)}));
      std::size_t from = 0;
      ok = BenchCallerGets(doors.back(), kPausePrompt, from, 20000);
    }
    long pss = 0;
    for (const BenchDoor& d : doors) pss += PssKiB(d.pid);
    for (BenchDoor& d : doors) kill(d.pid, SIGTERM);
    for (BenchDoor& d : doors) {
      waitpid(d.pid, nullptr, 0);
      close(d.caller);
    }
    if (!ok) {
      state.SkipWithError("a door did not reach its first page");
      return;
    }
    state.counters["pss_MiB"] = static_cast<double>(pss) / 1024;
    state.counters["pss_per_door_KiB"] = static_cast<double>(pss) / kPssDoors;
  }
}

void Register() {
  for (const char* host : {"ezycom", "enigma", "synchronet", "wwiv", "mystic"})
    benchmark::RegisterBenchmark((std::string("BM_FirstPage/") + host).c_str(), FirstPage, std::string(host))
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  // Mystic keeps its last ten calls: no day of 50,000.
  for (const char* host : {"ezycom", "enigma", "synchronet", "wwiv"}) {
    benchmark::RegisterBenchmark((std::string("BM_ListFlat/") + host).c_str(), List, std::string(host),
                                 Enters::TypedAhead)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_ListPaged/") + host).c_str(), List, std::string(host),
                                 Enters::AtEachPrompt)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  for (const char* host : {"ezycom", "enigma", "synchronet"})
    benchmark::RegisterBenchmark((std::string("BM_Pss200/") + host).c_str(), Pss200, std::string(host))
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
