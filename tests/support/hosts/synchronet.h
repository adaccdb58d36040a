// Synchronet's record of its calls as its logon module writes it: data/logon.jsonl, one JSON
// object per call on a line of its own, the user's texts as the user base's own bytes (CP437),
// and data/logon.0.jsonl, the day before, where the daily event moves it.
#pragma once
#include <ctime>
#include <string>
#include <vector>

struct SynchronetCall {
  time_t time = 0;                    // Unix seconds
  int node = 1;
  bool web = false;                   // through the web server: node "Web", no total, no terminal
  std::string protocol = "Telnet";    // "RLogin", "SSH"; empty: no protocol key (before v3.20)
  std::string name, alias, location;  // CP437 bytes, as stored
  std::string connection = "Telnet";  // the user's own record of the connection
  int totalLogons = 12;               // 1 on a new user's first call
  int userNumber = 7;
};

// One line, its LF included; total is the system's count of calls so far.
std::string SynchronetLine(const SynchronetCall& call, long total);
// The lines of the calls, counted on from firstTotal.
std::string SynchronetLines(const std::vector<SynchronetCall>& calls, long firstTotal = 4100);
void WriteSynchronetFile(const std::string& path, const std::vector<SynchronetCall>& calls, long firstTotal = 4100);

// A sample install: <dir>/data/logon.jsonl with calls of today, logon.0.jsonl of yesterday.
void WriteSynchronetSample(const std::string& dir);
