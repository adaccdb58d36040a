#include "platform/link/serial.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <memory>
#include <vector>

#include "platform/console/screen.h"
#include "platform/link/fd_link.h"
#include "platform/log.h"
#include "platform/process.h"

namespace {

// A port with no driver behind it: initialise fails, nothing waits.
struct NoDriver final : SerialDriver {
  uint16_t Initialise() override { return 0; }
  void SetRate(uint8_t) override {}
  SerialStatus Status() override { return {0, 0}; }
  uint8_t Receive() override { return 0; }
  void Transmit(uint8_t) override {}
  void FlushOutput() override {}
  void Deinitialise() override {}
  bool WakesWaits() override { return true; }  // nothing ever comes from it
};

constexpr int kPorts = 255;
NoDriver noDriver;
// Plain tables: drivers live as long as the process, and nothing is torn down behind the
// end steps' back while the process ends.
SerialDriver* installed[kPorts];
SerialDriver* created[kPorts];

std::string Shown(const std::string& s) { return ShownText(s); }

std::string PortVariable(int port) { return "DOOR_COM" + std::to_string(port + 1); }

// An option's kind: a port takes one of each (telnet or raw, utf8 or autoutf8, unlocked).
std::string OptionKind(std::string option) {
  for (char& c : option) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (option == "raw") return "telnet";
  if (option == "autoutf8") return "utf8";
  return option;
}

// The port's DOOR_COM<n> with DOOR_LINK_OPTIONS after it, each of a kind the setting does not
// name itself: the sysop's default for every door, given once in the settings file.
std::string PortValue(int port) {
  std::string value = EnvValue(PortVariable(port).c_str());
  const std::string defaults = EnvValue("DOOR_LINK_OPTIONS");
  if (value.empty() || defaults.empty()) return value;
  std::vector<std::string> named;
  for (std::size_t at = value.find(','); at != std::string::npos; at = value.find(',', at + 1))
    named.push_back(OptionKind(value.substr(at + 1, value.find(',', at + 1) - at - 1)));
  for (std::size_t from = 0; from <= defaults.size();) {
    const std::size_t end = std::min(defaults.find(',', from), defaults.size());
    const std::string option = defaults.substr(from, end - from);
    if (!option.empty() && std::find(named.begin(), named.end(), OptionKind(option)) == named.end()) {
      value += "," + option;
      named.push_back(OptionKind(option));
    }
    from = end + 1;
  }
  return value;
}

// Two descriptors lead to one place: the same file, the same device, or both the controlling
// terminal (one may have been opened as /dev/tty, whose node is every terminal's).
bool SameFile(int a, int b) {
  struct stat sa {
  }, sb{};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (!S_ISCHR(sa.st_mode) || !S_ISCHR(sb.st_mode)) return false;
  if (sa.st_rdev == sb.st_rdev) return true;
  pid_t session = tcgetsid(a);
  return session != -1 && session == tcgetsid(b);
}

bool ParseFd(const std::string& digits, int& fd) {
  if (digits.empty() || digits.size() > 9) return false;
  fd = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    fd = fd * 10 + (c - '0');
  }
  return true;
}

// The options after the driver, in the order the messages list them, with the drivers each
// is for.
constexpr unsigned kEveryDriver = 0xF;
constexpr unsigned kSockets = 1u << SerialSetting::Socket | 1u << SerialSetting::Tcp;
constexpr unsigned kTtyOnly = 1u << SerialSetting::Tty;
struct SerialOption {
  const char* name;
  bool SerialSetting::*flag;
  unsigned drivers;
  const char* driverNames;
};
constexpr SerialOption kOptions[] = {
    {"telnet", &SerialSetting::telnet, kEveryDriver, ""},
    {"raw", &SerialSetting::raw, kSockets, "socket: and tcp:"},
    {"utf8", &SerialSetting::utf8, kEveryDriver, ""},
    {"autoutf8", &SerialSetting::autoUtf8, kEveryDriver, ""},
    {"unlocked", &SerialSetting::unlocked, kTtyOnly, "tty:"},
};

// Synchronet's %P: "raw" on its decoded pass-through socket, else the client's protocol. Only
// a telnet client's bytes need decoding; an RLogin or SSH session reaches the door as it is.
struct OptionWord {
  const char* word;
  const char* option;
};
constexpr OptionWord kProtocolWords[] = {{"rlogin", "raw"}, {"ssh", "raw"}};

// An option as written, any case, with the protocol words as the options they mean.
std::string OptionName(std::string written) {
  for (char& c : written)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const OptionWord& w : kProtocolWords)
    if (written == w.word) return w.option;
  return written;
}

// "a, b or c"
std::string OptionList() {
  std::string list;
  constexpr std::size_t n = std::size(kOptions);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) list += i + 1 == n ? " or " : ", ";
    list += kOptions[i].name;
  }
  return list;
}

