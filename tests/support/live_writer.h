// Test support: a host writing its caller file in a thread of its own, at uneven moments a few
// milliseconds apart, stopped and joined however the test ends. A real host writes once a
// call; on a busy machine one write can take a few hundred microseconds, and a host that
// wrote again at once would leave its file in the middle of a write most of the time.
#pragma once
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

struct LiveWriter {
  std::atomic<bool> done{false};
  std::atomic<long> rounds{0};  // writes done
  std::thread thread;
  explicit LiveWriter(std::function<void()> write)
      : thread([this, write] {
          unsigned seed = 1;
          while (!done) {
            write();
            ++rounds;
            seed = seed * 1103515245u + 12345u;
            usleep(2000 + (seed >> 16) % 6000);  // 2 to 8 ms
          }
        }) {}
  ~LiveWriter() {
    done = true;
    thread.join();
  }
  LiveWriter(const LiveWriter&) = delete;
  LiveWriter& operator=(const LiveWriter&) = delete;
};
