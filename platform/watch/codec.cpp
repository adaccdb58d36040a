/*
 * Packs and unpacks the messages between the door and its watchers: a type byte, a two-byte length
 * and the payload. The WatchPut functions append to a string; the receiver hands bytes to
 * WatchDecoderFeed in pieces of any size, then calls WatchDecoderNext until it returns false. The
 * first error sticks and stops the decoder for good. The cells of a message point into the
 * decoder's buffer, so they must be applied before the next feed.
 */
#include "platform/watch/codec.h"

#include <cstring>

namespace {

constexpr std::size_t kHeader = 3;
constexpr std::size_t kDoorHelloFixed = 14;  // version, node, since, minutes, watchers
constexpr std::size_t kHelloLimit = 1024;    // a later version's hello may be longer
// Row, column and cell count, followed by two bytes per cell, character then attribute.
constexpr std::size_t kRunHeader = 3;

// Low byte first whatever the host's order: 34h 12h reads as 1234h.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void Put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8 & 0xFF));
}

void PutHeader(std::string& out, WatchType type, std::size_t length) {
  out.push_back(static_cast<char>(type));
  Put16(out, static_cast<unsigned>(length));
}

// The longest payload of a type from a side; 0: that side never sends it.
std::size_t Limit(WatchSide from, WatchType type) {
  // The wide limit holds for both sides, so that a longer hello reaches the version check and is
  // reported as Version, not as Garbage.
  if (type == WatchType::Hello) return kHelloLimit;
  if (from == WatchSide::Watcher) return type == WatchType::Key ? 2 : 0;
  switch (type) {
    case WatchType::Cells: return kWatchMaxCells;
    case WatchType::Cursor: return 2;
    case WatchType::End: return 2 + 2 * 255;
    default: return 0;
  }
}

bool RunsValid(const uint8_t* p, std::size_t n) {
  if (n == 0) return false;
  std::size_t i = 0;
  while (i < n) {
    if (n - i < kRunHeader) return false;
    const unsigned row = p[i], column = p[i + 1], count = p[i + 2];
    // The values come from single bytes, so column + count cannot wrap. A zero count is refused
    // here, and i never passes n, which keeps the subtractions from going below zero.
    if (row >= kScreenRows || column >= kScreenColumns || count == 0 || column + count > kScreenColumns) return false;
    i += kRunHeader;
    if (n - i < 2 * count) return false;
    i += 2 * count;
  }
  return true;
}

bool ParseHello(WatchDecoder& d, const uint8_t* p, std::size_t n, WatchMessage& m) {
  if (n < 1) return false;
  // The version is looked at before the length, because another version may lay out the rest
  // differently.
  if (p[0] != kWatchVersion) {
    d.error = WatchError::Version;
    d.peerVersion = p[0];
    return false;
  }
  m.hello = WatchHello{};
  if (d.from == WatchSide::Watcher) return n == 1;
  if (n < kDoorHelloFixed || n > kDoorHelloFixed + kWatchMaxName) return false;
  m.hello.node = Get16(p + 1);
  m.hello.since = static_cast<int64_t>(Get64(p + 3));
  // The cast through int16_t brings the sign back: FFFFh is -1.
  m.hello.minutesLeft = static_cast<int16_t>(Get16(p + 11));
  m.hello.watchers = p[13];
  m.hello.name.assign(reinterpret_cast<const char*>(p + kDoorHelloFixed), n - kDoorHelloFixed);
  return true;
}

