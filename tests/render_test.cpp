// vantobel render, each format against the door's own screens for the same calls: the door run
// as a BBS runs it (Enter at every page), its caller's bytes on libvterm; the file the render
// writes read by libvterm (ans, utf8), a JSON parser (json), a real browser (html) or as bytes
// (text, beside an ASCII caller's).
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "door/ansi.h"
#include "door/console.h"
#include "door/state.h"
#include "platform/console/screen.h"
#include "platform/cp437.h"
#include "platform/process.h"
#include "render/render.h"
#include "support/caller_file.h"
#include "support/door_run.h"
#include "support/shell.h"
#include "support/temp_files.h"
#include "support/vterm_screen.h"

namespace {

std::string DoorSysText(const std::string& graphics) {
  std::string s;
  for (const char* l : {"COM2:", "19200", "8", "1", "19200", "Y", "Y", "Y", "Y", "Jonas Fairweather", "Harbour Town, ME",
                        "207-555-0142", "207-555-0199", "secret", "50", "112", "12/21/26", "2700", "45"})
    s += std::string(l) + "\r\n";
  return s + graphics + "\r\n";
}

// The sample BBS's header: ANSI art of 16 rows, with colours, CP437 boxes and blocks.
std::string SampleHeader() { return ReadFile(std::string(VANTOBEL_SOURCE) + "/examples/node1/vantobel.dat"); }

struct Home {
  TempDir dir;
  std::string ezy;
  explicit Home(const std::string& graphics = "GR") {
    dir.Write("vantobel.cfg", "The Test BBS\r\nMarta Ostrova\r\nDOOR.SYS\r\n38400\r\n");
    dir.Write("DOOR.SYS", DoorSysText(graphics));
    dir.Write("vantobel.dat", SampleHeader());
    ezy = dir.Mkdir("ezycom");
  }
  void Calls(const std::vector<CallerSpec>& calls, bool yesterday = false) const {
    WriteCallerFile(ezy + (yesterday ? "/YESTER.BBS" : "/TODAY.BBS"), calls);
  }
  // The door for one caller, Enter at every page and at the footer.
  DoorRun Door(const std::vector<std::string>& args) const {
    DoorRun r;
    r.directory = dir.path;
    r.args = args;
    r.env = {"EZY=" + ezy};
    r.steps = EnterAtEveryPage();
    r.Run();
    EXPECT_EQ(r.exitCode, 0);
    return r;
  }
  // vantobel render with these arguments after "render", run from `cwd` (the home: "").
  DoorRun Render(std::vector<std::string> args, std::vector<std::string> env = {}, std::string cwd = "") const {
    DoorRun r;
    r.directory = cwd.empty() ? dir.path : cwd;
    args.insert(args.begin(), "render");
    r.args = std::move(args);
    r.link = false;
    r.noTerminal = true;
    r.captureStdout = true;
    r.captureStderr = true;
    r.env = {"EZY=" + ezy};
    r.env.insert(r.env.end(), env.begin(), env.end());
    r.Run();
    return r;
  }
};

// The calls of the fixtures: every flag, long names under short locations, a name with control
// bytes and colour codes, CP437 letters, a local log-on, the widest rate and node.
std::vector<CallerSpec> Calls(int n) {
  const std::vector<CallerSpec> kinds = {
      {1, "Jonas Fairweather", "Tidewalker", "Harbour Town, ME", 38400, 0x01},
      {2, "Bartholomew Quincy-Featherstonehaugh", "Q", "Bath", 115200, 0xFF},
      {3, "Marta Ostrova", "", "The Ember Lounge", 0, 0x80},
      {255, "Ren\x82 L\x94wenherz", "Lionheart", "Z\x81rich, CH", 2400, 0x2A},
      {4, "Bell\x07 and\x1b[2J ESC", "|12Red|17Blue", "|CRLine end", 9600, 0x54},
      {5, "", "Nameless", "", 19200, 0x00},
  };
  std::vector<CallerSpec> v;
  for (int i = 0; i < n; ++i) v.push_back(kinds[static_cast<std::size_t>(i) % kinds.size()]);
  return v;
}

// A screen row: its glyphs by column (UTF-8 each) and their PC attributes.
struct ShownRow {
  std::vector<std::string> glyphs;
  std::vector<uint8_t> attrs;
  std::string text;  // trailing blanks cut
};

std::vector<std::string> Glyphs(const std::string& utf8) {
  std::vector<std::string> g;
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t n = 1;
    const auto b = static_cast<uint8_t>(utf8[i]);
    if (b >= 0xF0) n = 4;
    else if (b >= 0xE0) n = 3;
    else if (b >= 0xC0) n = 2;
    g.push_back(utf8.substr(i, n));
    i += n;
  }
  return g;
}

