// The render command's command line, and the file written whole or not at all.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "bulletin/usage.h"
#include "door/console.h"
#include "platform/files/replace_file.h"
#include "platform/files/write_all.h"
#include "platform/link/serial.h"
#include "platform/log.h"
#include "platform/process.h"
#include "render/render.h"

namespace {

constexpr const char* kFormats[] = {"ans", "utf8", "text", "html", "json"};

void Say(const std::string& text) { FdWriteAll(2, "vantobel render: " + LogEscape(text, false) + "\n"); }

// An end inside the door's code: the process does not end there, the command says why.
struct Ended {
  int code;
};
[[noreturn]] void EndTrap(int code) { throw Ended{code}; }

std::string EndText(int code) {
  std::string text = ProcessEndMessage();
  if (text.empty() && code >= 2 && code <= 103) text = "I/O error " + std::to_string(code) + " on a file";
  if (text.empty()) text = code == 0 ? "ended by a signal" : "ended with exit code " + std::to_string(code);
  if (!ProcessEndDetail().empty()) text += " (" + ProcessEndDetail() + ")";
  return text;
}

std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char here[4096];
  if (getcwd(here, sizeof here) == nullptr) return path;
  return std::string(here) + "/" + path;
}

}  // namespace

int RenderCommand(int argc, char** argv) {
  ProcessStart(argc, argv);
  int format = -1;
  std::string out;
  std::vector<std::string> args = {argc > 0 ? argv[0] : "vantobel"};
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    std::string name;
    if (a == "--format" && i + 1 < argc)
      name = argv[++i];
    else if (a.rfind("--format=", 0) == 0)
      name = a.substr(9);
    if (!name.empty()) {
      format = -1;
      for (int f = 0; f < static_cast<int>(std::size(kFormats)); ++f)
        if (name == kFormats[f]) format = f;
      if (format < 0) break;
    } else if (a == "--out" && i + 1 < argc && out.empty()) {
      out = argv[++i];
    } else if (a.rfind("--out=", 0) == 0 && a.size() > 6 && out.empty()) {
      out = a.substr(6);
    } else if (a == "/Y" || a == "/y" || a == "/A" || a == "/a") {
      args.push_back(a);
    } else {
      format = -1;
      break;
    }
  }
  if (format < 0) {
    Say(std::string("usage: ") + UsageRenderSynopsis());
    return 2;
  }
  // Only /Y and /A reach the door's code: an output path is nobody's switch.
  ProcessSetArgs(args);
  out = Absolute(out);
  LogStart();
  ProcessOnEnd(EndStep::Record, nullptr);  // a render is no door's run: no end line in the log

  const RenderFormat chosen = static_cast<RenderFormat>(format);
  std::string bytes;
  ProcessSetExitTrap(EndTrap);
  try {
    bytes = RenderBytes(RenderList(chosen == RenderFormat::Plain), chosen);
  } catch (const Ended& end) {
    ProcessSetExitTrap(nullptr);
    ConsoleKeepScrolledRows(nullptr);
    SerialInstall(0, nullptr);
    Say(EndText(end.code) + (out.empty() ? "" : "; " + out + " is left as it was"));
    return 1;
  }
  ProcessSetExitTrap(nullptr);
  // SIGTERM, SIGHUP and their kind end a door at its next wait; the render has none, and ends
  // here, before the file: whoever stopped it wanted nothing more done.
  if (HangupSignalled()) {
    Say(std::string("ended by SIG") + sigabbrev_np(HangupSignal()) +
        (out.empty() ? "" : "; " + out + " is left as it was"));
    return 1;
  }

  if (out.empty()) {
    if (!FdWriteAll(1, bytes)) {
      Say(std::string("cannot write to standard output: ") + std::strerror(errno));
      return 1;
    }
    return 0;
  }
  std::string why;
  if (!FileReplace(out, bytes, why, 0666)) {
    Say(why);
    return 1;
  }
  return 0;
}
