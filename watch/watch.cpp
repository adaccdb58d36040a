#include "watch/watch.h"

#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/console/screen.h"
#include "platform/console/terminal.h"
#include "platform/console/keys.h"
#include "platform/watch/watch.h"
#include "platform/watch/codec.h"
#include "platform/files/write_all.h"

namespace {

constexpr int kHelloWaitMs = 2000;  // a busy door looks at its socket every few milliseconds
constexpr uint8_t kDetachKey = 0x1D;  // Ctrl-]
constexpr int kReadsPerPass = 64;

const char kUsage[] = "usage: vantobel watch [--dir DIR] [--user NAME] [--list] [NODE]";

// Lines of this command: every outside value in them is escaped by the caller.
void Say(const std::string& text) { FdWriteAll(2, "vantobel watch: " + text + "\n"); }
void Tell(const std::string& text) { FdWriteAll(1, "vantobel watch: " + text + "\n"); }

std::string Shown(const std::string& s) { return LogEscape(s, false); }

struct DoorLink {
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
uid_t watched = 0;

bool TrustedPeer(int fd, uid_t& owner) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  owner = cred.uid;
  return cred.uid == watched;
}

void Connect(DoorLink& d) {
  sockaddr_un addr{};
  if (d.path.size() >= sizeof addr.sun_path) {
    d.why = Shown(d.path) + " is too long for a socket address";
    return;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, d.path.c_str(), d.path.size() + 1);
  d.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (d.fd < 0 || connect(d.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    d.why = error == ECONNREFUSED || error == ENOENT
                ? "no door is running on node " + std::to_string(d.node)
                : Shown(d.path) + ": " + std::strerror(error);
    if (d.fd >= 0) close(d.fd);
    d.fd = -1;
    return;
  }
  uid_t owner = 0;
  if (!TrustedPeer(d.fd, owner)) {
    d.why = "node " + std::to_string(d.node) + " (" + Shown(d.path) + ") is served by user " + std::to_string(owner) +
            ", not " + std::to_string(watched) + "; refused";
    close(d.fd);
    d.fd = -1;
  }
  d.in.from = WatchSide::Door;
}

// The decoder stopped at a hello after the first.
bool SecondHello(const WatchDecoder& in) {
  return in.greeted && in.at < in.buffer.size() && static_cast<uint8_t>(in.buffer[in.at]) == static_cast<uint8_t>(WatchType::Hello);
}

// Reads what the door has sent; false when the link is over (why says how, if it was early).
bool Receive(DoorLink& d, std::vector<WatchMessage>* messages) {
  for (int i = 0; i < kReadsPerPass; ++i) {
    uint8_t buf[16384];
    ssize_t n = recv(d.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    if (n <= 0) {
      // The door is the watched user's and so is this viewer (or root): the door's own check
      // of its peer passes, and a door closes such a connection unanswered only when it has
      // no slot for it.
      if (!d.greeted) d.why = "node " + std::to_string(d.node) + ": all watch slots in use";
      return false;
    }
    WatchDecoderFeed(d.in, buf, static_cast<std::size_t>(n));
    WatchMessage m;
    while (WatchDecoderNext(d.in, m)) {
      if (m.type == WatchType::Hello) {
        d.hello = m.hello;
        d.greeted = true;
      } else if (messages != nullptr) {
        messages->push_back(m);
        // Cells point into the decoder's buffer: apply them before it takes more.
        if (m.type == WatchType::Cells) {
          WatchApplyCells(m.cells, ScreenCells);
          ScreenTouch();
          messages->back().cells = {};
        }
      }
    }
    if (d.in.error == WatchError::Version) {
      d.why = "node " + std::to_string(d.node) + " speaks watch protocol version " + std::to_string(d.in.peerVersion) +
              ", this vantobel " + std::to_string(kWatchVersion);
      return false;
    }
    if (d.in.error != WatchError::None) {
      d.why = "node " + std::to_string(d.node) +
              (SecondHello(d.in) ? " broke the watch protocol: it greeted twice" : " sent what no door sends");
      return false;
    }
  }
  return true;
}

// Connects to each door and waits for its hello, all at once: a door answers at its next look.
void Probe(std::vector<DoorLink>& doors) {
  for (DoorLink& d : doors) Connect(d);
  const int64_t start = ClockSteadyNs();
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<DoorLink*> waiting;
    for (DoorLink& d : doors)
      if (d.fd >= 0 && !d.greeted) {
        fds.push_back({d.fd, POLLIN, 0});
        waiting.push_back(&d);
      }
    const int64_t elapsed = (ClockSteadyNs() - start) / 1000000;
    if (fds.empty() || elapsed >= kHelloWaitMs) break;
    if (poll(fds.data(), fds.size(), static_cast<int>(kHelloWaitMs - elapsed)) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      DoorLink& d = *waiting[i];
      if (!Receive(d, nullptr)) {
        close(d.fd);
        d.fd = -1;
        // A hello and then a fault, or the end, is no door to list or attach to.
        if (d.why.empty()) d.why = "node " + std::to_string(d.node) + " went away";
        d.greeted = false;
      }
    }
  }
  for (DoorLink& d : doors)
    if (d.fd >= 0 && !d.greeted) {
      d.why = "node " + std::to_string(d.node) + " did not answer";
      close(d.fd);
      d.fd = -1;
    }
}

// The node numbers of the sockets in the directory, in order.
std::vector<int> SocketNodes(const std::string& dir, std::string& why) {
  std::vector<int> nodes;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno != ENOENT) why = Shown(dir) + ": " + std::strerror(errno);
    return nodes;
  }
  while (const dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (std::strncmp(n, "node", 4) != 0) continue;
    char* end = nullptr;
    long node = std::strtol(n + 4, &end, 10);
    if (end == n + 4 || std::strcmp(end, ".sock") != 0 || node < 1 || node > 65535) continue;
    nodes.push_back(static_cast<int>(node));
  }
  closedir(d);
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

std::string Since(int64_t since) {
  const time_t t = static_cast<time_t>(since), now = time(nullptr);
  tm then{}, today{};
  localtime_r(&t, &then);
  localtime_r(&now, &today);
  char buf[16];
  const bool sameDay = then.tm_year == today.tm_year && then.tm_yday == today.tm_yday;
  strftime(buf, sizeof buf, sameDay ? "%H:%M" : "%b%d", &then);
  return buf;
}

void PrintList(const std::vector<DoorLink>& doors) {
  std::string out = "NODE  SINCE  LEFT  WATCHERS  CALLER\n";
  for (const DoorLink& d : doors) {
    if (!d.greeted) continue;
    char line[64];
    std::snprintf(line, sizeof line, "%4d  %-5s  %4d  %8d  ", d.hello.node, Since(d.hello.since).c_str(), d.hello.minutesLeft,
                  d.hello.watchers);
    out += line + Shown(d.hello.name) + "\n";
  }
  FdWriteAll(1, out);
}

ConsoleDevice* tty = nullptr;
void EmergencyRestore() {
  if (tty != nullptr) tty->EmergencyRestore();
}
void EndRestore(int, int) {
  if (tty != nullptr) tty->Restore();
}

enum class Outcome { Going, Detached, Ended, Lost, Signal, TerminalGone };

// The watcher's status line: the node, its caller and the keys; the question of Alt-H; and, on
// a terminal smaller than the screen (which then shows only the rows around the cursor), that
// it is, before anything else. The caller's name is CP437 from the door: drawn as glyphs.
struct Footer {
  std::string node, name;
  bool asking = false;     // "Hang up node N? (y/N)"
  bool breakSeen = false;  // Ctrl-C was typed: say that it is not passed on

