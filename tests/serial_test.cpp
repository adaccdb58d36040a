// The serial drivers over real descriptors: pipes, socket pairs, TCP on the loopback and a
// pseudo-terminal; the telnet and UTF-8 codecs; DOOR_COM parsing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/link/serial.h"
#include "platform/link/codec.h"
#include "platform/link/fd_link.h"

extern char** environ;

namespace {

struct Fds {
  int a = -1, b = -1;
  Fds() = default;
  Fds(const Fds&) = delete;
  Fds& operator=(const Fds&) = delete;
  ~Fds() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  void CloseA() {
    close(a);
    a = -1;
  }
  void CloseB() {
    close(b);
    b = -1;
  }
};

void MakeSocketPair(Fds& f) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  f.a = sv[0];
  f.b = sv[1];
}

void MakePipe(Fds& f) {  // a: read end, b: write end
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  f.a = p[0];
  f.b = p[1];
}

// a: the door's end (accepted), b: the client's end.
void MakeTcpPair(Fds& f) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  f.b = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(f.b, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  f.a = accept(listener, nullptr, nullptr);
  close(listener);
  ASSERT_GE(f.a, 0);
}

void Put(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// What the peer reads, up to `want` bytes; the wait only guards against a hang.
std::string Peer(int fd, size_t want) {
  std::string got;
  while (got.size() < want) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) break;
    char buf[65536];
    ssize_t n = read(fd, buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool PeerHasNothing(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 100) == 0;
}

// Keys as the door takes them: status, then receive while data waits.
std::string Keys(SerialDriver& d, size_t want, int maxPolls = 3000) {
  std::string got;
  for (int i = 0; i < maxPolls && got.size() < want; ++i)
    if (d.Status().line & kLineDataReady) got.push_back(static_cast<char>(d.Receive()));
  return got;
}

bool CarrierGoes(SerialDriver& d, int maxPolls = 3000) {
  for (int i = 0; i < maxPolls; ++i)
    if ((d.Status().modem & kModemCarrier) == 0) return true;
  return false;
}

void Send(SerialDriver& d, const std::string& s) {
  for (char c : s) d.Transmit(static_cast<uint8_t>(c));
}

SerialSetting Setting(SerialSetting::Kind kind, int fd = -1, const std::string& path = {}) {
  SerialSetting s;
  s.kind = kind;
  s.fd = fd;
  s.path = path;
  s.telnet = kind == SerialSetting::Socket;
  return s;
}

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // the door's process ignores it too
    IdleActivity();
  }
};

// ---- DOOR_COM settings

struct GoodSetting {
  const char* value;
  int port;
  SerialSetting::Kind kind;
  int fd;
  const char* path;
  bool telnet, utf8, autoUtf8, unlocked;
};

const GoodSetting kGoodSettings[] = {
    {"", 0, SerialSetting::Tty, -1, "/dev/ttyS0", false, false, false, false},
    {"", 2, SerialSetting::Tty, -1, "/dev/ttyS2", false, false, false, false},
    {"stdio", 0, SerialSetting::Stdio, -1, "", false, false, false, false},
    {"stdio,telnet,utf8", 0, SerialSetting::Stdio, -1, "", true, true, false, false},
    {"stdio,autoutf8", 0, SerialSetting::Stdio, -1, "", false, false, true, false},
    {"socket:0", 0, SerialSetting::Socket, 0, "", true, false, false, false},
    {"socket:17,utf8", 0, SerialSetting::Socket, 17, "", true, true, false, false},
    {"socket:5,autoutf8", 0, SerialSetting::Socket, 5, "", true, false, true, false},
    {"tty:/dev/ttyUSB0,unlocked,telnet", 0, SerialSetting::Tty, -1, "/dev/ttyUSB0", true, false, false, true},
    {"tty:/dev/ttyS1,autoutf8,unlocked", 0, SerialSetting::Tty, -1, "/dev/ttyS1", false, false, true, true},
};

TEST(SerialSettingTest, GoodValues) {
  for (const auto& g : kGoodSettings) {
    SCOPED_TRACE(g.value);
    SerialSetting s;
    std::string why;
    ASSERT_TRUE(SerialParseSetting(g.value, g.port, s, why)) << why;
    EXPECT_EQ(s.kind, g.kind);
    if (g.kind == SerialSetting::Socket) {
      EXPECT_EQ(s.fd, g.fd);
    }
    EXPECT_EQ(s.path, g.path);
    EXPECT_EQ(s.telnet, g.telnet);
    EXPECT_EQ(s.utf8, g.utf8);
    EXPECT_EQ(s.autoUtf8, g.autoUtf8);
    EXPECT_EQ(s.unlocked, g.unlocked);
  }
}

struct BadSetting {
  const char* value;
  int port;
  const char* reason;  // part of the message
};

const BadSetting kBadSettings[] = {
    {"serial", 0, "unknown driver"},
    {"STDIO", 3, "unknown driver"},
    {"socket:", 0, "not a descriptor number"},
    {"socket:x1", 1, "not a descriptor number"},
    {"socket:-3", 0, "not a descriptor number"},
    {"socket:1234567890", 0, "not a descriptor number"},
    {"tty:", 0, "path after tty: is empty"},
    {"tty:,utf8", 0, "path after tty: is empty"},
    {"stdio,unlocked", 0, "unlocked is for tty: only"},
    {"socket:4,unlocked", 0, "unlocked is for tty: only"},
    {"stdio,fast", 0, "unknown option \"fast\" (telnet, raw, utf8, autoutf8 or unlocked)"},
    {"stdio,raw", 0, "the option raw is for socket: and tcp: only"},
    {"tty:/dev/ttyS0,raw", 0, "the option raw is for socket: and tcp: only"},
    {"socket:4,raw,telnet", 0, "raw and telnet exclude each other"},
    {"tcp:23,telnet,raw", 0, "raw and telnet exclude each other"},
    {"tcp:23,unlocked", 0, "unlocked is for tty: only"},
    {"socket:door33", 0, "not a descriptor number"},
    {"tcp:", 0, "\"\" after tcp: is not a port number"},
    {"tcp:0", 0, "not a port number"},
    {"tcp:65536", 0, "not a port number"},
    {"tcp:23x", 0, "not a port number"},
    {"tcp:127.0.0.1:", 0, "not a port number"},
    {"tcp:10.0.0.1:23", 0, "\"10.0.0.1\" is not a loopback address"},
    {"tcp:128.0.0.1:23", 0, "not a loopback address"},
    {"tcp:localhost:23", 0, "not a loopback address"},
    {"tcp:[::2]:23", 0, "not a loopback address"},
    {"tcp::23", 0, "not a loopback address"},
    {"stdio,utf8,autoutf8", 0, "utf8 and autoutf8 exclude each other"},
    {"socket:3,autoutf8,utf8", 1, "utf8 and autoutf8 exclude each other"},
    {"socket:4,SSH,telnet", 0, "raw and telnet exclude each other"},
    {"stdio,RLogin", 0, "the option RLogin is for socket: and tcp: only"},
    {"stdio,", 0, "empty option"},
    {"stdio\x1b[2J", 0, "\\x1B[2J"},  // shown escaped, never as a control sequence
};

TEST(SerialSettingTest, MalformedValuesNameTheVariable) {
  for (const auto& b : kBadSettings) {
    SCOPED_TRACE(b.value);
    SerialSetting s;
    std::string why;
    EXPECT_FALSE(SerialParseSetting(b.value, b.port, s, why));
    EXPECT_EQ(why.rfind("DOOR_COM" + std::to_string(b.port + 1) + "=", 0), 0u) << why;
    EXPECT_NE(why.find(b.reason), std::string::npos) << why;
    EXPECT_EQ(why.find('\x1b'), std::string::npos);
  }
}

// A socket speaks telnet unless raw; a connection the door makes is raw unless telnet.
TEST(SerialSettingTest, SocketAndTcpLinks) {
  const struct {
    const char* value;
    SerialSetting::Kind kind;
    int fd;
    const char* host;
    int tcpPort;
    bool telnet, fromDropFile;
  } cases[] = {
      {"socket:5", SerialSetting::Socket, 5, "", 0, true, false},
      {"socket:5,telnet", SerialSetting::Socket, 5, "", 0, true, false},
      {"socket:5,raw,autoutf8", SerialSetting::Socket, 5, "", 0, false, false},
      {"socket:door32", SerialSetting::Socket, 9, "", 0, true, true},
      {"socket:door32,raw,autoutf8", SerialSetting::Socket, 9, "", 0, false, true},
      {"tcp:2323", SerialSetting::Tcp, -1, "127.0.0.1", 2323, false, false},
      {"tcp:2323,raw", SerialSetting::Tcp, -1, "127.0.0.1", 2323, false, false},
      {"tcp:2323,telnet,autoutf8", SerialSetting::Tcp, -1, "127.0.0.1", 2323, true, false},
      {"tcp:127.8.9.10:65535", SerialSetting::Tcp, -1, "127.8.9.10", 65535, false, false},
      {"tcp:[::1]:1", SerialSetting::Tcp, -1, "::1", 1, false, false},
      {"tcp:::1:23", SerialSetting::Tcp, -1, "::1", 23, false, false},
      // Synchronet's %P, any case: the client's protocol, or raw on its decoded socket.
      {"socket:5,Telnet", SerialSetting::Socket, 5, "", 0, true, false},
      {"socket:5,raw", SerialSetting::Socket, 5, "", 0, false, false},
      {"socket:5,RAW,autoutf8", SerialSetting::Socket, 5, "", 0, false, false},
      {"socket:5,RLogin", SerialSetting::Socket, 5, "", 0, false, false},
      {"socket:5,SSH", SerialSetting::Socket, 5, "", 0, false, false},
      {"socket:5,ssh,AutoUTF8", SerialSetting::Socket, 5, "", 0, false, false},
      {"tcp:2323,TELNET", SerialSetting::Tcp, -1, "127.0.0.1", 2323, true, false},
      {"tcp:2323,rlogin", SerialSetting::Tcp, -1, "127.0.0.1", 2323, false, false},
  };
  SerialHandOver(0, SerialHandedLink::Default, 9);  // as a DOOR32.SYS with descriptor 9 leaves it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    SerialSetting s;
    std::string why;
    ASSERT_TRUE(SerialParseSetting(c.value, 3, s, why)) << why;
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.fd, c.fd);
    EXPECT_EQ(s.path, c.host);
    EXPECT_EQ(s.tcpPort, c.tcpPort);
    EXPECT_EQ(s.telnet, c.telnet);
    EXPECT_EQ(s.fromDropFile, c.fromDropFile);
  }
  SerialHandOverClear();
  SerialSetting s;
  std::string why;
  ASSERT_TRUE(SerialParseSetting("socket:door32", 0, s, why));
  EXPECT_EQ(s.fd, -1);  // no drop file handed one over: the port does not open (below)
}

