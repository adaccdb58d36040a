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
  bool fullUser = false;  // every text of the user as long as a real user's: a line of about 2 KB
};

// One line, its LF included; total is the system's count of calls so far.
std::string SynchronetLine(const SynchronetCall& call, long total);
// The lines of the calls, counted on from firstTotal.
std::string SynchronetLines(const std::vector<SynchronetCall>& calls, long firstTotal = 4100);
void WriteSynchronetFile(const std::string& path, const std::vector<SynchronetCall>& calls, long firstTotal = 4100);

// A logon.jsonl never rotated: `days` days of `perDay` calls each, the last of them today, each
// line with a full user (about 2 KB), and `today` more calls today after them. Written as it
// goes, not held; returns the lines written.
long WriteSynchronetYear(const std::string& path, int days = 365, int perDay = 100, int today = 300);

// A sample install: <dir>/data/logon.jsonl with calls of today, logon.0.jsonl of yesterday.
void WriteSynchronetSample(const std::string& dir);
