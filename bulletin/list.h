// The list of the day's callers, paged, and its footer.
#pragma once
#include "callers/sources.h"
#include "door/state.h"

extern bool listYesterday;
// Clear: one continuous list, with no page breaks and no prompt for Enter at the footer (a
// list written to a file).
extern bool listPaged;

// The rows, or "No Callers" when there are none, and the source's cut-short note; the footer
// is the caller's to show.
void ListCallers(CallerSource& source);
void ReportEmptyCallerFile(const Text& note = {});  // note: CallerSource::CutShortNote
void ShowFooter();
void DrawRule();

// A count as the footer shows it: two digits at least ("05").
Text ListCount(int32_t n);
