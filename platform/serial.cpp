/*
 * Turns each port's DOOR_COM variable into a serial driver and answers questions about that port.
 * SerialPort is the way in: it prefers a driver given to SerialInstall, then one it made earlier,
 * and otherwise parses the environment with SerialParseSetting and has SerialLinkCreate build the
 * driver. The two tables are the shared state. The name, failure and caller's-file queries read
 * the environment afresh and create nothing, so SerialFailure can add the link's own reason only
 * after SerialPort has made the driver.
 */
#include "platform/serial.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <iterator>
#include <memory>

#include "platform/log.h"
#include "platform/process.h"
#include "platform/serial_link.h"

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
};

constexpr int kPorts = 255;
NoDriver noDriver;
// Plain tables: drivers live as long as the process, and nothing is torn down behind the
// end steps' back while the process ends.
SerialDriver* installed[kPorts];
// An entry may also point at noDriver, which is not on the heap, so an entry must not be deleted
// blindly.
SerialDriver* created[kPorts];

std::string Shown(const std::string& s) { return ShownText(s); }

// Ports count from 0 in the code and from 1 in the variable: port 0 reads DOOR_COM1.
std::string PortVariable(int port) { return "DOOR_COM" + std::to_string(port + 1); }

// Two descriptors lead to one place: the same file, the same device, or both the controlling
// terminal (one may have been opened as /dev/tty, whose node is every terminal's).
bool SameFile(int a, int b) {
  struct stat sa {}, sb {};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  // Device and inode settle it for files, pipes and sockets; only two character devices go on to
  // the looser tests below.
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (!S_ISCHR(sa.st_mode) || !S_ISCHR(sb.st_mode)) return false;
  if (sa.st_rdev == sb.st_rdev) return true;
  // tcgetsid gives -1 for a terminal that is not the controlling one; without the test for -1, two
  // such failures would compare as equal.
  pid_t session = tcgetsid(a);
  return session != -1 && session == tcgetsid(b);
}

bool ParseFd(const std::string& digits, int& fd) {
  // Nine digits at most keep the sum below at 999999999, which fits an int, so it cannot overflow.
  // A sign or a space is refused as a non-digit.
  if (digits.empty() || digits.size() > 9) return false;
  fd = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    fd = fd * 10 + (c - '0');
  }
  return true;
}

// The options after the driver, in the order the messages list them.
struct SerialOption {
  const char* name;
  // A pointer to member, so the parser sets whichever flag the table names and a new option needs
  // only a new row.
  bool SerialSetting::*flag;
  bool ttyOnly;
};
constexpr SerialOption kOptions[] = {
    {"telnet", &SerialSetting::telnet, false},
    {"utf8", &SerialSetting::utf8, false},
    {"autoutf8", &SerialSetting::autoUtf8, false},
    {"unlocked", &SerialSetting::unlocked, true},
};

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

}  // namespace

// On failure, why holds the variable, the value and the reason, and out may be half filled, so use
// out only after true. For example "socket:5,utf8" gives kind Socket, fd 5, and both telnet and
// utf8 set.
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
  // Without a comma, substr takes the whole value. The first comma ends the driver part, so a
  // device path cannot contain one.
  std::string driver = value.substr(0, comma);
  if (driver == "stdio") {
    out.kind = SerialSetting::Stdio;
  } else if (driver.rfind("socket:", 0) == 0) {
    out.kind = SerialSetting::Socket;
    out.telnet = true;
    if (!ParseFd(driver.substr(7), out.fd))
      return fail(Shown(driver.substr(7)) + " after socket: is not a descriptor number");
  } else if (driver.rfind("tty:", 0) == 0) {
    out.kind = SerialSetting::Tty;
    out.path = driver.substr(4);
    if (out.path.empty()) return fail("the device path after tty: is empty");
  } else {
    return fail("unknown driver " + Shown(driver) + " (stdio, socket:<fd> or tty:<path>)");
  }
  // Each round takes the text up to the next comma. A trailing comma, as in "stdio,", still gives
  // one more round with an empty option, which is refused.
  while (comma != std::string::npos) {
    size_t next = value.find(',', comma + 1);
    std::string option = value.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
    comma = next;
    const SerialOption* known = nullptr;
    for (const auto& o : kOptions)
      if (option == o.name) known = &o;
    if (known != nullptr) {
      if (known->ttyOnly && out.kind != SerialSetting::Tty) return fail("the option " + option + " is for tty: only");
      out.*(known->flag) = true;
    } else if (option.empty()) {
      return fail("an empty option");
    } else {
      return fail("unknown option " + Shown(option) + " (" + OptionList() + ")");
    }
  }
  if (out.utf8 && out.autoUtf8) return fail("utf8 and autoutf8 exclude each other");
  return true;
}

