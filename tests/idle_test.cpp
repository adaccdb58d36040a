// The idle waiter: when it sleeps and what it does first.
#include "platform/idle.h"

#include <gtest/gtest.h>

#include <string>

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
