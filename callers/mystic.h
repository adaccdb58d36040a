// Mystic's data/callers.dat: its last ten calls, newest last, one packed record each.
#pragma once
#include <string_view>

#include "callers/kept_calls.h"

constexpr std::size_t kMysticRecordSize = 896;     // Mystic 1.10 on
constexpr std::size_t kMysticOldRecordSize = 279;  // the Mystics before 1.10
constexpr long kMysticKept = 10;

// The calls of `day` in the file's bytes, oldest first; what cannot be a call is counted in
// `out.skipped`.
void MysticCallsOf(std::string_view bytes, const CallerDate& day, KeptCalls& out);
