// ENiGMA½'s db/: system.sqlite3 and user.sqlite3.
#include "bulletin/sources.h"

namespace {

// Hands out one shared caller source that remembers its directory, answers Open with false and a
// reason, and gives no rows.
struct Enigma final : CallerSource {
  std::string dir;

  bool Open(CallerDay, std::string& why) override {
    why = dir + ": not read yet";
    return false;
  }
  bool Next(CallerRow&) override { return false; }
  void Close() override {}
};

Enigma source;

}  // namespace

CallerSource& EnigmaSource(const std::string& dir) {
  source.dir = dir;
  return source;
}
