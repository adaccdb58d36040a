// The last-callers bulletin: the program's main flow.
#pragma once

void RunBulletin();
void SetWindowTitle();
void CheckEzyEnvironment();
