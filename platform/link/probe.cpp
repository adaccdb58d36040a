// autoutf8: the charset probe, which asks the caller's terminal whether it shows UTF-8 and
// keeps the keys typed meanwhile for the door.
#include <poll.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/link/stream.h"
#include "platform/process.h"

namespace fdlink {

// Bytes as they are, past the encoders: the probe must reach the terminal unchanged.
void FdLink::SendRaw(const char* bytes) {
  for (; *bytes != 0 && carrier; ++bytes) {
    if (Room() == 0) Drain(1);
    if (carrier) tx[txLen++] = static_cast<uint8_t>(*bytes);
  }
  Drain(kDrainAll);
}

// A UTF-8 terminal shows U+2500 in one column, a CP437 terminal its three bytes in three:
// the cursor report after it tells them apart. No answer in time means CP437.
void FdLink::DetectCharset() {
  if (!open || !carrier || !setting.autoUtf8 || probed) return;
  probed = true;
  IdleActivity();
  WaitForTheOffersAnswers();
  CursorReportWatch(report);
  SendRaw("\r\xE2\x94\x80\x1B[6n");
  // On the wait clock, which tests can hold still. The offer's wait counts in the probe's
  // time; the terminal keeps the rest.
  const long long deadline = options.offered ? std::max<long long>(offeredAtMs + kCharsetProbeMs,
                                                                   ClockMs() + kCharsetProbeMs - kTelnetAnswerMs)
                                             : ClockMs() + kCharsetProbeMs;
  // Keys that fill the buffer end the wait: the answer behind them is taken out later.
  while (carrier && !report.found && !HangupSignalled() && RoomToRead()) {
    long long left = deadline - ClockMs();
    if (left <= 0) break;
    // A serial line's carrier is a modem line: poll does not wake for it. Keys looked at
    // and kept in the socket keep it readable: then the wait is in short sleeps.
    const bool kept = peek && decoded > taken;
    if (setting.kind == SerialSetting::Tty || kept) left = std::min<long long>(left, kIdleSleepMs);
    pollfd p = {inFd, POLLIN, 0};
    if (kept) {
      poll(nullptr, 0, static_cast<int>(left));
      ReadSome();
    } else if (poll(&p, 1, static_cast<int>(left)) > 0) {
      ReadSome();
    }
    CheckModem();
  }
  if (report.found && report.column == 2) {
    // The keys that came meanwhile were kept as bytes; they are UTF-8 too.
    setting.utf8 = true;
    size_t to = rxHead;
    for (size_t i = rxHead; i < rxTail; ++i) {
      uint8_t b = rx[i];
      if (Utf8KeyDecode(utf8, b, b) == 0) continue;
      rxEnd[to] = rxEnd[i];
      rx[to++] = b;
    }
    rxTail = to;
    Settle();
  }
  SendRaw("\r\x1B[K");
  Watch();
}

}  // namespace fdlink
