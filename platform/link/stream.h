// FdLink, the caller's link over file descriptors, as the files that make it up share it; only
// platform/link/ includes this (fd_link.h is what the rest of the program sees). Which file
// holds what:
//   fd_link.cpp  a link made and registered; Initialise, Deinitialise and GiveBack over the
//                transports; the hooks into the idle waiter and the end of the process
//   stream.cpp   the core: receiving (peeked on a socket) and settling what was used, the status
//                and when it looks at the line, the transmit buffer's writes, stalls, drains and
//                flush, the carrier and DCD; the limits tests set
//   restore.cpp  what opening changed on descriptors the link does not own (all that giving back
//                stdio and socket takes), put back at the end or on a fatal signal
//   stdio.cpp    stdio: opening standard input and output, raw on a terminal
//   socket.cpp   socket: opening an inherited connection to the caller
//   tcp.cpp      tcp: the call to the BBS's loopback listener, and the hang-up at the end
//   tty.cpp      tty: a serial device opened raw, its rate and line format, its close; the raw mode
//   telnet.cpp   the door's own telnet negotiation: the offer, the answers, the held answers
//   probe.cpp    autoutf8: the charset probe
#pragma once
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/link/codec.h"
#include "platform/link/fd_link.h"
#include "platform/link/serial.h"

namespace fdlink {

inline long long NowMs() { return ClockSteadyNs() / 1000000; }

inline long long NowUs() { return ClockSteadyNs() / 1000; }

enum class WriteResult { Done, Blocked, Failed };

void MakeRaw(termios& t, bool serialLine);  // tty.cpp; stdio's terminal too
void EmergencyRestore();                    // restore.cpp

struct FdLink;
extern FdLink* watchOwner;  // the link whose descriptor the idle waiter watches

struct FdLink final : SerialDriver {
  SerialSetting setting;
  int inFd, outFd;
  bool open = false;
  bool carrier = false;
  bool watching = false;
  uint8_t tx[kSerialStreamBuffer];
  size_t txLen = 0;
  bool stream = false;           // a socket or a pipe, not a serial line: the larger buffer while the caller keeps up
  size_t txCap = kSerialBuffer;  // how much of tx is used now
  uint8_t rx[512];               // keys taken from the line; refilled only when empty
  size_t rxHead = 0, rxTail = 0;
  // On a socket the line is looked at, not read: bytes leave it only once the door has used
  // them, so what the caller typed after the door's last key stays for the BBS. Counts are
  // of the bytes since the link opened.
  bool peek = false;
  unsigned long long rxEnd[sizeof rx];  // for each waiting key: the socket is used up to here
  unsigned long long decoded = 0;       // looked at and decoded
  unsigned long long taken = 0;         // read out of the socket
  unsigned long long used = 0;          // to be read out: up to the end of the last key taken
  TelnetDecoder telnet;
  bool rawAfterCr = false;  // off telnet: the last byte was a CR, whose LF or NUL goes with it
  // The door's own telnet negotiation (Negotiate): the options' states, when the offer went,
  // and answers that wait until the keys before them are used (else they are the BBS's).
  TelnetOptions options;
  long long offeredAtMs = 0;
  struct HeldAnswer {
    uint8_t bytes[3];
    unsigned long long end;
  };
  HeldAnswer answers[kTelnetAnswersHeld];
  int answersHeld = 0;
  Utf8KeyDecoder utf8;
  CursorReportFilter report;
  long long heldSinceMs = 0;  // when the filter last held back bytes, on the wait clock
  bool probed = false;
  int statusCalls = 0;
  long sentSinceLook = 0;       // sends since the clock was last looked at, a block one per 64 bytes
  bool wroteSinceLook = false;  // a write went to the line since then
  long long lastReadUs = 0;
  long seenSleeps = 0;
  bool modemLines = false;    // a serial port whose carrier is read from DCD, which wakes no poll()
  long long modemLookMs = 0;  // DCD last read then (ClockMs)
  bool controlling = false;   // stdio on the door's controlling terminal
  int restoreSlots[2] = {-1, -1};
  bool deviceGaveUp = false;
  bool peerGone = false;         // the socket's caller reset the connection before the door opened it
  bool speedGiven = false;       // SetSpeed came: the rate byte sets only the line format
  std::string failure;           // why the last Initialise failed, for the sysop
  long long stalledSinceMs = 0;  // output has waited, untaken, since then (ClockMs); 0: nothing waits
  bool hangUpAsked = false;      // the door ends the call: no more waits to write, a hang-up at the end

  bool Telnet() const { return setting.telnet; }
  bool RxEmpty() const { return rxHead == rxTail; }
  size_t Room() const { return txLen < txCap ? txCap - txLen : 0; }

  // Room for a read: in the key buffer, and on a socket in the look-ahead too.
  bool RoomToRead() const {
    return sizeof rx - rxTail > static_cast<size_t>(kCursorReportMax) &&
           (!peek || decoded - taken + kCursorReportMax < kPeekWindow);
  }

  bool Fail(const std::string& why) {
    failure = why;
    return false;
  }

  // fd_link.cpp
  FdLink(const SerialSetting& s, int in, int out);
  ~FdLink() override;
  uint16_t Initialise() override;
  void Deinitialise() override;
  void GiveBack();

  // restore.cpp
  int TakeRestore(int fd, int flags, const termios* tio);
  void PutBack();

  // stdio.cpp, socket.cpp, tcp.cpp, tty.cpp
  bool OpenStdio();
  bool OpenSocket();
  bool OpenTcp();
  void GiveBackTcp();
  bool OpenTty();
  void GiveBackTty();
  void DropDtr();
  void SetRate(uint8_t rateByte) override;
  void SetSpeed(int32_t bps) override;

  // stream.cpp: the carrier and the idle waiter
  void Watch();
  void LoseCarrier();
  void CheckModem();
  long long DueMs() const;
  void LookAtRest();
  // stream.cpp: receiving
  void TakeKey(uint8_t b, unsigned long long end);
  void TakeUsed();
  void Settle();
  ssize_t PeekLine(uint8_t* buf, size_t limit);
  void ReadSome();
  void ReleaseHeldKeys();
  // stream.cpp: a caller who takes nothing, and the status
  bool StallOver() const;
  void CheckStall();
  void LookAtLine();
  void LookAtWork();
  SerialStatus Status() override;
  uint8_t Receive() override;
  // stream.cpp: sending
  WriteResult WriteSome();
  bool WaitWritable();
  static constexpr size_t kDrainAll = kSerialStreamBuffer + 1;  // Drain until the buffer is empty
  void Drain(size_t need);
  void QueueEncoded(uint8_t ch);
  void Transmit(uint8_t ch) override;
  size_t PlainSpan(const uint8_t* data, size_t length) const;
  void TransmitBlock(const uint8_t* data, size_t length) override;
  void DrainDevice();
  void FlushOutput() override;
  void IdleFlush();
  bool WakesWaits() override { return true; }
  void HangUp() override { hangUpAsked = true; }

  // telnet.cpp
  void Negotiate() override;
  void SendTelnet(const uint8_t* bytes, size_t n);
  void Answer(unsigned long long end);
  void SendHeldAnswers();
  void WaitForTheOffersAnswers();

  // probe.cpp
  void SendRaw(const char* bytes);
  void DetectCharset() override;
};

}  // namespace fdlink