// Under Synchronet (its variables in the environment, or its name in DOOR32.SYS) a socket is
// the one it decoded telnet on already: raw, unless telnet is asked for.
TEST(SerialSettingTest, SynchronetsSocketIsRawUnlessTelnetIsAsked) {
  const struct {
    const char* how;
    const char* variable;  // set for the case ("": none)
    bool named;            // the drop file names Synchronet
  } hosts[] = {
      {"SBBSNODE", "SBBSNODE", false},
      {"SBBSDATA", "SBBSDATA", false},
      {"the drop file", "", true},
  };
  const struct {
    const char* value;
    bool telnet;
  } cases[] = {
      {"socket:5", false},        {"socket:door32", false}, {"socket:5,telnet", true},
      {"socket:door32,Telnet", true}, {"socket:5,raw", false},  {"tcp:2323", false},
  };
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.how);
    if (*h.variable != 0) setenv(h.variable, "/sbbs/node1/", 1);
    SerialHandOver(0, SerialHandedLink::Default, 9, h.named);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.value);
      SerialSetting s;
      std::string why;
      ASSERT_TRUE(SerialParseSetting(c.value, 3, s, why)) << why;
      EXPECT_EQ(s.telnet, c.telnet);
    }
    SerialHandOverClear();
    if (*h.variable != 0) unsetenv(h.variable);
  }
}

// DOOR_LINK_OPTIONS is the sysop's default for every door's link: each of its options a
// port's own setting does not name the like of (telnet or raw, utf8 or autoutf8) is added.
TEST(SerialSettingTest, LinkOptionsFillWhatThePortDoesNotName) {
  const struct {
    const char* port;  // DOOR_COM1 ("": unset)
    const char* defaults;
    const char* taken;
  } cases[] = {
      {"socket:5", "autoutf8", "socket:5,autoutf8"},
      {"socket:5,utf8", "autoutf8", "socket:5,utf8"},
      {"socket:5,AUTOUTF8", "utf8", "socket:5,AUTOUTF8"},
      {"socket:5,Telnet", "raw,autoutf8", "socket:5,Telnet,autoutf8"},
      {"tty:/dev/ttyS0", "unlocked,UTF8", "tty:/dev/ttyS0,unlocked,UTF8"},
      {"tty:/dev/ttyS0,unlocked", "unlocked", "tty:/dev/ttyS0,unlocked"},
      {"stdio", "", "stdio"},
      {"stdio", ",,raw,", "stdio,raw"},
      {"", "autoutf8", ""},  // unset stays unset: the hand-over or the serial port's default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.port) + " with " + c.defaults);
    setenv("DOOR_COM1", c.port, 1);
    setenv("DOOR_LINK_OPTIONS", c.defaults, 1);
    EXPECT_EQ(SerialPortSetting(0), c.taken);
    EXPECT_EQ(SerialPortNamed(0), *c.port != 0);
  }
  unsetenv("DOOR_COM1");
  unsetenv("DOOR_LINK_OPTIONS");
}

TEST(SerialSettingTest, MalformedEnvironmentEndsTheStartWithCodeOne) {
  EXPECT_EXIT(
      {
        setenv("DOOR_COM9", "socket:abc", 1);
        LogStart();  // the end's line on standard error
        SerialPort(8);
      },
      ::testing::ExitedWithCode(1), "DOOR_COM9=\"socket:abc\"");
}

// ---- ports that never opened

TEST_F(SerialTest, PortFromTheEnvironment) {
  Fds p;
  MakeSocketPair(p);
  setenv("DOOR_COM7", ("socket:" + std::to_string(p.a)).c_str(), 1);
  SerialDriver& d = SerialPort(6);
  EXPECT_EQ(&d, &SerialPort(6));
  ASSERT_EQ(d.Initialise(), kFossilSignature);
  Send(d, "Z\xFF");
  d.FlushOutput();
  EXPECT_EQ(Peer(p.b, 3), "Z\xFF\xFF");
  d.Deinitialise();
}

void ExpectInert(SerialDriver& d) {
  SerialStatus s = d.Status();
  EXPECT_EQ(s.line, 0);
  EXPECT_EQ(s.modem, 0);
  EXPECT_EQ(d.Receive(), 0);
  Send(d, std::string(10000, 'x'));  // more than the buffer: must not wait for anything
  d.FlushOutput();
  d.SetRate(0x03);
  d.Deinitialise();
}

TEST_F(SerialTest, UnopenedPortDoesNothing) {
  Fds p;
  MakeSocketPair(p);
  auto d = SerialLinkCreate(Setting(SerialSetting::Socket, p.a));
  ExpectInert(*d);  // Initialise never called
  EXPECT_TRUE(PeerHasNothing(p.b));
  ExpectInert(SerialPort(255));
  ExpectInert(SerialPort(-1));
}

TEST_F(SerialTest, UnusableDevicesDoNotInitialise) {
  Fds pipeEnds, unconnected;
  MakePipe(pipeEnds);
  unconnected.a = socket(AF_INET, SOCK_STREAM, 0);
  Fds closedPipe;
  MakePipe(closedPipe);
  int closedFd = closedPipe.a;
  closedPipe.CloseA();
  const SerialSetting cases[] = {
      Setting(SerialSetting::Socket, 987),           // nothing open there
      Setting(SerialSetting::Socket, pipeEnds.a),    // not a socket
      Setting(SerialSetting::Socket, unconnected.a),  // no peer
      Setting(SerialSetting::Tty, -1, "/nonexistent/ttyS9"),
      Setting(SerialSetting::Tty, -1, "/dev/null"),  // not a terminal
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(s.fd);
    SCOPED_TRACE(s.path);
    auto d = SerialLinkCreate(s);
    EXPECT_EQ(d->Initialise(), 0);
    ExpectInert(*d);
  }
  auto stdioIn = SerialLinkCreate(Setting(SerialSetting::Stdio), closedFd, pipeEnds.b);
  EXPECT_EQ(stdioIn->Initialise(), 0);
  auto stdioOut = SerialLinkCreate(Setting(SerialSetting::Stdio), pipeEnds.a, pipeEnds.a);  // read end as output
  EXPECT_EQ(stdioOut->Initialise(), 0);
}

// ---- stdio

// All but Enter: its LF goes with the CR.
TEST_F(SerialTest, StdioPassesBytesThroughAsTheyAre) {
  Fds in, out;
  MakePipe(in);
  MakePipe(out);
  int before = fcntl(in.a, F_GETFL);
  auto d = SerialLinkCreate(Setting(SerialSetting::Stdio), in.a, out.b);
  ASSERT_EQ(d->Initialise(), kFossilSignature);
  Put(in.b, "hi\xFF\r\n\xC3\xA9");
  EXPECT_EQ(Keys(*d, 6), "hi\xFF\r\xC3\xA9");
  Send(*d, "ok\xFF\r\xB0");
  d->FlushOutput();
  EXPECT_EQ(Peer(out.a, 5), "ok\xFF\r\xB0");
  d->Deinitialise();
  EXPECT_EQ(fcntl(in.a, F_GETFL), before);  // the inherited descriptor is given back as it was
}

TEST_F(SerialTest, StdioWithOptions) {
  Fds in, out;
  MakePipe(in);
  MakePipe(out);
  SerialSetting s = Setting(SerialSetting::Stdio);
  s.telnet = s.utf8 = true;
  auto d = SerialLinkCreate(s, in.a, out.b);
  ASSERT_EQ(d->Initialise(), kFossilSignature);
  Put(in.b, "\xFF\xFB\x01\xC3\xA9\r\n");
  EXPECT_EQ(Keys(*d, 2), "\x82\r");
  Send(*d, "\x82\r");
  d->FlushOutput();
  EXPECT_EQ(Peer(out.a, 3), "\xC3\xA9\r");
}

TEST_F(SerialTest, StdioTerminalIsRawWhileTheDoorRuns) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios t{};
  tcgetattr(slave, &t);
  t.c_lflag |= ICANON | ECHO | ISIG;
  tcsetattr(slave, TCSANOW, &t);
  auto d = SerialLinkCreate(Setting(SerialSetting::Stdio), slave, slave);
  ASSERT_EQ(d->Initialise(), kFossilSignature);
  tcgetattr(slave, &t);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  Put(master, "\x03q");  // Ctrl-C is a key, not a signal
  EXPECT_EQ(Keys(*d, 2), "\x03q");
  d->Deinitialise();
  tcgetattr(slave, &t);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), static_cast<tcflag_t>(ICANON | ECHO | ISIG));
  close(master);
  close(slave);
}

void CrashWhileRaw(int slave) {
  static char name[] = "serial_test";
  static char* argv[] = {name, nullptr};
  ProcessStart(1, argv);
  auto d = SerialLinkCreate(Setting(SerialSetting::Stdio), slave, slave);
  if (d->Initialise() != kFossilSignature) _exit(2);
  abort();
}

TEST_F(SerialTest, StdioTerminalIsGivenBackOnAFatalSignal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios t{};
  tcgetattr(slave, &t);
  t.c_lflag |= ICANON | ECHO;
  tcsetattr(slave, TCSANOW, &t);
  int flags = fcntl(slave, F_GETFL);
  EXPECT_EXIT(CrashWhileRaw(slave), ::testing::KilledBySignal(SIGABRT), "");
  tcgetattr(slave, &t);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
  EXPECT_EQ(fcntl(slave, F_GETFL), flags);  // the child shared this open file
  close(master);
  close(slave);
}

// ---- codecs

struct CodecCase {
  const char* name;
  std::string in, out;
};

std::string Telnet(const std::string& in) {
  TelnetDecoder d;
  std::string out;
  for (char c : in) {
    uint8_t k = 0;
    if (TelnetDecode(d, static_cast<uint8_t>(c), k) == 1) out.push_back(static_cast<char>(k));
  }
  return out;
}

using namespace std::string_literals;

