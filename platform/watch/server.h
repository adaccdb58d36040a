// The door's watch server as its files share it: the one record of the socket, the watchers
// and the keys they sent, and what the watch device asks of the server. Included only by
// platform/watch/server.cpp and device.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/console/screen.h"
#include "platform/watch/codec.h"

constexpr int kMaxPeers = 16;
constexpr long long kDefaultStallNs = 10000000000LL;
constexpr int kQueueSize = 256;

struct WatchPeer {
  int fd = -1;
  bool attached = false;  // said hello: sent the screen, its keys count
  bool redraw = false;    // its backlog was dropped: a full screen once it takes bytes
  WatchDecoder in;
  std::string out;
  std::size_t sent = 0;
  std::size_t mark = 0;    // a message starts here, at or before `sent`
  long long since = 0;     // connected
  long long waiting = 0;   // output has waited, untaken, since then (0: none waits)
  bool wantsRoom = false;  // in the poll set for room to write, not only for input
};

struct WatchServer {
  bool configured = false;  // DOOR_WATCH read
  bool enabled = true;
  bool serving = false;
  int node = 0;
  std::string name;
  int minutes = 0;
  int64_t since = 0;
  int dirFd = -1, lockFd = -1, listenFd = -1, pollFd = -1;  // dirFd: the directory checked
  int spareFd = -1;                                         // held for a connection when no descriptor is left
  WatchPeer peers[kMaxPeers];
  int attached = 0;
  ScreenCell seen[kScreenRows][kScreenColumns] = {};  // the screen as every watcher has it
  int cursorColumn = 0, cursorRow = 0;
  uint8_t queue[kQueueSize] = {};
  int head = 0, count = 0;
  int calls = 0;
  bool afterSleep = false;  // a short sleep (or a stalled send) served the sysop's side: look
  long long lastLook = 0, lastUpdate = 0;
  long long stallNs = kDefaultStallNs;
  std::size_t largest = 0;
};

extern WatchServer WatchSocket;

// The server's side of a key wait: looks at the sockets when it is time.
void WatchLook();
// What changed on the screen goes to every watcher that is up to date.
void WatchUpdate(long long now);

// Puts the watch device in front of the console device in use, and takes it away again.
void WatchDeviceInstall();
void WatchDeviceRemove();