SerialDriver& SerialPort(int port) {
  if (port < 0 || port >= kPorts) return noDriver;
  if (installed[port] != nullptr) return *installed[port];
  if (created[port] != nullptr) return *created[port];
  std::string var = PortVariable(port);
  SerialSetting setting;
  std::string why;
  if (!SerialParseSetting(EnvValue(var.c_str()), port, setting, why)) {
    // The exit handlers ask for this port again: they find no driver, not this error.
    created[port] = &noDriver;
    ProcessSetEndReason(EndReason::Error, why);
    // Once the end has begun, another ProcessExit would call _exit and cut off the remaining end
    // steps, so the caller gets noDriver instead.
    if (!ProcessEnding()) ProcessExit(1);
    return noDriver;
  }
  created[port] = SerialLinkCreate(setting).release();
  return *created[port];
}

void SerialInstall(int port, SerialDriver* driver) {
  // A null driver clears the slot, and the port goes back to its created or configured driver.
  if (port >= 0 && port < kPorts) installed[port] = driver;
}

std::string SerialDriverName(int port) {
  if (port < 0 || port >= kPorts) return "none";
  if (installed[port] != nullptr) return "installed";
  std::string value = EnvValue(PortVariable(port).c_str());
  return value.empty() ? "tty:/dev/ttyS" + std::to_string(port) : value;
}

std::string SerialFailure(int port) {
  std::string com = "COM" + std::to_string(port + 1);
  // This must come before created is indexed below, as the port may be out of range.
  if (port < 0 || port >= kPorts) return com + ": no such port";
  std::string var = PortVariable(port);
  std::string value = EnvValue(var.c_str());
  std::string out = com + ", " + (value.empty() ? var + " unset" : var + "=" + Shown(value));
  std::string why = created[port] != nullptr ? SerialLinkFailure(*created[port]) : std::string();
  return why.empty() ? out : out + ": " + why;
}

bool SerialIsCallersFile(int fd) {
  struct stat mine {};
  if (fstat(fd, &mine) != 0) return false;
  for (int port = 0; port < kPorts; ++port) {
    std::string value = EnvValue(PortVariable(port).c_str());
    SerialSetting s;
    std::string why;
    // An unset port is skipped although it would parse to its default /dev/ttyS path; otherwise
    // every such device would count as the caller's. A value that does not parse is passed over as
    // well.
    if (value.empty() || !SerialParseSetting(value, port, s, why)) continue;
    switch (s.kind) {
      case SerialSetting::Stdio:
        if (SameFile(fd, 0) || SameFile(fd, 1)) return true;
        break;
      case SerialSetting::Socket:
        if (SameFile(fd, s.fd)) return true;
        break;
      case SerialSetting::Tty: {
        struct stat device {};
        // The device is looked up by path and not opened; comparing st_rdev also matches another
        // node of the same device.
        if (stat(s.path.c_str(), &device) == 0 && S_ISCHR(device.st_mode) && S_ISCHR(mine.st_mode) &&
            device.st_rdev == mine.st_rdev)
          return true;
        break;
      }
    }
  }
  return false;
}