bool Parse(WatchDecoder& d, WatchType type, const uint8_t* p, std::size_t n, WatchMessage& m) {
  m.type = type;
  switch (type) {
    case WatchType::Hello: return ParseHello(d, p, n, m);
    case WatchType::Cells:
      if (!RunsValid(p, n)) return false;
      m.cells = std::string_view(reinterpret_cast<const char*>(p), n);
      return true;
    case WatchType::Cursor:
      if (n != 2 || p[0] < 1 || p[0] > kScreenColumns || p[1] < 1 || p[1] > kScreenRows) return false;
      m.column = p[0];
      m.row = p[1];
      return true;
    case WatchType::End: {
      // The order matters: the reason must fit before its length is subtracted, or the unsigned
      // result would wrap. With n = 10 and a reason of 4 bytes, 4 are left for the message.
      if (n < 2 || 2u + p[1] > n || n - 2 - p[1] > 255) return false;
      m.exitCode = p[0];
      m.reason.assign(reinterpret_cast<const char*>(p + 2), p[1]);
      m.message.assign(reinterpret_cast<const char*>(p + 2 + p[1]), n - 2 - p[1]);
      return true;
    }
    case WatchType::Key:
      // A key is one nonzero byte, or a zero followed by a nonzero code; a lone zero is refused.
      if (n == 1 && p[0] != 0) {
        m.key[0] = p[0];
        m.keyLength = 1;
        return true;
      }
      if (n == 2 && p[0] == 0 && p[1] != 0) {
        m.key[0] = 0;
        m.key[1] = p[1];
        m.keyLength = 2;
        return true;
      }
      return false;
  }
  return false;
}

}  // namespace

void WatchDecoderFeed(WatchDecoder& d, const uint8_t* data, std::size_t length) {
  if (d.error != WatchError::None || length == 0) return;
  // What was taken goes before the buffer grows: a string_view handed out is then stale anyway.
  if (d.at > 0) {
    d.buffer.erase(0, d.at);
    d.at = 0;
  }
  d.buffer.append(reinterpret_cast<const char*>(data), length);
}

bool WatchDecoderNext(WatchDecoder& d, WatchMessage& m) {
  if (d.error != WatchError::None) return false;
  const std::size_t left = d.buffer.size() - d.at;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(d.buffer.data()) + d.at;
  if (left < 1) return false;
  const WatchType type = static_cast<WatchType>(p[0]);
  const bool known = p[0] >= static_cast<uint8_t>(WatchType::Hello) && p[0] <= static_cast<uint8_t>(WatchType::Key);
  // A peer starts with its hello and says it once.
  if (!known || (type == WatchType::Hello) == d.greeted || Limit(d.from, type) == 0) {
    d.error = WatchError::Garbage;
    return false;
  }
  if (left < kHeader) return false;
  const std::size_t n = Get16(p + 1);
  if (n > Limit(d.from, type)) {
    d.error = WatchError::Garbage;
    return false;
  }
  // False with no error set means the message is not complete yet. Nothing has been taken, so the
  // next call starts again at the same type byte.
  if (left < kHeader + n) return false;
  if (!Parse(d, type, p + kHeader, n, m)) {
    // ParseHello may already have set Version, which must not be overwritten.
    if (d.error == WatchError::None) d.error = WatchError::Garbage;
    return false;
  }
  // Only the position moves; the bytes stay in the buffer because m.cells may point at them.
  d.at += kHeader + n;
  d.greeted = true;
  return true;
}

void WatchApplyCells(std::string_view runs, ScreenCell (*cells)[kScreenColumns]) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(runs.data());
  std::size_t i = 0;
  while (i + kRunHeader <= runs.size()) {
    const unsigned row = p[i], column = p[i + 1], count = p[i + 2];
    i += kRunHeader;
    // The decoder checked the runs; the bounds are kept here too, for any other caller.
    if (row >= kScreenRows || column + count > kScreenColumns || i + 2 * count > runs.size()) return;
    for (unsigned k = 0; k < count; ++k, i += 2) cells[row][column + k] = {p[i], p[i + 1]};
  }
}

void WatchPutHello(std::string& out, const WatchHello& hello) {
  const std::size_t nameLength = hello.name.size() < kWatchMaxName ? hello.name.size() : kWatchMaxName;
  PutHeader(out, WatchType::Hello, kDoorHelloFixed + nameLength);
  out.push_back(static_cast<char>(kWatchVersion));
  Put16(out, static_cast<unsigned>(hello.node) & 0xFFFF);
  const uint64_t since = static_cast<uint64_t>(hello.since);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(since >> (8 * i) & 0xFF));
  Put16(out, static_cast<uint16_t>(static_cast<int16_t>(hello.minutesLeft)));
  // Capped to fit the byte: 300 goes out as 255, where plain truncation would give 44.
  out.push_back(static_cast<char>(hello.watchers > 255 ? 255 : hello.watchers));
  out.append(hello.name, 0, nameLength);
}