  void Show() const {
    if (asking) {
      TerminalSetFooter(" Hang up node " + node + "? (y/N)", true);
      return;
    }
    int columns = 0, rows = 0;
    TerminalSize(columns, rows);
    const bool small = columns < kScreenColumns || rows < kScreenRows;
    std::string text = " Node " + node + ": ";
    text += small ? std::to_string(columns) + "x" + std::to_string(rows) + " is smaller than 80x25" : name;
    text += "   Ctrl-] detaches, Alt-H hangs up";
    if (breakSeen) text += " (Ctrl-C is not passed on)";
    TerminalSetFooter(text, small);
  }
};

void SendKey(DoorLink& d, const uint8_t* key, int length) {
  std::string out;
  WatchPutKey(out, key, length);
  // A door that takes no keys loses them rather than holding this terminal.
  send(d.fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

int Attach(DoorLink& d) {
  std::string hello;
  WatchPutAttach(hello);
  if (send(d.fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
    Say("node " + std::to_string(d.node) + ": " + std::strerror(errno));
    return 1;
  }
  ScreenBlank();
  std::string error;
  tty = TerminalOpen(error);
  if (tty == nullptr) {
    Say("cannot draw on this terminal: " + error);
    return 1;
  }
  tty->Show();
  ProcessOnEmergency(EmergencyRestore);
  ProcessOnEnd(EndStep::Screen, EndRestore);
  const std::string node = std::to_string(d.node);
  tty->SetTitle(("vantobel watch: node " + node).c_str());
  Footer footer;
  footer.node = node;
  footer.name = d.hello.name;
  footer.Show();
  IdleWatch(IdleSource::Watch, d.fd);

  Outcome outcome = Outcome::Going;
  WatchMessage end;
  bool scanNext = false;  // the key byte after a 0 is a scan code
  std::vector<WatchMessage> messages;
  while (outcome == Outcome::Going) {
    // Asleep until the door sends, a key is typed, a signal comes (or a lone Esc's time is up).
    IdleWait(kIdleNever);
    if (HangupSignalled()) {
      outcome = Outcome::Signal;
      break;
    }
    if (BreakPending()) {
      // A sysop leaving a viewer must never end a call.
      BreakClear();
      footer.breakSeen = true;
    }
    messages.clear();
    const bool open = (IdleReport(IdleSource::Watch) & kIdleReady) == 0 || Receive(d, &messages);
    for (const WatchMessage& m : messages) {
      if (m.type == WatchType::Cursor) {
        ScreenCursorColumn = m.column;
        ScreenCursorRow = m.row;
        ScreenTouch();
      } else if (m.type == WatchType::End) {
        end = m;
        outcome = Outcome::Ended;
      }
    }
    if (outcome == Outcome::Going && !open) outcome = Outcome::Lost;
    while (outcome == Outcome::Going && tty->KeyReady()) {
      uint8_t k = tty->ReadKey();
      if (scanNext) {
        scanNext = false;
        if (footer.asking) {
          footer.asking = false;  // any key but y is no
        } else if (k == scan::AltH) {
          footer.asking = true;
        } else {
          const uint8_t key[2] = {0, k};
          SendKey(d, key, 2);
        }
      } else if (k == 0) {
        scanNext = true;
      } else if (k == kDetachKey) {
        outcome = Outcome::Detached;
      } else if (footer.asking) {
        footer.asking = false;
        // The door hangs up at the watcher's Alt-H at once: the question was asked here.
        const uint8_t hangUp[2] = {0, scan::AltH};
        if (k == 'y' || k == 'Y') SendKey(d, hangUp, 2);
      } else {
        SendKey(d, &k, 1);
      }
    }
    if (outcome == Outcome::Going && !tty->HasKeyboard()) outcome = Outcome::TerminalGone;
    footer.Show();
    tty->Present();
  }
  IdleWatch(IdleSource::Watch, -1);
  tty->Restore();
  close(d.fd);
  switch (outcome) {
    case Outcome::Detached:
      Tell("detached from node " + node + "; the door goes on");
      return 0;
    case Outcome::Ended: {
      std::string fields = LogField("exit", end.exitCode) + LogField("reason", end.reason);
      if (!end.message.empty()) fields += LogField("message", end.message);
      Tell("node " + node + " ended:" + fields);
      return 0;
    }
    case Outcome::Lost:
      Say(d.why.empty() ? "node " + node + " went away without an end" : d.why);
      return 1;
    case Outcome::Signal:
      Say("stopped by a signal; the door goes on");
      return 1;
    default:
      return 1;
  }
}

}  // namespace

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
      Say(kUsage);
      return 2;
    }
  }
  if ((list && node != 0) || (userGiven && user.empty())) {
    Say(kUsage);
    return 2;
  }
  watched = geteuid();
  if (userGiven) {
    const passwd* pw = getpwnam(user.c_str());
    if (pw == nullptr) {
      Say("no user " + ShownText(user));
      return 1;
    }
    if (pw->pw_uid != watched && watched != 0) {
      Say("--user " + ShownText(user) + ": only root watches the doors of another user");
      return 1;
    }
    watched = pw->pw_uid;
  }
  if (dir.empty()) dir = EnvValue("DOOR_WATCH_DIR");
  if (dir.empty()) dir = WatchDefaultDirectory(watched);

