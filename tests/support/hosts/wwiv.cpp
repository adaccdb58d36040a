/*
 * Turns logons into the text a WWIV host keeps and writes a sample tree from a fixed set of calls.
 * Each record passes through a printf pattern that fixes its columns, with its times taken in the
 * process's local zone. The last-on file is built from those rows after sysop calls are dropped,
 * while the day log takes the records as they come. The sample feeds both from the same calls, so
 * the two files agree on numbers and names.
 */
#include "support/hosts/wwiv.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/day.h"

namespace {

// The zone in force decides the day and hour, so a change of TZ between two calls moves the
// stamps.
std::string Stamp(time_t when, const char* format) {
  tm t{};
  localtime_r(&when, &t);
  char s[32];
  std::strftime(s, sizeof s, format, &t);
  return s;
}

// The arguments go through C varargs: strings must be passed as c_str() and integers must match
// their conversions. Text past 255 characters is cut; a last-on row with a number of up to six
// digits takes 82.
std::string Formatted(const char* format, auto... args) {
  char s[256];
  std::snprintf(s, sizeof s, format, args...);
  return s;
}

void Write(const std::string& path, const std::string& bytes) {
  // Binary mode keeps the mix of LF and CR LF as the callers built it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << bytes;
}

}  // namespace

std::string WwivLastOnText(const WwivLogon& c, bool city) {
  const std::string name = c.name + " #" + std::to_string(c.user);
  const std::string time = Stamp(c.when, "%H:%M"), date = Stamp(c.when, "%m/%d");
  // Widths such as %-25.25s both pad and cut, so a long text can't push the later columns; a long
  // name loses its "#user" end first.
  if (city)
    return Formatted("|#1%-6ld %-25.25s %-5.5s %-5.5s %-15.15s %-2.2s %-3.3s %-8.8s %2d", c.number, name.c_str(),
                     time.c_str(), date.c_str(), c.city.c_str(), c.state.c_str(), c.country.c_str(), c.speed.c_str(),
                     c.callsToday);
  return Formatted("|#1%-6ld %-25.25s %-10.10s %-5.5s %-5.5s %-20.20s %2d", c.number, name.c_str(), "English",
                   time.c_str(), date.c_str(), c.speed.c_str(), c.callsToday);
}

std::string WwivLastOnFile(const std::vector<WwivLogon>& calls, bool city) {
  std::vector<std::string> lines;
  for (const WwivLogon& c : calls)
    if (!c.sysop) lines.push_back(WwivLastOnText(c, city));
  std::string all;
  // The sysop's calls are gone before the eight are counted, so they take no place. The sample's
  // 13 calls leave 12 lines, from is 4, and the file runs from call 4106 to 4113. The test on the
  // size keeps the unsigned subtraction from wrapping.
  const std::size_t from = lines.size() > 8 ? lines.size() - 8 : 0;
  for (std::size_t i = from; i < lines.size(); ++i) all += lines[i] + (i + 1 == lines.size() ? "\r\n" : "\n");
  return all;
}

std::string WwivLogText(const WwivLogon& c) {
  std::string lines;
  // The new user's line is stamped 90 seconds before the logon, so it bears an earlier time than
  // the line after it.
  if (c.newUser)
    lines += Formatted("*** NEW USER %s   %s    %s (%u)\n", Stamp(c.when - 90, "%m/%d/%Y").c_str(),
                       Stamp(c.when - 90, "%H:%M:%S").c_str(), c.speed.c_str(), static_cast<unsigned>(c.instance));
  const std::string name = c.name + " #" + std::to_string(c.user);
  lines += Formatted("%ld: %s %s %s   %s - %d (%u)\n", c.number, name.c_str(), Stamp(c.when, "%H:%M:%S").c_str(),
                     Stamp(c.when, "%m/%d/%Y").c_str(), c.speed.c_str(), c.callsToday, static_cast<unsigned>(c.instance));
  return lines;
}

std::string WwivLogName(time_t day) { return Stamp(day, "%y%m%d") + ".log"; }

void WriteWwivSample(const std::string& dir) {
  // Yesterday had more calls than laston.txt keeps: its log has them all.
  const time_t y = LocalNoon(1), t = LocalNoon(0) - 12 * 3600;
  const std::vector<WwivLogon> yesterday = {
      {y - 3 * 3600, 4102, "Frostbyte", 2, "SSH", 1, 1, false, "Kiruna Sound", "", "SE"},
      {y - 2 * 3600, 4103, "Hollis Crane", 31, "TELNET", 1, 2, false, "Marrow Creek", "OR", "USA"},
      {y - 3600, 4104, "Glasswing", 57, "TELNET", 1, 1, true, "Ashby Ferry", "GA", "USA"},
      {y, 4105, "Tidewalker", 12, "TELNET/PIPE", 2, 2, false, "Harbour Town", "ME", "USA"},
      {y + 2 * 3600, 4105, "Marta Ostrova", 1, "KB", 1, 1, false, "Ember Lounge", "", "", true},
      {y + 4 * 3600, 4106, "Zo\x89 Brekke", 44, "SSH", 1, 2, false, "Fjordheim", "", "NO"},
      {y + 6 * 3600, 4107, "Nightjar", 8, "TELNET", 3, 1, false, "Brindlecombe", "", "UK"},
      {y + 9 * 3600, 4108, "Copperfox", 19, "SSH", 1, 2, false, "Saltmarsh Bay", "FL", "USA"},
  };
  // The values follow the field order of WwivLogon. A literal is split after \xa2 because the
  // letters b and e would be read as more hex digits.
  const std::vector<WwivLogon> today = {
      {t + 600, 4109, "Kelpie", 23, "TELNET", 1, 1, false, "Cinder Flats", "NV", "USA"},
      {t + 3600, 4110, "?ukasz Wr\xa2" "bel", 60, "SSH", 1, 2, true, "Kilvarra", "", "IE"},
      {t + 2 * 3600, 4111, "Lanternfish", 9, "TELNET", 1, 1, false, "Puerto Vela", "CA", "USA"},
      {t + 3 * 3600, 4112, "Frostbyte", 2, "SSH", 1, 2, false, "Kiruna Sound", "", "SE"},
      {t + 4 * 3600, 4113, "Bogrunner", 33, "TELNET/PIPE", 1, 1, false, "Kilvarra", "", "IE"},
  };
  std::vector<WwivLogon> all = yesterday;
  all.insert(all.end(), today.begin(), today.end());
  Write(dir + "/gfiles/laston.txt", WwivLastOnFile(all, true));
  std::string log;
  for (const WwivLogon& c : yesterday) log += WwivLogText(c);
  Write(dir + "/gfiles/" + WwivLogName(y), log);
}
