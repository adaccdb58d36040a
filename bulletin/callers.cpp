#include "bulletin/callers.h"

#include "door/console.h"
#include "door/output.h"

bool showAlias = false;
int16_t newUsers = 0;
int16_t totalCalls = 0;

namespace {

// Offsets in the 128-byte record.
constexpr std::size_t kNodeAt = 0;
constexpr std::size_t kNameAt = 1, kNameSize = 35;
constexpr std::size_t kAliasAt = 37, kAliasSize = 35;
constexpr std::size_t kLocationAt = 73, kLocationSize = 25;
constexpr std::size_t kRateAt = 99;
constexpr std::size_t kFlagsAt = 107;

constexpr char kFlagLetters[8] = {'N', 'U', 'D', 'R', 'S', 'O', 'C', 'P'};

// A length-counted field. A length byte beyond the field shows no more than the field holds,
// and control characters become "?": other callers wrote these bytes, and none of them may
// move a later caller's cursor or send them escape sequences. The row is written with pipe
// codes, so the bar of a "|CR" (a local line end) becomes "?" too; colour codes stay.
Text CountedText(const uint8_t* raw, std::size_t at, std::size_t capacity) {
  std::size_t n = raw[at];
  if (n > capacity) n = capacity;
  Text t(reinterpret_cast<const char*>(raw + at + 1), n);
  for (std::size_t i = 0; i < t.size(); ++i) {
    char& c = t[i];
    if (static_cast<uint8_t>(c) < 32 || c == 127 || (c == '|' && t.compare(i + 1, 2, "CR") == 0)) c = '?';
  }
  return t;
}

// A caller's own colour codes stay in their field: a background they set would run on
// under every later field and row (a dark foreground restates the background it stands on).
void WriteRecordText(const Text& text) {
  const uint8_t background = Door.currentBackground;
  WritePipe(text);
  if (Door.currentBackground != background) WritePipe("|16");
}

}  // namespace

CallerRecord DecodeCallerRecord(const uint8_t raw[kCallerRecordSize]) {
  CallerRecord r{};
  r.node = raw[kNodeAt];
  r.name = CountedText(raw, kNameAt, kNameSize);
  r.alias = CountedText(raw, kAliasAt, kAliasSize);
  r.location = CountedText(raw, kLocationAt, kLocationSize);
  // Ezycom stores the connect rate as a 32-bit longint; read as 16 bits, every rate above
  // 32767 (38400, 57600, 115200) would show wrong.
  r.connectRate = static_cast<int32_t>(static_cast<uint32_t>(raw[kRateAt]) | (static_cast<uint32_t>(raw[kRateAt + 1]) << 8) |
                                       (static_cast<uint32_t>(raw[kRateAt + 2]) << 16) |
                                       (static_cast<uint32_t>(raw[kRateAt + 3]) << 24));
  r.flags = raw[kFlagsAt];
  return r;
}

CallerRecord ReadCallerRecord(DosFile& file) {
  uint8_t raw[kCallerRecordSize];
  DosFileRead(file, raw, sizeof raw);
  return DecodeCallerRecord(raw);
}

bool BitIsSet(uint8_t bit, uint8_t value) { return (value & (1u << bit)) != 0; }

void ShowCallerRow(const CallerRecord& record) {
  MoveCursor(7, ConsoleWhereY());
  WritePipe(TextJoin("|03", IntToText(record.node)));
  MoveCursor(12, ConsoleWhereY());
  WriteRecordText(TextJoin("|11", showAlias ? record.alias : record.name));
  MoveCursor(35, ConsoleWhereY());
  WriteRecordText(TextJoin("|03", record.location));
  MoveCursor(62, ConsoleWhereY());
  if (record.connectRate == 0)
    WritePipe("|02LOCAL");
  else
    WritePipe(TextJoin("|09", std::to_string(record.connectRate)));
  MoveCursor(70, ConsoleWhereY());
  for (uint8_t bit = 0; bit < 8; ++bit) {
    bool set = BitIsSet(bit, record.flags);
    Text letter = TextJoin(set ? "|13" : "|05", std::string(1, kFlagLetters[bit]));
    if (bit == 0 && set) ++newUsers;
    if (bit < 7)
      WritePipe(letter);
    else
      WritePipeLine(letter);
  }
  ++totalCalls;
}
