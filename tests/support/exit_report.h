// Death tests: the child's end is reported on stderr, where the parent's regex can see it.
#pragma once
#include <string>

#include "support/door_test.h"

// Installs an exit handler that prints, when the process ends,
//   hungUp=<0|1> status=<status calls> sent=<caller bytes>; screen=<rows> reason=<end reason>
// Caller bytes show control characters by name (<CR>, <LF>, <BS>, <ESC>) or as <xx> in hex;
// screen rows are given as <row>:<text>/, trimmed of trailing blanks, empty ones left out.
void ReportAtExit(RecordingDriver& link);

std::string NamedBytes(const std::string& bytes);
std::string ScreenRows();
