// The drivers behind SerialPort: one link over file descriptors, for a caller on standard
// input and output, on an inherited TCP socket, on a loopback connection the door makes to
// the BBS, or on a serial device. Exposed so tests and
// benchmarks can build one over descriptors of their own.
#pragma once
#include <memory>
#include <string>

#include "platform/link/serial.h"

// The transmit buffer: a FOSSIL's 4 KiB on a serial line (and on any terminal), where what
// it holds is what still goes out after the door stops sending; 64 KiB on a socket or a pipe
// while the caller keeps up. See FdLink::WriteSome.
constexpr int kSerialBuffer = 4096;
constexpr int kSerialStreamBuffer = 65536;
constexpr int kStatusReadEvery = 64;    // status calls and sends (a block: one per 64 bytes) between looks at the clock
constexpr int kStatusReadGapUs = 1000;  // while not idle: the least time between two real reads
constexpr int kSerialExitWaitMs = 5000;  // at exit, in total, for a caller who does not read
constexpr int kCharsetProbeMs = 500;     // autoutf8: how long the terminal has to answer
constexpr int kTelnetAnswerMs = 250;     // of that, the most spent first on the telnet offer's answers
constexpr int kTelnetAnswersHeld = 16;   // answers that wait behind keys the door has not taken
constexpr int kHeldKeyMs = 50;           // an ESC that no cursor report follows is a key after this
constexpr int kModemLookMs = 1000;       // a serial port's DCD, which wakes no wait, is read this often at rest
// A caller who takes no byte of output for the stall limit is given up: what waits for them
// is dropped, the line reads as lost, and the door ends as at a hang-up (reason idle). The door
// sets the limit from its inactivity limit; with that off (0) the link still gives up after
// kSerialStallWhenOffMs: a node is never held by a caller who reads nothing.
constexpr long long kSerialStallWhenOffMs = 300000;
constexpr int kDtrDropMs = 500;      // the sysop's hang-up on a serial line: DTR low this long
constexpr int kTcpConnectMs = 5000;  // tcp: how long the BBS has to take the door's call
constexpr int kPeekWindow = 4096;    // on a socket: most bytes looked at and not yet used

// A driver for a parsed setting; stdio reads inFd and writes outFd (0 and 1 in the door).
// Nothing is touched before Initialise.
std::unique_ptr<SerialDriver> SerialLinkCreate(const SerialSetting& setting, int inFd = 0, int outFd = 1);

// The modem lines of a tty driver's device as TIOCM_* bits, or -1 when it has none (a
// pseudo-terminal). Tests put a fake in; nullptr puts TIOCMGET back.
using SerialModemProbe = int (*)(int fd);
void SerialSetModemProbe(SerialModemProbe probe);

// Write system calls made by all drivers so far.
long SerialWriteCalls();

// Why the last Initialise of a link driver failed (the device or descriptor and the system's
// reason); empty for a driver that is not a link, or that opened.
std::string SerialLinkFailure(const SerialDriver& driver);

// Tests: a shorter exit wait than kSerialExitWaitMs.
void SerialSetExitWaitMs(int ms);

// Tests: a shorter stand-in for kSerialStallWhenOffMs (0 puts it back).
void SerialSetStallWhenOffMs(long long ms);
