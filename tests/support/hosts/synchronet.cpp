/*
 * Builds logon records as JSON text, one object a line, and writes them as files: a small sample
 * of two days, or a long run of generated calls. SynchronetLine assembles each record from the
 * nested user, stats and terminal objects, all made with the Object builder. The callers above it
 * supply the times, in rising order, and the running total, which calls from the web don't
 * advance.
 */
#include "support/hosts/synchronet.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/day.h"

namespace {

// A string as JSON.stringify writes it: quotes, backslashes and control characters escaped,
// every other byte as it is (the bytes from 80h are the user base's CP437).
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Where char is signed, a byte from 80h up is negative and would pass for a control character
    // in the test below; the unsigned copy prevents that.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", b);
          out += u;
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

// An object written member by member, in the order given.
struct Object {
  // Holds the text so far without its closing brace, which End adds to a copy. The setters return
  // the object itself, so calls can be chained, even on a temporary within one expression.
  std::string s = "{";
  // json goes in unquoted, so it must already be valid JSON: a number, true, or a finished object.
  // Text has to go through Str.
  Object& Raw(const char* key, const std::string& json) {
    // A size of 1 means only the opening brace is there, so the first member gets no comma before
    // it.
    if (s.size() > 1) s += ',';
    s += Quoted(key);
    s += ':';
    s += json;
    return *this;
  }
  Object& Num(const char* key, long value) { return Raw(key, std::to_string(value)); }
  Object& Str(const char* key, const std::string& value) { return Raw(key, Quoted(value)); }
  std::string End() const { return s + "}"; }
};

// Touches A to Z alone, so CP437 bytes from 80h pass unchanged and the locale plays no part.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Derives the counters from the call's time and totalLogons, so equal calls give equal text. With
// 12 logons the first logon lies 36 days back, total_posts is 9, total_emails 4 and total_timeon
// 444, or 444000 for a full user.
std::string Stats(const SynchronetCall& c) {
  const long t = static_cast<long>(c.time);
  const long big = c.fullUser ? 1000 : 1;  // a real user's years of transfers
  return Object()
      .Num("laston_date", t)
      .Num("firston_date", t - 86400L * 3 * c.totalLogons)
      .Num("total_logons", c.totalLogons)
      .Num("logons_today", 1)
      .Num("total_timeon", 37L * c.totalLogons * big)
      .Num("timeon_today", 0)
      .Num("timeon_last_logon", 41)
      .Num("total_posts", 3L * c.totalLogons / 4)
      .Num("total_emails", c.totalLogons / 3)
      .Num("total_feedbacks", 2)
      .Num("email_today", 0)
      .Num("posts_today", 0)
      .Num("bytes_downloaded_today", 0)
      .Num("files_downloaded_today", 0)
      .Num("bytes_uploaded", 1843200 * big)
      .Num("files_uploaded", 4 * big)
      .Num("bytes_downloaded", 20185088 * big)
      .Num("files_downloaded", 37 * big)
      .Num("download_cps", 11520)
      .Num("leech_attempts", 0)
      .Num("mail_waiting", 1)
      .Num("read_mail_waiting", 0)
      .Num("unread_mail_waiting", 1)
      .Num("spam_waiting", 0)
      .Num("mail_pending", 0)
      .End();
}

// The user object as the logon module serialises it, less what it leaves out (security,
// limits and the like): about a kilobyte with short texts, two with a real user's.
std::string User(const SynchronetCall& c) {
  const long t = static_cast<long>(c.time);
  const std::string handle = c.alias.substr(0, 8);
  const std::string n = std::to_string(c.userNumber);
  const std::string mail = c.fullUser ? LowerAscii(handle) + ".bbs-account-" + n + "@mail.harbourtown-online.example.net"
                                      : LowerAscii(handle) + "@example.net";
  // Members come out in the order of this chain. "cached" and "stats" go through Raw because one
  // is a boolean and the other a finished object; Str would turn them into strings. The short
  // form's last address byte stays within 10 to 209.
  return Object()
      .Num("number", c.userNumber)
      .Str("alias", c.alias)
      .Str("name", c.name)
      .Str("handle", handle)
      .Str("lang", c.fullUser ? "en" : "")
      .Str("note", c.fullUser ? "found the board on the Telnet BBS Guide, came back for the door games" : "")
      .Str("ip_address", c.fullUser ? "2001:db8:85a3:8d3:1319:8a2e:370:" + n : "192.0.2." + std::to_string(10 + c.userNumber % 200))
      .Str("host_name", c.fullUser ? "c-73-214-155-" + n + ".hsd1.pa.residential-broadband.example.net"
                                   : "dsl-" + n + ".example.net")
      .Str("comment", c.fullUser ? "validated by the sysop after a voice call on the first of the month; prefers QWK "
                                 "packets for the echoes, asked for the file areas of the old CD-ROMs"
                               : "")
      .Str("netmail", c.fullUser ? "1:2320/" + n + "@fidonet" : mail)
      .Str("email", mail)
      .Str("address", c.fullUser ? "1207 Lower Harbour Quay, Flat 3B, Old Customs House Building" : "12 Quay Street")
      .Str("location", c.location)
      .Str("zipcode", "04101")
      .Str("phone", "207-555-0142")
      .Str("birthdate", "19840311")
      .Num("age", 42)
      .Str("connection", c.connection)
      .Num("screen_rows", 24)
      .Num("screen_columns", 80)
      .Str("gender", "?")
      .Str("cursub", c.fullUser ? "dove-net-general-discussion" : "local-general")
      .Str("curdir", c.fullUser ? "main-uploads-dos-utilities" : "main-uploads")
      .Str("curxtrn", c.fullUser ? "lord-legend-of-the-red-dragon" : "")
      .Str("editor", "fseditor")
      .Str("command_shell", "default")
      .Num("settings", 4227329)
      .Num("qwk_settings", 2148)
      .Num("chat_settings", 0)
      .Num("mail_settings", 0)
      .Str("temp_file_ext", "zip")
      .Num("new_file_time", t - 86400)
      .Num("newscan_date", 0)
      .Str("download_protocol", "Z")
      .Num("logontime", t)
      .Raw("cached", "true")
      .Raw("stats", Stats(c))
      .End();
}

std::string Terminal(bool full) {
  return Object()
      .Str("desc", full ? "SyncTERM/1.1 (Linux x86_64) ANSI-BBS 80x25, 256 colours, CP437 fonts" : "ANSI")
      .Str("type", full ? "ANSI-BBS" : "ANSI")
      .Str("charset", "CP437")
      .Num("support", 263)
      .Num("columns", 80)
      .Num("rows", 24)
      .End();
}

}  // namespace

