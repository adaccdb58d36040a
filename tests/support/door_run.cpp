/*
 * Starts the program under test as a child process, plays a caller's script against it and gathers
 * what came of it. Run lays out the link, terminals and directories first, then forks. The child
 * builds its environment and standard descriptors and calls exec, while the parent loops over
 * matching steps, reaping the child and polling for output. Steps match against the growing
 * received or localReceived text, and shared positions record how much of each is used up. The
 * snapshot and captured output are read back only after the loop has ended without a timeout.
 */
#include "support/door_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, the same as an empty file, so Run can ask
// for a snapshot the door did not write.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

namespace {

// Splits on white space alone: quotes do not hold words together. A blank string gives an empty
// list, which Run takes as having no wrapper.
std::vector<std::string> Words(const char* s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

void SetBuffer(int fd, int option, int bytes) {
  if (bytes > 0) setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
}

// A connected loopback TCP pair: the door's end and the caller's end. A buffer size is set
// before the connection, so the caller's window is small from the start.
bool TcpPair(int& door, int& caller, int buffer) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  // On Linux the accepted socket takes its send buffer from the listener, so the door's end is
  // small from its first byte.
  SetBuffer(listener, SO_SNDBUF, buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel pick a free port. getsockname then writes that port back
  // into addr, which the connect below needs.
  bool ok = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  caller = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (caller >= 0) SetBuffer(caller, SO_RCVBUF, buffer);
  // The kernel completes the connection from the listen backlog before accept is called, so one
  // thread can make both ends without blocking itself.
  ok = ok && caller >= 0 && connect(caller, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  door = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(listener);
  return door >= 0;
}

// A listener on 127.0.0.1 and its port.
int Listener(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Reads what is there; false at the end or on an error.
bool ReadInto(int fd, std::string& into, std::size_t& count) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
    count += static_cast<std::size_t>(n);
    return true;
  }
  // An interrupted read, or one with nothing ready, counts as still open. A result of 0 is the
  // end, and other errors, such as EIO from a pseudo-terminal, are taken as the end too.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// A write that a reader gone away fails, rather than ending this process with SIGPIPE.
void WriteQuietly(int fd, const std::string& bytes) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // The SIGPIPE of a failed write goes to the writing thread. Blocked here, it stays pending until
  // sigtimedwait takes it with a zero timeout; were it left pending, restoring the old mask would
  // deliver it.
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const bool broken = write(fd, bytes.data(), bytes.size()) < 0 && errno == EPIPE;
  if (broken) {
    timespec none{0, 0};
    sigtimedwait(&pipe, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

// Setup failures before the fork throw; later outcomes land in the result fields. Received text
// and screen rows are appended without clearing, so each run needs a fresh DoorRun.
void DoorRun::Run() {
  const char* bin = std::getenv("VANTOBEL_BIN");
  if (bin == nullptr) bin = VANTOBEL_BIN;  // the build's own, unless a run names another
  std::vector<std::string> front = wrapper;
  if (front.empty())
    if (const char* w = std::getenv("VANTOBEL_WRAPPER")) front = Words(w);
  const int limitMs = front.empty() ? timeoutMs : timeoutMs * 10;
  std::string dump = snapshot.empty() ? directory + "/.screen-dump" : snapshot;
  std::string errFile = directory + "/.stderr";
  std::string outFile = directory + "/.stdout";
  if (snapshot.empty()) std::remove(dump.c_str());
  // Captures of an earlier run go first, so that a door which dies early shows empty results and
  // not the previous ones.
  std::remove(errFile.c_str());
  std::remove(outFile.c_str());
  matches.assign(steps.size(), 0);
  // The watch socket goes where the run cleans up, never among the developer's own.
  const std::string watchPattern = (fs::temp_directory_path() / "vantobel-watch-XXXXXX").string();
  struct RunDir {
    std::string path;
    // mkdtemp writes the final name over the X's in place, so path holds the real directory
    // afterwards. The destructor also cleans up when a later setup step throws. The child leaves
    // through exec or _exit, neither of which runs it, so the directory outlives the fork.
    explicit RunDir(std::string pattern) : path(std::move(pattern)) {
      if (mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp");
    }
    ~RunDir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } watch(watchPattern);

  int sv[2] = {-1, -1};  // [0] the caller's end, [1] the door's
  const bool socketLink = link && !callerPty && !listen && !callerPipes && !callerDevice;
  int listener = -1, listenPort = 0;
  if (link && listen && (listener = Listener(listenPort)) < 0) throw std::runtime_error("loopback listener");
  if (socketLink) {
    if (tcp) {
      if (!TcpPair(sv[1], sv[0], linkBuffer)) throw std::runtime_error("loopback TCP connection");
    } else if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      throw std::runtime_error("socketpair");
    }
    SetBuffer(sv[1], SO_SNDBUF, linkBuffer);
    SetBuffer(sv[0], SO_RCVBUF, linkBuffer);
  }
  if (socketLink && resetFirst) {
    // Lingering for zero seconds makes close send a reset instead of an orderly end. With sv[0] at
    // -1 the loop has no link to read and just waits for the door to exit.
    linger l{1, 0};
    setsockopt(sv[0], SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(sv[0]);
    sv[0] = -1;
  }
  int master = -1, slave = -1;
  if (localPty) {
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    // openpty sets no close-on-exec flag. A master inherited by the door would keep the terminal
    // from hanging up when this side closes its own.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    tcgetattr(slave, &localBefore);
  }
  int callerMaster = -1, callerSlave = -1;
  if (callerPty) {
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    if (openpty(&callerMaster, &callerSlave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    fcntl(callerMaster, F_SETFD, FD_CLOEXEC);
    fcntl(callerSlave, F_SETFD, FD_CLOEXEC);
  }

  int toDoor[2] = {-1, -1}, fromDoor[2] = {-1, -1};
  if (link && callerPipes && (pipe2(toDoor, O_CLOEXEC) != 0 || pipe2(fromDoor, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe");
  int deviceMaster = -1, deviceSlave = -1;
  std::string deviceName;
  if (link && callerDevice) {
    if (openpty(&deviceMaster, &deviceSlave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    fcntl(deviceMaster, F_SETFD, FD_CLOEXEC);
    fcntl(deviceSlave, F_SETFD, FD_CLOEXEC);
    // Both device descriptors close on exec, so the name is the door's way to the terminal. It is
    // taken before the fork because the child puts it in the environment.
    deviceName = ttyname(deviceSlave);
  }

  pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> envs = env;
    envs.push_back("DOOR_SCREEN_DUMP=" + dump);
    bool hasLocal = false, hasWatchDir = false, hasConf = false;
    for (auto& e : envs) {
      // rfind from position 0 is a prefix test. A value named by the test suppresses the default
      // added below.
      hasLocal |= e.rfind("DOOR_LOCAL=", 0) == 0;
      hasWatchDir |= e.rfind("DOOR_WATCH_DIR=", 0) == 0;
      hasConf |= e.rfind("VANTOBEL_CONF=", 0) == 0;
    }
    if (!hasLocal) envs.push_back(localPty ? "DOOR_LOCAL=tty" : "DOOR_LOCAL=none");
    if (!hasWatchDir) envs.push_back("DOOR_WATCH_DIR=" + watch.path);
    if (!hasConf) envs.push_back("VANTOBEL_CONF=");  // never the machine's settings file
    if (localPty) envs.push_back("TERM=" + term);
    if (const char* p = std::getenv("PATH")) envs.push_back(std::string("PATH=") + p);
    if (socketLink) {
      // Without close-on-exec: the door inherits it.
      int fd = stdio ? 0 : linkFd >= 0 ? dup2(sv[1], linkFd) : dup(sv[1]);
      if (fd == sv[1]) fcntl(fd, F_SETFD, 0);  // dup2 onto itself keeps close-on-exec
      std::string named = stdio ? std::string("stdio") : "socket:" + std::to_string(fd);
      // With descriptor 7 and the option ",autoutf8" this gives DOOR_COM2=socket:7,autoutf8.
      if (!linkVariable.empty()) envs.push_back(linkVariable + "=" + named + linkOptions);
    }
    if (listener >= 0 && !linkVariable.empty())
      envs.push_back(linkVariable + "=tcp:" + std::to_string(listenPort) + linkOptions);
    if (toDoor[0] >= 0 && !linkVariable.empty()) envs.push_back(linkVariable + "=stdio" + linkOptions);
    if (deviceMaster >= 0 && !linkVariable.empty()) envs.push_back(linkVariable + "=tty:" + deviceName + linkOptions);
    // A terminal can become the controlling one only for a session leader, so setsid comes first.
    // Failure shows up in the parent as exit code 125.
    if (localPty && (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)) _exit(125);
    // Cannot be combined with localPty: the child would already lead a session, and the second
    // setsid would fail.
    if (callerPty) {
      // As hosts run a door on a terminal of its own: its session, its controlling terminal.
      if (setsid() < 0 || ioctl(callerSlave, TIOCSCTTY, 0) != 0) _exit(125);
      dup2(callerSlave, 0);
      dup2(callerSlave, 1);
      dup2(callerSlave, 2);  // unless captureStderr, below
    }
    if (noTerminal && !localPty && !callerPty && setsid() < 0) _exit(125);
    // directory must be an absolute path: the capture files are opened below after this change,
    // and the parent reads them from its own current directory.
    if (chdir(directory.c_str()) != 0) _exit(126);
    std::vector<std::string> words = front;
    words.push_back(bin);
    words.insert(words.end(), args.begin(), args.end());
    // These pointers reach into words, and envp's into envs, so neither list may change before
    // exec.
    std::vector<char*> argv;
    for (auto& a : words) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int devnull = open("/dev/null", O_RDWR);
    if (socketLink && stdio) {
      dup2(sv[1], 0);
      dup2(sv[1], 1);
    } else if (toDoor[0] >= 0) {
      dup2(toDoor[0], 0);
      dup2(fromDoor[1], 1);
    } else if (!callerPty) {
      dup2(devnull, 0);
    }
    // Captures are placed last and therefore win over the link or terminal set up above: with
    // stdio, captureStdout takes descriptor 1 away from the socket.
    if (captureStderr) {
      int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, 2);
    }
    if (captureStdout) {
      int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) dup2(out, 1);
    }
    execvpe(argv[0], argv.data(), envp.data());
    // Reached only when exec fails. _exit skips the parent's exit handlers and does not flush its
    // copied stdio buffers a second time.
    _exit(127);
  }
  // A copy of the door's end left open here would keep the caller from reading the end of the
  // connection after the door exits.
  if (socketLink && !bbsKeepsLink) close(sv[1]);
  int fd = socketLink ? sv[0] : -1;
  int linkOut = -1;  // where the caller's keys go when not to fd (the door's standard input, a pipe)
  if (callerPty) {
    close(callerSlave);
    fd = callerMaster;
  }
  if (toDoor[0] >= 0) {
    close(toDoor[0]);
    close(fromDoor[1]);
    fd = fromDoor[0];
    linkOut = toDoor[1];
  }
  // The device stays open on this side too: a master with no slave open reads as gone.
  if (deviceMaster >= 0) fd = deviceMaster;
  const bool writesLink = callerPty || linkOut >= 0 || deviceMaster >= 0;  // write(), not send()
  // Both ways out of the loop call this. Whatever the caller sent and the door left unread is
  // drained from the door's end without waiting.
  auto endLink = [&] {
    if (listener >= 0) close(listener);
    listener = -1;
    if (bbsKeepsLink && sv[1] >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) leftInLink.append(buf, static_cast<std::size_t>(n));
      close(sv[1]);
      sv[1] = -1;
    }
  };

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  std::size_t step = 0, matchFrom = 0, localFrom = 0;
  std::vector<std::size_t> searched(steps.size(), 0);  // a step's text is not in the bytes before this
  std::size_t localBytes = 0;
  bool exited = false;
  bool reading = true;  // the caller reads the link
  int queued = -1;      // bytes waiting on the caller's end when last looked, once not reading
  auto queuedSince = std::chrono::steady_clock::now();
  // The door's output has backed up: the caller's end has had nothing more for a while.
  auto stalled = [&] {
    if (reading || fd < 0) return false;
    int now = 0;
    ioctl(fd, FIONREAD, &now);
    auto t = std::chrono::steady_clock::now();
    // queued starts at -1, so the first look differs even from an empty queue and starts the 300
    // ms afresh.
    if (now != queued) {
      queued = now;
      queuedSince = t;
    }
    return t - queuedSince >= std::chrono::milliseconds(300);
  };
  int status = 0;
  auto textOf = [&](const DoorRunStep& s) -> const std::string& { return s.waitLocal ? localReceived : received; };
  auto fromOf = [&](const DoorRunStep& s) -> std::size_t& { return s.waitLocal ? localFrom : matchFrom; };
  // Where step i's text is next found, or npos; bytes a step has searched are not searched again.
  auto find = [&](std::size_t i) {
    const DoorRunStep& s = steps[i];
    const std::string& text = textOf(s);
    std::size_t from = fromOf(s);
    // Steps back far enough to catch a text cut between two reads: with 100 bytes searched for a
    // 4-byte text, the search resumes at 97, so the last three bytes are tried again together with
    // new ones.
    if (searched[i] >= s.waitFor.size()) from = std::max(from, searched[i] - s.waitFor.size() + 1);
    std::size_t at = text.find(s.waitFor, from);
    searched[i] = at == std::string::npos ? text.size() : 0;
    return at;
  };
  auto act = [&](DoorRunStep& s) {
    if (s.check) s.check(pid);
    // A reference, so that a hang-up sets the loop's own descriptor to -1 and polling of it stops.
    int& target = s.local ? master : fd;
    if (s.hangUp) {
      if (!s.local && linkOut >= 0) {
        close(linkOut);
        linkOut = -1;
      }
      if (target >= 0) {
        if (s.reset) {
          linger l{1, 0};
          setsockopt(target, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(target);
        target = -1;
      }
    } else if (!s.reply.empty() && target >= 0) {
      // A door already gone must fail the test, not kill it with SIGPIPE.
      const int to = !s.local && linkOut >= 0 ? linkOut : target;
      if (s.local || writesLink)
        WriteQuietly(to, s.reply);
      else
        (void)!send(to, s.reply.data(), s.reply.size(), MSG_NOSIGNAL);
    }
    if (s.signal != 0) kill(pid, s.signal);
  };
  // One round acts on the matches at hand, trims, reaps the child, accepts a connection and then
  // polls. It ends once the door has exited and the link is closed, or at the deadline.
  while (true) {
    bool progressed = true;
    while (progressed && step < steps.size()) {
      progressed = false;
      DoorRunStep& s = steps[step];
      std::size_t at = find(step);
      if (s.repeat && step + 1 < steps.size()) {
        // The next step wins when its text comes first.
        std::size_t next = find(step + 1);
        // Positions in different streams cannot be compared, so a next step on the other stream
        // wins as soon as its text is there. In one stream, a match at 25 beats this step's at 40,
        // while a tie stays with this step.
        bool sameText = steps[step + 1].waitLocal == s.waitLocal;
        if (next != std::string::npos && (at == std::string::npos || !sameText || next < at)) {
          ++step;
          progressed = true;
          continue;
        }
      }
      if (at == std::string::npos) break;
      // The match is not used up here: find has reset searched to 0, so the same text is found
      // again in the next round.
      if (s.untilStalled && !stalled()) break;
      fromOf(s) = at + s.waitFor.size();
      ++matches[step];
      act(s);
      if (s.stopReading) reading = false;
      if (!s.repeat) ++step;
      progressed = true;
    }
    // Waiting for twice the wanted size spares an erase at every read. With keepReceived 1000 and
    // 2400 bytes held, at most 1400 go, and fewer if a waiting step may still need them.
    if (keepReceived > 0 && received.size() > 2 * keepReceived) {
      // Nothing a step can still match: bytes before the last match, or searched in vain by
      // the step now waiting (short of a text cut in two).
      auto vain = [&](std::size_t i) {  // the bytes step i searched in vain
        const std::size_t n = steps[i].waitFor.size();
        return steps[i].waitLocal || searched[i] < n ? matchFrom : std::max(matchFrom, searched[i] - n + 1);
      };
      std::size_t gone = step < steps.size() ? vain(step) : matchFrom;
      if (step + 1 < steps.size() && steps[step].repeat) gone = std::min(gone, vain(step + 1));
      std::size_t cut = std::min(received.size() - keepReceived, gone);
      received.erase(0, cut);
      // Positions count from the front of received, so they move back with the cut. matchFrom can
      // lie before the cut when later bytes were searched in vain, and then becomes 0.
      matchFrom = matchFrom > cut ? matchFrom - cut : 0;
      for (std::size_t i = 0; i < steps.size(); ++i)
        if (!steps[i].waitLocal) searched[i] = searched[i] > cut ? searched[i] - cut : 0;
    }
    // The flag keeps waitpid from being called again after the child has been reaped.
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (listener >= 0 && fd < 0 && !exited) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        listener = -1;
      }
    }
    if (exited && fd < 0) break;
    // A caller who stopped reading would not notice the end, so the link is closed here to let the
    // loop finish.
    if (exited && fd >= 0 && !reading) {
      close(fd);
      fd = -1;
    }
    if (exited && fd >= 0) {
      // The door is gone: what it sent is all there is to read.
      pollfd p{fd, POLLIN, 0};
      // Another holder of the door's end, such as this process with bbsKeepsLink or callerDevice,
      // prevents an end from being read. An empty poll after the exit ends the reading instead,
      // and linkEnded stays false.
      if (poll(&p, 1, 0) <= 0) {
        close(fd);
        fd = -1;
        continue;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      // The timeout path returns without reading the snapshot, captures or final terminal modes,
      // so those results keep their initial values.
      exitCode = -2;
      endLink();
      for (int* end : {&linkOut, &deviceSlave})
        if (*end >= 0) close(*end);
      if (fd >= 0) close(fd);
      if (master >= 0) close(master);
      if (slave >= 0) close(slave);
      completedSteps = step == steps.size();
      return;
    }
    pollfd p[2];
    int n = 0;
    if (fd >= 0 && reading) p[n++] = {fd, POLLIN, 0};
    if (master >= 0) p[n++] = {master, POLLIN, 0};
    if (n == 0 || (listener >= 0 && fd < 0)) {
      usleep(5000);
      continue;
    }
    // Waits 20 ms at most, because the child's exit, a new connection and a stalled link are
    // noticed only by going round again.
    if (poll(p, static_cast<nfds_t>(n), static_cast<int>(left < 20 ? left : 20)) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      if (p[i].fd == fd) {
        const std::size_t before = received.size();
        if (!ReadInto(fd, received, receivedBytes)) {
          linkEnded = true;
          close(fd);
          fd = -1;
        } else if (callerTerminal) {
          std::string answer = callerTerminal(received.substr(before));
          if (writesLink)
            WriteQuietly(linkOut >= 0 ? linkOut : fd, answer);
          else if (!answer.empty())
            (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      } else if (!ReadInto(master, localReceived, localBytes)) {
        // EIO once the door has let go of the terminal: nothing more comes.
        if (exited) {
          close(master);
          master = -1;
        }
      }
    }
  }
  completedSteps = step == steps.size();
  endLink();
  for (int* end : {&linkOut, &deviceSlave})
    if (*end >= 0) close(*end);
  // Removed only after the loop: the steps' positions count from the front with the offer still in
  // place.
  offered = received.rfind(kTelnetOffer, 0) == 0;
  if (offered) received.erase(0, kTelnetOffer.size());
  if (WIFEXITED(status)) {
    exitCode = WEXITSTATUS(status);
  } else {
    exitCode = -3;
    signalNumber = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  if (slave >= 0) {
    // The slave was kept open on this side so that the modes can be read after the door has
    // exited.
    tcgetattr(slave, &localAfter);
    close(slave);
  }
  if (master >= 0) close(master);

  std::istringstream in(ReadFile(dump));
  std::string line;
  // The dump holds 25 text rows, then 25 attribute rows, then the cursor line. A missing file
  // leaves them empty.
  for (int i = 0; i < 25 && std::getline(in, line); ++i) screen.push_back(line);
  for (int i = 0; i < 25 && std::getline(in, line); ++i) attrs.push_back(line);
  std::getline(in, cursor);
  if (captureStderr) errors = ReadFile(errFile);
  if (captureStdout) output = ReadFile(outFile);
}

// Rows are searched one by one, so a text running over a row's end is not found.
bool DoorRun::ScreenHas(const std::string& text) const {
  for (const auto& row : screen)
    if (row.find(text) != std::string::npos) return true;
  return false;
}

// Without localPty both structures stay zeroed and compare equal, so the answer means something
// only for a run with that terminal.
bool DoorRun::LocalModesKept() const {
  const termios &a = localBefore, &b = localAfter;
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

// The first step answers each "d ]" until "r ]" comes up earlier in the text. The second then
// answers once and ends the script.
std::vector<DoorRunStep> EnterAtEveryPage() {
  DoorRunStep page{"d ]", "\r"};
  page.repeat = true;
  return {page, {"r ]", "\r"}};
}
