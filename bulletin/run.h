// The last-callers bulletin: the program's main flow.
#pragma once

struct CallerChoice;

void RunBulletin();
// Everything the caller sees once the door is open: the switches /A and /Y, the header, the
// list of whose calls `callers` names (or why there is none), the footer.
void ShowBulletin(const CallerChoice& callers);
void SetWindowTitle();
// False, after the message and the footer, when EZY is missing or empty.
bool CheckEzyEnvironment();
