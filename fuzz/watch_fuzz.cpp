// The watch protocol's one decoder, both ways. Byte 0: bit 0 picks the side that sends (door or
// watcher), bits 1-7 the size of the pieces the rest arrives in. Every message taken is well
// formed (cells applied stay on the screen, a cursor on it, a key whole), nothing is taken once
// the peer is refused, and the door's cells of the input itself come back exactly.
#include <cstring>

#include "fuzz_support.h"
#include "platform/watch/codec.h"

namespace {

ScreenCell screen[kScreenRows][kScreenColumns];

void Decode(WatchSide from, std::size_t piece, const uint8_t* data, std::size_t size) {
  WatchDecoder d;
  d.from = from;
  bool refused = false;
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t n = size - at < piece ? size - at : piece;
    WatchDecoderFeed(d, data + at, n);
    WatchMessage m;
    while (WatchDecoderNext(d, m)) {
      FUZZ_ASSERT(!refused);
      switch (m.type) {
        case WatchType::Hello:
          FUZZ_ASSERT(m.hello.name.size() <= kWatchMaxName);
          break;
        case WatchType::Cells:
          FUZZ_ASSERT(from == WatchSide::Door && !m.cells.empty() && m.cells.size() <= kWatchMaxCells);
          WatchApplyCells(m.cells, screen);
          break;
        case WatchType::Cursor:
          FUZZ_ASSERT(m.column >= 1 && m.column <= kScreenColumns && m.row >= 1 && m.row <= kScreenRows);
          break;
        case WatchType::Key:
          FUZZ_ASSERT(from == WatchSide::Watcher);
          FUZZ_ASSERT((m.keyLength == 1 && m.key[0] != 0) || (m.keyLength == 2 && m.key[0] == 0 && m.key[1] != 0));
          break;
        case WatchType::End:
          FUZZ_ASSERT(from == WatchSide::Door && m.reason.size() <= 255 && m.message.size() <= 255);
          break;
      }
    }
    refused = refused || d.error != WatchError::None;
    FUZZ_ASSERT(refused == (d.error != WatchError::None));
  }
}

// The input as two screens, the second changed from the first: what a watcher makes of the
// changes is the second.
void RoundTrip(const uint8_t* data, std::size_t size) {
  static ScreenCell before[kScreenRows][kScreenColumns], after[kScreenRows][kScreenColumns];
  static ScreenCell seen[kScreenRows][kScreenColumns], watcher[kScreenRows][kScreenColumns];
  std::memset(before, 0, sizeof before);
  std::memcpy(before, data, size < sizeof before ? size : sizeof before);
  std::memcpy(after, before, sizeof after);
  for (std::size_t i = sizeof before; i + 2 < size; i += 3) {
    const std::size_t cell = (static_cast<std::size_t>(data[i]) << 8 | data[i + 1]) % (kScreenRows * kScreenColumns);
    after[cell / kScreenColumns][cell % kScreenColumns].ch ^= data[i + 2];
  }
  std::memcpy(seen, before, sizeof seen);
  std::memcpy(watcher, before, sizeof watcher);
  std::string stream;
  WatchPutHello(stream, WatchHello{});
  const bool changed = WatchPutCells(stream, after, seen, false);
  FUZZ_ASSERT(changed == (std::memcmp(before, after, sizeof before) != 0));
  WatchDecoder d;
  WatchDecoderFeed(d, reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  WatchMessage m;
  while (WatchDecoderNext(d, m))
    if (m.type == WatchType::Cells) WatchApplyCells(m.cells, watcher);
  FUZZ_ASSERT(d.error == WatchError::None);
  FUZZ_ASSERT(std::memcmp(watcher, after, sizeof after) == 0);
  FUZZ_ASSERT(std::memcmp(seen, after, sizeof after) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const WatchSide from = (data[0] & 1) != 0 ? WatchSide::Watcher : WatchSide::Door;
  const std::size_t piece = (data[0] >> 1) + 1u;
  Decode(from, piece, data + 1, size - 1);
  RoundTrip(data + 1, size - 1);
  return 0;
}
