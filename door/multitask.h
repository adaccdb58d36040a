// Multitasker hosts: detection at start-up and giving idle time back.
#pragma once
#include <cstdint>

bool DesqviewPresent();
bool WindowsEnhancedPresent();
uint16_t DosVersion();
void MultitaskerDetect();  // sets underDesqview and underWindowsOrOs2
void ReleaseTimeSlice();
