// `vantobel watch` as its files share it: the link to one door, whose doors are watched, the
// command's own lines, and the steps of finding, listing and attaching to doors. Included only
// by the files in watch/.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/watch/codec.h"

struct ViewerDoor {
  int node = 0;
  std::string path;
  int fd = -1;
  WatchDecoder in;
  WatchHello hello;
  bool greeted = false;
  std::string why;  // set when the door cannot be had
};

// Whose doors are watched: the viewer's own, or with --user (root) that user's. The doors' own
// rules hold for the viewer too: their directory and every door in it must be that user's, or
// a stranger could draw a screen and read what the sysop types.
extern uid_t ViewerWatched;
// The watch directory as it was checked (-1: none is there): sockets are reached through it.
extern int ViewerDirectory;

// Lines of this command: every outside value in them is escaped by the caller.
void ViewerSay(const std::string& text);   // to standard error
void ViewerTell(const std::string& text);  // to standard output
// An outside value as it may be shown in those lines.
std::string ViewerShown(const std::string& s);

// Reads what the door has sent; false when the link is over (why says how, if it was early).
bool ViewerReceive(ViewerDoor& d, std::vector<WatchMessage>* messages);
// Connects to each door and waits for its hello, all at once: a door answers at its next look.
void ViewerProbe(std::vector<ViewerDoor>& doors);
// The node numbers of the sockets in the directory, in order.
std::vector<int> ViewerSocketNodes(const std::string& dir, std::string& why);

// The table of --list: the doors that answered.
void ViewerPrintList(const std::vector<ViewerDoor>& doors);

// This terminal attached to the door until it detaches, the door ends or the link is lost;
// the command's exit code.
int ViewerAttach(ViewerDoor& d);
