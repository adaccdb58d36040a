#include "callers/sources.h"

#include <algorithm>

#include "platform/cp437.h"
#include "platform/log.h"
#include "platform/process.h"

namespace {

struct Kind {
  const char* name;
  CallerSource& (*make)(const std::string& dir);
};

constexpr Kind kKinds[] = {
    {"ezycom", EzycomSource}, {"synchronet", SynchronetSource}, {"mystic", MysticSource}, {"enigma", EnigmaSource},
    {"wwiv", WwivSource},
};

time_t fixedNow = 0;

[[noreturn]] void BadSetting(const std::string& why) {
  ProcessSetEndReason(EndReason::Error, why);
  ProcessExit(1);
}

}  // namespace

std::string CallerKindList() {
  std::string list;
  for (const Kind& k : kKinds) {
    if (!list.empty()) list += ", ";
    list += k.name;
  }
  return list;
}

CallerChoice CallerSourceChoose() {
  CallerChoice choice;
  std::string why;
  if (!CallerSourceFind(choice, why)) BadSetting(why);
  return choice;
}

bool CallerSourceFind(CallerChoice& choice, std::string& why) {
  const std::string value = EnvValue("VANTOBEL_CALLERS");
  if (!value.empty()) {
    const std::size_t colon = value.find(':');
    const std::string kind = value.substr(0, colon);
    if (colon != std::string::npos && colon + 1 < value.size())
      for (const Kind& k : kKinds)
        if (kind == k.name) {
          const std::string dir = value.substr(colon + 1);
          choice = {k.name, dir, &k.make(dir), "VANTOBEL_CALLERS"};
          return true;
        }
    why = "VANTOBEL_CALLERS must be <kind>:<directory> with kind one of " + CallerKindList() + ", not " +
          ShownText(value);
    return false;
  }
  // Synchronet sets SBBSDATA for every door it starts; EZY, when set, says the sysop wants
  // Ezycom's files all the same.
  const std::string ezy = EnvValue("EZY"), sbbs = EnvValue("SBBSDATA");
  if (ezy.empty() && !sbbs.empty()) {
    choice = {"synchronet", sbbs, &SynchronetSource(sbbs), "SBBSDATA"};
    return true;
  }
  choice = {"ezycom", ezy, &EzycomSource(ezy), ezy.empty() ? "" : "EZY"};
  return true;
}

Text CallerText(std::string_view cp437, std::size_t width) {
  Text t(cp437.substr(0, width));
  for (std::size_t i = 0; i < t.size(); ++i) {
    char& c = t[i];
    if (static_cast<uint8_t>(c) < 32 || c == 127 || (c == '|' && t.compare(i + 1, 2, "CR") == 0)) c = '?';
  }
  return t;
}

Text CallerTextFromUtf8(std::string_view utf8, std::size_t width) {
  // A character takes at most four bytes: what lies beyond can never reach the column.
  utf8 = utf8.substr(0, width * 4);
  // Printable ASCII is the same in CP437, and most names are nothing else.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
    return CallerText(utf8, width);
  std::string cp437;
  Utf8Decoder d;
  for (char byte : utf8) {
    uint32_t cp = 0;
    const Utf8Step step = Utf8DecoderPut(d, static_cast<uint8_t>(byte), cp);
    if (step == Utf8Step::Invalid || step == Utf8Step::InvalidThenDone) cp437.push_back('?');
    if (step == Utf8Step::Done || step == Utf8Step::InvalidThenDone) {
      const int b = Cp437NearestFromUnicode(cp);
      if (b != -2) cp437.push_back(b < 0 ? '?' : static_cast<char>(b));  // a combining mark: the letter alone
    }
  }
  if (d.need > 0) cp437.push_back('?');  // the text ends inside a character
  return CallerText(cp437, width);
}

CallerDate CallerDateOf(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

CallerDate CallerDayDate(CallerDay day) {
  const time_t now = fixedNow != 0 ? fixedNow : time(nullptr);
  if (day == CallerDay::Today) return CallerDateOf(now);
  // Noon of today, less a day: a day that is 23 or 25 hours long still ends in yesterday.
  tm local{};
  localtime_r(&now, &local);
  local.tm_hour = 12;
  local.tm_min = local.tm_sec = 0;
  local.tm_mday -= 1;
  local.tm_isdst = -1;
  return CallerDateOf(mktime(&local));
}

void CallersSetNow(time_t now) { fixedNow = now; }

void CallersSkipped(const std::string& path, long count, const std::string& why) {
  if (count <= 0) return;
  LogEvent("callers-skipped", LogField("path", path) + LogField("count", count) + LogField("why", why));
}
