// The serial link to the caller, through the FOSSIL services of the port in Door.commPort.
#pragma once
#include <cstdint>
#include <string_view>

#include "door/state.h"

bool FossilOpen();
void FossilClose();
void FossilFlush();
void FossilSend(std::string_view text);
bool CarrierDetected();
bool RemoteCharReady();
void FossilReadChar(uint8_t& ch);
bool ReadRemoteKey(uint8_t& ch);
// A telnet link the door negotiates itself: the offer a BBS makes at connect.
void FossilNegotiate();
// The sysop ends the call: what waits goes only as the line takes it, and the port is hung
// up as it is released (a socket shut down, DTR dropped).
void FossilHangUp();
// The port's driver wakes the idle waiter when the caller types or hangs up: a wait may sleep.
bool FossilWakesWaits();
// With the port's autoutf8 option: CP437 or UTF-8 for this caller, asked of the terminal.
void FossilDetectCharset();

// The rate byte for a connect rate; 0 when the table has none (no set-rate call is made).
uint8_t FossilRateByte(uint16_t baudRate);
