// Ezycom: TODAY.BBS and YESTER.BBS in the directory EZY names, read as they stand. A file cut
// inside a record ends the door with a read error, as Ezycom's own readers do.
#include "callers/ezycom.h"

namespace {

// Offsets in the 128-byte record.
constexpr std::size_t kNodeAt = 0;
constexpr std::size_t kNameAt = 1, kNameSize = 35;
constexpr std::size_t kAliasAt = 37, kAliasSize = 35;
constexpr std::size_t kLocationAt = 73, kLocationSize = 25;
constexpr std::size_t kRateAt = 99;
constexpr std::size_t kFlagsAt = 107;

// A length-counted field; a length byte beyond the field shows no more than the field holds.
Text CountedText(const uint8_t* raw, std::size_t at, std::size_t capacity) {
  std::size_t n = raw[at];
  if (n > capacity) n = capacity;
  return CallerText(std::string_view(reinterpret_cast<const char*>(raw + at + 1), n), capacity);
}

struct Ezycom final : CallerSource {
  std::string dir;
  DosFile file;

  bool Open(CallerDay day, std::string& why) override {
    const Text path = TextJoin(dir, day == CallerDay::Yesterday ? "\\YESTER.BBS" : "\\TODAY.BBS");
    if (!DosFindFirst(path)) {
      why = DosFullPath(path) + ": no such file";
      return false;
    }
    int error = DosFileOpen(file, path, DosFrom::Host);
    if (error == DosFileNotFound) {  // a link root's door does not follow, or gone since
      why = DosOpenFailure();
      return false;
    }
    if (error != DosOk) ProcessIoError(error, DosOpenFailure());
    return true;
  }
  bool Next(CallerRow& row) override {
    if (DosFileEof(file)) return false;
    row = EzycomRow(ReadCallerRecord(file));
    return true;
  }
  void Close() override { DosFileClose(file); }
};

Ezycom ezycom;

}  // namespace

CallerSource& EzycomSource(const std::string& dir) {
  ezycom.dir = dir;
  return ezycom;
}

CallerRecord DecodeCallerRecord(const uint8_t raw[kCallerRecordSize]) {
  CallerRecord r{};
  r.node = raw[kNodeAt];
  r.name = CountedText(raw, kNameAt, kNameSize);
  r.alias = CountedText(raw, kAliasAt, kAliasSize);
  r.location = CountedText(raw, kLocationAt, kLocationSize);
  // Ezycom stores the connect rate as a 32-bit longint; read as 16 bits, every rate above
  // 32767 (38400, 57600, 115200) would show wrong.
  r.connectRate = static_cast<int32_t>(
      static_cast<uint32_t>(raw[kRateAt]) | (static_cast<uint32_t>(raw[kRateAt + 1]) << 8) |
      (static_cast<uint32_t>(raw[kRateAt + 2]) << 16) | (static_cast<uint32_t>(raw[kRateAt + 3]) << 24));
  r.flags = raw[kFlagsAt];
  return r;
}

CallerRecord ReadCallerRecord(DosFile& file) {
  uint8_t raw[kCallerRecordSize];
  DosFileRead(file, raw, sizeof raw);
  return DecodeCallerRecord(raw);
}

CallerRow EzycomRow(const CallerRecord& r) {
  CallerRow row;
  row.node = std::to_string(r.node);
  row.name = r.name;
  row.alias = r.alias;
  row.location = r.location;
  row.local = r.connectRate == 0;
  if (!row.local) row.rate = std::to_string(r.connectRate);
  row.flags = r.flags;
  return row;
}
