// The protocol between a door and the watchers of its local screen, both ways, as pure byte
// codecs. Every message is a type byte, a 16-bit little-endian length and that many bytes.
// The first message each side sends is a hello with the protocol's version; a peer that
// breaks any rule is garbage, and nothing it sends after that is taken.
//
//   door -> watcher  Hello   version, node (16 bits), since (64-bit Unix seconds), minutes left
//                            (16 bits, signed), watchers attached, the caller's name
//                    Cells   runs of cells: row 0-24, column 0-79, count, then count pairs of
//                            character and attribute, none past the row's end
//                    Cursor  column 1-80, row 1-25
//                    End     exit code, the reason's length and word, the message
//   watcher -> door  Hello   version (the watcher attaches: it wants the screen)
//                    Key     one PC key: a character other than 0, or 0 and a scan code; 0
//                            and 35 (Alt-H) only once the watcher's sysop said yes to hanging
//                            up, and the door hangs up at once
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console/screen.h"

constexpr uint8_t kWatchVersion = 1;

enum class WatchType : uint8_t { Hello = 1, Cells = 2, Cursor = 3, End = 4, Key = 5 };
enum class WatchSide : uint8_t { Door, Watcher };  // who sends what a decoder reads
enum class WatchError : uint8_t { None, Garbage, Version };

constexpr std::size_t kWatchMaxName = 255;
constexpr std::size_t kWatchMaxCells = 8192;  // payload of one Cells message

struct WatchHello {
  uint8_t version = kWatchVersion;
  int node = 0;
  int64_t since = 0;
  int minutesLeft = 0;
  int watchers = 0;
  std::string name;
};

struct WatchMessage {
  WatchType type = WatchType::Hello;
  WatchHello hello;             // Hello (from a watcher only the version)
  std::string_view cells;       // Cells: the runs, checked; valid until the next feed
  uint8_t column = 0, row = 0;  // Cursor
  uint8_t key[2] = {};          // Key
  int keyLength = 0;
  uint8_t exitCode = 0;  // End
  std::string reason, message;
};

struct WatchDecoder {
  WatchSide from = WatchSide::Door;
  bool greeted = false;
  WatchError error = WatchError::None;
  uint8_t peerVersion = 0;  // with WatchError::Version: the version the peer speaks
  std::string buffer;
  std::size_t at = 0;
};

// Takes bytes as they come; Next gives the messages they complete, one at a time. Next is
// false when more bytes are needed or when the peer has broken a rule (error is set; it stays).
void WatchDecoderFeed(WatchDecoder& d, const uint8_t* data, std::size_t length);
bool WatchDecoderNext(WatchDecoder& d, WatchMessage& m);

// Writes a Cells message's runs into a screen.
void WatchApplyCells(std::string_view runs, ScreenCell (*cells)[kScreenColumns]);

void WatchPutHello(std::string& out, const WatchHello& hello);  // the door's
void WatchPutAttach(std::string& out);                          // the watcher's hello
// The cells of `now` that differ from `seen` (all of them with `full`) as Cells messages;
// `seen` takes them. False when nothing differed.
bool WatchPutCells(std::string& out, const ScreenCell (*now)[kScreenColumns], ScreenCell (*seen)[kScreenColumns],
                   bool full);
void WatchPutCursor(std::string& out, int column, int row);
void WatchPutKey(std::string& out, const uint8_t* key, int length);
void WatchPutEnd(std::string& out, int exitCode, const std::string& reason, const std::string& message);
