// The program's stand-in for a resident FOSSIL driver: one driver per port, offering the
// seven services the door uses. DOOR_COM<n> (n = port + 1) chooses the driver of a port:
//   stdio | socket:<fd> | socket:door32 | tcp:[<host>:]<port> | tty:<path>
// then options ",telnet" ",raw" ",utf8" ",autoutf8" ",unlocked" in any case (Synchronet's %P
// words too: "Telnet", and "RLogin" and "SSH" for raw); unset means the drop file's
// hand-over (SerialHandOver), else tty:/dev/ttyS<n-1>. socket: speaks telnet unless raw, tcp:
// only with telnet; raw is for those two, unlocked for tty: only; autoutf8 asks the caller's
// terminal (DetectCharset) instead of forcing utf8.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint16_t kFossilSignature = 0x1954;
constexpr uint8_t kLineDataReady = 0x01;  // line status: a received character waits
constexpr uint8_t kModemCarrier = 0x80;   // modem status: carrier detect

struct SerialStatus {
  uint8_t line;
  uint8_t modem;
};

struct SerialDriver {
  virtual ~SerialDriver() = default;
  virtual uint16_t Initialise() = 0;           // 04h: kFossilSignature when the port is usable
  virtual void SetRate(uint8_t rateByte) = 0;  // 00h
  virtual SerialStatus Status() = 0;           // 03h; must be cheap
  virtual uint8_t Receive() = 0;               // 02h; after Status shows data (else 0 at once)
  virtual void Transmit(uint8_t ch) = 0;       // 01h
  // 19h, but waiting as 01h does: the bytes go on the line exactly as a Transmit of each one
  // would put them there. A driver with no faster way sends them one at a time.
  virtual void TransmitBlock(const uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) Transmit(data[i]);
  }
  virtual void FlushOutput() = 0;   // 08h
  virtual void Deinitialise() = 0;  // 05h
  // Not a FOSSIL service: on a socket or tcp: link that speaks telnet, offers at connect what
  // a BBS offers (character mode) and answers the client's requests from then on. Nobody in
  // front of the door may have done it: behind a plain listener the client would stay in
  // line mode. After Initialise, before DetectCharset.
  virtual void Negotiate() {}
  // Not a FOSSIL service: with autoutf8, asks the caller's terminal whether it shows UTF-8
  // and encodes the rest of the call to suit. Keys typed meanwhile stay for the door. After
  // Negotiate, the client's answers to it come first (or the half of the time that the
  // terminal has to answer goes by).
  virtual void DetectCharset() {}
  // Not a FOSSIL service: the drop file's rate in full, before SetRate. A port that follows
  // the door's rate (unlocked) takes it when the system has that speed, else keeps its own.
  virtual void SetSpeed(int32_t bps) { (void)bps; }
  // Not a FOSSIL service: the caller's keys and hang-up wake the idle waiter (the driver's
  // descriptor is watched), so a wait for a key may sleep until one comes. A driver that can
  // only be polled keeps the door's waits polling, as a FOSSIL driver's would.
  virtual bool WakesWaits() { return false; }
  // Not a FOSSIL service: the door ends the call. From now on output goes only as the line
  // takes it (nothing waits for a caller who reads nothing), and Deinitialise hangs up where
  // the link can: a socket is shut down both ways, a serial line's DTR dropped for a moment.
  // Standard I/O is given back as ever: whoever holds its other end ends the call.
  virtual void HangUp() {}
};

// The driver of a 0-based port, made from DOOR_COM<port+1> on first use. A malformed setting
// prints its reason and ends the process with code 1. A port below 0 or above 254 has a
// driver that answers nothing (Initialise gives 0) and never waits.
SerialDriver& SerialPort(int port);

// Tests: put a driver of their own behind a port (nullptr gives the port back to DOOR_COM).
void SerialInstall(int port, SerialDriver* driver);

// Parses the DOOR_COM value of a port (empty: unset); false and a reason naming the variable
// on a malformed one. Exposed for tests.
struct SerialSetting {
  enum Kind { Stdio, Socket, Tty, Tcp } kind = Tty;
  int fd = -1;       // socket: the descriptor (-1: socket:door32 with none handed over)
  std::string path;  // tty: the device; tcp: the numeric loopback address
  int tcpPort = 0;
  bool fromDropFile = false;  // socket:door32
  bool telnet = false;        // after parsing: telnet processing on, whatever the driver
  bool raw = false;
  bool utf8 = false;
  bool autoUtf8 = false;
  bool unlocked = false;
};
bool SerialParseSetting(const std::string& value, int port, SerialSetting& out, std::string& why);

// A drop file that hands the link over (DOOR32.SYS): the descriptor of its line 2, which
// socket:door32 names on any port, and the link this port takes while its DOOR_COM<n> is
// unset: the caller on standard I/O, on that descriptor as a telnet socket, or the port's
// default. A descriptor handed over as a socket that is the door's own standard input or
// output, a terminal or a pipe, is standard I/O. A host that decodes telnet itself
// (Synchronet: named by the drop file, or its SBBSNODE or SBBSDATA in the environment) hands
// every socket door its pass-through socket: raw, on socket:<fd> and socket:door32 too,
// unless telnet is asked for.
enum class SerialHandedLink { Default, Stdio, Socket };
void SerialHandOver(int port, SerialHandedLink link, int fd, bool hostDecodesTelnet = false);
// The port's DOOR_COM<n> is set: it, not a drop file, says how the caller is linked.
bool SerialPortNamed(int port);
// The port's DOOR_COM<n> as the door takes it: with the DOOR_LINK_OPTIONS of kinds it does not
// name itself after it. Empty when DOOR_COM<n> is unset.
std::string SerialPortSetting(int port);
// Tests: forget the hand-over.
void SerialHandOverClear();

// For the sysop: the setting behind a port as the log names it ("socket:5", "stdio,utf8"; an
// unset one is the drop file's "socket:7" or "stdio", else its default "tty:/dev/ttyS<port>").
std::string SerialDriverName(int port);
// Why the port's driver did not initialise: the port, its DOOR_COM value and the reason.
std::string SerialFailure(int port);
// True when fd leads where a descriptor named by a DOOR_COM<n> setting leads (the same file,
// device or terminal): a line written there would reach a caller.
bool SerialIsCallersFile(int fd);

// The signal that drops the carrier is the caller hanging up: SIGHUP while a link is the
// door's standard I/O on its controlling terminal (a pseudo-terminal host, a modem's line).
bool SerialHangupIsCallers();

// A caller who takes no output for this long is given up (the door's inactivity limit; 0:
// that limit is off, and the links' own longer one holds).
void SerialSetStallLimitMs(long long ms);