ShownRow RowOf(const VtermScreen& vt, int row) {
  ShownRow r;
  r.text = vt.Row(row);
  r.glyphs = Glyphs(r.text);
  r.glyphs.resize(80, " ");
  for (int c = 1; c <= 80; ++c) r.attrs.push_back(vt.Attr(c, row));
  return r;
}

// Two rows show the same: the same text, each glyph in the same colours, and each blank on
// the same background (a blank's foreground is nobody's to see).
void ExpectSameRow(const ShownRow& got, const ShownRow& want, const std::string& where) {
  EXPECT_EQ(got.text, want.text) << where;
  for (std::size_t c = 0; c < 80; ++c) {
    if (want.glyphs[c] == " ")
      EXPECT_EQ(got.attrs[c] & 0x70, want.attrs[c] & 0x70) << where << " column " << c + 1;
    else
      EXPECT_EQ(got.attrs[c], want.attrs[c]) << where << " column " << c + 1 << " " << want.glyphs[c];
  }
}

const std::string kPausePromptSent = "\x1b[1;30m[ \x1b[1;37mp\x1b[1;36ma\x1b[0;36muse\x1b[1;30md ]";

// The door's list as one page: the header (rows 1 to 16), the rows of every page as its
// caller's terminal showed them at each page break, then the last page's rows and the footer
// down to its second rule (the prompt to press Enter is the door's alone).
std::vector<ShownRow> DoorPage(const std::string& received) {
  VtermScreen vt(24, 80);
  std::vector<ShownRow> page;
  std::size_t at = 0;
  for (;;) {
    const std::size_t prompt = received.find(kPausePromptSent, at);
    const std::size_t end = prompt == std::string::npos ? received.size() : prompt + kPausePromptSent.size();
    vt.Feed(received.substr(at, end - at));
    at = end;
    if (page.empty())
      for (int r = 1; r <= 16; ++r) page.push_back(RowOf(vt, r));
    if (prompt != std::string::npos) {
      for (int r = 17; r <= 23; ++r) page.push_back(RowOf(vt, r));
      continue;
    }
    int last = 24;
    while (last > 17 && vt.Row(last).find("press enter") == std::string::npos) --last;
    for (int r = 17; r < last; ++r) page.push_back(RowOf(vt, r));
    return page;
  }
}

// The ans or utf8 file on a terminal tall enough for all of it; the SAUCE record is not shown.
std::vector<ShownRow> FilePage(const std::string& file, int rows, VtermCharset charset) {
  VtermScreen vt(rows + 2, 80, charset);
  vt.Feed(file.substr(0, file.find('\x1a')));
  std::vector<ShownRow> page;
  for (int r = 1; r <= rows + 2; ++r) page.push_back(RowOf(vt, r));
  while (!page.empty() && page.back().text.empty()) page.pop_back();
  return page;
}

