// The main of every test program. Each test runs in a process of its own and CTest sees only the
// exit code, so a door that ends the process part-way through a test (a time-out or hang-up one
// step early) would count as passed. The exit trap makes that end a failure of the test; death
// tests, whose child is meant to end, end as before.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/process.h"

namespace {

struct ProcessEnded {};  // no std::exception: a catch of those in the door must not take it

[[noreturn]] void EndedInTest(int code) {
  if (::testing::internal::InDeathTestChild()) {
    ProcessSetExitTrap(nullptr);
    ProcessExit(code);
  }
  ADD_FAILURE() << "the process was ended (exit code " << code
                << ") inside the test; a test that expects the end runs it in EXPECT_EXIT";
  throw ProcessEnded{};
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Run by hand as under ctest: a door opened in a test serves no watch socket among the
  // developer's own (the tests of watching turn it on, in directories of their own).
  setenv("DOOR_WATCH", "off", 0);
  ProcessSetExitTrap(EndedInTest);
  int result = RUN_ALL_TESTS();
  // Past the last test an end of the process belongs to no test.
  ProcessSetExitTrap(nullptr);
  return result;
}
