// WWIV's gfiles/: laston.txt and the sysop's daily logs.
#include "bulletin/sources.h"

namespace {

struct Wwiv final : CallerSource {
  std::string dir;

  bool Open(CallerDay, std::string& why) override {
    why = dir + ": not read yet";
    return false;
  }
  bool Next(CallerRow&) override { return false; }
  void Close() override {}
};

Wwiv source;

}  // namespace

CallerSource& WwivSource(const std::string& dir) {
  source.dir = dir;
  return source;
}