const CodecCase kTelnet[] = {
    {"plain", "ab", "ab"},
    {"IAC IAC is one FFh", "a\xFF\xFF" "b", "a\xFF" "b"},
    {"WILL ECHO", "\xFF\xFB\x01x", "x"},
    {"DO SGA, DONT, WONT", "\xFF\xFD\x03\xFF\xFE\x01\xFF\xFC\x22y", "y"},
    {"subnegotiation", "\xFF\xFA\x18\x00VT100\xFF\xF0z"s, "z"},
    {"IAC IAC inside a subnegotiation", "\xFF\xFA\x1F\x00\xFF\xFF\x00\x19\xFF\xF0w"s, "w"},
    {"NOP and AYT", "\xFF\xF1k\xFF\xF6", "k"},
    {"CR NUL", "\r\0a"s, "\ra"},
    {"CR LF", "\r\nb", "\rb"},
    {"CR CR LF", "\r\r\n", "\r\r"},
    {"bare LF stays", "\n", "\n"},
    {"CR then IAC IAC", "\r\xFF\xFF", "\r\xFF"},
    {"an option byte of FFh", "\xFF\xFB\xFF" "c", "c"},
};

TEST(TelnetDecodeTest, Table) {
  for (const auto& c : kTelnet) EXPECT_EQ(Telnet(c.in), c.out) << c.name;
}

// The door's side of each option, by RFC 1143: what it answers each request with, from each
// state. A request for the state an option is in already has no answer, and a refusal is
// given once: no loop.
TEST(TelnetAnswerTest, Table) {
  using S = TelnetOptions;
  const struct {
    const char* name;
    bool offered;
    std::string in;   // the client's requests, one after the other
    std::string out;  // the door's answers, in order
  } cases[] = {
      {"the client agrees to the offer", true, "\xFF\xFD\x01\xFF\xFD\x03\xFF\xFB\x03\xFF\xFB\x06", ""},
      {"the client refuses it", true, "\xFF\xFE\x01\xFF\xFE\x03\xFF\xFC\x03\xFF\xFC\x06", ""},
      {"already agreed: a second DO ECHO is no news", true, "\xFF\xFD\x01\xFF\xFD\x01", ""},
      {"DONT ECHO once agreed: WONT, once", true, "\xFF\xFD\x01\xFF\xFE\x01\xFF\xFE\x01", "\xFF\xFC\x01"},
      {"ECHO asked for again after that", true, "\xFF\xFD\x01\xFF\xFE\x01\xFF\xFD\x01", "\xFF\xFC\x01\xFF\xFB\x01"},
      {"WILL NAWS refused", true, "\xFF\xFB\x1F", "\xFF\xFE\x1F"},
      {"DO TERMINAL-TYPE refused", true, "\xFF\xFD\x18", "\xFF\xFC\x18"},
      {"WONT of an option never on: nothing", true, "\xFF\xFC\x1F\xFF\xFE\x18", ""},
      {"BINARY agreed both ways", true, "\xFF\xFD\x00\xFF\xFB\x00\xFF\xFD\x00"s, "\xFF\xFB\x00\xFF\xFD\x00"s},
      {"SGA asked for first", false, "\xFF\xFD\x03\xFF\xFB\x03", "\xFF\xFB\x03\xFF\xFD\x03"},
      {"ECHO asked for first", false, "\xFF\xFD\x01", "\xFF\xFB\x01"},
      {"the client's own DO TIMING-MARK refused", false, "\xFF\xFD\x06", "\xFF\xFC\x06"},
      // Only the door echoes: a client that offers its own echo is told not to.
      {"WILL ECHO refused", true, "\xFF\xFB\x01", "\xFF\xFE\x01"},
      {"WILL ECHO refused, not offered", false, "\xFF\xFB\x01", "\xFF\xFE\x01"},
      // A client that asks again after every refusal is refused once, each way.
      {"WILL NAWS asked again and again", true, "\xFF\xFB\x1F\xFF\xFB\x1F\xFF\xFB\x1F", "\xFF\xFE\x1F"},
      {"DO TERMINAL-TYPE asked again and again", true, "\xFF\xFD\x18\xFF\xFD\x18\xFF\xFD\x18", "\xFF\xFC\x18"},
      {"WILL ECHO asked again", true, "\xFF\xFB\x01\xFF\xFB\x01", "\xFF\xFE\x01"},
      {"each option refused once of its own", true, "\xFF\xFB\x1F\xFF\xFB\x18\xFF\xFB\x1F\xFF\xFB\x18",
       "\xFF\xFE\x1F\xFF\xFE\x18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TelnetOptions o;
    uint8_t offer[kTelnetOfferLength];
    if (c.offered) {
      ASSERT_EQ(TelnetOffer(o, offer), kTelnetOfferLength);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(offer), kTelnetOfferLength),
                "\xFF\xFB\x01\xFF\xFB\x03\xFF\xFD\x03\xFF\xFD\x06");
      EXPECT_FALSE(TelnetMarked(o));
    }
    TelnetDecoder d;
    std::string out;
    for (char ch : c.in) {
      uint8_t key = 0;
      ASSERT_EQ(TelnetDecode(d, static_cast<uint8_t>(ch), key), 0);
      if (!d.request) continue;
      d.request = false;
      uint8_t answer[3];
      out.append(reinterpret_cast<char*>(answer), static_cast<size_t>(TelnetAnswer(o, d.verb, d.option, answer)));
    }
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(TelnetMarked(o), c.in.find("\xFF\xFB\x06") != std::string::npos || c.in.find("\xFF\xFC\x06") != std::string::npos);
  }
  TelnetOptions o;
  uint8_t offer[kTelnetOfferLength], answer[3];
  TelnetOffer(o, offer);
  TelnetAnswer(o, 253, 1, answer);
  TelnetAnswer(o, 251, 3, answer);
  EXPECT_EQ(o.us[1], S::Yes);
  EXPECT_EQ(o.him[3], S::Yes);
  EXPECT_EQ(o.us[3], S::WantYes);  // no answer yet: still asked
}

std::string Utf8Keys(const std::string& in) {
  Utf8KeyDecoder d;
  std::string out;
  for (char c : in) {
    uint8_t k = 0;
    if (Utf8KeyDecode(d, static_cast<uint8_t>(c), k) == 1) out.push_back(static_cast<char>(k));
  }
  return out;
}

const CodecCase kUtf8[] = {
    {"ASCII", "Az\r", "Az\r"},
    {"e acute", "\xC3\xA9", "\x82"},
    {"light shade", "\xE2\x96\x91", "\xB0"},
    {"no CP437 byte: euro", "\xE2\x82\xAC" "a", "a"},
    {"a control byte's glyph is no key", "\xE2\x99\xAA\xE2\x86\x90", ""},  // not CR, not ESC
    {"broken, then ASCII", "\xC3" "A", "A"},
    {"stray bytes", "\xFF\x80\xBF" "b", "b"},
    {"overlong", "\xC0\x80\xE0\x80\x80", ""},
};

TEST(Utf8KeyDecodeTest, Table) {
  for (const auto& c : kUtf8) EXPECT_EQ(Utf8Keys(c.in), c.out) << c.name;
}

TEST(SerialEncodeTest, Table) {
  struct {
    uint8_t byte;
    bool telnet, utf8;
    std::string out;
  } cases[] = {
      {0xFF, true, false, "\xFF\xFF"}, {0xFF, false, false, "\xFF"},    {'\r', true, false, "\r"},
      {0xB0, false, true, "\xE2\x96\x91"}, {0xFF, true, true, "\xC2\xA0"},  // UTF-8 has no FFh
      {0x1B, false, true, "\x1B"},   {0x01, true, true, "\x01"},
  };
  for (const auto& c : cases) {
    uint8_t out[4];
    int n = SerialEncode(c.byte, c.telnet, c.utf8, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), c.out) << int(c.byte);
  }
}

// ---- socket

TEST_F(SerialTest, SocketSpeaksTelnetSplitAcrossReads) {
  Fds p;
  MakeSocketPair(p);
  auto d = SerialLinkCreate(Setting(SerialSetting::Socket, p.a));
  ASSERT_EQ(d->Initialise(), kFossilSignature);
  // Each piece is read on its own before the next is written.
  std::string keys;
  for (const auto& piece : {"a\xFF"s, "\xFB"s, "\x01"s, "\xFF\xFA\x1F"s, "\x00\x50\xFF"s, "\xF0\r"s, "\n"s,
                            "\xFF"s, "\xFF"s, "b"s}) {
    Put(p.b, piece);
    keys += Keys(*d, 10, 2 * kStatusReadEvery);
  }
  EXPECT_EQ(keys, "a\r\xFF" "b");
  Send(*d, "\xFF\r\n");
  d->FlushOutput();
  EXPECT_EQ(Peer(p.b, 4), "\xFF\xFF\r\n");
}

TEST_F(SerialTest, TcpOnLoopbackWithUtf8) {
  Fds t;
  MakeTcpPair(t);
  SerialSetting s = Setting(SerialSetting::Socket, t.a);
  s.utf8 = true;
  auto d = SerialLinkCreate(s);
  ASSERT_EQ(d->Initialise(), kFossilSignature);
  Put(t.b, "\xFF\xFD\x18\xE2\x96\x91x");
  EXPECT_EQ(Keys(*d, 2), "\xB0x");
  Send(*d, "\xC4\xFF");
  d->FlushOutput();
  EXPECT_EQ(Peer(t.b, 5), "\xE2\x94\x80\xC2\xA0");
}

// On a UTF-8 line every CP437 character from 80h up goes as its glyph, sent alone (a write
// each) as inside a block; with telnet too, where FFh is a glyph like the others.
TEST_F(SerialTest, EveryHighCharacterAloneGoesAsItsGlyph) {
  std::string high, glyphs;
  for (int c = 0x80; c <= 0xFF; ++c) {
    high.push_back(static_cast<char>(c));
    char u[4];
    glyphs.append(u, static_cast<size_t>(Utf8Encode(Cp437ToUnicode[c], u)));
  }
  for (bool telnet : {false, true}) {
    SCOPED_TRACE(telnet ? "telnet" : "raw");
    Fds p;
    MakeSocketPair(p);
    SerialSetting s = Setting(SerialSetting::Socket, p.a);
    s.telnet = telnet;
    s.utf8 = true;
    auto d = SerialLinkCreate(s);
    ASSERT_EQ(d->Initialise(), kFossilSignature);
    for (char c : high) {
      d->Transmit(static_cast<uint8_t>(c));
      d->FlushOutput();
    }
    EXPECT_EQ(Peer(p.b, glyphs.size()), glyphs);
    d->TransmitBlock(reinterpret_cast<const uint8_t*>(high.data()), high.size());
    d->FlushOutput();
    EXPECT_EQ(Peer(p.b, glyphs.size()), glyphs);
  }
}

