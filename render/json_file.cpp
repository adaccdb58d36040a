// The list for scripts: the day, the counts and each call's fields, texts in UTF-8.
#include "bulletin/row.h"
#include "render/files.h"

namespace {

// A JSON string of UTF-8 text: the quote, the backslash and every control character escaped.
std::string Quoted(std::string_view utf8) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : utf8) {
    const auto b = static_cast<uint8_t>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out + '"';
}

// The value goes in as it stands, so it must already be JSON: text through Quoted, while numbers,
// true, false and null stay bare.
std::string Member(const char* name, const std::string& value) { return Quoted(name) + ": " + value; }
const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string RenderJsonFile(const RenderedList& list) {
  std::string out = "{\n";
  out += "  " + Member("bbs", Quoted(RenderUtf8(list.bbsName))) + ",\n";
  out += "  " + Member("day", Quoted(RenderDate(list.day))) + ",\n";
  out += "  " + Member("yesterday", Bool(list.yesterday)) + ",\n";
  out += "  " + Member("aliases", Bool(list.aliases)) + ",\n";
  out += "  " + Member("source", Quoted(list.kind)) + ",\n";
  out += "  " + Member("found", Bool(list.found)) + ",\n";
  // The key is there either way, with null when the source was found, so a script can read it
  // without testing for it first.
  out += "  " + Member("why", list.found ? std::string("null") : Quoted(RenderUtf8(list.why))) + ",\n";
  out += "  " + Member("newUsers", std::to_string(list.newUsers)) + ",\n";
  out += "  " + Member("totalCalls", std::to_string(list.totalCalls)) + ",\n";
  out += "  " + Member("note", list.note.empty() ? std::string("null") : Quoted(RenderField(list.note))) + ",\n";
  out += "  \"calls\": [";
  // The comma goes before each call but the first, since JSON allows none after the last.
  const char* between = "\n";
  for (const CallerRow& call : list.calls) {
    out += between;
    between = ",\n";
    out += "    {" + Member("node", Quoted(RenderField(call.node)));
    out += ", " + Member("name", Quoted(RenderField(call.name)));
    out += ", " + Member("alias", Quoted(RenderField(call.alias)));
    out += ", " + Member("location", Quoted(RenderField(call.location)));
    out += ", " + Member("local", Bool(call.local));
    // A local call has the word LOCAL here whatever its rate field holds, the same as in the HTML
    // table.
    out += ", " + Member("rate", Quoted(call.local ? std::string("LOCAL") : RenderField(call.rate)));
    out += ", \"flags\": {";
    for (uint8_t bit = 0; bit < 8; ++bit) {
      // All eight flags are written, the unset ones as false, so each call has the same keys.
      if (bit > 0) out += ", ";
      out += Member(kRenderFlags[bit].name, Bool(BitIsSet(bit, call.flags)));
    }
    out += "}}";
  }
  // With no calls the bracket closes on the same line, as an empty [].
  out += list.calls.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}
