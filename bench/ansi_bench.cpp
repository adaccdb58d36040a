// The local emulator on a large ANSI stream of the kind display files and the bulletin send:
// text runs (with CP437 block characters), colour changes, cursor moves, line ends, erases.
// The door is local (nothing goes to a serial driver) and the screen is video memory only.
// libvterm renders the same stream for scale.
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <algorithm>
#include <random>
#include <vector>
#include <string>

#include "door/ansi.h"
#include "door/console.h"
#include "door/state.h"

namespace {

std::string MakeStream(std::size_t size) {
  std::mt19937 rng(42);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  std::string s;
  s.reserve(size + 128);
  int column = 1;
  while (s.size() < size) {
    switch (pick(0, 9)) {
      case 0:
      case 1:
      case 2:
      case 3: {  // text, up to the right edge
        int length = std::min(pick(4, 60), 81 - column);
        for (int i = 0; i < length; ++i)
          s.push_back(static_cast<char>(pick(0, 7) == 0 ? pick(0xB0, 0xDF) : pick(' ', '~')));
        column += length;
        if (column > 80) column = 1;
        break;
      }
      case 4:
        s += "\r\n";
        column = 1;
        break;
      case 5:
      case 6:  // colours
        s += pick(0, 1) ? "\x1b[0;1;3" : "\x1b[3";
        s.push_back(static_cast<char>('0' + pick(0, 7)));
        if (pick(0, 1)) {
          s += ";4";
          s.push_back(static_cast<char>('0' + pick(0, 7)));
        }
        s += 'm';
        break;
      case 7:  // absolute move
        column = pick(1, 80);
        s += "\x1b[" + std::to_string(pick(1, 25)) + ";" + std::to_string(column) + "H";
        break;
      case 8: {  // relative move
        static const char kFinal[] = "ABCD";
        s += "\x1b[" + std::to_string(pick(1, 5));
        s.push_back(kFinal[pick(0, 3)]);
        break;
      }
      case 9:
        s += "\x1b[K";
        break;
    }
  }
  return s;
}

const std::string& Stream() {
  static const std::string stream = MakeStream(4u << 20);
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
