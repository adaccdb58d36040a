// The door's own telnet negotiation on socket:, tcp: and stdio links: the offer at connect, the
// answers to the client's requests, held while keys before them may still be the BBS's, and
// the short wait for the offer's answers before the charset probe.
#include <poll.h>

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/link/stream.h"
#include "platform/process.h"

namespace fdlink {

// What a BBS offers at connect, on a link nobody in front of the door may have negotiated.
// A client that has agreed already (a host negotiated before the door) takes it as no news.
void FdLink::Negotiate() {
  if (!open || !carrier || !Telnet() || options.offered) return;
  if (setting.kind == SerialSetting::Tty) return;  // a serial line's telnet is its modem's
  uint8_t offer[kTelnetOfferLength];
  TelnetOffer(options, offer);
  SendTelnet(offer, kTelnetOfferLength);
  offeredAtMs = ClockMs();
}

// Telnet commands of the door's own, behind what waits to go out, and on their way at once.
void FdLink::SendTelnet(const uint8_t* bytes, size_t n) {
  if (!carrier) return;
  if (Room() < n) Drain(n);
  if (!carrier) return;
  std::memcpy(tx + txLen, bytes, n);
  txLen += n;
  WriteSome();
}

// The client's WILL, WONT, DO or DONT, just decoded; its bytes end at `end`. An answer goes
// out once everything before it is the door's: behind a key the door has not taken, the
// request may be the BBS's, after the door.
void FdLink::Answer(unsigned long long end) {
  telnet.request = false;
  if (!options.offered) return;  // a link the door does not negotiate: as before, consumed
  uint8_t out[3];
  const int n = TelnetAnswer(options, telnet.verb, telnet.option, out);
  if (n == 0) return;
  if (RxEmpty() || !peek || answersHeld == kTelnetAnswersHeld) {
    SendTelnet(out, static_cast<size_t>(n));
    return;
  }
  HeldAnswer& a = answers[answersHeld++];
  std::memcpy(a.bytes, out, 3);
  a.end = end;
}

void FdLink::SendHeldAnswers() {
  int kept = 0;
  for (int i = 0; i < answersHeld; ++i) {
    if (answers[i].end <= used)
      SendTelnet(answers[i].bytes, 3);
    else
      answers[kept++] = answers[i];
  }
  answersHeld = kept;
}

// Before the probe: the client's answers to the offer, so that it is in character mode when
// the terminal answers. At most the first part of the probe's time.
void FdLink::WaitForTheOffersAnswers() {
  if (!options.offered) return;
  const long long deadline = offeredAtMs + kTelnetAnswerMs;
  while (carrier && !TelnetMarked(options) && !HangupSignalled() && RoomToRead()) {
    const long long left = deadline - ClockMs();
    if (left <= 0) break;
    pollfd p = {inFd, POLLIN, 0};
    if (peek && decoded > taken) {
      poll(nullptr, 0, static_cast<int>(std::min<long long>(left, kIdleSleepMs)));  // keys kept in the socket
      ReadSome();
    } else if (poll(&p, 1, static_cast<int>(left)) > 0) {
      ReadSome();
    }
  }
}

}  // namespace fdlink