// A call from the web has the string "Web" as its node and neither total nor terminal; other calls
// have a number there and both members. An empty protocol leaves its member out altogether.
std::string SynchronetLine(const SynchronetCall& c, long total) {
  Object line;
  line.Num("time", static_cast<long>(c.time));
  if (!c.protocol.empty()) line.Str("protocol", c.protocol);
  if (c.web)
    line.Str("node", "Web");
  else
    line.Num("node", c.node).Num("total", total).Raw("terminal", Terminal(c.fullUser));
  // The line break ends the record. Quoted escapes those inside texts, so a record is always
  // exactly one line.
  return line.Raw("user", User(c)).End() + "\n";
}

std::string SynchronetLines(const std::vector<SynchronetCall>& calls, long firstTotal) {
  std::string s;
  long total = firstTotal;
  // A web call is handed the current total, which its line doesn't show, and leaves it for the
  // next: Telnet, Web, SSH from 10 gives 10, none, 11.
  for (const SynchronetCall& c : calls) s += SynchronetLine(c, c.web ? total : total++);
  return s;
}

void WriteSynchronetFile(const std::string& path, const std::vector<SynchronetCall>& calls, long firstTotal) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Binary mode keeps the line ends as a bare \n on every platform. An existing file is replaced,
  // and the temporary stream is flushed and closed at the end of the statement.
  std::ofstream(path, std::ios::binary) << SynchronetLines(calls, firstTotal);
}

// Writes perDay calls for each of the `days` days before today, then `today` calls for today, and
// returns the number of lines: 2, 3 and 1 give 7. Each line goes straight to the stream, so memory
// use doesn't grow with the file.
long WriteSynchronetYear(const std::string& path, int days, int perDay, int today) {
  static const char* const kFirst[] = {"Jonas", "Ilse", "Ravi", "Marta", "Theo", "Paloma", "Gus", "Emeka", "Yuki", "Declan"};
  static const char* const kLast[] = {"Fairweather", "Marchetti", "Oduya", "Ostrova", "Lindqvist", "Reyes", "Abernathy",
                                      "Hartwell", "Tanabe", "O'Rourke", "Brekke"};
  static const char* const kProtocols[] = {"Telnet", "SSH", "RLogin", "Telnet"};
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  // Both run on across the days, as the lambda holds them by reference. Nodes, protocols and users
  // therefore keep rotating instead of starting again each morning.
  long total = 1, lines = 0;
  const auto write = [&](time_t dayNoon, int count) {
    // From 00:05 to 23:55, in order.
    const time_t from = dayNoon - 12 * 3600 + 300;
    for (int i = 0; i < count; ++i, ++lines) {
      SynchronetCall c;
      c.fullUser = true;
      // Multiplies before dividing, so the rounding doesn't add up: 300 calls come 286 seconds
      // apart, the last at 23:50:14. With a count of 0 the loop body never runs, so nothing is
      // divided by zero.
      c.time = from + static_cast<time_t>(i) * (86400 - 600) / count;
      c.node = static_cast<int>(1 + lines % 8);
      // Telnet stands twice in the list of four, so it gets half of the calls.
      c.protocol = c.connection = kProtocols[lines % 4];
      // Numbers run from 2 to 998. 997 is prime, so stepping by 7 reaches 997 different users
      // before one returns: 2, 9, 16 and so on.
      c.userNumber = static_cast<int>(2 + lines * 7 % 997);
      // Name, alias and location depend on the user number alone, so a returning user looks the
      // same each time. User 9 is Declan O'Rourke, alias O'Rour9, from Harbour Town 9, ME.
      c.name = std::string(kFirst[c.userNumber % 10]) + " " + kLast[c.userNumber % 11];
      c.alias = std::string(kLast[c.userNumber % 11]).substr(0, 6) + std::to_string(c.userNumber);
      c.location = "Harbour Town " + std::to_string(c.userNumber % 50) + ", ME";
      c.totalLogons = static_cast<int>(1 + lines % 400);
      out << SynchronetLine(c, total++);
    }
  };
  // Oldest day first, today last, which keeps the whole file in order of time.
  for (int d = days; d >= 1; --d) write(LocalNoon(d), perDay);
  write(LocalNoon(0), today);
  return lines;
}

