/*
 * Runs the sysop's side of the watch socket: finds the node sockets in a directory, greets the
 * doors behind them, then prints a table or takes over this terminal. WatchCommand builds one
 * DoorLink per node and hands them to Probe, which connects them and waits for hellos. With a
 * single door to show, Attach asks for its screen and loops: bytes from the socket go through
 * Receive into the shared ScreenCells, and keys from the terminal go back through SendKey. A link
 * that fails carries its reason in `why`, and the caller decides whether to print it.
 */
#include "platform/watch_client.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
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

#include "platform/idle.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "platform/terminal.h"
#include "platform/watch.h"
#include "platform/watch_codec.h"

namespace {

constexpr int kHelloWaitMs = 2000;  // a busy door looks at its socket every few milliseconds
constexpr uint8_t kDetachKey = 0x1D;  // Ctrl-]
// With the 16384-byte buffer in Receive this bounds one pass to 1 MiB, so a door that keeps
// sending cannot keep the loop from reading keys and drawing.
constexpr int kReadsPerPass = 64;

const char kUsage[] = "usage: vantobel watch [--dir DIR] [--list] [NODE]";

// Carries on after a short write or an interrupted one. Any other failure ends it silently, since
// there is nowhere left to report it.
void WriteAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Lines of this command: every outside value in them is escaped by the caller.
void Say(const std::string& text) { WriteAll(2, "vantobel watch: " + text + "\n"); }
// Results go to standard output, complaints go through Say to standard error, so the two can be
// redirected apart.
void Tell(const std::string& text) { WriteAll(1, "vantobel watch: " + text + "\n"); }

std::string Shown(const std::string& s) { return LogEscape(s, false); }

// One door from connection to end. `fd` goes back to -1 when Connect or Probe gives the door up;
// `greeted` is set once its hello is decoded, and `hello` means nothing before that.
struct DoorLink {
  int node = 0;
  std::string path;
  int fd = -1;
  WatchDecoder in;
  WatchHello hello;
  bool greeted = false;
  std::string why;  // set when the door cannot be had
};

// Asks the kernel who is at the other end. A door of this user or of root is accepted, and root
// may watch anyone's. `owner` is handed back for the refusal message.
bool TrustedPeer(int fd, uid_t& owner) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  owner = cred.uid;
  const uid_t me = geteuid();
  return cred.uid == me || cred.uid == 0 || me == 0;
}