// The port number of tcp:, 1 to 65535.
bool ParseTcpPort(const std::string& digits, int& port) {
  return ParseFd(digits, port) && digits.size() <= 5 && port >= 1 && port <= 65535;
}

// Only the machine itself: a host elsewhere would be handed the caller's session.
bool IsLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// "tcp:2323", "tcp:127.0.0.2:2323", "tcp:[::1]:2323"; false and the reason otherwise.
bool ParseTcp(const std::string& rest, SerialSetting& out, std::string& why) {
  std::string host = "127.0.0.1", port = rest;
  size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  if (!ParseTcpPort(port, out.tcpPort)) {
    why = Shown(port) + " after tcp: is not a port number (1-65535)";
    return false;
  }
  if (!IsLoopback(host)) {
    why = Shown(host) + " is not a loopback address (127.x.x.x or [::1])";
    return false;
  }
  out.path = host;
  return true;
}

// What a DOOR32.SYS handed over.
struct HandOver {
  int port = -1;
  SerialHandedLink link = SerialHandedLink::Default;
  int fd = -1;
  bool standardIo = false;  // the descriptor is the door's own standard input or output, no socket
  bool decoded = false;     // the host's sockets carry what it decoded already
};
HandOver handOver;

// Synchronet decodes telnet for its socket doors and says so only by running them: its
// variables in the environment, or its name in the drop file.
bool HostDecodesTelnet() { return handOver.decoded || !EnvValue("SBBSNODE").empty() || !EnvValue("SBBSDATA").empty(); }

bool Handed(int port) { return handOver.port == port && handOver.link != SerialHandedLink::Default; }

std::string HandedName() {
  if (handOver.link == SerialHandedLink::Stdio) return "stdio";
  return "socket:" + std::to_string(handOver.fd) + (HostDecodesTelnet() ? ",raw" : "");
}

// The port's setting: its DOOR_COM<n>, else the drop file's hand-over, else the default.
bool PortSetting(int port, SerialSetting& out, std::string& why) {
  std::string value = PortValue(port);
  if (!value.empty() || !Handed(port)) return SerialParseSetting(value, port, out, why);
  out = {};
  out.kind = handOver.link == SerialHandedLink::Stdio ? SerialSetting::Stdio : SerialSetting::Socket;
  out.fd = handOver.fd;
  out.telnet = out.kind == SerialSetting::Socket && !HostDecodesTelnet();
  return true;
}

}  // namespace

bool SerialParseSetting(const std::string& value, int port, SerialSetting& out, std::string& why) {
  out = {};
  std::string var = PortVariable(port);
  auto fail = [&](const std::string& what) {
    why = var + "=" + Shown(value) + ": " + what;
    return false;
  };
  if (value.empty()) {
    out.kind = SerialSetting::Tty;
    out.path = "/dev/ttyS" + std::to_string(port);
    return true;
  }
  size_t comma = value.find(',');
  std::string driver = value.substr(0, comma);
  if (driver == "stdio") {
    out.kind = SerialSetting::Stdio;
  } else if (driver == "socket:door32") {
    out.kind = SerialSetting::Socket;
    out.fromDropFile = true;
    out.fd = handOver.fd;
  } else if (driver.rfind("socket:", 0) == 0) {
    out.kind = SerialSetting::Socket;
    if (!ParseFd(driver.substr(7), out.fd))
      return fail(Shown(driver.substr(7)) + " after socket: is not a descriptor number");
  } else if (driver.rfind("tcp:", 0) == 0) {
    out.kind = SerialSetting::Tcp;
    std::string what;
    if (!ParseTcp(driver.substr(4), out, what)) return fail(what);
  } else if (driver.rfind("tty:", 0) == 0) {
    out.kind = SerialSetting::Tty;
    out.path = driver.substr(4);
    if (out.path.empty()) return fail("the device path after tty: is empty");
  } else {
    return fail("unknown driver " + Shown(driver) + " (stdio, socket:<fd>, socket:door32, tcp:<port> or tty:<path>)");
  }
  while (comma != std::string::npos) {
    size_t next = value.find(',', comma + 1);
    std::string option = value.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
    comma = next;
    const SerialOption* known = nullptr;
    for (const auto& o : kOptions)
      if (OptionName(option) == o.name) known = &o;
    if (known != nullptr) {
      if ((known->drivers & (1u << out.kind)) == 0)
        return fail("the option " + option + " is for " + known->driverNames + " only");
      out.*(known->flag) = true;
    } else if (option.empty()) {
      return fail("an empty option");
    } else {
      return fail("unknown option " + Shown(option) + " (" + OptionList() + ")");
    }
  }
  if (out.utf8 && out.autoUtf8) return fail("utf8 and autoutf8 exclude each other");
  if (out.raw && out.telnet) return fail("raw and telnet exclude each other");
  // A socket handed over by a BBS is the caller's telnet connection unless it says raw, or
  // the BBS is one that decodes telnet itself; a connection the door makes itself carries
  // what the BBS decoded already.
  const bool telnetAsked = out.telnet;
  if (out.kind == SerialSetting::Socket) out.telnet = telnetAsked || (!out.raw && !HostDecodesTelnet());
  // The "socket" DOOR32.SYS names is the door's own terminal or pipe (Mystic on Linux): the
  // caller is on standard I/O, which speaks telnet only when told.
  if (out.fromDropFile && handOver.standardIo) {
    out.kind = SerialSetting::Stdio;
    out.telnet = telnetAsked;
    out.raw = false;
  }
  return true;
}

