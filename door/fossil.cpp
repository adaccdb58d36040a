#include "door/fossil.h"

#include <string>

#include "platform/cp437.h"
#include "platform/link/serial.h"

namespace {

SerialDriver& Port() { return SerialPort(Door.commPort); }

}  // namespace

uint8_t FossilRateByte(uint16_t baudRate) {
  if (baudRate >= 57601) return 0x83;
  switch (baudRate) {
    case 300: return 0x43;
    case 600: return 0x63;
    case 1200: return 0x83;
    case 2400: return 0xA3;
    case 4800: return 0xC3;
    case 9600: return 0xE3;
    case 19200: return 0x03;
    case 38400: return 0x23;
    case 57600: return 0x43;
    default: return 0;  // no byte for this rate: the line stays as the BBS set it
  }
}

bool FossilOpen() {
  if (Port().Initialise() != kFossilSignature) return false;
  Port().SetSpeed(Door.fullBaudRate);
  uint8_t rate = FossilRateByte(Door.baudRate);
  if (rate != 0) Port().SetRate(rate);
  return true;
}

void FossilNegotiate() { Port().Negotiate(); }
void FossilHangUp() { Port().HangUp(); }
void FossilDetectCharset() { Port().DetectCharset(); }
bool FossilWakesWaits() { return Port().WakesWaits(); }

void FossilClose() { Port().Deinitialise(); }
void FossilFlush() { Port().FlushOutput(); }

// A text of more than one character goes to the driver as one block: the same bytes on the
// line, one call instead of one per character. A line of 7 data bits would lose every byte's
// top bit (a box line's CDh arrives as M): it gets each byte as 7 bits can carry it.
void FossilSend(std::string_view text) {
  std::string seven;
  if (Door.sevenBitLine) {
    seven.assign(text);
    for (char& c : seven) c = static_cast<char>(Cp437ToSevenBit(static_cast<uint8_t>(c)));
    text = seven;
  }
  if (text.size() == 1)
    Port().Transmit(static_cast<uint8_t>(text[0]));
  else if (!text.empty())
    Port().TransmitBlock(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool CarrierDetected() { return (Port().Status().modem & kModemCarrier) != 0; }
bool RemoteCharReady() { return (Port().Status().line & kLineDataReady) != 0; }

void FossilReadChar(uint8_t& ch) {
  ch = 0;
  if ((Port().Status().line & kLineDataReady) == 0) return;
  ch = Port().Receive();
}

bool ReadRemoteKey(uint8_t& ch) {
  if (!RemoteCharReady()) return false;
  FossilReadChar(ch);
  return true;
}
