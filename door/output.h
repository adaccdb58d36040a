// Pipe-code output to both sides: the caller's byte stream and the local screen.
#pragma once
#include <cstdint>
#include <string_view>

#include "door/state.h"

void WritePipe(const Text& text);
void WritePipeLine(const Text& text);
// The characters a pipe text shows, its codes taken out as WritePipe takes them.
Text PipePlainText(const Text& text);
// A pipe text cut after the first `shown` characters it shows; its codes before the cut stay.
Text PipeCut(const Text& text, std::size_t shown);
void WriteText(std::string_view text);  // a Text, or a piece of a buffer
void WriteTextLine(const Text& text);
void NewLine();
void ClearScreen();
void ClearToEndOfLine();
void SetForeground(uint8_t colour);
void SetBackground(uint8_t colour);
void SetColours(uint8_t foreground, uint8_t background);
void MoveCursor(uint8_t column, uint8_t row);
uint8_t VisibleLength(const Text& text);
