// Synchronet's data/: logon.jsonl and logon.0.jsonl.
#include "bulletin/sources.h"

namespace {

// Keeps one source object for the whole process, set to the directory last asked for; its Open
// reports failure and Next no row.
struct Synchronet final : CallerSource {
  std::string dir;

  bool Open(CallerDay, std::string& why) override {
    why = dir + ": not read yet";
    return false;
  }
  bool Next(CallerRow&) override { return false; }
  void Close() override {}
};

Synchronet source;

}  // namespace

CallerSource& SynchronetSource(const std::string& dir) {
  source.dir = dir;
  return source;
}
