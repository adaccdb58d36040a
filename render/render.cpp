// The render command: its command line, the door's screens against a stand-in caller, and the
// file written whole.
#include "render/render.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bulletin/list.h"
#include "bulletin/row.h"
#include "bulletin/run.h"
#include "bulletin/usage.h"
#include "door/config.h"
#include "door/console.h"
#include "door/fossil.h"
#include "door/lifecycle.h"
#include "door/state.h"
#include "platform/files/replace_file.h"
#include "platform/files/write_all.h"
#include "platform/link/serial.h"
#include "platform/log.h"
#include "platform/process.h"
#include "render/files.h"

namespace {

// The caller the list is written for: it takes every byte and never types or hangs up. It
// keeps what it was sent when asked (the ASCII caller's text); the screen is the cells' to show.
struct RenderLink final : SerialDriver {
  bool keep = false;
  std::string sent;
  uint16_t Initialise() override { return kFossilSignature; }
  void SetRate(uint8_t) override {}
  SerialStatus Status() override { return {0, kModemCarrier}; }
  uint8_t Receive() override { return 0; }
  void Transmit(uint8_t ch) override {
    if (keep) sent.push_back(static_cast<char>(ch));
  }
  void TransmitBlock(const uint8_t* data, std::size_t length) override {
    if (keep) sent.append(reinterpret_cast<const char*>(data), length);
  }
  void FlushOutput() override {}
  void Deinitialise() override {}
};

// The source the door would read, its calls kept as the list takes them.
struct KeptSource final : CallerSource {
  CallerSource& source;
  RenderedList& list;
  KeptSource(CallerSource& s, RenderedList& l) : source(s), list(l) {}
  bool Open(CallerDay day, std::string& why) override {
    list.found = source.Open(day, why);
    list.why = why;
    return list.found;
  }
  bool Next(CallerRow& row) override {
    if (!source.Next(row)) return false;
    list.calls.push_back(row);
    return true;
  }
  void Close() override { source.Close(); }
  Text CutShortNote() override { return list.note = source.CutShortNote(); }
};

// The rows scrolled off, then the window's, down to the last one that shows anything.
void TakePage(std::vector<ScreenCell>& cells) {
  const ConsoleWindowRect w = ConsoleCurrentWindow();
  for (int r = w.top; r <= w.bottom; ++r)
    cells.insert(cells.end(), ScreenCells[r - 1], ScreenCells[r - 1] + kScreenColumns);
  std::size_t keep = cells.size();
  while (keep > 0) {
    bool blank = true;
    for (std::size_t i = keep - kScreenColumns; i < keep && blank; ++i) blank = RenderBlank(cells[i]);
    if (!blank) break;
    keep -= kScreenColumns;
  }
  cells.resize(keep);
}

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

RenderedList RenderList(bool ascii) {
  RenderedList list;
  list.ascii = ascii;
  ScreenBlank();
  ConsoleStart();
  DoorPlatformInit();
  Door.statusBarEnabled = 0;
  Door.configFileName = "vantobel.cfg";
  LoadConfig();
  const CallerChoice callers = CallerSourceChoose();
  DoorOpenWindow();

  static RenderLink link;
  link.sent.clear();
  link.keep = ascii;
  SerialInstall(0, &link);
  Door.commPort = 0;
  Door.localMode = 0;
  Door.nodeNumber = 1;
  Door.graphicsMode = ascii ? Ascii : Ansi;
  FossilOpen();
  DoorOpenColours();

  KeptSource kept(*callers.source, list);
  CallerChoice shown = callers;
  shown.source = &kept;
  listPaged = false;
  ConsoleKeepScrolledRows(&list.cells);
  ShowBulletin(shown);
  ConsoleKeepScrolledRows(nullptr);
  TakePage(list.cells);
  SerialInstall(0, nullptr);

  list.text = std::move(link.sent);
  if (callers.dir.empty()) list.why = "EZY is not set";
  list.newUsers = newUsers;
  list.totalCalls = totalCalls;
  list.yesterday = listYesterday;
  list.aliases = showAlias;
  list.day = CallerDayDate(listYesterday ? CallerDay::Yesterday : CallerDay::Today);
  list.kind = callers.kind;
  list.bbsName = Door.bbsName;
  list.sysopName =
      Door.sysopLastName.empty() ? Door.sysopFirstName : TextJoin(Door.sysopFirstName, " ", Door.sysopLastName);
  return list;
}

std::string RenderBytes(const RenderedList& list, RenderFormat format) {
  switch (format) {
    case RenderFormat::Ans: return RenderAnsFile(list, false);
    case RenderFormat::Utf8: return RenderAnsFile(list, true);
    case RenderFormat::Plain:  // a text file's last line ends, as the footer's rule does not
      return list.text.ends_with("\r\n") ? list.text : list.text + "\r\n";
    case RenderFormat::Html: return RenderHtmlFile(list);
    case RenderFormat::Json: return RenderJsonFile(list);
  }
  return {};
}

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
  const std::string home = EnvValue("VANTOBEL_HOME");
  if (!home.empty() && chdir(home.c_str()) != 0) {
    Say("cannot change to " + home + " (VANTOBEL_HOME): " + std::strerror(errno));
    return 1;
  }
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