// The same file on a PC's screen, which wraps at once at the 80th column (where libvterm waits
// for the next glyph): the door's own console and emulator, all 25 rows, no line end too many.
std::vector<std::string> PcPage(const std::string& file) {
  DoorStateReset();
  AnsiReset();
  ScreenBlank();
  ConsoleStart();
  AnsiWrite(file.substr(0, file.find('\x1a')));
  std::vector<std::string> rows;
  for (const auto& row : ScreenCells) {
    std::string text;
    for (const ScreenCell& c : row) {
      char u[4];
      text.append(u, static_cast<std::size_t>(Utf8Encode(Cp437ToUnicode[c.ch], u)));
    }
    rows.push_back(TrimRight(text));
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

struct ScreenCase {
  const char* name;
  int calls;
  std::vector<std::string> switches;
  const char* format;
  VtermCharset charset;
};

void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

class RenderScreen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(RenderScreen, ShowsTheDoorsHeaderRowsAndFooter) {
  const ScreenCase& c = GetParam();
  Home home;
  const bool yesterday = !c.switches.empty() && c.switches[0] == "/Y";
  home.Calls(Calls(c.calls), yesterday);
  const std::vector<ShownRow> door = DoorPage(home.Door(c.switches).received);
  std::vector<std::string> args = {"--format", c.format};
  args.insert(args.end(), c.switches.begin(), c.switches.end());
  const DoorRun r = home.Render(args);
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.errors, "");
  const std::vector<ShownRow> file = FilePage(r.output, static_cast<int>(door.size()), c.charset);
  ASSERT_EQ(file.size(), door.size()) << "rows";
  for (std::size_t i = 0; i < door.size(); ++i) ExpectSameRow(file[i], door[i], "row " + std::to_string(i + 1));
  if (c.charset == VtermCharset::Cp437 && door.size() <= 25) {
    const std::vector<std::string> pc = PcPage(r.output);
    ASSERT_EQ(pc.size(), door.size()) << "rows on a PC's screen";
    for (std::size_t i = 0; i < door.size(); ++i) EXPECT_EQ(pc[i], door[i].text) << "PC row " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RenderScreen,
    ::testing::Values(ScreenCase{"Ans", 9, {}, "ans", VtermCharset::Cp437},
                      ScreenCase{"AnsThreePagesYesterdayAliases", 15, {"/Y", "/A"}, "ans", VtermCharset::Cp437},
                      ScreenCase{"AnsOneCall", 1, {}, "ans", VtermCharset::Cp437},
                      ScreenCase{"AnsNoCalls", 0, {}, "ans", VtermCharset::Cp437},
                      ScreenCase{"Utf8", 9, {"/A"}, "utf8", VtermCharset::Utf8}),
    [](const ::testing::TestParamInfo<ScreenCase>& info) { return std::string(info.param.name); });

// The SAUCE record of an ans file, after its end-of-file byte: the layout of SAUCE 00.
TEST(RenderAns, EndsWithItsSauceRecord) {
  Home home;
  home.Calls(Calls(4));
  const DoorRun r = home.Render({"--format", "ans"});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  ASSERT_GT(r.output.size(), 129u);
  const std::string sauce = r.output.substr(r.output.size() - 128);
  EXPECT_EQ(r.output[r.output.size() - 129], '\x1a');
  EXPECT_EQ(sauce.substr(0, 7), "SAUCE00");
  EXPECT_EQ(TrimRight(sauce.substr(7, 35)).rfind("Last callers of ", 0), 0u);
  EXPECT_EQ(sauce.substr(42, 20), "Marta Ostrova       ");
  EXPECT_EQ(sauce.substr(62, 20), "The Test BBS        ");
  auto le = [&](std::size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(sauce[at + static_cast<std::size_t>(i)]);
    return v;
  };
  EXPECT_EQ(le(90, 4), r.output.size() - 129) << "the size of the data before the end-of-file byte";
  EXPECT_EQ(sauce[94], 1) << "character data";
  EXPECT_EQ(sauce[95], 1) << "ANSi";
  EXPECT_EQ(le(96, 2), 80u) << "columns";
  EXPECT_EQ(le(98, 2), 16u + 4u + 3u) << "rows: header, calls, footer";
  EXPECT_EQ(sauce.substr(106, 7), "IBM VGA");
  const DoorRun u = home.Render({"--format", "utf8"});
  EXPECT_EQ(u.output.find('\x1a'), std::string::npos) << "no SAUCE record in the UTF-8 file";
}

// An ASCII caller's bytes, less the door's prompts, are the text file; it ends its last line.
TEST(RenderText, IsWhatAnAsciiCallerReceives) {
  for (bool yesterday : {false, true}) {
    Home home("NG");
    home.Calls(Calls(16), yesterday);
    const std::vector<std::string> switches = yesterday ? std::vector<std::string>{"/Y", "/A"} : std::vector<std::string>{};
    std::string door = home.Door(switches).received;
    const std::string pause = "[ paused ]\r\n", enter = std::string(32, ' ') + "[ press enter ]";
    ASSERT_NE(door.find(pause), std::string::npos);
    for (std::size_t p; (p = door.find(pause)) != std::string::npos;) door.erase(p, pause.size());
    ASSERT_TRUE(door.ends_with(enter)) << door.substr(door.size() - 40);
    door.erase(door.size() - enter.size());
    std::vector<std::string> args = {"--format", "text"};
    args.insert(args.end(), switches.begin(), switches.end());
    const DoorRun r = home.Render(args);
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(r.output, door + "\r\n");
  }
}

// The JSON file parsed: each call's fields are what its row on the door's screen shows, the
// counts are the footer's.
TEST(RenderJson, HoldsTheRowsTheDoorShows) {
  Home home;
  const std::vector<CallerSpec> calls = Calls(9);
  home.Calls(calls);
  const std::vector<ShownRow> door = DoorPage(home.Door({}).received);
  const DoorRun r = home.Render({"--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(r.output).get(doc), simdjson::SUCCESS) << r.output;
  EXPECT_EQ(std::string(doc["bbs"].get_string().value()), "The Test BBS");
  EXPECT_EQ(std::string(doc["source"].get_string().value()), "ezycom");
  EXPECT_TRUE(doc["found"].get_bool().value());
  EXPECT_FALSE(doc["yesterday"].get_bool().value());
  EXPECT_EQ(std::string(doc["day"].get_string().value()).size(), 10u);
  const std::string footer = door[16 + calls.size() + 1].text;
  char counts[64];
  std::snprintf(counts, sizeof counts, "Newusers: [%02ld]   Total Calls: [%02ld]", doc["newUsers"].get_int64().value(),
                doc["totalCalls"].get_int64().value());
  EXPECT_NE(footer.find(counts), std::string::npos) << footer;
  simdjson::dom::array list = doc["calls"].get_array().value();
  ASSERT_EQ(list.size(), calls.size());
  const char* names[8] = {"newUser", "upload", "download", "readMail", "sentMail", "door", "chat", "paged"};
  std::size_t i = 0;
  for (simdjson::dom::element call : list) {
    const ShownRow& row = door[16 + i];
    auto field = [&](const char* key) { return std::string(call[key].get_string().value()); };
    auto shown = [&](int from, std::size_t n) {
      std::string s;
      for (std::size_t c = 0; c < n && static_cast<std::size_t>(from) - 1 + c < 80; ++c) s += row.glyphs[from - 1 + c];
      return s;
    };
    const std::string where = "call " + std::to_string(i + 1);
    EXPECT_EQ(TrimRight(shown(7, 5)), field("node")) << where;
    const std::vector<std::string> name = Glyphs(field("name"));
    const std::size_t nameShown = std::min<std::size_t>(name.size(), 22);  // a blank before the location's column
    std::string nameHead;
    for (std::size_t k = 0; k < nameShown; ++k) nameHead += name[k];
    EXPECT_EQ(shown(12, nameShown), nameHead) << where;
    EXPECT_EQ(shown(35, Glyphs(field("location")).size()), field("location")) << where;
    EXPECT_EQ(TrimRight(shown(62, 7)), field("rate")) << where;
    EXPECT_EQ(call["local"].get_bool().value(), field("rate") == "LOCAL") << where;
    for (std::size_t bit = 0; bit < 8; ++bit) {
      const bool set = call["flags"][names[bit]].get_bool().value();
      EXPECT_EQ(row.attrs[69 + bit], set ? 0x0D : 0x05) << where << " " << names[bit];
    }
    ++i;
  }
  // The mends the door makes, as the file gives them.
  EXPECT_EQ(std::string(list.at(3)["name"].get_string().value()), "René Löwenherz");
  EXPECT_EQ(std::string(list.at(4)["name"].get_string().value()), "Bell? and?[2J ESC");
  EXPECT_EQ(std::string(list.at(4)["alias"].get_string().value()), "RedBlue");
  EXPECT_EQ(std::string(list.at(4)["location"].get_string().value()), "?CRLine end");
}

// A large host's day passes what 16 bits hold: the counts go on, as the door's footer's do.
TEST(RenderJson, CountsPastSixteenBits) {
  Home home;
  std::vector<CallerSpec> calls(40000, {1, "Ilse Marchetti", "", "Brindlecombe, UK", 2400, 0x01});
  home.Calls(calls);
  const DoorRun r = home.Render({"--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(r.output).get(doc), simdjson::SUCCESS);
  EXPECT_EQ(doc["totalCalls"].get_int64().value(), 40000);
  EXPECT_EQ(doc["newUsers"].get_int64().value(), 40000);
  const DoorRun text = home.Render({"--format", "text"});
  EXPECT_NE(text.output.find("Newusers: [40000]   Total Calls: [40000]"), std::string::npos);
}

TEST(RenderJson, SaysWhyThereIsNoList) {
  Home home;
  const DoorRun missing = home.Render({"--format", "json"});
  ASSERT_EQ(missing.exitCode, 0) << missing.errors;
  EXPECT_NE(missing.errors.find("caller file not found (ezycom)"), std::string::npos) << missing.errors;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(missing.output).get(doc), simdjson::SUCCESS);
  EXPECT_FALSE(doc["found"].get_bool().value());
  EXPECT_NE(std::string(doc["why"].get_string().value()).find("TODAY.BBS"), std::string::npos);
  EXPECT_EQ(doc["calls"].get_array().value().size(), 0u);
  home.Calls({});
  const DoorRun none = home.Render({"--format", "json", "/Y"});
  ASSERT_EQ(none.exitCode, 0);
  ASSERT_EQ(parser.parse(none.output).get(doc), simdjson::SUCCESS);
  EXPECT_TRUE(doc["yesterday"].get_bool().value());
  const DoorRun empty = home.Render({"--format", "json"});
  ASSERT_EQ(parser.parse(empty.output).get(doc), simdjson::SUCCESS);
  EXPECT_TRUE(doc["found"].get_bool().value());
  EXPECT_EQ(doc["totalCalls"].get_int64().value(), 0);
}

// ---------------------------------------------------------------- the page in a browser

// Walks the page's screen in the browser: each row's text, each glyph's left edge and its
// colours as the browser computed them, as indices of the PC's sixteen colours; and whether the
// table is out of sight. The page itself has no script; this one is the test's.
const char* kProbe = R"js(<script>
const pc = ["rgb(0, 0, 0)","rgb(0, 0, 170)","rgb(0, 170, 0)","rgb(0, 170, 170)","rgb(170, 0, 0)","rgb(170, 0, 170)",
  "rgb(170, 85, 0)","rgb(170, 170, 170)","rgb(85, 85, 85)","rgb(85, 85, 255)","rgb(85, 255, 85)","rgb(85, 255, 255)",
  "rgb(255, 85, 85)","rgb(255, 85, 255)","rgb(255, 255, 85)","rgb(255, 255, 255)"];
function ix(c) { const i = pc.indexOf(c); return i < 0 ? "?" : i.toString(16); }
const screen = document.querySelector("pre.screen");
const rows = [[]];
const walk = document.createTreeWalker(screen, NodeFilter.SHOW_TEXT);
for (let n; (n = walk.nextNode());) {
  const s = getComputedStyle(n.parentElement);
  let bg = s.backgroundColor;
  if (bg === "rgba(0, 0, 0, 0)") bg = getComputedStyle(screen).backgroundColor;
  for (let i = 0; i < n.data.length;) {
    const cp = n.data.codePointAt(i), len = cp > 0xffff ? 2 : 1;
    if (n.data[i] === "\n") { rows.push([]); i += 1; continue; }
    const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + len);
    rows[rows.length - 1].push({ch: String.fromCodePoint(cp), x: r.getBoundingClientRect().left, f: ix(s.color), b: ix(bg)});
    i += len;
  }
}
const out = [];
for (const row of rows) {
  out.push("T" + row.map(c => c.ch).join(""));
  out.push("F" + row.map(c => c.f).join(""));
  out.push("B" + row.map(c => c.b).join(""));
  out.push("X" + row.map(c => c.x.toFixed(3)).join(" "));
}
let hidden = false;
for (let e = document.querySelector("table"); e && e !== document.body; e = e.parentElement) {
  const r = e.getBoundingClientRect();
  if (r.width <= 1 && r.height <= 1 && getComputedStyle(e).overflow === "hidden") hidden = true;
}
out.push("H" + (hidden ? "hidden" : "shown"));
const p = document.createElement("pre"); p.id = "probe"; p.textContent = out.join("\n");
document.body.appendChild(p);
</script>)js";

std::string Chromium() {
  for (const char* p : {"chromium", "chromium-browser"})
    if (Have(p)) return p;
  return "";
}

TEST(RenderHtml, ShowsTheDoorsScreenInABrowserAndReadsAsATable) {
  const std::string chromium = Chromium();
  if (chromium.empty()) GTEST_SKIP() << "no chromium (scripts/deps installs it)";
  Home home;
  const std::vector<CallerSpec> calls = Calls(9);
  home.Calls(calls);
  const std::vector<ShownRow> door = DoorPage(home.Door({}).received);
  const DoorRun r = home.Render({"--format", "html"});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  const std::string& page = r.output;
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(std::regex_search(page, std::regex(R"((src|href)\s*=)")), false) << "no other file";
  std::string probed = page;
  probed.insert(probed.rfind("</body>"), kProbe);
  const std::string file = home.dir.Write("probed.html", probed);
  const Shelled dom = Shell(chromium + " --headless --no-sandbox --disable-gpu --user-data-dir=" + home.dir.path +
                            "/profile --virtual-time-budget=5000 --window-size=1000,800 --dump-dom file://" + file +
                            " 2>/dev/null");
  const std::size_t from = dom.output.find("<pre id=\"probe\">");
  ASSERT_NE(from, std::string::npos) << dom.output.substr(0, 2000);
  const std::string probe = dom.output.substr(from + 16, dom.output.find("</pre>", from) - from - 16);
  std::vector<std::string> lines = SplitLines(probe);
  ASSERT_EQ(lines.back(), "Hhidden") << "the table is out of sight";
  lines.pop_back();
  ASSERT_EQ(lines.size(), 4 * door.size());
  double cell = 0;
  for (std::size_t i = 0; i < door.size(); ++i) {
    const std::string where = "row " + std::to_string(i + 1);
    std::string text = lines[4 * i].substr(1);
    for (auto [from2, to] : {std::pair<std::string, std::string>{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}})
      for (std::size_t p; (p = text.find(from2)) != std::string::npos;) text.replace(p, from2.size(), to);
    EXPECT_EQ(TrimRight(text), door[i].text) << where;
    const std::string fg = lines[4 * i + 1].substr(1), bg = lines[4 * i + 2].substr(1);
    const std::vector<std::string> glyphs = Glyphs(text);
    ASSERT_EQ(fg.size(), glyphs.size()) << where;
    for (std::size_t c = 0; c < glyphs.size(); ++c) {
      const uint8_t want = door[i].attrs[c];
      EXPECT_EQ(bg[c], "0123456789abcdef"[(want >> 4) & 7]) << where << " column " << c + 1;
      if (glyphs[c] != " ") {
        EXPECT_EQ(fg[c], "0123456789abcdef"[want & 15]) << where << " column " << c + 1;
      }
    }
    // Every glyph, box lines and blocks too, in a column of one width: 80 columns of one font.
    std::vector<double> x;
    std::istringstream xs(lines[4 * i + 3].substr(1));
    for (double v; xs >> v;) x.push_back(v);
    if (x.size() < 2) continue;
    if (cell == 0) cell = (x.back() - x.front()) / static_cast<double>(x.size() - 1);
    for (std::size_t c = 0; c < x.size(); ++c) EXPECT_NEAR(x[c], x[0] + cell * static_cast<double>(c), 0.5) << where;
  }
  // The table: a row per call, its cells the json's fields.
  const std::regex tr(R"(<tr><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td><td>(.*?)</td></tr>)");
  std::vector<std::smatch> rows;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), tr); it != std::sregex_iterator(); ++it) rows.push_back(*it);
  ASSERT_EQ(rows.size(), calls.size());
  EXPECT_EQ(rows[0][2], "Jonas Fairweather");
  EXPECT_EQ(rows[0][5], "<abbr title=\"new user\">N</abbr>");
  EXPECT_EQ(rows[2][4], "LOCAL");
  EXPECT_EQ(rows[3][2], "René Löwenherz");
  EXPECT_EQ(rows[1][5],
            "<abbr title=\"new user\">N</abbr> <abbr title=\"upload\">U</abbr> <abbr title=\"download\">D</abbr> "
            "<abbr title=\"read mail\">R</abbr> <abbr title=\"sent mail\">S</abbr> <abbr title=\"outside door\">O</abbr> "
            "<abbr title=\"chat\">C</abbr> <abbr title=\"paged the sysop\">P</abbr>");
  EXPECT_NE(page.find("aria-hidden=\"true\""), std::string::npos) << "the picture is not read out beside the table";
}

