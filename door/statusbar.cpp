#include "door/statusbar.h"
void ElapsedTime(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint16_t& h, uint16_t& m, uint16_t& s) { h = m = s = 0; }
uint16_t MinutesUsed() { return 0; }
int16_t MinutesLeft() { return 0; }
void UpdateStatusBar() {}
void StatusWrite(uint8_t, uint8_t, const Text&, uint8_t, uint8_t) {}
void RestoreCursorShape() {}