SerialDriver& SerialPort(int port) {
  if (port < 0 || port >= kPorts) return noDriver;
  if (installed[port] != nullptr) return *installed[port];
  if (created[port] != nullptr) return *created[port];
  SerialSetting setting;
  std::string why;
  if (!PortSetting(port, setting, why)) {
    // The exit handlers ask for this port again: they find no driver, not this error.
    created[port] = &noDriver;
    ProcessSetEndReason(EndReason::Error, why);
    if (!ProcessEnding()) ProcessExit(1);
    return noDriver;
  }
  created[port] = SerialLinkCreate(setting).release();
  return *created[port];
}

void SerialInstall(int port, SerialDriver* driver) {
  if (port >= 0 && port < kPorts) installed[port] = driver;
}

namespace {

// Mystic on Linux hands over "socket" 0: the door's standard input, a pseudo-terminal or a pipe.
bool IsStandardIo(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || S_ISSOCK(st.st_mode)) return false;
  if (!S_ISFIFO(st.st_mode) && isatty(fd) == 0) return false;
  return SameFile(fd, 0) || SameFile(fd, 1);
}

}  // namespace

std::string SerialPortSetting(int port) { return port >= 0 && port < kPorts ? PortValue(port) : std::string(); }

bool SerialPortNamed(int port) { return port >= 0 && port < kPorts && !PortValue(port).empty(); }

void SerialHandOver(int port, SerialHandedLink link, int fd, bool hostDecodesTelnet) {
  const bool standardIo = IsStandardIo(fd);
  if (link == SerialHandedLink::Socket && standardIo) link = SerialHandedLink::Stdio;
  handOver = {port, link, fd, standardIo, hostDecodesTelnet};
  // The BBS runs the door on a terminal of its own (a pseudo-terminal): the caller's.
  const std::string value = PortValue(port);
  if ((Handed(port) && link == SerialHandedLink::Stdio && value.empty()) ||
      (standardIo && value.substr(0, value.find(',')) == "socket:door32"))
    ScreenLeaveCallersTerminal("the drop file's stdio on COM" + std::to_string(port + 1));
}
void SerialHandOverClear() { handOver = {}; }

std::string SerialDriverName(int port) {
  if (port < 0 || port >= kPorts) return "none";
  if (installed[port] != nullptr) return "installed";
  std::string value = PortValue(port);
  if (!value.empty()) return value;
  return Handed(port) ? HandedName() : "tty:/dev/ttyS" + std::to_string(port);
}

std::string SerialFailure(int port) {
  std::string com = "COM" + std::to_string(port + 1);
  if (port < 0 || port >= kPorts) return com + ": no such port";
  std::string var = PortVariable(port);
  std::string value = EnvValue(var.c_str());
  std::string out = com + ", " + (value.empty() ? var + " unset" : var + "=" + Shown(value));
  if (value.empty() && Handed(port)) out += ", the drop file's " + HandedName();
  std::string why = created[port] != nullptr ? SerialLinkFailure(*created[port]) : std::string();
  return why.empty() ? out : out + ": " + why;
}

bool SerialIsCallersFile(int fd) {
  struct stat mine {};
  if (fstat(fd, &mine) != 0) return false;
  for (int port = 0; port < kPorts; ++port) {
    SerialSetting s;
    std::string why;
    if ((PortValue(port).empty() && !Handed(port)) || !PortSetting(port, s, why)) continue;
    switch (s.kind) {
      case SerialSetting::Stdio:
        if (SameFile(fd, 0) || SameFile(fd, 1)) return true;
        break;
      case SerialSetting::Socket:
        if (SameFile(fd, s.fd)) return true;
        break;
      case SerialSetting::Tcp:  // the door's own connection, made after the start
        break;
      case SerialSetting::Tty: {
        struct stat device {};
        if (stat(s.path.c_str(), &device) == 0 && S_ISCHR(device.st_mode) && S_ISCHR(mine.st_mode) &&
            device.st_rdev == mine.st_rdev)
          return true;
        break;
      }
    }
  }
  return false;
}
