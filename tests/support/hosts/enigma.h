// ENiGMA½'s db/ as the host writes it, for tests, benchmarks and the sample BBS:
// system.sqlite3 (system_event_log, user_event_log) and user.sqlite3 (user, user_property),
// in WAL mode as today's ENiGMA keeps them (or in the rollback-journal mode of older ones).
// A call is a user_login_history row of {userId, sessionId}; the session's events go to
// user_event_log under the same session id, which encodes the node and the moment.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct EnigmaUser {
  int id = 0;
  std::string handle;    // user.user_name
  std::string realName;  // the real_name property; empty: none
  std::string location;  // the location property; empty: none
};

struct EnigmaCall {
  int userId = 0;
  int node = 1;
  time_t at = 0;  // the log-in
  int ms = 0;     // and its milliseconds
  // Logged in the session after the log-in: "ul_files", "dl_files", "send_mail", "run_door",
  // "post_msg"... each with the events ENiGMA logs beside it.
  std::vector<std::string> events;
  bool newUser = false;  // the account is made in this session, just before the log-in
  bool oldForm = false;  // log_value is the bare user id (ENiGMA before mid-2018); no events
  std::string logValue;  // when set, the row's log_value as it stands (a damaged row)
};

struct EnigmaDb {
  sqlite3* system = nullptr;
  sqlite3* users = nullptr;
  // Makes dir (and its parents) and the two databases in it, or opens them to add more.
  explicit EnigmaDb(const std::string& dir, bool wal = true);
  ~EnigmaDb();  // closes: a WAL is checkpointed and its -wal and -shm are gone
  EnigmaDb(const EnigmaDb&) = delete;
  EnigmaDb& operator=(const EnigmaDb&) = delete;

  void AddUser(const EnigmaUser& user, time_t createdAt = 0);  // createdAt: also a new_user event then
  void AddCall(const EnigmaCall& call);                        // one commit, as ENiGMA's
  // As `oputil.js user rm`: the user, its properties and its events; its calls stay.
  void DeleteUser(int id);
  // Many calls in one commit of each database (the benchmarks' 100,000).
  void Begin();
  void Commit();
};

// A host that has run for a long while, for the benchmarks: `calls` calls of `users` users
// spread evenly over the `days` days before today (each session with its log-in and log-off,
// and by turns a download, an upload, a door, a mail, as ENiGMA logs them), then `today` calls
// from today's midnight up to `now` (0: the clock). Every user has a real name, a location
// and an affiliation. Written fast: one transaction a database, without a journal, rows in
// the order of their time; the files are left in WAL mode (or the rollback-journal mode),
// closed, as a host leaves them when it stops. 1,000,000 calls and 5,000 users take about
// 7 s and 570 MB on disk. User ids run 1..users, caller i (0 first) is user 1 + i % users on
// node 1 + i % 4.
struct EnigmaHistory {
  int calls = 1000000;
  int users = 5000;
  int days = 365;
  int today = 300;
  time_t now = 0;
  bool wal = true;
};
void EnigmaWriteHistory(const std::string& dir, const EnigmaHistory& history);

// ENiGMA's timestamp of a moment: local time with milliseconds and the offset,
// "2026-07-01T09:40:20.250+02:00".
std::string EnigmaTimestamp(time_t t, int ms);
// hashids (version 2) of the numbers under a salt (UTF-8), the default alphabet.
std::string HashidsEncode(const std::vector<uint64_t>& numbers, const std::string& salt);
// ENiGMA's session id: hashids('ENiGMA½ClientSession') of [node, milliseconds since 1970].
std::string EnigmaSessionId(int node, int64_t epochMs);

// The sample BBS: dir/db/ with calls of today and yesterday.
void WriteEnigmaSample(const std::string& dir);
