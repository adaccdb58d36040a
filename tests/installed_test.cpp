// The installed program, as a package puts it on a system: run from an unpacked root on the
// sample BBS it carries, with a caller on standard I/O who answers every prompt. Skipped
// unless VANTOBEL_INSTALLED_ROOT names the root (CI unpacks the .deb there).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/door_run.h"
#include "support/temp_files.h"

namespace {

namespace fs = std::filesystem;

TEST(Installed, RunsTheSampleBbsToItsEnd) {
  const char* root = std::getenv("VANTOBEL_INSTALLED_ROOT");
  if (root == nullptr || *root == '\0') GTEST_SKIP() << "VANTOBEL_INSTALLED_ROOT is not set";
  const fs::path program = fs::path(root) / "usr/bin/vantobel";
  const fs::path examples = fs::path(root) / "usr/share/doc/vantobel/examples";
  ASSERT_TRUE(fs::exists(program)) << program;
  ASSERT_TRUE(fs::exists(examples / "node1/vantobel.cfg")) << examples;

  TempDir dir;
  fs::copy(examples / "node1", dir.path);
  setenv("VANTOBEL_BIN", program.c_str(), 1);
  DoorRun run;
  run.directory = dir.path;
  run.stdio = true;
  run.env = {"EZY=" + (examples / "ezycom").string()};
  run.steps = {{"d ]", "\r"}, {"Total Calls: [", ""}, {"r ]", "\r"}};
  run.Run();
  EXPECT_TRUE(run.completedSteps) << run.received;
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.received.find("Vantobel v1.5 by Orrinsbeckwald"), std::string::npos);
  EXPECT_EQ(run.matches, (std::vector<int>{1, 1, 1}));
}

}  // namespace