// Behind a host that decoded telnet already, FFh is a byte like any other, once each way.
TEST_F(SerialTest, RawSocketCarriesFFOnceEachWay) {
  Fds p;
  MakeSocketPair(p);
  SerialSetting s;
  std::string why;
  ASSERT_TRUE(SerialParseSetting("socket:" + std::to_string(p.a) + ",raw", 0, s, why)) << why;
  auto d = SerialLinkCreate(s);
  ASSERT_EQ(d->Initialise(), kFossilSignature);
  Put(p.b, "\xFF\xFB\x01\r\n\xFF");
  EXPECT_EQ(Keys(*d, 5), "\xFF\xFB\x01\r\xFF");
  Send(*d, "\xDB\xFF\xFF\xDB");
  d->FlushOutput();
  EXPECT_EQ(Peer(p.b, 4), "\xDB\xFF\xFF\xDB");
  EXPECT_TRUE(PeerHasNothing(p.b));
}

TEST_F(SerialTest, DropFileSocketThatIsNotThereDoesNotOpen) {
  SerialSetting s;
  std::string why;
  ASSERT_TRUE(SerialParseSetting("socket:door32", 0, s, why));
  auto d = SerialLinkCreate(s);
  EXPECT_EQ(d->Initialise(), 0);
  EXPECT_EQ(SerialLinkFailure(*d), "socket:door32, but the drop file names no socket");
}

// A listener on the loopback, as a BBS that waits for its door to call in.
struct BbsListener {
  int fd = -1, port = 0;
  explicit BbsListener(int family = AF_INET) {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      len = sizeof *v6;
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 1) != 0) {
      if (fd >= 0) close(fd);
      fd = -1;
      return;
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }
  ~BbsListener() {
    if (fd >= 0) close(fd);
  }
  std::unique_ptr<SerialDriver> Link(const std::string& options, const std::string& host = "") {
    SerialSetting s;
    std::string why;
    std::string value = "tcp:" + (host.empty() ? "" : host + ":") + std::to_string(port) + options;
    EXPECT_TRUE(SerialParseSetting(value, 0, s, why)) << why;
    return SerialLinkCreate(s);
  }
};

TEST_F(SerialTest, TcpCallsTheBbsAndIsRawUnlessTelnet) {
  for (const char* options : {"", ",telnet"}) {
    SCOPED_TRACE(options);
    const bool telnet = *options != 0;
    BbsListener bbs;
    ASSERT_GE(bbs.fd, 0);
    auto d = bbs.Link(options);
    ASSERT_EQ(d->Initialise(), kFossilSignature);
    Fds t;
    t.b = accept(bbs.fd, nullptr, nullptr);
    ASSERT_GE(t.b, 0);
    Put(t.b, "\xFF\xFFq");
    EXPECT_EQ(Keys(*d, telnet ? 2 : 3), telnet ? "\xFFq" : "\xFF\xFFq");
    Send(*d, "\xFF");
    d->FlushOutput();
    EXPECT_EQ(Peer(t.b, telnet ? 2 : 1), telnet ? "\xFF\xFF" : "\xFF");
    // Input the door leaves unread must not turn its hang-up into a reset: the BBS's next
    // write would fail (and raise SIGPIPE) instead of going out.
    Put(t.b, "left");
    Send(*d, "bye");
    d->Deinitialise();
    EXPECT_EQ(Peer(t.b, 3), "bye");
    char c;
    EXPECT_EQ(read(t.b, &c, 1), 0) << std::strerror(errno);
    EXPECT_EQ(send(t.b, "x", 1, MSG_NOSIGNAL), 1) << std::strerror(errno);
  }
}

TEST_F(SerialTest, TcpOnTheIpv6Loopback) {
  BbsListener bbs(AF_INET6);
  if (bbs.fd < 0) GTEST_SKIP() << "no IPv6 loopback here";
  auto d = bbs.Link("", "[::1]");
  ASSERT_EQ(d->Initialise(), kFossilSignature);
  Fds t;
  t.b = accept(bbs.fd, nullptr, nullptr);
  Send(*d, "hi");
  d->FlushOutput();
  EXPECT_EQ(Peer(t.b, 2), "hi");
}

TEST_F(SerialTest, TcpRefusedSaysWhy) {
  auto bbs = std::make_unique<BbsListener>();
  ASSERT_GE(bbs->fd, 0);
  auto d = bbs->Link("");
  const std::string where = "127.0.0.1:" + std::to_string(bbs->port);
  bbs.reset();  // nobody listens there now
  EXPECT_EQ(d->Initialise(), 0);
  EXPECT_EQ(SerialLinkFailure(*d), where + ": Connection refused");
  ExpectInert(*d);
}

