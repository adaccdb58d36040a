/*
 * Turns the state a process ends in into one line of text on stderr. ReportAtExit stores the
 * driver and hooks Report into ExitProc; when that runs, it joins the door record, the driver's
 * counters and bytes, the screen and the end reason.
 */
#include "support/exit_report.h"

#include <cstdio>

#include "door/state.h"

namespace {

RecordingDriver* reported = nullptr;

void Report() {
  std::string line = "hungUp=" + std::to_string(Door.hungUp);
  if (reported != nullptr)
    line += " status=" + std::to_string(reported->statusCalls) + " sent=" + NamedBytes(reported->sent);
  line += "; screen=" + ScreenRows();
  line += " reason=" + std::string(EndReasonWord(ProcessEndReason())) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

void ReportAtExit(RecordingDriver& link) {
  // Only the address is kept, so link must still exist when the process ends.
  reported = &link;
  ExitProc = Report;
}

std::string NamedBytes(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    // Unsigned, so that a byte such as E9h compares as 233 and prints as <e9>, not as a negative
    // number.
    auto u = static_cast<unsigned char>(c);
    switch (u) {
      case 8: out += "<BS>"; break;
      case 10: out += "<LF>"; break;
      case 13: out += "<CR>"; break;
      case 27: out += "<ESC>"; break;
      default:
        if (u < 32 || u >= 127) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "<%02x>", u);
          out += hex;
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

std::string ScreenRows() {
  std::string out;
  for (int r = 0; r < kScreenRows; ++r) {
    std::string text;
    for (const auto& c : ScreenCells[r]) text.push_back(static_cast<char>(c.ch));
    // On a blank row the search gives npos, and npos + 1 wraps to 0, so the whole text is erased
    // and the row is left out.
    text.erase(text.find_last_not_of(' ') + 1);
    if (!text.empty()) out += std::to_string(r + 1) + ":" + text + "/";
  }
  return out;
}