// ---------------------------------------------------------------- the file written whole

// A reader that opens the file over and over while renders replace it sees an old list or a
// new one, whole, every time.
TEST(RenderFile, IsReplacedWholeUnderAReader) {
  Home home;
  home.Calls(Calls(40));
  home.Calls(Calls(3), true);
  const std::string out = home.dir.path + "/www/callers.html";
  home.dir.Mkdir("www");
  ASSERT_EQ(home.Render({"--format", "html", "--out", out}).exitCode, 0);
  const std::string today = ReadFile(out);
  ASSERT_EQ(home.Render({"--format", "html", "--out", out, "/Y"}).exitCode, 0);
  const std::string yesterday = ReadFile(out);
  ASSERT_NE(today.size(), yesterday.size());
  std::atomic<bool> done{false};
  std::atomic<long> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(out, std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (got != today && got != yesterday) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> args = {"--format", "html", "--out", out};
    if (i % 2 == 0) args.push_back("/Y");
    EXPECT_EQ(home.Render(args).exitCode, 0);
  }
  done = true;
  reader.join();
  EXPECT_GT(reads, 20);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(home.dir.path + "/www")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"callers.html"}) << "no new file left beside it";
}

TEST(RenderFile, KeepsTheOldFilesModeAndGivesANewOneTheUmasks) {
  Home home;
  home.Calls(Calls(2));
  const std::string kept = home.dir.Write("kept.ans", "old");
  chmod(kept.c_str(), 0640);
  ASSERT_EQ(home.Render({"--format", "ans", "--out", kept}).exitCode, 0);
  struct stat st {};
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const mode_t mask = umask(022);
  umask(mask);
  const std::string made = home.dir.path + "/made.json";
  ASSERT_EQ(home.Render({"--format", "json", "--out=" + made}).exitCode, 0);
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << "a web server must be able to read it";
  // A relative name is the caller's current directory's, whatever VANTOBEL_HOME says.
  TempDir elsewhere;
  const DoorRun r = home.Render({"--format", "text", "--out", "list.txt"}, {"VANTOBEL_HOME=" + home.dir.path}, elsewhere.path);
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_NE(ReadFile(elsewhere.path + "/list.txt").find("Jonas Fairweather"), std::string::npos);
}

