// The idle waiter: when a polling loop sleeps and what it does first, and the wait that sleeps
// until something happens.
#include "platform/idle.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/process.h"

namespace {

std::string order;
void LinkHook() { order += "L"; }
void KeyboardHook() { order += "K"; }

class IdleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IdleActivity();
    order.clear();
  }
  void TearDown() override {
    IdleOnSleep(IdleSource::Link, nullptr);
    IdleOnSleep(IdleSource::Keyboard, nullptr);
    IdleWatch(IdleSource::Link, -1);
  }
};

TEST_F(IdleTest, SleepsAfterARunOfEmptyPolls) {
  long before = IdleSleeps();
  for (int i = 1; i < kIdlePolls; ++i) EXPECT_FALSE(IdleEmptyPoll());
  EXPECT_TRUE(IdleEmptyPoll());
  EXPECT_EQ(IdleSleeps(), before + 1);
  for (int i = 1; i < kIdlePolls; ++i) EXPECT_FALSE(IdleEmptyPoll());  // a new run starts
}

TEST_F(IdleTest, ActivityStartsTheRunAgain) {
  long before = IdleSleeps();
  for (int round = 0; round < 3; ++round) {
    for (int i = 1; i < kIdlePolls; ++i) IdleEmptyPoll();
    IdleActivity();
  }
  EXPECT_EQ(IdleSleeps(), before);
}

TEST_F(IdleTest, HooksRunBeforeEachSleep) {
  IdleOnSleep(IdleSource::Keyboard, KeyboardHook);
  IdleOnSleep(IdleSource::Link, LinkHook);
  for (int i = 0; i < 2 * kIdlePolls; ++i) IdleEmptyPoll();
  EXPECT_EQ(order, "LKLK");  // the link's output goes out before the screen is drawn
}

}  // namespace

// ---- the wait that sleeps until something happens

namespace {

using Clock = std::chrono::steady_clock;

int64_t dueAt = kIdleNever;
int64_t Due() { return dueAt; }

class IdleWaitTest : public IdleTest {
 protected:
  int sv[2] = {-1, -1};
  void SetUp() override {
    IdleTest::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    dueAt = kIdleNever;
  }
  void TearDown() override {
    IdleOnDue(IdleSource::Keyboard, nullptr);
    IdleWatch(IdleSource::Keyboard, -1);
    IdleTest::TearDown();
    close(sv[0]);
    close(sv[1]);
  }
  // Runs the wait; how long it took.
  static long WaitMs(int64_t due) {
    const auto t0 = Clock::now();
    IdleWait(due);
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  }
};

// Input wakes the wait (and the report is had once); until then it sleeps, with no timeout.
TEST_F(IdleWaitTest, SleepsUntilInputAndReportsItOnce) {
  IdleWatch(IdleSource::Link, sv[0]);
  std::thread caller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    (void)!write(sv[1], "k", 1);
  });
  const long ms = WaitMs(kIdleNever);
  caller.join();
  EXPECT_GE(ms, 140);
  EXPECT_TRUE(IdleAtRest());
  EXPECT_EQ(IdleReport(IdleSource::Link), kIdleReady);
  EXPECT_EQ(IdleReport(IdleSource::Link), 0u) << "taken by the first who asks";
  EXPECT_EQ(IdleReport(IdleSource::Keyboard), 0u);
  IdleActivity();
  EXPECT_FALSE(IdleAtRest());
}

// The earliest deadline ends the sleep: the caller's own or a source's, which is told.
TEST_F(IdleWaitTest, EndsAtTheEarliestDeadline) {
  IdleWatch(IdleSource::Link, sv[0]);
  IdleOnDue(IdleSource::Keyboard, Due);
  dueAt = ClockMs() + 60;
  long ms = WaitMs(ClockMs() + 2000);
  EXPECT_GE(ms, 55);
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(IdleReport(IdleSource::Keyboard), kIdleDue);
  EXPECT_EQ(IdleReport(IdleSource::Link), 0u);
  dueAt = kIdleNever;
  ms = WaitMs(ClockMs() + 80);
  EXPECT_GE(ms, 75);
  EXPECT_EQ(IdleReport(IdleSource::Keyboard), 0u);
}

// A deadline already gone by when the door goes to sleep, its own or a source's, on a clock held
// still: the wait returns at once and says which was due (a wait that took it for none, or
// for a later one, sleeps on and the alarm ends the child).
void WaitForADeadlineGoneBy(bool sourcesOwn) {
  alarm(5);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) _exit(2);
  IdleWatch(IdleSource::Link, sv[0]);
  ClockSetMs(100000);
  if (sourcesOwn) {
    dueAt = 99000;
    IdleOnDue(IdleSource::Keyboard, Due);
    IdleWait(kIdleNever);
    _exit(IdleReport(IdleSource::Keyboard) == kIdleDue ? 0 : 3);
  }
  IdleWait(99000);
  _exit(IdleReport(IdleSource::Link) == 0 ? 0 : 4);
}

TEST(IdleWaitDeathTest, ADeadlineGoneByReturnsAtOnce) {
  EXPECT_EXIT(WaitForADeadlineGoneBy(false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(WaitForADeadlineGoneBy(true), ::testing::ExitedWithCode(0), "");
}

// A signal of ours ends the wait through the pipe its handler writes, and the pipe is emptied:
// the next wait sleeps again.
TEST_F(IdleWaitTest, ASignalEndsTheWaitAndTheNextOneSleeps) {
  static char name[] = "idle_test";
  static char* argv[] = {name, nullptr};
  ProcessStart(1, argv);
  ASSERT_GE(ProcessSignalFd(), 0);
  std::thread other([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ProcessSignalWake();
  });
  const long ms = WaitMs(kIdleNever);
  other.join();
  EXPECT_GE(ms, 90);
  EXPECT_GE(WaitMs(ClockMs() + 100), 95);
}

}  // namespace
