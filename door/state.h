// The door's one process-wide record.
#pragma once
#include <cstdint>

#include "door/text.h"
#include "platform/process.h"

enum GraphicsMode : uint8_t { Ascii = 1, Ansi = 3, Rip = 5 };
enum DropFileKind : uint8_t { Local = 1, DoorSys = 2, Dorinfo = 3, Door32 = 4 };

struct DoorState {
  Text configFileName;
  int16_t commPort;
  Text outOfTimeMessage;
  uint16_t nodeNumber;
  Text morePrompt;
  Text pausePrompt;
  uint8_t pauseEnabled;
  uint8_t currentForeground;
  uint8_t currentBackground;
  uint8_t statusForeground;
  uint8_t statusBackground;
  uint8_t statusBarEnabled;
  uint8_t localMode;
  Text userFullName;
  Text userFirstName;
  Text userLastName;
  Text userLocation;
  Text userPhone;
  Text sysopFirstName;
  Text sysopLastName;
  Text bbsName;
  uint16_t maxTimeMinutes;
  int16_t securityLevel;
  uint16_t baudRate;
  uint8_t underWindowsOrOs2;
  uint8_t underDesqview;
  uint8_t lastKeyRemote;
  uint8_t chatExitRequested;
  int16_t lineCounter;
  int16_t timeLeftMinutes;
  ExitHandler previousExitHandler;
  uint8_t statusFramePending;
  uint16_t startHour;
  uint16_t startMinute;
  uint16_t startSecond;
  uint8_t inChat;
  uint8_t timeCheckEnabled;
  uint8_t hungUp;
  GraphicsMode graphicsMode;
  uint8_t minMinutesLeft;
  Text dropFilePath;
  DropFileKind dropFileKind;
  uint8_t ansiEnabled;
  // Beyond the record above: the drop file's rate in full (baudRate keeps 16 bits of it), for
  // a port that follows the caller's rate; whether /N named the node; and whether the drop
  // file says the caller's line has 7 data bits.
  int32_t fullBaudRate;
  uint8_t nodeFromSwitch;
  uint8_t sevenBitLine;
};

extern DoorState Door;

// Back to the process-start record (every field zero, false or empty); for tests.
void DoorStateReset();
