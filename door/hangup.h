// The sysop's hang-up key, Alt-H: the sysop ends the call, from the door's own keyboard or a
// watcher's. GetKey hands the key here as it takes it.
#pragma once

// Alt-H was taken: from a watcher (which asked its sysop itself) the door ends at once; from
// the door's own keyboard the question "Hang up node N? (y/N)" is asked on the status row (row
// 25, the sysop's alone) and only y ends it. The end: reason sysop, exit code 0, the caller's
// colours reset as at every end. Returns when the answer is no.
void SysopHangUpKey();
