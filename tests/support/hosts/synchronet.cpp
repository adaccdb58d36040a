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

std::string Member(const char* key, const std::string& value) { return Quoted(key) + ":" + value; }
std::string Member(const char* key, long value) { return Member(key, std::to_string(value)); }
std::string Text(const char* key, const std::string& value) { return Member(key, Quoted(value)); }

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Stats(const SynchronetCall& c) {
  const long first = static_cast<long>(c.time) - 86400L * 3 * c.totalLogons;
  return "{" + Member("laston_date", static_cast<long>(c.time)) + "," + Member("firston_date", first) + "," +
         Member("total_logons", c.totalLogons) + "," + Member("logons_today", 1) + "," +
         Member("total_timeon", 37L * c.totalLogons) + "," + Member("timeon_today", 0) + "," +
         Member("timeon_last_logon", 41) + "," + Member("total_posts", 3L * c.totalLogons / 4) + "," +
         Member("total_emails", c.totalLogons / 3) + "," + Member("total_feedbacks", 2) + "," +
         Member("email_today", 0) + "," + Member("posts_today", 0) + "," + Member("bytes_downloaded_today", 0) + "," +
         Member("files_downloaded_today", 0) + "," + Member("bytes_uploaded", 1843200) + "," +
         Member("files_uploaded", 4) + "," + Member("bytes_downloaded", 20185088) + "," +
         Member("files_downloaded", 37) + "," + Member("download_cps", 11520) + "," + Member("leech_attempts", 0) +
         "," + Member("mail_waiting", 1) + "," + Member("read_mail_waiting", 0) + "," +
         Member("unread_mail_waiting", 1) + "," + Member("spam_waiting", 0) + "," + Member("mail_pending", 0) + "}";
}

// The user object as the logon module serialises it, less what it leaves out (security,
// limits and the like): about a kilobyte.
std::string User(const SynchronetCall& c) {
  const std::string handle = c.alias.substr(0, 8);
  const std::string mail = LowerAscii(handle) + "@example.net";
  return "{" + Member("number", c.userNumber) + "," + Text("alias", c.alias) + "," + Text("name", c.name) + "," +
         Text("handle", handle) + "," + Text("lang", "") + "," + Text("note", "") + "," +
         Text("ip_address", "192.0.2." + std::to_string(10 + c.userNumber % 200)) + "," +
         Text("host_name", "dsl-" + std::to_string(c.userNumber) + ".example.net") + "," + Text("comment", "") + "," +
         Text("netmail", mail) + "," + Text("email", mail) + "," + Text("address", "12 Quay Street") + "," +
         Text("location", c.location) + "," + Text("zipcode", "04101") + "," + Text("phone", "207-555-0142") + "," +
         Text("birthdate", "19840311") + "," + Member("age", 42) + "," + Text("connection", c.connection) + "," +
         Member("screen_rows", 24) + "," + Member("screen_columns", 80) + "," + Text("gender", "?") + "," +
         Text("cursub", "local-general") + "," + Text("curdir", "main-uploads") + "," + Text("curxtrn", "") + "," +
         Text("editor", "fseditor") + "," + Text("command_shell", "default") + "," + Member("settings", 4227329) +
         "," + Member("qwk_settings", 2148) + "," + Member("chat_settings", 0) + "," + Member("mail_settings", 0) +
         "," + Text("temp_file_ext", "zip") + "," + Member("new_file_time", static_cast<long>(c.time) - 86400) + "," +
         Member("newscan_date", 0) + "," + Text("download_protocol", "Z") + "," +
         Member("logontime", static_cast<long>(c.time)) + "," + Member("cached", "true") + "," +
         Member("stats", Stats(c)) + "}";
}

std::string Terminal() {
  return "{" + Text("desc", "ANSI") + "," + Text("type", "ANSI") + "," + Text("charset", "CP437") + "," +
         Member("support", 263) + "," + Member("columns", 80) + "," + Member("rows", 24) + "}";
}

}  // namespace

std::string SynchronetLine(const SynchronetCall& c, long total) {
  std::string line = "{" + Member("time", static_cast<long>(c.time));
  if (!c.protocol.empty()) line += "," + Text("protocol", c.protocol);
  if (c.web) {
    line += "," + Text("node", "Web");
  } else {
    line += "," + Member("node", c.node) + "," + Member("total", total) + "," + Member("terminal", Terminal());
  }
  return line + "," + Member("user", User(c)) + "}\n";
}

std::string SynchronetLines(const std::vector<SynchronetCall>& calls, long firstTotal) {
  std::string s;
  long total = firstTotal;
  for (const SynchronetCall& c : calls) s += SynchronetLine(c, c.web ? total : total++);
  return s;
}

void WriteSynchronetFile(const std::string& path, const std::vector<SynchronetCall>& calls, long firstTotal) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << SynchronetLines(calls, firstTotal);
}

namespace {

// Calls spread over the day `daysBack` before today, from 02:00 to 22:00 or so.
std::vector<SynchronetCall> OverTheDay(std::vector<SynchronetCall> calls, int daysBack) {
  const time_t first = LocalNoon(daysBack) - 10 * 3600;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    calls[i].time = first + static_cast<time_t>(i) * 20 * 3600 / static_cast<time_t>(calls.size()) + 97 * static_cast<time_t>(i);
    calls[i].connection = calls[i].web ? "HTTP" : calls[i].protocol;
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

SynchronetCall Web(const char* name, const char* alias, const char* location) {
  SynchronetCall c = Call(0, "HTTP", name, alias, location);
  c.web = true;
  return c;
}

}  // namespace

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
  WriteSynchronetFile(dir + "/data/logon.0.jsonl",
                      OverTheDay({Call(1, "SSH", "Sunniva Brekke", "Kelpie", "Fjordheim, NO", 9),
                                  Call(2, "Telnet", "Hollis Crane", "Wirewren", "Marrow Creek, OR", 1),
                                  Call(1, "Telnet", "Jonas Fairweather", "Tidewalker", "Harbour Town, ME", 85),
                                  Web("Marta Ostrova", "Sysop", "The Ember Lounge"),
                                  Call(2, "RLogin", "Beatrix Olumide", "Glasswing", "Ashby Ferry, GA", 19)},
                                 1),
                      4127);
}
