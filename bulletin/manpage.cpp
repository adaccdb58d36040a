// Writes the manual page: docs/vantobel.1.in with the switches, the environment settings and
// the exit codes taken from the usage table, the same one --help prints (the door's, and those
// of vantobel watch, vantobel check and vantobel render in sections of their own). Run by the
// build, never installed.
//   vantobel-manpage <template> <date> <page>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bulletin/usage.h"

namespace {

// Roff text: backslashes and hyphens escaped, a control character at a line's start defused.
std::string Roff(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out.push_back(c);
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A name in bold with its <placeholders> in italics: /D<dir> -> \fB/D\fP\fIdir\fP.
std::string Name(const std::string& name) {
  std::string out, part;
  bool inside = false;
  auto flush = [&] {
    if (!part.empty()) out += (inside ? "\\fI" : "\\fB") + Roff(part) + "\\fP";
    part.clear();
  };
  for (char c : name) {
    if (c == '<' || c == '>') {
      flush();
      inside = c == '<';
    } else {
      part.push_back(c);
    }
  }
  flush();
  return out;
}

// The description, its line breaks joined, with <placeholders> in italics.
std::string Text(const std::string& text) {
  std::string joined;
  for (char c : text) joined.push_back(c == '\n' ? ' ' : c);
  std::string out, part;
  bool inside = false;
  for (char c : joined) {
    if (c == '<' && !inside) {
      out += Roff(part);
      part.clear();
      inside = true;
    } else if (c == '>' && inside) {
      out += "\\fI" + Roff(part) + "\\fP";
      part.clear();
      inside = false;
    } else {
      part.push_back(c);
    }
  }
  out += Roff(inside ? "<" + part : part);
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// The entries of a kind, of one program or (environment settings) of every one.
std::string Entries(UsageEntry::Kind kind, const UsageEntry::Program* program) {
  std::string out;
  for (const UsageEntry& e : UsageTable()) {
    if (e.kind != kind || (program != nullptr && e.program != *program)) continue;
    out += ".TP\n" + Name(e.name) + "\n" + Text(e.manual != nullptr ? e.manual : e.text) + "\n";
  }
  if (!out.empty()) out.pop_back();
  return out;
}

void Replace(std::string& s, const std::string& mark, const std::string& with) {
  for (std::size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + with.size()))
    s.replace(at, mark.size(), with);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vantobel-manpage <template> <date> <page>\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::perror(argv[1]);
    return 1;
  }
  std::stringstream page;
  page << in.rdbuf();
  std::string s = page.str();
  Replace(s, "@VERSION@", UsageVersion());
  Replace(s, "@DATE@", argv[2]);
  const UsageEntry::Program door = UsageEntry::Door, watch = UsageEntry::Watch, check = UsageEntry::Check,
                            render = UsageEntry::Render;
  Replace(s, "@SWITCHES@", Entries(UsageEntry::Switch, &door));
  Replace(s, "@ENVIRONMENT@", Entries(UsageEntry::Environment, nullptr));
  Replace(s, "@EXIT_STATUS@", Entries(UsageEntry::ExitCode, &door));
  Replace(s, "@WATCH_OPTIONS@", Entries(UsageEntry::Switch, &watch));
  Replace(s, "@WATCH_EXIT_STATUS@", Entries(UsageEntry::ExitCode, &watch));
  Replace(s, "@CHECK_OPTIONS@", Entries(UsageEntry::Switch, &check));
  Replace(s, "@CHECK_EXIT_STATUS@", Entries(UsageEntry::ExitCode, &check));
  Replace(s, "@RENDER_OPTIONS@", Entries(UsageEntry::Switch, &render));
  Replace(s, "@RENDER_EXIT_STATUS@", Entries(UsageEntry::ExitCode, &render));
  std::ofstream out(argv[3], std::ios::binary);
  out << s;
  out.close();
  if (!out) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
