// Mystic's callers.dat as Mystic writes it: 896-byte packed records (and the 279-byte ones of
// the Mystics before 1.10), the last ten calls, newest last. For tests and the sample BBS.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct MysticCall {
  time_t when = 0;  // the logon, in local time
  uint8_t node = 1;
  std::string handle;
  std::string city;
  bool newUser = false;
  uint32_t callNum = 0;
  std::string baud = {};  // the old form only: "TELNET", "LOCAL", "38400"
};

uint32_t MysticDosTime(time_t when);                 // DOS packed local date and time
std::string MysticRecord(const MysticCall& call);     // 896 bytes
std::string MysticOldRecord(const MysticCall& call);  // 279 bytes
// Every call in its own record, as Mystic leaves the file: the last ten.
std::string MysticCallers(const std::vector<MysticCall>& calls);
void WriteMysticCallers(const std::string& path, const std::vector<MysticCall>& calls);

// A sample install: <dir>/data/callers.dat, calls of yesterday and today.
void WriteMysticSample(const std::string& dir);
