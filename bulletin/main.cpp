#include "bulletin/main.h"

bool listYesterday = false;

void RunBulletin() {}
void SetWindowTitle() {}
void CheckEzyEnvironment() {}
void ReportEmptyCallerFile() {}
void ShowFooter() {}
void DrawRule() {}
