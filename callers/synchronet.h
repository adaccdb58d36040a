// Synchronet's data/: logon.jsonl and logon.0.jsonl (SynchronetSource, callers/sources.h).
#pragma once

// Tests: every line of both files read from the start, as the files were read before the
// reading back from the end (false gives that back).
void SynchronetReadWhole(bool whole);
