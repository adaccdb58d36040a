/*
 * Builds 128-byte caller records in memory, joins them in list order and writes them to a file.
 * The record starts as zeros, so bytes that no field sets stay zero.
 */
#include "support/caller_file.h"

#include <fstream>
#include <stdexcept>

namespace {

// Stores a length byte and then at most capacity bytes of text: 40 letters with capacity 35 give
// length 35. A length of 0 or more replaces the real one, so a record can claim more or less than
// it holds.
void PutCounted(std::string& rec, std::size_t at, std::size_t capacity, const std::string& text, int length) {
  std::size_t n = text.size() < capacity ? text.size() : capacity;
  rec[at] = static_cast<char>(length >= 0 ? length : static_cast<int>(n));
  for (std::size_t i = 0; i < n; ++i) rec[at + 1 + i] = text[i];
}

}  // namespace

std::string CallerBytes(const CallerSpec& c) {
  std::string rec(128, '\0');
  rec[0] = static_cast<char>(c.node);
  PutCounted(rec, 1, 35, c.name, c.nameLength);
  PutCounted(rec, 37, 35, c.alias, -1);
  PutCounted(rec, 73, 25, c.location, -1);
  // Unsigned, so that shifting a negative rate is well defined; the low byte goes first.
  auto rate = static_cast<uint32_t>(c.rate);
  for (int i = 0; i < 4; ++i) rec[static_cast<std::size_t>(99 + i)] = static_cast<char>((rate >> (8 * i)) & 0xFF);
  rec[103] = 0x2C;  // log-on and log-off times, as Ezycom leaves them; the list never shows them
  rec[104] = 0x01;
  rec[105] = 0x3A;
  rec[106] = 0x01;
  rec[107] = static_cast<char>(c.flags);
  return rec;
}

std::string CallerFileBytes(const std::vector<CallerSpec>& callers) {
  std::string all;
  for (const auto& c : callers) all += CallerBytes(c);
  return all;
}

void WriteCallerFile(const std::string& path, const std::vector<CallerSpec>& callers) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << CallerFileBytes(callers);
}
