// Test support: the built door listing a node's callers as an ANSI caller receives it, from a
// host's own record or from Ezycom's file of the same calls, for comparing the two.
#pragma once
#include <regex>
#include <string>
#include <vector>

#include "support/caller_file.h"
#include "support/door_run.h"
#include "support/node_files.h"
#include "support/temp_files.h"

struct ListingNode {
  TempDir dir;
  ListingNode() {
    WriteTestNode(dir);
  }
  // Enter at every page and at the footer; the sysop's log in log.
  DoorRun Run(std::vector<std::string> env, bool yesterday) const {
    DoorRun r;
    r.directory = dir.path;
    if (yesterday) r.args = {"/Y"};
    env.push_back("DOOR_LOG=" + dir.path + "/door.log");
    r.env = std::move(env);
    r.steps = EnterAtEveryPage();
    r.Run();
    return r;
  }
  DoorRun RunEzycom(const std::vector<CallerSpec>& calls, bool yesterday) const {
    WriteCallerFile(dir.Write(yesterday ? "ezycom/YESTER.BBS" : "ezycom/TODAY.BBS", ""), calls);
    return Run({"EZY=" + dir.path + "/ezycom"}, yesterday);
  }
  std::string Log() const { return ReadFile(dir.path + "/door.log"); }
};

// The caller's bytes with each row's rate column left out (what comes between the moves to
// columns 62 and 70): a host's rate is a word or blank where Ezycom's is a number.
inline std::string WithoutRates(const std::string& s) {
  static const std::regex rate("(\x1b\\[[0-9]+;62H)[^\x1b]*(\x1b\\[[0-9;]*m[^\x1b]*)?(\x1b\\[[0-9]+;70H)");
  return std::regex_replace(s, rate, "$1$3");
}
