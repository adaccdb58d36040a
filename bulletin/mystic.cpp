// Mystic's data/callers.dat.
#include "bulletin/sources.h"

namespace {

// Supplies a single static caller source whose Open returns false, with the directory in the
// reason, and whose Next yields nothing.
struct Mystic final : CallerSource {
  std::string dir;

  bool Open(CallerDay, std::string& why) override {
    why = dir + ": not read yet";
    return false;
  }
  bool Next(CallerRow&) override { return false; }
  void Close() override {}
};

Mystic source;

}  // namespace

CallerSource& MysticSource(const std::string& dir) {
  source.dir = dir;
  return source;
}