// A BBS that does not take the door's call (its queue of calls is full): SIGTERM ends the
// wait for it at once, and the door ends as at a hang-up, not five seconds later.
void CallNotTakenChild() {
  static char name[] = "serial_test";
  static char* argv[] = {name, nullptr};
  ProcessStart(1, argv);
  BbsListener bbs;
  listen(bbs.fd, 0);
  int queued[4];
  for (int& q : queued) {  // fills the queue: the next call is not answered
    q = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(bbs.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(q, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::thread bbsGoesDown([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(getpid(), SIGTERM);
  });
  auto d = bbs.Link("");
  const auto t0 = std::chrono::steady_clock::now();
  const bool opened = d->Initialise() == kFossilSignature;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  bbsGoesDown.join();
  std::fprintf(stderr, "opened=%d carrier=%d waited=%s\n", opened ? 1 : 0, (d->Status().modem & kModemCarrier) ? 1 : 0,
               ms < 1000 ? "short" : "long");
  _exit(0);
}

TEST_F(SerialTest, TcpCallNotTakenEndsAtASignal) {
  EXPECT_EXIT(CallNotTakenChild(), ::testing::ExitedWithCode(0), "opened=1 carrier=0 waited=short");
}

// ---- the caller's type-ahead: a socket gives up only the bytes the door used

TEST_F(SerialTest, SocketKeepsWhatTheDoorDidNotUse) {
  struct {
    const char* name;
    std::string options;  // after socket:<fd>
    std::string typed;
    int used;  // keys the door takes
    std::string keys, left;
  } cases[] = {
      {"after the Enter", "", "\r\nmenu", 1, "\r", "menu"},
      {"CR NUL is one key", "", "\r\0x"s, 1, "\r", "x"},
      {"a command after the last key stays", "", "a\xFF\xFB\x01" "b", 1, "a", "\xFF\xFB\x01" "b"},
      {"commands before a used key go", "", "\xFF\xFD\x03" "a\r\nz", 2, "a\r", "z"},
      {"IAC IAC is one key", "", "\xFF\xFFq", 1, "\xFF", "q"},
      {"a UTF-8 key", ",utf8", "\xC3\xA9xy", 1, "\x82", "xy"},
      {"raw: CR LF is one key too", ",raw", "\r\nq", 1, "\r", "q"},
      {"raw: CR NUL is one key too", ",raw", "\r\0x"s, 1, "\r", "x"},
      {"a lone LF is Enter", "", "\nq", 1, "\r", "q"},
      {"raw: a lone LF is Enter", ",raw", "\nq", 1, "\r", "q"},
      {"raw: LF LF is two Enters", ",raw", "\n\nq", 2, "\r\r", "q"},
      {"everything used", "", "ab", 2, "ab", ""},
      {"nothing used", "", "abc", 0, "", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fds p;
    MakeSocketPair(p);
    SerialSetting s;
    std::string why;
    ASSERT_TRUE(SerialParseSetting("socket:" + std::to_string(p.a) + c.options, 0, s, why)) << why;
    auto d = SerialLinkCreate(s);
    ASSERT_EQ(d->Initialise(), kFossilSignature);
    Put(p.b, c.typed);
    for (int i = 0; i < 3000 && (d->Status().line & kLineDataReady) == 0; ++i) {
    }
    EXPECT_EQ(Keys(*d, static_cast<size_t>(c.used)), c.keys);
    d->Deinitialise();  // the door ends; the BBS reads on
    char buf[64];
    ssize_t n = recv(p.a, buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), c.left);
  }
}

// Bytes the door decoded and that give no key are read out at once: a socket that stays
// readable would wake the idle waiter for ever.
TEST_F(SerialTest, DecodedBytesWithNoKeyLeaveTheSocket) {
  Fds p;
  MakeSocketPair(p);
  auto d = SerialLinkCreate(Setting(SerialSetting::Socket, p.a));
  ASSERT_EQ(d->Initialise(), kFossilSignature);
  for (const std::string& bytes : {"\xFF\xFB\x18"s, "\xFF\xFA\x1F\x00P\x00\x19\xFF\xF0"s, "k\r\n"s}) {
    Put(p.b, bytes);
    EXPECT_EQ(Keys(*d, 2, 300), bytes[0] == 'k' ? "k\r" : "");
    pollfd fd = {p.a, POLLIN, 0};
    EXPECT_EQ(poll(&fd, 1, 0), 0) << "the socket still holds bytes";
    EXPECT_EQ(IdleWatching(IdleSource::Link), p.a);
  }
}

// ---- autoutf8: the charset probe

std::string ReportFiltered(const std::string& in, bool watch, int& column) {
  CursorReportFilter f;
  if (watch) CursorReportWatch(f);
  std::string out;
  uint8_t keys[kCursorReportMax];
  for (char c : in) {
    int n = CursorReportPut(f, static_cast<uint8_t>(c), keys);
    out.append(reinterpret_cast<char*>(keys), static_cast<size_t>(n));
  }
  column = f.found ? f.column : -1;
  int n = CursorReportRelease(f, keys);
  return out + "|" + std::string(reinterpret_cast<char*>(keys), static_cast<size_t>(n));  // keys | still held
}

TEST(CursorReportFilterTest, Table) {
  struct {
    const char* name;
    bool watch;
    std::string in, out;
    int column;  // -1: no answer taken
  } cases[] = {
      {"the answer", true, "\x1b[12;34R", "|", 34},
      {"keys around it", true, "a\x1b[1;2Rb", "ab|", 2},
      {"only the first answer", true, "\x1b[1;2R\x1b[1;5R", "\x1b[1;5R|", 2},
      {"not watching", false, "\x1b[1;2R", "\x1b[1;2R|", -1},
      {"an arrow key", true, "\x1b[A", "\x1b[A|", -1},
      {"ESC ESC, then the answer", true, "\x1b\x1b[3;4R", "\x1b|", 4},
      {"no row", true, "\x1b[;2R", "\x1b[;2R|", -1},
      {"five digits", true, "\x1b[12345;1R", "\x1b[12345;1R|", -1},
      {"not yet complete", true, "x\x1b[24;", "x|\x1b[24;", -1},
  };
  for (const auto& c : cases) {
    int column = 0;
    EXPECT_EQ(ReportFiltered(c.in, c.watch, column), c.out) << c.name;
    EXPECT_EQ(column, c.column) << c.name;
  }
}

const std::string kProbeSent = "\r\xE2\x94\x80\x1b[6n";
const std::string kProbeErased = "\r\x1b[K";

std::unique_ptr<SerialDriver> AutoUtf8Link(int fd) {
  SerialSetting s = Setting(SerialSetting::Socket, fd);
  s.autoUtf8 = true;
  auto d = SerialLinkCreate(s);
  EXPECT_EQ(d->Initialise(), kFossilSignature);
  return d;
}

// What the terminal sent is there before the probe looks: its answer and keys around it.
TEST_F(SerialTest, CharsetProbeReadsTheAnswerAndKeepsTheKeys) {
  struct {
    const char* name;
    std::string typed;
    std::string keys;  // what the door reads afterwards, in order
    bool utf8;
  } cases[] = {
      {"one column: UTF-8", "\x1b[5;2R", "", true},
      {"three columns: CP437", "\x1b[5;4R", "", false},
      {"column 12", "\x1b[5;12R", "", false},
      {"no answer", "", "", false},
      {"keys on both sides of the answer", "a\r\x1b[1;2Rb", "a\rb", true},
      {"a UTF-8 key before the answer", "\xC3\xA9\x1b[1;2R", "\x82", true},
      {"an ESC that is no answer", "\x1bx\x1b[1;4R", "\x1bx", false},
      {"telnet negotiation around it", "\xFF\xFB\x18\x1b[2;2R\xFF\xFD\x01", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fds p;
    MakeSocketPair(p);
    auto d = AutoUtf8Link(p.a);
    Put(p.b, c.typed);
    d->DetectCharset();
    EXPECT_EQ(Peer(p.b, kProbeSent.size() + kProbeErased.size()), kProbeSent + kProbeErased);
    EXPECT_EQ(Keys(*d, c.keys.size() + 1, 300), c.keys);
    Send(*d, "\xC4");
    d->FlushOutput();
    EXPECT_EQ(Peer(p.b, c.utf8 ? 3 : 1), c.utf8 ? "\xE2\x94\x80" : "\xC4");
  }
}

// The door's own offer at connect, on a telnet socket, tcp: or stdio link: the client's answers are
// taken out of the keys and get no answer back, its own requests are answered once.
const std::string kOffer = "\xFF\xFB\x01\xFF\xFB\x03\xFF\xFD\x03\xFF\xFD\x06";

TEST_F(SerialTest, TelnetOfferAtConnect) {
  for (const char* link : {"socket", "tcp:,telnet", "socket,raw", "stdio,telnet", "tcp:"}) {
    SCOPED_TRACE(link);
    const std::string l = link;
    const bool offers = l == "socket" || l == "tcp:,telnet" || l == "stdio,telnet";
    Fds p;
    BbsListener bbs;
    std::unique_ptr<SerialDriver> d;
    if (l.rfind("tcp:", 0) == 0) {
      d = bbs.Link(l.substr(4));
      ASSERT_EQ(d->Initialise(), kFossilSignature);
      p.b = accept(bbs.fd, nullptr, nullptr);
    } else {
      MakeSocketPair(p);
      SerialSetting s = Setting(l == "stdio,telnet" ? SerialSetting::Stdio : SerialSetting::Socket, p.a);
      s.telnet = l != "socket,raw";
      d = SerialLinkCreate(s, p.a, p.a);
      ASSERT_EQ(d->Initialise(), kFossilSignature);
    }
    d->Negotiate();
    d->Negotiate();  // once per call
    Send(*d, "x");
    d->FlushOutput();
    EXPECT_EQ(Peer(p.b, (offers ? kOffer.size() : 0) + 1), (offers ? kOffer : "") + "x");
    if (!offers) continue;
    // The answers a fresh client gives, a request of its own, and keys.
    Put(p.b, "\xFF\xFD\x01\xFF\xFD\x03\xFF\xFB\x03\xFF\xFB\x06" "a\xFF\xFB\x1F" "b\r\n");
    EXPECT_EQ(Keys(*d, 3), "ab\r");
    d->FlushOutput();
    EXPECT_EQ(Peer(p.b, 3), "\xFF\xFE\x1F");  // DONT NAWS, and nothing else
    EXPECT_TRUE(PeerHasNothing(p.b));
  }
}

// A request behind a key the door has not taken may be the BBS's, after the door: it is
// answered only once the key is used.
TEST_F(SerialTest, TelnetAnswerWaitsBehindAKeyNotTaken) {
  Fds p;
  MakeSocketPair(p);
  auto d = SerialLinkCreate(Setting(SerialSetting::Socket, p.a));
  ASSERT_EQ(d->Initialise(), kFossilSignature);
  d->Negotiate();
  EXPECT_EQ(Peer(p.b, kOffer.size()), kOffer);
  Put(p.b, "q\xFF\xFD\x18");
  for (int i = 0; i < 3000 && (d->Status().line & kLineDataReady) == 0; ++i) {
  }
  EXPECT_TRUE(PeerHasNothing(p.b));
  EXPECT_EQ(Keys(*d, 1), "q");
  EXPECT_EQ(Peer(p.b, 3), "\xFF\xFC\x18");  // WONT TERMINAL-TYPE, now
}

// Behind a client that does not answer the offer at all, the probe still goes out, and the
// terminal's answer to it still counts.
TEST_F(SerialTest, TelnetOfferUnansweredDoesNotHoldTheProbe) {
  Fds p;
  MakeSocketPair(p);
  auto d = AutoUtf8Link(p.a);
  d->Negotiate();
  std::thread terminal([&] {
    EXPECT_EQ(Peer(p.b, kOffer.size() + kProbeSent.size()), kOffer + kProbeSent);
    Put(p.b, "\x1b[1;2R");
  });
  d->DetectCharset();
  terminal.join();
  Send(*d, "\xC4");
  d->FlushOutput();
  EXPECT_EQ(Peer(p.b, kProbeErased.size() + 3), kProbeErased + "\xE2\x94\x80");
}

// A line-mode client holds the answer until the caller's next Enter.
TEST_F(SerialTest, CharsetProbeAnswerThatComesLateIsNoKey) {
  Fds p;
  MakeSocketPair(p);
  auto d = AutoUtf8Link(p.a);
  d->DetectCharset();
  Peer(p.b, kProbeSent.size() + kProbeErased.size());
  Put(p.b, "\x1b");
  EXPECT_EQ(Keys(*d, 1, 30000), "\x1b");  // a lone ESC is the caller's, a moment later
  Put(p.b, "a\x1b[24;4Rb\r\n");
  EXPECT_EQ(Keys(*d, 3), "ab\r");
  Put(p.b, "\x1b[24;4R");
  EXPECT_EQ(Keys(*d, 7), "\x1b[24;4R");  // one answer was asked for
  Send(*d, "\xC4");
  d->FlushOutput();
  EXPECT_EQ(Peer(p.b, 1), "\xC4");
}

// More keys than the buffer holds before the answer: none is lost, and the answer behind
// them is still no key.
TEST_F(SerialTest, CharsetProbeUnderAPasteKeepsEveryKey) {
  Fds p;
  MakeSocketPair(p);
  auto d = AutoUtf8Link(p.a);
  std::string paste;
  for (int i = 0; i < 1500; ++i) paste.push_back(static_cast<char>('a' + i % 26));
  Put(p.b, paste + "\x1b[3;2R!");
  d->DetectCharset();
  EXPECT_EQ(Keys(*d, paste.size() + 2), paste + "!");
}

// The probe goes on as soon as the answer is in. On a wait clock held still its deadline never
// comes: a probe that waits for it never ends, and the alarm ends the child.
void ProbeOnAClockHeldStill() {
  alarm(5);
  ClockSetMs(1000);
  Fds p;
  MakeSocketPair(p);
  auto d = AutoUtf8Link(p.a);
  Put(p.b, "\x1b[5;2R");
  d->DetectCharset();
  _exit(Peer(p.b, kProbeSent.size() + kProbeErased.size()) == kProbeSent + kProbeErased ? 0 : 3);
}

TEST(CharsetProbeDeathTest, EndsAtTheAnswer) {
  EXPECT_EXIT(ProbeOnAClockHeldStill(), ::testing::ExitedWithCode(0), "");
}

// An answer that comes in two reads, the door looking at the line in between, is still the
// answer, not keys. (A paste ends the probe at once; the wait clock, held still, never lets
// the first half go as keys.)
TEST_F(SerialTest, CharsetProbeAnswerSplitAcrossReads) {
  Fds p;
  MakeSocketPair(p);
  auto d = AutoUtf8Link(p.a);
  const std::string paste(1500, 'p');
  Put(p.b, paste);
  d->DetectCharset();
  struct HeldClock {
    HeldClock() { ClockSetMs(1000); }
    ~HeldClock() { ClockSetMs(-1); }
  } held;
  EXPECT_EQ(Keys(*d, paste.size()), paste);
  Put(p.b, "\x1b[3;");
  int unread = 1;
  for (int i = 0; i < 3000 && unread > 0; ++i) {
    d->Status();
    ioctl(p.a, FIONREAD, &unread);
  }
  EXPECT_EQ(unread, 0);
  Put(p.b, "2R!");
  EXPECT_EQ(Keys(*d, 2, 300), "!");
}

TEST_F(SerialTest, CharsetProbeEndsAtAHangUp) {
  Fds p;
  MakeSocketPair(p);
  auto d = AutoUtf8Link(p.a);
  std::thread caller([&] {
    Peer(p.b, kProbeSent.size());
    shutdown(p.b, SHUT_WR);
  });
  d->DetectCharset();
  caller.join();
  EXPECT_EQ(d->Status().modem & kModemCarrier, 0);
  EXPECT_TRUE(PeerHasNothing(p.b));  // the wait saw it: no erase followed
}

TEST_F(SerialTest, CharsetProbeOnlyWithTheOption) {
  Fds p;
  MakeSocketPair(p);
  auto d = SerialLinkCreate(Setting(SerialSetting::Socket, p.a));
  ASSERT_EQ(d->Initialise(), kFossilSignature);
  d->DetectCharset();
  EXPECT_TRUE(PeerHasNothing(p.b));
  Put(p.b, "\x1b[1;2R");
  EXPECT_EQ(Keys(*d, 6), "\x1b[1;2R");
}

TEST_F(SerialTest, IdleWaiterWatchesTheLinkOnlyWhileItCanGiveKeys) {
  Fds p;
  MakeSocketPair(p);
  auto d = SerialLinkCreate(Setting(SerialSetting::Socket, p.a));
  ASSERT_EQ(d->Initialise(), kFossilSignature);
  EXPECT_EQ(IdleWatching(IdleSource::Link), p.a);
  Put(p.b, "ab");
  for (int i = 0; i < 1000 && (d->Status().line & kLineDataReady) == 0; ++i) {
  }
  EXPECT_EQ(IdleWatching(IdleSource::Link), -1);  // keys wait here already: no wake-ups for them
  EXPECT_EQ(Keys(*d, 2), "ab");
  EXPECT_EQ(IdleWatching(IdleSource::Link), p.a);
  p.CloseB();
  EXPECT_TRUE(CarrierGoes(*d));
  EXPECT_EQ(IdleWatching(IdleSource::Link), -1);  // an fd at end of file would wake it for ever
}

// ---- carrier

enum class Loss { Eof, Reset, WriteFails, PipeEof, PipeWriteFails };

class CarrierLossTest : public SerialTest, public ::testing::WithParamInterface<Loss> {};

TEST_P(CarrierLossTest, LinkGoesQuietAndNeverWaits) {
  Fds link, in, out;
  std::unique_ptr<SerialDriver> d;
  Loss loss = GetParam();
  if (loss == Loss::PipeEof || loss == Loss::PipeWriteFails) {
    MakePipe(in);
    MakePipe(out);
    d = SerialLinkCreate(Setting(SerialSetting::Stdio), in.a, out.b);
  } else if (loss == Loss::Reset) {
    MakeTcpPair(link);
    d = SerialLinkCreate(Setting(SerialSetting::Socket, link.a));
  } else {
    MakeSocketPair(link);
    d = SerialLinkCreate(Setting(SerialSetting::Socket, link.a));
  }
  ASSERT_EQ(d->Initialise(), kFossilSignature);
  EXPECT_NE(d->Status().modem & kModemCarrier, 0);
  switch (loss) {
    case Loss::Eof: shutdown(link.b, SHUT_WR); break;
    case Loss::Reset: {
      linger l = {1, 0};  // close with a reset
      setsockopt(link.b, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      link.CloseB();
      break;
    }
    case Loss::WriteFails:
    case Loss::PipeWriteFails:
      if (loss == Loss::WriteFails)
        link.CloseB();
      else
        out.CloseA();
      Send(*d, "lost");
      d->FlushOutput();
      break;
    case Loss::PipeEof: in.CloseB(); break;
  }
  EXPECT_TRUE(CarrierGoes(*d));
  Send(*d, std::string(3 * kSerialBuffer, 'x'));  // dropped, never waited for
  d->FlushOutput();
  EXPECT_EQ(d->Status().modem & kModemCarrier, 0);
  d->Deinitialise();
}

INSTANTIATE_TEST_SUITE_P(Ways, CarrierLossTest,
                         ::testing::Values(Loss::Eof, Loss::Reset, Loss::WriteFails, Loss::PipeEof,
                                           Loss::PipeWriteFails));

void HangupChild() {
  static char name[] = "serial_test";
  static char* argv[] = {name, nullptr};
  ProcessStart(1, argv);
  Fds p;
  MakeSocketPair(p);
  auto d = SerialLinkCreate(Setting(SerialSetting::Socket, p.a));
  if (d->Initialise() != kFossilSignature) _exit(2);
  if ((d->Status().modem & kModemCarrier) == 0) _exit(3);
  raise(SIGHUP);
  _exit((d->Status().modem & kModemCarrier) == 0 ? 0 : 4);
}

TEST(SerialSignalTest, HangupSignalDropsTheCarrier) {
  EXPECT_EXIT(HangupChild(), ::testing::ExitedWithCode(0), "");
}

// SIGTERM from a BBS that shuts the node down: the caller is still there and gets what the
// door sends on its way out.
void TermChild() {
  static char name[] = "serial_test";
  static char* argv[] = {name, nullptr};
  ProcessStart(1, argv);
  Fds p;
  MakeSocketPair(p);
  auto d = SerialLinkCreate(Setting(SerialSetting::Socket, p.a));
  if (d->Initialise() != kFossilSignature) _exit(2);
  raise(SIGTERM);
  if ((d->Status().modem & kModemCarrier) != 0) _exit(3);
  Send(*d, "\x1b[0m");
  d->FlushOutput();
  d->Deinitialise();
  char got[16] = {};
  ssize_t n = read(p.b, got, sizeof got);
  _exit(n == 4 && std::string(got, 4) == "\x1b[0m" ? 0 : 4);
}

TEST(SerialSignalTest, AfterTheSignalTheLastBytesStillGoOut) {
  EXPECT_EXIT(TermChild(), ::testing::ExitedWithCode(0), "");
}

// ---- tty

int fakeModem = TIOCM_CAR;
int FakeModem(int) { return fakeModem; }

class TtyTest : public SerialTest {
 protected:
  int master = -1, slave = -1;
  std::string path;
  void SetUp() override {
    SerialTest::SetUp();
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    path = name;
    termios t{};
    tcgetattr(slave, &t);
    cfsetospeed(&t, B2400);
    cfsetispeed(&t, B2400);
    tcsetattr(slave, TCSANOW, &t);
    fakeModem = TIOCM_CAR | TIOCM_DSR;
    SerialSetModemProbe(FakeModem);
  }
  void TearDown() override {
    SerialSetModemProbe(nullptr);
    close(master);
    close(slave);
  }
  std::unique_ptr<SerialDriver> Open(bool unlocked) {
    SerialSetting s = Setting(SerialSetting::Tty, -1, path);
    s.unlocked = unlocked;
    auto d = SerialLinkCreate(s);
    EXPECT_EQ(d->Initialise(), kFossilSignature);
    return d;
  }
  speed_t Speed() {
    termios t{};
    tcgetattr(slave, &t);
    return cfgetospeed(&t);
  }
};

TEST_F(TtyTest, RawLineWithHardwareFlowControl) {
  auto d = Open(false);
  termios t{};
  tcgetattr(slave, &t);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
  Put(master, "\x11\r\xFF");  // XON, CR and FFh arrive as they are
  EXPECT_EQ(Keys(*d, 3), "\x11\r\xFF");
  Send(*d, "\r\n\xFF");
  d->FlushOutput();
  EXPECT_EQ(Peer(master, 3), "\r\n\xFF");
  d->Deinitialise();
  tcgetattr(slave, &t);
  EXPECT_EQ(t.c_cflag & HUPCL, 0u);  // letting go of the port never hangs the caller up
}

TEST_F(TtyTest, CarrierFollowsDcd) {
  auto d = Open(false);
  for (int i = 0; i < 500; ++i) EXPECT_NE(d->Status().modem & kModemCarrier, 0);
  fakeModem = TIOCM_DSR;
  EXPECT_TRUE(CarrierGoes(*d));
  EXPECT_EQ(IdleWatching(IdleSource::Link), -1);
}

// A serial line's carrier is a modem line, which wakes no poll(): a door asleep at a wait reads
// it once a second, and sleeps in between.
TEST_F(TtyTest, AtRestTheCarrierLineIsReadOnceASecond) {
  auto d = Open(false);
  EXPECT_NE(d->Status().modem & kModemCarrier, 0);
  fakeModem = TIOCM_DSR;
  int waits = 0;
  const auto t0 = std::chrono::steady_clock::now();
  do {
    IdleWait(kIdleNever);
    ++waits;
  } while ((d->Status().modem & kModemCarrier) != 0 && waits < 5);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(d->Status().modem & kModemCarrier, 0);
  EXPECT_EQ(waits, 1) << "woken for nothing";
  EXPECT_LE(ms, kModemLookMs + 500);
  IdleActivity();
}

TEST_F(TtyTest, LockedPortKeepsTheBbsRate) {
  auto d = Open(false);
  d->SetRate(0xE3);
  EXPECT_EQ(Speed(), static_cast<speed_t>(B2400));
}

TEST_F(TtyTest, UnlockedPortTakesTheRateByte) {
  struct {
    uint8_t byte;
    speed_t speed;
  } cases[] = {{0x43, B300}, {0x63, B600}, {0x83, B1200}, {0xA3, B2400}, {0xC3, B4800},
               {0xE3, B9600}, {0x03, B19200}, {0x23, B38400}};
  auto d = Open(true);
  for (const auto& c : cases) {
    d->SetRate(c.byte);
    EXPECT_EQ(Speed(), c.speed) << std::hex << int(c.byte);
    termios t{};
    tcgetattr(slave, &t);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
  }
}

// Every tcsetattr of the program goes through here (the link's option --wrap=tcsetattr): the
// control modes last asked for, which a pseudo-terminal does not keep in full.
tcflag_t askedControlModes = 0;
extern "C" int __real_tcsetattr(int fd, int when, const termios* t);
extern "C" int __wrap_tcsetattr(int fd, int when, const termios* t) {
  askedControlModes = t->c_cflag;
  return __real_tcsetattr(fd, when, t);
}

// The line format of the rate byte's low five bits: data bits, stop bits and parity.
TEST_F(TtyTest, UnlockedPortTakesTheLineFormat) {
  struct {
    uint8_t byte;
    const char* name;
    tcflag_t cflag;  // of CSIZE, CSTOPB, PARENB and PARODD
  } cases[] = {{0xBA, "7E1", CS7 | PARENB},          {0xAA, "7O1", CS7 | PARENB | PARODD},
               {0xA3, "8N1", CS8},                   {0xA7, "8N2", CS8 | CSTOPB},
               {0xB3, "8N1, parity bits 10", CS8},   {0xA0, "5N1", CS5},
               {0xA1, "6N1", CS6}};
  auto d = Open(true);
  for (const auto& c : cases) {
    askedControlModes = 0;
    d->SetRate(c.byte);
    EXPECT_EQ(askedControlModes & (CSIZE | CSTOPB | PARENB | PARODD), c.cflag) << c.name;
    EXPECT_EQ(Speed(), static_cast<speed_t>(B2400)) << c.name;
  }
}

// The rate byte cannot say 57600 and above; with unlocked the drop file's own number sets the
// speed when the system has it, and the port keeps its speed otherwise.
TEST_F(TtyTest, UnlockedPortTakesTheDropFilesRateInFull) {
  struct {
    int32_t rate;
    uint8_t rateByte;  // what the door sends after it (0: none)
    speed_t speed;
  } cases[] = {{57600, 0x43, B57600}, {115200, 0, B115200}, {230400, 0, B230400}, {19200, 0x03, B19200},
               {14400, 0, B2400},     {65535, 0x83, B2400},  {0, 0, B2400}};
  for (const auto& c : cases) {
    termios t{};
    tcgetattr(slave, &t);
    cfsetospeed(&t, B2400);
    cfsetispeed(&t, B2400);
    tcsetattr(slave, TCSANOW, &t);
    auto d = Open(true);
    d->SetSpeed(c.rate);
    if (c.rateByte != 0) d->SetRate(c.rateByte);
    EXPECT_EQ(Speed(), c.speed) << c.rate;
    d->Deinitialise();
  }
  auto locked = Open(false);
  locked->SetSpeed(115200);
  EXPECT_EQ(Speed(), static_cast<speed_t>(B2400));
}

// ---- output buffering

// A socket's buffer is 64 KiB: one write for each while the caller keeps up.
TEST_F(SerialTest, StreamingOutputWritesOncePerBuffer) {
  Fds p;
  MakeSocketPair(p);
  auto d = SerialLinkCreate(Setting(SerialSetting::Socket, p.a));
  ASSERT_EQ(d->Initialise(), kFossilSignature);
  const size_t total = 3 * kSerialStreamBuffer + 100;
  std::string got;
  std::thread reader([&] { got = Peer(p.b, total); });
  std::string text;
  for (size_t i = 0; i < total; ++i) text.push_back(static_cast<char>('a' + i % 26));
  long before = SerialWriteCalls();
  Send(*d, text);
  EXPECT_EQ(SerialWriteCalls() - before, 3);
  d->FlushOutput();
  reader.join();
  EXPECT_EQ(SerialWriteCalls() - before, 4);
  EXPECT_EQ(got, text);
}

// A serial line keeps a FOSSIL's 4 KiB: what is queued still goes out after a display is
// stopped, at the line's pace. (A write the line takes in part only adds writes.)
TEST_F(TtyTest, SerialLineWritesAtMostFourKiBAtATime) {
  auto d = Open(false);
  const size_t total = 16 * kSerialBuffer + 100;
  std::string got;
  std::thread reader([&] { got = Peer(master, total); });
  const std::string text(total, 'x');
  const long before = SerialWriteCalls();
  d->TransmitBlock(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_GE(SerialWriteCalls() - before, 16);
  d->FlushOutput();
  reader.join();
  EXPECT_EQ(got, text);
  d->Deinitialise();
}

// On a slow line every run of output waits for the line, and a key typed meanwhile is seen
// by the look after the next run or two, not after the dozens of runs a fast link sends
// between two reads. The caller takes 255 bytes every 2 ms.
TEST_F(TtyTest, KeyTypedWhileOutputCrawlsIsSeenWithinARun) {
  auto d = Open(false);
  std::atomic<bool> typed{false}, done{false};
  std::thread caller([&] {
    char buf[255];
    for (size_t got = 0;;) {
      pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, done ? 100 : 3000) <= 0) break;
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (!typed && got > 96 * 1024) {
        ASSERT_EQ(write(master, " ", 1), 1);
        typed = true;
      }
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const std::string run(255, 'x');
  int runs = 0, runsAtKey = -1;
  while (runs < 10000) {
    d->TransmitBlock(reinterpret_cast<const uint8_t*>(run.data()), run.size());
    ++runs;
    if (typed && runsAtKey < 0) runsAtKey = runs;
    if (d->Status().line & kLineDataReady) break;
  }
  done = true;
  ASSERT_GE(runsAtKey, 0);
  EXPECT_LE(runs - runsAtKey, 3);
  EXPECT_EQ(d->Receive(), ' ');
  d->Deinitialise();
  caller.join();
}

// A caller who takes output more slowly than the door makes it has at most 4 KiB waiting in
// the door, as on a serial line, though a pipe's buffer is 64 KiB while the caller keeps up:
// a block of 64 KiB and one byte into a pipe that holds 4 KiB returns only once all but the
// last 4 KiB have been written (with 64 KiB waiting, after the first 4 KiB).
TEST_F(SerialTest, ASlowCallerHasAtMostFourKiBWaitingInTheDoor) {
  Fds in, out;
  MakePipe(in);
  MakePipe(out);
  ASSERT_EQ(fcntl(out.b, F_SETPIPE_SZ, 4096), 4096);
  auto d = SerialLinkCreate(Setting(SerialSetting::Stdio), in.a, out.b);
  ASSERT_EQ(d->Initialise(), kFossilSignature);
  const std::string text(kSerialStreamBuffer + 1, 'x');
  const size_t written = text.size() - kSerialBuffer;
  std::string got;
  std::thread reader([&] { got = Peer(out.a, written); });
  d->TransmitBlock(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  reader.join();
  EXPECT_EQ(got.size(), written);
  const size_t left = text.size() - got.size();
  std::thread rest([&] { got += Peer(out.a, left); });
  d->FlushOutput();
  rest.join();
  EXPECT_EQ(got, text);
  d->Deinitialise();
}

TEST_F(SerialTest, IdleDoorSendsWhatWaits) {
  Fds p;
  MakeSocketPair(p);
  auto d = SerialLinkCreate(Setting(SerialSetting::Socket, p.a));
  ASSERT_EQ(d->Initialise(), kFossilSignature);
  long before = SerialWriteCalls();
  Send(*d, "prompt: ");
  EXPECT_EQ(SerialWriteCalls(), before);  // a short text waits in the buffer...
  long sleeps = IdleSleeps();
  while (IdleSleeps() == sleeps) d->Status();
  EXPECT_EQ(Peer(p.b, 8), "prompt: ");  // ...until the door waits for a key
}

// ---- block sends

// Bytes that put the encodings where they hurt: FFh and CP437 80h-FFh at and across the
// edges of a buffer of the links below (sockets and pipes: 64 KiB), in runs, and scattered
// among plain text.
std::string EdgeBytes() {
  constexpr std::size_t kEdge = kSerialStreamBuffer;
  std::string s(kEdge - 1, 'a');
  s += "\xFF\xFF\xB0\xC4";
  s += std::string(kEdge - 5, 'b') + "\xDB\xFF";
  for (int i = 0; i < 3 * kSerialBuffer; ++i) s.push_back(static_cast<char>(i * 37 % 251 == 0 ? 0xFF : i * 7 % 256));
  return s;
}

struct BlockCase {
  const char* name;
  SerialSetting::Kind kind;
  bool telnet, utf8;
};

// The bytes as the line must carry them.
std::string Encoded(const std::string& text, const BlockCase& c) {
  std::string out;
  for (char ch : text) {
    uint8_t b[4];
    int n = SerialEncode(static_cast<uint8_t>(ch), c.telnet, c.utf8, b);
    out.append(reinterpret_cast<char*>(b), static_cast<std::size_t>(n));
  }
  return out;
}

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class BlockSendTest : public SerialTest, public ::testing::WithParamInterface<BlockCase> {};

// A link of the case's kind on its own descriptors; `peer` reads what it sends.
std::unique_ptr<SerialDriver> BlockLink(const BlockCase& c, Fds& link, Fds& in, int& peer) {
  SerialSetting s = Setting(c.kind);
  s.telnet = c.telnet;
  s.utf8 = c.utf8;
  std::unique_ptr<SerialDriver> d;
  // Room for a whole test text in the kernel, so that no write waits for the peer.
  if (c.kind == SerialSetting::Socket) {
    MakeSocketPair(link);
    int room = 1 << 20;
    setsockopt(link.a, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    s.fd = link.a;
    d = SerialLinkCreate(s);
    peer = link.b;
  } else {
    MakePipe(in);
    MakePipe(link);
    fcntl(link.b, F_SETPIPE_SZ, 1 << 20);
    d = SerialLinkCreate(s, in.a, link.b);
    peer = link.a;
  }
  EXPECT_EQ(d->Initialise(), kFossilSignature);
  return d;
}

// However a text is cut into blocks, the line gets the bytes and the writes it gets when
// each byte is its own Transmit.
TEST_P(BlockSendTest, SameBytesAndWritesAsOneByteAtATime) {
  const std::string text = EdgeBytes();
  const std::string wire = Encoded(text, GetParam());
  auto sendAll = [&](std::size_t piece) {
    Fds link, in;
    int peer = -1;
    auto d = BlockLink(GetParam(), link, in, peer);
    const long before = SerialWriteCalls();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t n = piece == 0 ? 1 : std::min(piece, text.size() - at);
      if (piece == 0)
        d->Transmit(static_cast<uint8_t>(text[at]));
      else
        d->TransmitBlock(reinterpret_cast<const uint8_t*>(text.data() + at), n);
      at += n;
    }
    const long writes = SerialWriteCalls() - before;
    d->FlushOutput();
    return std::make_pair(Peer(peer, wire.size()), writes);
  };
  const auto each = sendAll(0);
  EXPECT_EQ(each.first, wire);
  for (std::size_t piece : {std::size_t{2}, std::size_t{255}, std::size_t{kSerialBuffer + 1}, text.size()}) {
    const auto blocks = sendAll(piece);
    EXPECT_EQ(blocks.first, each.first) << "blocks of " << piece;
    EXPECT_EQ(blocks.second, each.second) << "blocks of " << piece;
  }
}

// The caller hangs up while a block far larger than the socket's buffer waits to go out: the
// send ends, what arrived is the start of the encoded bytes, and nothing waits any more.
TEST_P(BlockSendTest, HangUpInTheMiddleOfABlock) {
  Fds link, in;
  int peer = -1;
  auto d = BlockLink(GetParam(), link, in, peer);
  std::string text;
  while (text.size() < (4u << 20)) text += EdgeBytes();
  const std::string expected = Encoded(text.substr(0, 10000), GetParam());
  std::string got;
  std::thread reader([&] {
    got = Peer(peer, 10000);
    if (GetParam().kind == SerialSetting::Socket)
      link.CloseB();
    else
      link.CloseA();
  });
  d->TransmitBlock(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  reader.join();
  EXPECT_EQ(d->Status().modem & kModemCarrier, 0);
  EXPECT_EQ(got, expected.substr(0, got.size()));
  EXPECT_EQ(got.size(), 10000u);
  const long before = SerialWriteCalls();
  d->TransmitBlock(reinterpret_cast<const uint8_t*>(text.data()), 3 * kSerialBuffer);  // dropped
  d->FlushOutput();
  EXPECT_EQ(SerialWriteCalls(), before);
  d->Deinitialise();
}

INSTANTIATE_TEST_SUITE_P(Links, BlockSendTest,
                         ::testing::Values(BlockCase{"Telnet", SerialSetting::Socket, true, false},
                                           BlockCase{"TelnetUtf8", SerialSetting::Socket, true, true},
                                           BlockCase{"Plain", SerialSetting::Stdio, false, false},
                                           BlockCase{"Utf8", SerialSetting::Stdio, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the end of the process

TEST(SerialExitTest, QueuedOutputGoesOutAtExit) {
  Fds p;
  MakeSocketPair(p);
  EXPECT_EXIT(
      {
        auto d = SerialLinkCreate(Setting(SerialSetting::Socket, p.a));
        if (d->Initialise() != kFossilSignature) _exit(2);
        Send(*d, "bye");
        d.release();  // the door never flushes nor releases the port
        ProcessExit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Peer(p.b, 3), "bye");
}

SerialDriver* exitLink = nullptr;

TEST(SerialExitTest, CallerWhoDoesNotReadCannotHoldTheExit) {
  Fds p;
  MakeSocketPair(p);
  EXPECT_EXIT(
      {
        alarm(10);  // a hang ends as a signal, not as the expected exit code
        SerialSetExitWaitMs(200);
        fcntl(p.a, F_SETFL, O_NONBLOCK);
        char junk[4096] = {};
        while (write(p.a, junk, sizeof junk) > 0) {
        }
        exitLink = SerialLinkCreate(Setting(SerialSetting::Socket, p.a)).release();
        if (exitLink->Initialise() != kFossilSignature) _exit(2);
        Send(*exitLink, std::string(kSerialStreamBuffer, 'x'));  // a full buffer, nothing written yet
        // As the door's exit handler does: the colour reset needs room, then the flush.
        ExitProc = [] {
          Send(*exitLink, "\x1b[0m");
          exitLink->FlushOutput();
          exitLink->Deinitialise();
        };
        ProcessExit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

// ---- a caller who takes nothing

// A peer that never reads: once the socket is full the link waits, and gives up when nothing
// has been taken for the stall limit, or, with the limit off, for what stands in for five
// minutes. The carrier then reads as lost, and the door's end is an idle one.
void StallChild(long long limitMs) {
  alarm(20);  // a hang ends as a signal, not as the expected line
  Fds p;
  MakeSocketPair(p);
  int small = 4096;
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  SerialSetStallLimitMs(limitMs);
  SerialSetStallWhenOffMs(300);
  auto d = SerialLinkCreate(Setting(SerialSetting::Socket, p.a));
  if (d->Initialise() != kFossilSignature) _exit(2);
  Send(*d, std::string(1 << 20, 'x'));
  std::fprintf(stderr, "carrier=%d reason=%s\n", (d->Status().modem & kModemCarrier) != 0 ? 1 : 0,
               EndReasonWord(ProcessEndReason()));
  _exit(0);
}

TEST(SerialStallTest, ACallerWhoTakesNothingIsGivenUp) {
  EXPECT_EXIT(StallChild(200), ::testing::ExitedWithCode(0), "carrier=0 reason=idle");
}

TEST(SerialStallTest, WithTheLimitOffStillGivenUp) {
  EXPECT_EXIT(StallChild(0), ::testing::ExitedWithCode(0), "carrier=0 reason=idle");
}

// The stall limit itself, on a wait clock held still: a caller who takes no byte is given up
// at the door's inactivity limit, and with that off at five minutes; not a moment before.
TEST(SerialStallTest, GivenUpAtTheLimitOnAHeldClock) {
  const struct {
    const char* name;
    long long limitMs;  // the door's inactivity limit, as the link is given it
    long long afterMs;  // when the caller is given up
  } cases[] = {
      {"the limit off", 0, 300000},
      {"a limit of 4 s", 4000, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct HeldClock {
      HeldClock() { ClockSetMs(1000); }
      ~HeldClock() { ClockSetMs(-1); }
    } held;
    Fds p;
    MakeSocketPair(p);
    int small = 4096;
    setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    SerialSetStallLimitMs(c.limitMs);
    SerialSetStallWhenOffMs(0);  // the real five minutes
    ProcessEndReasonClear();
    auto d = SerialLinkCreate(Setting(SerialSetting::Socket, p.a));
    ASSERT_EQ(d->Initialise(), kFossilSignature);
    Send(*d, std::string(60000, 'x'));  // into the buffer: nothing waits to write yet
    IdleWait(ClockMs());                // the wait sends what the line takes, and the rest waits
    for (long long at : {c.afterMs / 2, c.afterMs - 1}) {
      ClockSetMs(1000 + at);
      IdleWait(ClockMs());  // a look at once, as a door at work makes
      IdleActivity();
      EXPECT_NE(d->Status().modem & kModemCarrier, 0) << "given up after " << at << " ms";
    }
    ClockSetMs(1000 + c.afterMs);
    IdleWait(ClockMs());  // at rest, its deadline come: the wait says so
    EXPECT_EQ(d->Status().modem & kModemCarrier, 0) << "not given up after " << c.afterMs << " ms";
    EXPECT_EQ(ProcessEndReason(), EndReason::Idle);
    EXPECT_EQ(ProcessEndMessage(), "the caller took no output for " + std::to_string(c.afterMs / 1000) + " s");
    d->Deinitialise();
    SerialSetStallLimitMs(0);
    ProcessEndReasonClear();
  }
}

// A slow caller (a socket whose buffer fills) while the door sleeps at its prompt: the wait
// wakes whenever the line takes more, so the whole page and the prompt arrive. A wait that
// watched the line only for keys would sleep each time to its deadline (a second, on a clock
// held still), getting a buffer's worth out per sleep.
void SlowCallerAtThePrompt() {
  alarm(60);
  ClockSetMs(1000);
  Fds p;
  MakeSocketPair(p);
  int small = 4096;
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(p.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto d = SerialLinkCreate(Setting(SerialSetting::Socket, p.a));
  if (d->Initialise() != kFossilSignature) _exit(2);
  std::string page;
  for (int i = 0; page.size() < 60000; ++i) page += "caller " + std::to_string(i) + "\r\n";
  page += "[ paused ]";
  Send(*d, page);  // all in the buffer: the door is at its prompt, nothing written yet
  std::atomic<bool> done{false};
  std::thread caller([&] {
    std::string seen;
    while (seen.size() < page.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      char buf[512];
      ssize_t n = read(p.b, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    if (seen != page) _exit(3);
    done = true;
  });
  int slept = 0;  // waits that ran to their deadline: nothing woke them
  while (!done) {
    IdleWait(ClockMs() + 1000);
    if (IdleReport(IdleSource::LinkOut) == 0) ++slept;
  }
  caller.join();
  std::fprintf(stderr, "slept=%d\n", slept);
  _exit(slept <= 2 ? 0 : 4);
}

TEST(SerialStallTest, ASlowCallerGetsTheWholePageWhileTheDoorSleeps) {
  EXPECT_EXIT(SlowCallerAtThePrompt(), ::testing::ExitedWithCode(0), "");
}

// A caller who reads slowly takes a byte now and then: the count starts again each time.
TEST_F(SerialTest, ASlowReaderIsNotGivenUp) {
  Fds p;
  MakeSocketPair(p);
  int small = 4096;
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  SerialSetStallLimitMs(2000);  // far above the reader's pauses, however loaded the machine
  auto d = SerialLinkCreate(Setting(SerialSetting::Socket, p.a));
  ASSERT_EQ(d->Initialise(), kFossilSignature);
  constexpr size_t kTotal = 64 * 1024;
  std::thread reader([&] {
    std::string got;
    while (got.size() < kTotal) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      char buf[1024];
      ssize_t n = read(p.b, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  Send(*d, std::string(kTotal, 'x'));
  d->FlushOutput();
  EXPECT_NE(d->Status().modem & kModemCarrier, 0);
  reader.join();
  d->Deinitialise();
  SerialSetStallLimitMs(0);
}

// ---- a real client

TEST_F(SerialTest, SocatClientNegotiationNeverShowsAsKeys) {
  Fds t;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  Fds toClient, fromClient;
  MakePipe(toClient);
  MakePipe(fromClient);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toClient.a, 0);
  posix_spawn_file_actions_adddup2(&fa, fromClient.b, 1);
  std::string target = "TCP:127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  char* argv[] = {const_cast<char*>("socat"), const_cast<char*>("-t1"), const_cast<char*>("STDIO"),
                  target.data(), nullptr};
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "socat", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) {
    close(listener);
    GTEST_SKIP() << "socat is not installed";
  }
  toClient.CloseA();
  fromClient.CloseB();
  t.a = accept(listener, nullptr, nullptr);
  close(listener);
  ASSERT_GE(t.a, 0);

  auto d = SerialLinkCreate(Setting(SerialSetting::Socket, t.a));
  ASSERT_EQ(d->Initialise(), kFossilSignature);
  // What a telnet client says first: terminal type, window size, echo and go-ahead.
  Put(toClient.b, "\xFF\xFB\x18\xFF\xFB\x1F\xFF\xFD\x01\xFF\xFD\x03");
  Put(toClient.b, "\xFF\xFA\x1F\x00\x50\x00\x19\xFF\xF0"s);
  Put(toClient.b, "\xFF\xFA\x18\x00XTERM\xFF\xF0hi\r\n\xFF\xFFx\r\0"s);
  EXPECT_EQ(Keys(*d, 6), "hi\r\xFFx\r");
  EXPECT_EQ(Keys(*d, 1, 300), "");
  Send(*d, "\xFFok");
  d->FlushOutput();
  // The client gets what the door sent and nothing else: no answer to its negotiation.
  EXPECT_EQ(Peer(fromClient.a, 4), "\xFF\xFFok");
  EXPECT_TRUE(PeerHasNothing(fromClient.a));
  toClient.CloseB();  // the client ends: end of file on the door's socket
  EXPECT_TRUE(CarrierGoes(*d));
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace
