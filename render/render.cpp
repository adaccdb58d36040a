// The list laid out by the door's own screens, against a caller the command stands in for.
#include "render/render.h"

#include "bulletin/list.h"
#include "bulletin/row.h"
#include "bulletin/run.h"
#include "door/config.h"
#include "door/console.h"
#include "door/fossil.h"
#include "door/lifecycle.h"
#include "door/settings.h"
#include "door/state.h"
#include "platform/link/serial.h"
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

}  // namespace

RenderedList RenderList(bool ascii) {
  RenderedList list;
  list.ascii = ascii;
  ScreenBlank();
  ConsoleStart();
  DoorPlatformInit();
  Door.statusBarEnabled = 0;
  Door.configFileName = HomeFile("vantobel.cfg");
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
