// The last-callers bulletin: the program's main flow.
#pragma once
#include "door/state.h"

extern bool listYesterday;

void RunBulletin();
void SetWindowTitle();
void CheckEzyEnvironment();
void ReportEmptyCallerFile(const Text& note = {});  // note: CallerSource::CutShortNote
void ShowFooter();
void DrawRule();