  // Nothing is sent, nor anything connected to, in a directory the watched user's doors would
  // not serve from themselves. One that is not there holds no door.
  std::string why;
  struct stat st {};
  const bool there = lstat(dir.c_str(), &st) == 0 || errno != ENOENT;
  if (there && !WatchDirectoryTrusted(dir, watched, why)) {
    Say(Shown(why) + "; refused");
    return 1;
  }

  std::vector<DoorLink> doors;
  if (node != 0) {
    doors.push_back({});
    doors.back().node = node;
  } else if (there) {
    for (int n : SocketNodes(dir, why)) {
      doors.push_back({});
      doors.back().node = n;
    }
  }
  if (!why.empty()) {
    Say(why);
    return 1;
  }
  for (DoorLink& d : doors) d.path = dir + "/" + WatchSocketName(d.node);
  Probe(doors);

  if (node != 0) {
    if (!doors[0].greeted) {
      Say(doors[0].why);
      return 1;
    }
    return Attach(doors[0]);
  }
  std::vector<DoorLink*> running;
  bool said = false;
  for (DoorLink& d : doors) {
    // A socket with no door behind it is one a door left when it was killed: nothing to say.
    if (d.greeted) {
      running.push_back(&d);
    } else if (d.why.rfind("no door is running", 0) != 0) {
      Say(d.why);
      said = true;
    }
  }
  if (running.empty() && !said) Say("no door is running (" + Shown(dir) + ")");
  if (list) {
    if (!running.empty()) PrintList(doors);
    for (DoorLink* d : running) close(d->fd);
    return 0;
  }
  if (running.empty()) return 1;
  if (running.size() == 1) {
    for (DoorLink& d : doors)
      if (&d != running[0] && d.fd >= 0) close(d.fd);
    return Attach(*running[0]);
  }
  PrintList(doors);
  for (DoorLink* d : running) close(d->fd);
  Say("name the node to watch: vantobel watch NODE");
  return 1;
}