// Each failure: exit 1, one line on standard error saying why, the old file as it was.
struct FailureCase {
  const char* name;
  std::vector<std::string> env;
  void (*spoil)(const Home& home, const std::string& out);
  std::string out;  // relative to the home; "" for the usual www/callers.ans
  int exitCode;
  const char* error;  // a pattern for the whole of standard error
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const FailureCase kFailures[] = {
    {"CutRecord", {}, [](const Home& h, const std::string&) { h.dir.Write("ezycom/TODAY.BBS", std::string(200, 'x')); },
     "", 1, R"(vantobel render: I/O error 100 on a file \(.*/ezycom/TODAY\.BBS: ends inside a record\); .*/www/callers\.ans is left as it was\n)"},
    {"BadCallersSetting", {"VANTOBEL_CALLERS=pcboard:/x"}, nullptr, "", 1,
     R"(vantobel render: VANTOBEL_CALLERS must be <kind>:<directory> with kind one of ezycom, .*; .* is left as it was\n)"},
    {"NoConfigFile", {}, [](const Home& h, const std::string&) { std::remove((h.dir.path + "/vantobel.cfg").c_str()); },
     "", 1, R"(vantobel render: HEY! Can't Load "vantobel.cfg", which is the Config File! \(.*vantobel\.cfg: .*\); .* is left as it was\n)"},
    {"NoDirectory", {}, nullptr, "gone/callers.ans", 1,
     R"(vantobel render: cannot create a new file beside .*/gone/callers\.ans: No such file or directory\n)"},
    {"SymbolicLink", {}, [](const Home& h, const std::string& out) { symlink((h.dir.path + "/elsewhere").c_str(), out.c_str()); },
     "www/link.ans", 1, R"(vantobel render: .*/www/link\.ans is a symbolic link, left as it is\n)"},
    {"HomeMissing", {"VANTOBEL_HOME=/nonexistent/home"}, nullptr, "", 1,
     R"(vantobel render: HEY! Can't Load "/nonexistent/home/vantobel.cfg", which is the Config File! \(/nonexistent/home/vantobel.cfg: No such file or directory\); .*callers.ans is left as it was\n)"},
};

class RenderFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RenderFailure, SaysWhyAndLeavesTheOldFile) {
  const FailureCase& c = GetParam();
  Home home;
  home.Calls(Calls(3));
  home.dir.Mkdir("www");
  const std::string out = home.dir.path + "/" + (c.out.empty() ? "www/callers.ans" : c.out);
  const bool old = c.out.empty();
  if (old) home.dir.Write("www/callers.ans", "the old list");
  if (c.spoil != nullptr) c.spoil(home, out);
  const DoorRun r = home.Render({"--format", "ans", "--out", out}, c.env);
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_TRUE(std::regex_match(r.errors, std::regex(c.error))) << r.errors;
  if (old) {
    EXPECT_EQ(ReadFile(out), "the old list");
  }
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(home.dir.path + "/www")) left.insert(e.path().filename());
  EXPECT_LE(left.size(), 1u) << "no new file left beside it";
}

