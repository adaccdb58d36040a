// The last-callers bulletin: the program's main flow.
#pragma once

extern bool listYesterday;

void RunBulletin();
void SetWindowTitle();
void CheckEzyEnvironment();
void ReportEmptyCallerFile();
void ShowFooter();
void DrawRule();