void WatchPutAttach(std::string& out) {
  PutHeader(out, WatchType::Hello, 1);
  out.push_back(static_cast<char>(kWatchVersion));
}

// Appends the cells that differ from seen, or all of them when full is set, and returns whether it
// added any. It updates seen as it writes, so the caller must deliver what was appended, or later
// differences start from a screen the watcher never got.
bool WatchPutCells(std::string& out, const ScreenCell (*now)[kScreenColumns], ScreenCell (*seen)[kScreenColumns],
                   bool full) {
  auto same = [&](int r, int c) { return now[r][c].ch == seen[r][c].ch && now[r][c].attr == seen[r][c].attr; };
  std::size_t start = std::string::npos;  // where the open message's header is
  bool any = false;
  for (int r = 0; r < kScreenRows; ++r) {
    if (!full && std::memcmp(now[r], seen[r], sizeof now[r]) == 0) continue;
    int c = 0;
    while (c < kScreenColumns) {
      if (!full && same(r, c)) {
        ++c;
        continue;
      }
      // A run goes on over one unchanged cell: its two bytes cost less than a new run's header.
      int end = c + 1;
      while (end < kScreenColumns && (full || !same(r, end) || (end + 1 < kScreenColumns && !same(r, end + 1)))) ++end;
      const std::size_t runBytes = kRunHeader + 2 * static_cast<std::size_t>(end - c);
      // A run is never split: when it would push the payload past kWatchMaxCells, the open message
      // gets its length and a new one starts.
      if (start == std::string::npos || out.size() - start - kHeader + runBytes > kWatchMaxCells) {
        if (start != std::string::npos) {
          const std::size_t n = out.size() - start - kHeader;
          out[start + 1] = static_cast<char>(n & 0xFF);
          out[start + 2] = static_cast<char>(n >> 8);
        }
        // An offset, not a pointer, since out may move in memory as it grows. The zero length
        // written next is filled in when the message closes.
        start = out.size();
        PutHeader(out, WatchType::Cells, 0);
      }
      out.push_back(static_cast<char>(r));
      out.push_back(static_cast<char>(c));
      out.push_back(static_cast<char>(end - c));
      for (int k = c; k < end; ++k) {
        out.push_back(static_cast<char>(now[r][k].ch));
        out.push_back(static_cast<char>(now[r][k].attr));
        seen[r][k] = now[r][k];
      }
      any = true;
      c = end;
    }
  }
  // Closes the last message. When nothing changed none was opened, as the decoder refuses an empty
  // payload.
  if (start != std::string::npos) {
    const std::size_t n = out.size() - start - kHeader;
    out[start + 1] = static_cast<char>(n & 0xFF);
    out[start + 2] = static_cast<char>(n >> 8);
  }
  return any;
}

void WatchPutCursor(std::string& out, int column, int row) {
  // The position is 1-based, and the decoder takes a value outside the screen as garbage, so it is
  // clamped before sending.
  column = column < 1 ? 1 : (column > kScreenColumns ? kScreenColumns : column);
  row = row < 1 ? 1 : (row > kScreenRows ? kScreenRows : row);
  PutHeader(out, WatchType::Cursor, 2);
  out.push_back(static_cast<char>(column));
  out.push_back(static_cast<char>(row));
}

// The key is not checked: the caller must pass one nonzero byte or a zero and a nonzero code, or
// the receiving decoder stops with Garbage.
void WatchPutKey(std::string& out, const uint8_t* key, int length) {
  PutHeader(out, WatchType::Key, static_cast<std::size_t>(length));
  out.append(reinterpret_cast<const char*>(key), static_cast<std::size_t>(length));
}

void WatchPutEnd(std::string& out, int exitCode, const std::string& reason, const std::string& message) {
  // The reason's length travels in one byte, hence 255. The message has no length of its own and
  // takes the rest of the payload.
  const std::size_t r = reason.size() < 255 ? reason.size() : 255;
  const std::size_t m = message.size() < 255 ? message.size() : 255;
  PutHeader(out, WatchType::End, 2 + r + m);
  // Only the low byte of the exit code is sent, so 256 arrives as 0.
  out.push_back(static_cast<char>(exitCode & 0xFF));
  out.push_back(static_cast<char>(r));
  out.append(reason, 0, r);
  out.append(message, 0, m);
}