INSTANTIATE_TEST_SUITE_P(Ends, RenderFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A render told to stop (SIGTERM, as systemd stops a unit) writes nothing: the door's way with
// such a signal is to end at its next wait, and the render has none before the file.
TEST(RenderSignal, EndsBeforeTheFile) {
  Home home;
  home.Calls(Calls(3));
  const std::string out = home.dir.Write("callers.ans", "the old list");
  auto run = [&] {
    if (chdir(home.dir.path.c_str()) != 0) _exit(9);
    setenv("EZY", home.ezy.c_str(), 1);
    std::vector<std::string> words = {"vantobel", "render", "--format", "ans", "--out", out};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    ProcessStart(static_cast<int>(argv.size()), argv.data());
    raise(SIGTERM);
    _exit(RenderCommand(static_cast<int>(argv.size()), argv.data()));
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "vantobel render: ended by SIGTERM; .*/callers\\.ans is left as it was");
  EXPECT_EQ(ReadFile(out), "the old list");
}

TEST(RenderCommandLine, TakesOnlyItsOwnOptions) {
  Home home;
  home.Calls(Calls(1));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--format", "pdf"}, {"--format", "ans", "/D/tmp"}, {"--format", "ans", "--out"},
        {"--format", "ans", "--out", "a", "--out", "b"}}) {
    const DoorRun r = home.Render(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.errors,
              "vantobel render: usage: vantobel render --format ans|utf8|text|html|json [--out FILE] [/Y] [/A]\n");
    EXPECT_EQ(r.output, "");
  }
}

}  // namespace
