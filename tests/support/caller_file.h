// Builds Ezycom caller files for tests and the sample BBS.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct CallerSpec {
  uint8_t node = 1;
  std::string name;
  std::string alias;
  std::string location;
  int32_t rate = 0;
  uint8_t flags = 0;
  int nameLength = -1;  // the length byte as stored; -1: the text's own length
};

std::string CallerBytes(const CallerSpec& c);  // one 128-byte record
std::string CallerFileBytes(const std::vector<CallerSpec>& callers);
void WriteCallerFile(const std::string& path, const std::vector<CallerSpec>& callers);
