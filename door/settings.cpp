#include "door/settings.h"

#include <cstdlib>
#include <map>
#include <string>

#include "platform/files/dosfile.h"
#include "platform/files/write_all.h"
#include "platform/log.h"

namespace {

// The build's system configuration directory (/etc for a /usr build) holds the installed one.
constexpr const char* kSettingsDefaultFile = VANTOBEL_SETTINGS_FILE;

// Longer than any path or link setting a sysop writes; a longer line is refused, not cut.
constexpr std::size_t kSettingsLineLimit = 4096;

[[noreturn]] void SettingsRefused(const std::string& line) {
  FdWriteAll(2, "vantobel: settings file " + line + "\n");
  std::exit(1);
}

bool SettingsNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// NAME=value, blanks around either allowed; a value wholly in double or single quotes is what
// is inside them (a file that a shell could read as well). False: no such line.
bool SettingsLine(std::string_view line, std::string& name, std::string& value, std::string& why) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    why = "not NAME=value";
    return false;
  }
  const std::string_view n = Trimmed(line.substr(0, eq));
  std::string_view v = Trimmed(line.substr(eq + 1));
  bool wellFormed = !n.empty();
  for (char c : n) wellFormed = wellFormed && SettingsNameChar(c);
  if (!wellFormed) {
    why = "not NAME=value";
    return false;
  }
  name = std::string(n);
  if (name == "VANTOBEL_CONF" || !SettingsKnown(name)) {
    why = name + " is no setting of vantobel (vantobel --help lists them)";
    return false;
  }
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  value = std::string(v);
  return true;
}

}  // namespace

void SettingsLoad() {
  const char* named = std::getenv("VANTOBEL_CONF");
  if (named != nullptr && *named == '\0') return;
  const std::string path = named != nullptr ? named : kSettingsDefaultFile;
  DosFile file;
  if (const int err = DosFileOpen(file, path); err != DosOk) {
    // No settings file at the default name: the environment alone.
    if (named == nullptr && (err == DosFileNotFound || err == DosPathNotFound)) return;
    SettingsRefused("(VANTOBEL_CONF) cannot be read: " + DosOpenFailure());
  }
  std::map<std::string, std::string> settings;
  std::string line, name, value, why;
  int number = 0;
  for (DosLine got; (got = DosFileReadLine(file, line, kSettingsLineLimit)) != DosLine::None;) {
    ++number;
    const std::string where = path + " line " + std::to_string(number);
    if (got == DosLine::TooLong)
      SettingsRefused(where + ": longer than " + std::to_string(kSettingsLineLimit) + " bytes");
    std::string_view text = line;
    if (number == 1 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte-order mark
    text = Trimmed(text);
    if (text.empty() || text.front() == '#') continue;
    if (!SettingsLine(text, name, value, why))
      SettingsRefused(where + ": " + why + ": " + ShownText(std::string(text)));
    settings[name] = value;
  }
  DosFileClose(file);
  for (const auto& [setting, v] : settings)
    if (std::getenv(setting.c_str()) == nullptr) setenv(setting.c_str(), v.c_str(), 0);
}

Text HomeFile(const char* name) {
  std::string home = EnvValue("VANTOBEL_HOME");
  if (home.empty()) return name;
  if (home.back() != '/') home.push_back('/');
  return TextJoin(home, name);
}
