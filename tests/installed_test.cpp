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

  // The DOOR32.SYS sample: handle -1, the caller on standard I/O.
  TempDir door32;
  fs::copy(examples / "node1", door32.path);
  door32.Write("vantobel.cfg", "The Ember Lounge BBS\r\nMarta Ostrova\r\nDOOR32.SYS\r\n38400\r\n");
  DoorRun second;
  second.directory = door32.path;
  second.stdio = true;
  second.env = run.env;
  second.steps = run.steps;
  second.Run();
  EXPECT_TRUE(second.completedSteps) << second.received;
  EXPECT_EQ(second.exitCode, 0);

  // The wrapper a BBS runs is a program, there even where documentation is left out.
  const fs::path wrapper = fs::path(root) / "usr/lib/vantobel/vantobel-door.sh";
  ASSERT_TRUE(fs::exists(wrapper)) << wrapper;
  EXPECT_NE(fs::status(wrapper).permissions() & fs::perms::others_exec, fs::perms::none);

  // vantobel render of the sample, its home the examples as installed, and the timer's units.
  TempDir out;
  DoorRun render;
  render.directory = out.path;
  render.args = {"render", "--format", "json", "--out", out.path + "/callers.json"};
  render.link = false;
  render.noTerminal = true;
  render.captureStderr = true;
  render.env = {"EZY=" + (examples / "ezycom").string(), "VANTOBEL_HOME=" + (examples / "node1").string()};
  render.Run();
  EXPECT_EQ(render.exitCode, 0) << render.errors;
  EXPECT_NE(ReadFile(out.path + "/callers.json").find("\"bbs\": \"The Ember Lounge BBS\""), std::string::npos);
  EXPECT_TRUE(fs::exists(examples / "systemd/vantobel-render.service"));
  EXPECT_TRUE(fs::exists(examples / "systemd/vantobel-render.timer"));
}

}  // namespace
