// The list of the day's callers, paged, and its footer.
#pragma once
#include "callers/sources.h"
#include "door/state.h"

extern bool listYesterday;

void ListCallers(CallerSource& source);
void ReportEmptyCallerFile(const Text& note = {});  // note: CallerSource::CutShortNote
void ShowFooter();
void DrawRule();
