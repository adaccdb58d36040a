// Hashids (version 2), the short ids some hosts make of a list of numbers with a salt of
// their own: ENiGMA½ writes its session ids so, and the node is the first of their numbers.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

// The numbers an id stands for under the salt (UTF-8), with the default alphabet and no
// minimum length. False for an id that no list of numbers encodes to.
bool HashidsDecode(std::string_view id, std::string_view salt, std::vector<uint64_t>& numbers);
