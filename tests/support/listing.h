// Test support: the built door listing a node's callers as an ANSI caller receives it, from a
// host's own record or from Ezycom's file of the same calls, for comparing the two.
#pragma once
#include <regex>
#include <string>
#include <vector>

#include "support/caller_file.h"
#include "support/door_run.h"
#include "support/temp_files.h"

struct ListingNode {
  TempDir dir;
  ListingNode() {
    dir.Write("vantobel.cfg", "Test BBS\r\nMarta Ostrova\r\nDOOR.SYS\r\n38400\r\n");
    std::string doorSys;
    for (const char* l : {"COM2:", "19200", "8", "1", "19200", "Y", "Y", "Y", "Y", "Jonas Fairweather", "Harbour Town, ME",
                          "207-555-0142", "207-555-0199", "secret", "50", "112", "12/21/26", "2700", "45", "GR"})
      doorSys += std::string(l) + "\r\n";
    dir.Write("DOOR.SYS", doorSys);
    std::string header = "\x1b[0;34m";
    for (int i = 1; i <= 16; ++i) header += "header row " + std::to_string(i) + "\r\n";
    dir.Write("vantobel.dat", header);
  }
  // Enter at every page and at the footer; the sysop's log in log.
  DoorRun Run(std::vector<std::string> env, bool yesterday) const {
    DoorRun r;
    r.directory = dir.path;
    if (yesterday) r.args = {"/Y"};
    env.push_back("DOOR_LOG=" + dir.path + "/door.log");
    r.env = std::move(env);
    DoorRunStep page;
    page.waitFor = "d ]";
    page.reply = "\r";
    page.repeat = true;
    r.steps = {page, {"r ]", "\r"}};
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
