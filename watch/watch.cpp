// The command line of `vantobel watch`: whose doors, in which directory, and the one to watch.
#include "watch/watch.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bulletin/usage.h"
#include "platform/files/write_all.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/watch/directory.h"
#include "watch/viewer.h"

void ViewerSay(const std::string& text) { FdWriteAll(2, "vantobel watch: " + text + "\n"); }
void ViewerTell(const std::string& text) { FdWriteAll(1, "vantobel watch: " + text + "\n"); }

std::string ViewerShown(const std::string& s) { return LogEscape(s, false); }

int WatchCommand(int argc, char** argv) {
  ProcessStart(argc, argv);
  std::string dir, user;
  bool list = false, userGiven = false;
  int node = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--list") {
      list = true;
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a.rfind("--dir=", 0) == 0) {
      dir = a.substr(6);
    } else if (a == "--user" && i + 1 < argc && !userGiven) {
      user = argv[++i];
      userGiven = true;
    } else if (a.rfind("--user=", 0) == 0 && !userGiven) {
      user = a.substr(7);
      userGiven = true;
    } else if (!a.empty() && a.size() <= 5 && a.find_first_not_of("0123456789") == std::string::npos &&
               std::stoi(a) >= 1 && std::stoi(a) <= 65535 && node == 0) {
      node = std::stoi(a);
    } else {
      ViewerSay(std::string("usage: ") + UsageWatchSynopsis());
      return 2;
    }
  }
  if ((list && node != 0) || (userGiven && user.empty())) {
    ViewerSay(std::string("usage: ") + UsageWatchSynopsis());
    return 2;
  }
  ViewerWatched = geteuid();
  if (userGiven) {
    const passwd* pw = getpwnam(user.c_str());
    if (pw == nullptr) {
      ViewerSay("no user " + ShownText(user));
      return 1;
    }
    if (pw->pw_uid != ViewerWatched && ViewerWatched != 0) {
      ViewerSay("--user " + ShownText(user) + ": only root watches the doors of another user");
      return 1;
    }
    ViewerWatched = pw->pw_uid;
  }
  if (dir.empty()) dir = WatchDirectoryName(ViewerWatched);

  // Nothing is sent, nor anything connected to, in a directory the watched user's doors would
  // not serve from themselves; what was checked is what is used, through its descriptor. One
  // that is not there holds no door.
  std::string why;
  ViewerDirectory = WatchDirectoryOpen(dir, ViewerWatched, false, why);
  const bool there = ViewerDirectory >= 0;
  if (!there && errno != ENOENT) {
    ViewerSay(ViewerShown(why) + "; refused");
    return 1;
  }
  why.clear();

  std::vector<ViewerDoor> doors;
  if (node != 0) {
    doors.push_back({});
    doors.back().node = node;
  } else if (there) {
    for (int n : ViewerSocketNodes(dir, why)) {
      doors.push_back({});
      doors.back().node = n;
    }
  }
  if (!why.empty()) {
    ViewerSay(why);
    return 1;
  }
  for (ViewerDoor& d : doors) d.path = dir + "/" + WatchSocketName(d.node);
  ViewerProbe(doors);

  if (node != 0) {
    if (!doors[0].greeted) {
      ViewerSay(doors[0].why);
      return 1;
    }
    return ViewerAttach(doors[0]);
  }
  std::vector<ViewerDoor*> running;
  bool said = false;
  for (ViewerDoor& d : doors) {
    // A socket with no door behind it is one a door left when it was killed: nothing to say.
    if (d.greeted) {
      running.push_back(&d);
    } else if (d.why.rfind("no door is running", 0) != 0) {
      ViewerSay(d.why);
      said = true;
    }
  }
  if (running.empty() && !said) ViewerSay("no door is running (" + ViewerShown(dir) + ")");
  if (list) {
    if (!running.empty()) ViewerPrintList(doors);
    for (ViewerDoor* d : running) close(d->fd);
    // A script that asks must be able to tell that a door was left out, or that none runs.
    return running.empty() || said ? 1 : 0;
  }
  if (running.empty()) return 1;
  if (running.size() == 1) {
    for (ViewerDoor& d : doors)
      if (&d != running[0] && d.fd >= 0) close(d.fd);
    return ViewerAttach(*running[0]);
  }
  ViewerPrintList(doors);
  for (ViewerDoor* d : running) close(d->fd);
  ViewerSay("name the node to watch: vantobel watch NODE");
  return 1;
}
