// The installed program, as a package puts it on a system: run from an unpacked root on the
// sample BBS it carries, with a caller on standard I/O who answers every prompt. Skipped
// unless VANTOBEL_INSTALLED_ROOT names the root (CI unpacks the .deb there).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/door_run.h"
#include "support/shell.h"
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

// The sysop's way from the package to a first caller: vantobel-home makes the home from the
// package's template (with the BBS's name in the header, or the neutral one), the installed
// settings file is read as it stands, and the wrapper on PATH runs the door there.
TEST(Installed, TheHomeItMakesRunsTheDemo) {
  const char* root = std::getenv("VANTOBEL_INSTALLED_ROOT");
  if (root == nullptr || *root == '\0') GTEST_SKIP() << "VANTOBEL_INSTALLED_ROOT is not set";
  const fs::path bin = fs::path(root) / "usr/bin";
  const fs::path examples = fs::path(root) / "usr/share/doc/vantobel/examples";
  const fs::path conf = fs::path(root) / "etc/vantobel/vantobel.conf";
  ASSERT_TRUE(fs::exists(conf)) << conf;
  for (const char* name : {"", "Test Harbour BBS"}) {
    SCOPED_TRACE(*name ? name : "no name given");
    TempDir dir;
    const std::string home = dir.path + "/srv/vantobel";
    Shelled made = Shell((bin / "vantobel-home").string() + " " + home + (*name ? std::string(" '") + name + "' 'Marta Ostrova'" : ""));
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string cfg = ReadFile(home + "/vantobel.cfg");
    EXPECT_EQ(cfg, std::string(*name ? name : "Your BBS") + "\r\n" + (*name ? "Marta Ostrova" : "Your Name") +
                       "\r\nDOOR32.SYS\r\n38400\r\n");
    fs::copy(examples / "node1/DOOR32.SYS", dir.path + "/DOOR32.SYS");
    DoorRun run;
    run.directory = dir.path;
    run.stdio = true;
    // The installed file as it stands; the home of this test's own wins over its /srv/vantobel.
    run.env = {"VANTOBEL_CONF=" + conf.string(), "VANTOBEL_HOME=" + home, "EZY=" + (examples / "ezycom").string(),
               "VANTOBEL=" + (bin / "vantobel").string(), "DOOR_LOG=" + dir.path + "/door.log"};
    run.wrapper = {"sh", "-c", "exec \"$0\" \"$1\" stdio", (bin / "vantobel-door").string(), dir.path};
    run.steps = {{"d ]", "\r"}, {"Total Calls: [", ""}, {"r ]", "\r"}};
    run.Run();
    EXPECT_TRUE(run.completedSteps) << run.received;
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.received.find("L A S T   C A L L E R S"), std::string::npos);
    EXPECT_EQ(run.received.find("dropped by the Ember Lounge"), std::string::npos) << "the sample's header";
    EXPECT_EQ(run.received.find("Ezycom"), std::string::npos) << "the sample's header";
    if (*name) {
      EXPECT_NE(run.received.find(std::string("who dropped by ") + name), std::string::npos);
    }
    EXPECT_NE(ReadFile(dir.path + "/door.log").find(" driver=stdio,autoutf8 "), std::string::npos);
  }
}

}  // namespace