namespace {

// Calls spread over the day `daysBack` before today, from 02:00 to 22:00 or so.
std::vector<SynchronetCall> OverTheDay(std::vector<SynchronetCall> calls, int daysBack) {
  const time_t first = LocalNoon(daysBack) - 10 * 3600;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The 20 hours are divided by the number of calls, and 97 seconds more per call keep the times
    // off round values. Twelve calls come 6097 seconds apart, from 02:00:00 to 20:37:47. An empty
    // list never gets to the division.
    calls[i].time = first + static_cast<time_t>(i) * 20 * 3600 / static_cast<time_t>(calls.size()) + 97 * static_cast<time_t>(i);
    calls[i].connection = calls[i].web ? "HTTP" : calls[i].protocol;
    // Gives numbers from 3 to 92; Tidewalker, ten letters at index 0, gets 73.
    calls[i].userNumber = static_cast<int>(3 + (calls[i].alias.size() * 7 + i) % 90);
  }
  return calls;
}

SynchronetCall Call(int node, const char* protocol, const char* name, const char* alias, const char* location,
                    int logons = 12) {
  SynchronetCall c;
  c.node = node;
  c.protocol = protocol;
  c.name = name;
  c.alias = alias;
  c.location = location;
  c.totalLogons = logons;
  return c;
}

// Node 0 is only a filler, since SynchronetLine writes "Web" in its place. The logons stay at
// Call's default of 12.
SynchronetCall Web(const char* name, const char* alias, const char* location) {
  SynchronetCall c = Call(0, "HTTP", name, alias, location);
  c.web = true;
  return c;
}

}  // namespace

// Makes two files under dir/data: today's calls in logon.jsonl, yesterday's in logon.0.jsonl. Some
// literals are split after a \x escape because the next letter is itself a hex digit: unsplit,
// "\x81" and "beck" would be read as one longer escape.
void WriteSynchronetSample(const std::string& dir) {
  // CP437 as the user base keeps it: \x81 is u-umlaut, \xE1 sharp s, \xA2 o-acute; a letter
  // CP437 lacks (the L with stroke of Lodz) is the "?" a CP437 terminal sent.
  WriteSynchronetFile(dir + "/data/logon.jsonl",
                      OverTheDay({Call(1, "Telnet", "Jonas Fairweather", "Tidewalker", "Harbour Town, ME", 86),
                                  Call(2, "SSH", "Ilse Marchetti", "Nightjar", "Brindlecombe, UK", 1),
                                  Call(1, "Telnet", "Ravi Oduya", "Copperfox", "Saltmarsh Bay, FL", 31),
                                  Call(3, "SSH", "Marta Ostrova", "Sysop", "The Ember Lounge", 2210),
                                  Web("Theo Lindqvist", "Frostbyte", "Kiruna Sound, SE"),
                                  Call(1, "RLogin", "Paloma Reyes", "Lanternfish", "Puerto Vela, CA", 8),
                                  Call(2, "Telnet", "Gus Abernathy", "Ironkettle", "Dunmore Falls, PA", 1),
                                  Call(3, "Telnet", "J\x81rgen Wei\xE1", "Kesselflicker", "L\x81" "beck, DE", 54),
                                  Call(1, "SSH", "Emeka Hartwell", "Moonrigger", "Cinder Flats, NV", 17),
                                  Call(2, "Telnet", "?ukasz Wr\xA2" "bel", "Kruk", "?\xA2" "d?, PL", 5),
                                  Call(1, "RLogin", "Declan O'Rourke", "Bogrunner", "Kilvarra, IE", 140),
                                  Call(4, "SSH", "Yuki Tanabe", "Paperlantern", "Minato Hills, JP", 23)},
                                 0),
                      4132);
  // Five calls but four totals, 4127 to 4130, as the one from the web takes none.
  WriteSynchronetFile(dir + "/data/logon.0.jsonl",
                      OverTheDay({Call(1, "SSH", "Sunniva Brekke", "Kelpie", "Fjordheim, NO", 9),
                                  Call(2, "Telnet", "Hollis Crane", "Wirewren", "Marrow Creek, OR", 1),
                                  Call(1, "Telnet", "Jonas Fairweather", "Tidewalker", "Harbour Town, ME", 85),
                                  Web("Marta Ostrova", "Sysop", "The Ember Lounge"),
                                  Call(2, "RLogin", "Beatrix Olumide", "Glasswing", "Ashby Ferry, GA", 19)},
                                 1),
                      4127);
}
