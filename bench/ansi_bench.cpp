// The local emulator on a large ANSI stream of the kind display files and the bulletin send:
// text runs (with CP437 block characters), colour changes, cursor moves, line ends, erases.
// The door is local (nothing goes to a serial driver) and the screen is video memory only.
// libvterm renders the same stream for scale.
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <algorithm>
#include <vector>
#include <string>

#include "bench/ansi_stream.h"
#include "door/ansi.h"
#include "door/console.h"
#include "door/state.h"

namespace {

const std::string& Stream() {
  static const std::string stream = MakeAnsiStream(4u << 20);
  return stream;
}

void LocalDoor() {
  DoorStateReset();
  Door.localMode = 1;
  Door.ansiEnabled = 1;
  AnsiReset();
  ConsoleStart();
}

void BM_AnsiWrite(benchmark::State& state) {
  const std::string& s = Stream();
  LocalDoor();
  for (auto _ : state) {
    AnsiWrite(s.data(), s.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_AnsiWrite)->Unit(benchmark::kMillisecond);

// As the output core feeds it: one text of at most 255 characters at a time.
void BM_AnsiWriteTexts(benchmark::State& state) {
  const std::string& s = Stream();
  std::vector<Text> texts;
  for (std::size_t i = 0; i < s.size(); i += kTextMax) texts.push_back(s.substr(i, kTextMax));
  LocalDoor();
  for (auto _ : state) {
    for (const Text& t : texts) AnsiWrite(t);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_AnsiWriteTexts)->Unit(benchmark::kMillisecond);

// One character at a time, for what the run paths save.
void BM_AnsiPutChar(benchmark::State& state) {
  const std::string& s = Stream();
  LocalDoor();
  for (auto _ : state) {
    for (char c : s) AnsiPutChar(static_cast<uint8_t>(c));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_AnsiPutChar)->Unit(benchmark::kMillisecond);

void BM_VTerm(benchmark::State& state) {
  const std::string& s = Stream();
  VTerm* vt = vterm_new(25, 80);
  vterm_set_utf8(vt, 0);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  // libvterm 0.1 crashes on one 4 MiB write; 64 KiB pieces cost it nothing measurable.
  constexpr std::size_t kPiece = 64 << 10;
  for (auto _ : state) {
    for (std::size_t i = 0; i < s.size(); i += kPiece)
      vterm_input_write(vt, s.data() + i, std::min(kPiece, s.size() - i));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  vterm_free(vt);
}
BENCHMARK(BM_VTerm)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
