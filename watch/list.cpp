// The list of running doors: node, start, minutes left, watchers and caller, one line each.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/files/write_all.h"
#include "watch/viewer.h"

namespace {

std::string Since(int64_t since) {
  const time_t t = static_cast<time_t>(since), now = time(nullptr);
  tm then{}, today{};
  localtime_r(&t, &then);
  localtime_r(&now, &today);
  char buf[16];
  // The day of the year comes round again each year, so the year must match too.
  const bool sameDay = then.tm_year == today.tm_year && then.tm_yday == today.tm_yday;
  // Either form, 09:30 or Mar07, fills the five characters of the SINCE column.
  strftime(buf, sizeof buf, sameDay ? "%H:%M" : "%b%d", &then);
  return buf;
}

}  // namespace

void ViewerPrintList(const std::vector<ViewerDoor>& doors) {
  std::string out = "NODE  SINCE  LEFT  WATCHERS  CALLER\n";
  for (const ViewerDoor& d : doors) {
    if (!d.greeted) continue;
    // Holds only the fixed columns, 29 characters at their usual widths; the name is appended
    // outside it, so a long one is not cut.
    char line[64];
    std::snprintf(line, sizeof line, "%4d  %-5s  %4d  %8d  ", d.hello.node, Since(d.hello.since).c_str(),
                  d.hello.minutesLeft, d.hello.watchers);
    out += line + ViewerShown(d.hello.name) + "\n";
  }
  FdWriteAll(1, out);
}
