/*
 * Lays out caller records byte by byte and writes them to disk. Each record starts as a zeroed
 * string of its full size and the two Put helpers overwrite fields at fixed offsets, so gaps and
 * unused tails stay zero. WriteMysticCallers takes its bytes from MysticCallers, which uses the
 * 896-byte form only.
 */
#include "support/hosts/mystic.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/day.h"

namespace {

// Low byte first, whatever the machine's own byte order: 5107 (13F3h) becomes F3 13 00 00.
void PutLong(std::string& rec, std::size_t at, uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) rec[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A length byte, then the text cut to capacity. The field takes capacity + 1 bytes, so one of 15
// at offset 5 ends at 20 and the next starts at 21. Replacing n bytes by n keeps the record's
// size, and with it every later offset.
void PutString(std::string& rec, std::size_t at, std::size_t capacity, const std::string& text) {
  const std::size_t n = text.size() < capacity ? text.size() : capacity;
  rec[at] = static_cast<char>(n);
  rec.replace(at + 1, n, text, 0, n);
}

}  // namespace

uint32_t MysticDosTime(time_t when) {
  tm t{};
  localtime_r(&when, &t);
  // Year since 1980 from bit 9, month from bit 5, day below; 2026-07-01 09:40:20 gives 5CE1h here
  // and 4D0Ah for the time. Seconds are halved, so an odd one is lost.
  const uint32_t date = static_cast<uint32_t>((t.tm_year + 1900 - 1980) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
  const uint32_t time = static_cast<uint32_t>(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
  return date << 16 | time;
}

std::string MysticRecord(const MysticCall& c) {
  std::string rec(896, '\0');
  PutLong(rec, 0, MysticDosTime(c.when));
  rec[4] = c.newUser ? 1 : 0;
  PutString(rec, 5, 15, "203.0.113." + std::to_string(c.callNum % 250 + 1));
  PutString(rec, 21, 50, "host" + std::to_string(c.callNum) + ".example.net");
  rec[72] = static_cast<char>(c.node);
  PutLong(rec, 73, c.callNum);
  PutString(rec, 77, 30, c.handle);
  PutString(rec, 108, 25, c.city);
  PutString(rec, 134, 30, "12 Harbour Road");
  rec[165] = 'M';
  PutString(rec, 166, 35, "caller" + std::to_string(c.callNum) + "@example.net");
  PutString(rec, 202, 30, "a caller");
  return rec;
}

std::string MysticOldRecord(const MysticCall& c) {
  std::string rec(279, '\0');
  PutString(rec, 0, 30, c.handle);
  PutString(rec, 31, 25, c.city);
  PutString(rec, 57, 30, "12 Harbour Road");
  PutString(rec, 88, 6, c.baud);
  PutLong(rec, 95, MysticDosTime(c.when));
  rec[99] = static_cast<char>(c.node);
  PutLong(rec, 100, c.callNum);
  PutString(rec, 104, 35, "caller" + std::to_string(c.callNum) + "@example.net");
  PutString(rec, 140, 30, "a caller");
  return rec;
}

std::string MysticCallers(const std::vector<MysticCall>& calls) {
  std::string all;
  // Expects the oldest call first: of 12 calls it starts at index 2. The size test keeps the
  // unsigned subtraction from wrapping.
  const std::size_t from = calls.size() > 10 ? calls.size() - 10 : 0;
  for (std::size_t i = from; i < calls.size(); ++i) all += MysticRecord(calls[i]);
  return all;
}

void WriteMysticCallers(const std::string& path, const std::vector<MysticCall>& calls) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << MysticCallers(calls);
}

void WriteMysticSample(const std::string& dir) {
  // Four calls of yesterday, six of today: today is whole, yesterday may have begun earlier.
  const time_t y = LocalNoon(1), t = LocalNoon(0) - 12 * 3600;
  // y is a noon and t a midnight, so the offsets give 09:00 yesterday first and 00:07 for the
  // first of today.
  WriteMysticCallers(dir + "/data/callers.dat", {
      {y - 3 * 3600, 2, "Hollis Crane", "Marrow Creek, OR", false, 5107},
      {y - 3600 + 300, 1, "Glasswing", "Ashby Ferry, GA", true, 5108},
      {y + 3 * 3600 + 1200, 1, "Tidewalker", "Harbour Town, ME", false, 5109},
      {y + 10 * 3600 + 2400, 3, "Nightjar", "Brindlecombe, UK", false, 5110},
      {t + 420, 1, "Frostbyte", "Kiruna Sound, SE", false, 5111},
      {t + 1 * 3600 + 60, 2, "Copperfox", "Saltmarsh Bay, FL", false, 5112},
      {t + 2 * 3600 + 900, 1, "Zo\x89 Lindqvist", "Fjordheim, NO", true, 5113},  // CP437 has the e with two dots
      {t + 3 * 3600 + 30, 2, "Kelpie", "Cinder Flats, NV", false, 5114},
      {t + 4 * 3600 + 1500, 1, "?ukasz Wr\xa2" "bel", "Kilvarra, IE", false, 5115},  // and lacks the L with a stroke
      {t + 5 * 3600 + 2000, 2, "Lanternfish", "Puerto Vela, CA", false, 5116},
  });
}