void Connect(DoorLink& d) {
  sockaddr_un addr{};
  // The terminating zero needs a place too, hence >= and the size() + 1 copied below: with a
  // 108-byte sun_path the longest path that fits has 107 characters.
  if (d.path.size() >= sizeof addr.sun_path) {
    d.why = Shown(d.path) + " is too long for a socket address";
    return;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, d.path.c_str(), d.path.size() + 1);
  d.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (d.fd < 0 || connect(d.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Kept at once, because building the message and closing the socket may change errno.
    const int error = errno;
    // A killed door leaves its socket file, which refuses connections; a door never started has no
    // file. Both read the same here. WatchCommand recognises this case by the words "no door is
    // running", so change them in both places.
    d.why = error == ECONNREFUSED || error == ENOENT
                ? "no door is running on node " + std::to_string(d.node)
                : Shown(d.path) + ": " + std::strerror(error);
    if (d.fd >= 0) close(d.fd);
    d.fd = -1;
    return;
  }
  uid_t owner = 0;
  if (!TrustedPeer(d.fd, owner)) {
    d.why = "node " + std::to_string(d.node) + " is served by user " + std::to_string(owner) + ", not by you or root";
    close(d.fd);
    d.fd = -1;
  }
  // The decoder must know which side it listens to; the server sets Watcher in the same field.
  d.in.from = WatchSide::Door;
}

// Reads what the door has sent; false when the link is over (why says how, if it was early).
bool Receive(DoorLink& d, std::vector<WatchMessage>* messages) {
  // Reads until the socket is empty or the pass is used up. Messages decoded before a close are
  // already in `messages` when this returns false, so the caller must look at them first. Probe
  // passes null and loses nothing: a door sends only its hello until it is asked to attach.
  for (int i = 0; i < kReadsPerPass; ++i) {
    uint8_t buf[16384];
    ssize_t n = recv(d.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    if (n <= 0) {
      if (!d.greeted)
        d.why = "node " + std::to_string(d.node) + " closed the connection without a word (only the door's own user and root may watch it)";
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
    // Tested ahead of the general error so that a door of another protocol version is named as
    // such, not as one that sends garbage.
    if (d.in.error == WatchError::Version) {
      d.why = "node " + std::to_string(d.node) + " speaks watch protocol version " + std::to_string(d.in.peerVersion) +
              ", this vantobel " + std::to_string(kWatchVersion);
      return false;
    }
    if (d.in.error != WatchError::None) {
      d.why = "node " + std::to_string(d.node) + " sent what no door sends";
      return false;
    }
  }
  return true;
}

// Connects to each door and waits for its hello, all at once: a door answers at its next look.
void Probe(std::vector<DoorLink>& doors) {
  for (DoorLink& d : doors) Connect(d);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  // The waiting set is rebuilt each round from the doors still connected and not greeted, so the
  // loop ends as soon as that set is empty, or after kHelloWaitMs in total.
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<DoorLink*> waiting;
    for (DoorLink& d : doors)
      if (d.fd >= 0 && !d.greeted) {
        fds.push_back({d.fd, POLLIN, 0});
        waiting.push_back(&d);
      }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still comes out right: from 1.9 s to 3.1 s is 2000 -
    // 800 = 1200 ms, which leaves poll 800.
    const long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (fds.empty() || elapsed >= kHelloWaitMs) break;
    // A timeout or a signal goes back to the clock check above, which decides whether time is
    // left.
    if (poll(fds.data(), fds.size(), static_cast<int>(kHelloWaitMs - elapsed)) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (!Receive(*waiting[i], nullptr)) {
        close(waiting[i]->fd);
        waiting[i]->fd = -1;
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
    // A directory that does not exist is no error: it gives an empty list, as a directory without
    // sockets does.
    if (errno != ENOENT) why = Shown(dir) + ": " + std::strerror(errno);
    return nodes;
  }
  while (const dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (std::strncmp(n, "node", 4) != 0) continue;
    char* end = nullptr;
    long node = std::strtol(n + 4, &end, 10);
    // The number must be followed by exactly ".sock": node12.sock gives 12, while the door's lock
    // file node12.lock beside it is passed over.
    if (end == n + 4 || std::strcmp(end, ".sock") != 0 || node < 1 || node > 65535) continue;
    nodes.push_back(static_cast<int>(node));
  }
  closedir(d);
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

// Gives the time for a call begun today, such as 14:05, and month and day for an older one, such
// as Mar07. The year is compared as well, or the same day of last year would pass for today.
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
    // The caller's name is added outside the fixed buffer, so its length cannot cut the line
    // short.
    out += line + Shown(d.hello.name) + "\n";
  }
  WriteAll(1, out);
}

// The end and emergency handlers take no context, so the terminal they must put back is kept here;
// it stays null until Attach has opened one.
ConsoleDevice* tty = nullptr;
void EmergencyRestore() {
  if (tty != nullptr) tty->EmergencyRestore();
}
void EndRestore(int, int) {
  if (tty != nullptr) tty->Restore();
}

enum class Outcome { Going, Detached, Ended, Lost, Signal, TerminalGone };

void SendKey(DoorLink& d, const uint8_t* key, int length) {
  std::string out;
  WatchPutKey(out, key, length);
  // A door that takes no keys loses them rather than holding this terminal.
  send(d.fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Returns the exit status of the command: 0 when the sysop detached or the door ended, whatever
// the door's own exit code, and 1 otherwise.
int Attach(DoorLink& d) {
  std::string hello;
  WatchPutAttach(hello);
  // A partly sent request counts as failed too, as the door could not decode it.
  if (send(d.fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
    Say("node " + std::to_string(d.node) + ": " + std::strerror(errno));
    return 1;
  }
  // Starts from blank cells; the door answers the request with a full screen.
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
  // The name is CP437 from the door: drawn as glyphs, like every cell.
  const std::string footer = " Node " + node + ": " + d.hello.name + "   Ctrl-] detaches";
  TerminalSetFooter(footer);
  IdleWatch(IdleSource::Watch, d.fd);

  Outcome outcome = Outcome::Going;
  WatchMessage end;
  // Lives outside the loop because the 0 and its scan code may arrive in different passes.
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
      TerminalSetFooter(footer + " (Ctrl-C is not passed on)");
    }
    messages.clear();
    // The socket is read only when the wait reported it ready; otherwise the link counts as open.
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
    // Comes after the messages: a door sends its end and then closes, and both may be seen in one
    // pass. The end must win, or a normal finish would be reported as lost.
    if (outcome == Outcome::Going && !open) outcome = Outcome::Lost;
    while (outcome == Outcome::Going && tty->KeyReady()) {
      uint8_t k = tty->ReadKey();
      // Tested before the detach key, so a scan code that happens to be 0x1D is passed on. The
      // pair goes as one message, since the door queues a key whole or not at all: an up arrow is
      // sent as 0, 0x48.
      if (scanNext) {
        const uint8_t key[2] = {0, k};
        SendKey(d, key, 2);
        scanNext = false;
      } else if (k == 0) {
        scanNext = true;
      } else if (k == kDetachKey) {
        outcome = Outcome::Detached;
      } else {
        SendKey(d, &k, 1);
      }
    }
    if (outcome == Outcome::Going && !tty->HasKeyboard()) outcome = Outcome::TerminalGone;
    // Draws once per pass, however many messages changed the cells.
    tty->Present();
  }
  // The waiter lets go of the socket before it is closed, and the terminal is restored before the
  // closing line is printed on it.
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
  std::string dir;
  bool list = false;
  int node = 0;
  // Options start at 2, after the program name and the command word.
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--list") {
      list = true;
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a.rfind("--dir=", 0) == 0) {
      dir = a.substr(6);
    } else if (!a.empty() && a.size() <= 5 && a.find_first_not_of("0123456789") == std::string::npos &&
               std::stoi(a) >= 1 && std::stoi(a) <= 65535 && node == 0) {
      node = std::stoi(a);
    } else {
      Say(kUsage);
      return 2;
    }
  }
  if (list && node != 0) {
    Say(kUsage);
    return 2;
  }
  std::string why;
  // With false the directory is only named, neither created nor checked.
  if (dir.empty()) dir = WatchDirectory(false, why);

  std::vector<DoorLink> doors;
  if (node != 0) {
    doors.push_back({});
    doors.back().node = node;
  } else {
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
  // Points into `doors`, which must not grow from here on.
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
  // A list is a success even when it is empty; without --list, having no door to attach to exits
  // 1.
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
  // Several doors run and none was named: show the choice and leave the sysop to pick.
  PrintList(doors);
  for (DoorLink* d : running) close(d->fd);
  Say("name the node to watch: vantobel watch NODE");
  return 1;
}
