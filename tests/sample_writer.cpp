// Writes a sample BBS's caller records: sample_writer <kind> <directory>
//   ezycom      TODAY.BBS and YESTER.BBS in the directory
//   others      the host's install tree under the directory, dated today and yesterday
#include <cstdio>
#include <cstring>
#include <string>

#include "support/caller_file.h"
#include "support/hosts/synchronet.h"
#include "support/hosts/mystic.h"
#include "support/hosts/wwiv.h"
#include "support/hosts/enigma.h"

namespace {

void WriteEzycom(const std::string& dir) {
  // The fifth value runs from 0, in one row, to 115200, and the last byte from 0x01 to 0x80, so
  // the records cover a wide spread of both.
  WriteCallerFile(dir + "/TODAY.BBS", {
      {1, "Jonas Fairweather", "Tidewalker", "Harbour Town, ME", 38400, 0x06},
      {2, "Ilse Marchetti", "Nightjar", "Brindlecombe, UK", 115200, 0x01},
      {1, "Ravi Oduya", "Copperfox", "Saltmarsh Bay, FL", 57600, 0x0C},
      {3, "Marta Ostrova", "Sysop", "The Ember Lounge", 0, 0x70},
      {2, "Theo Lindqvist", "Frostbyte", "Kiruna Sound, SE", 33600, 0x03},
      {1, "Paloma Reyes", "Lanternfish", "Puerto Vela, CA", 14400, 0x80},
      {2, "Gus Abernathy", "Ironkettle", "Dunmore Falls, PA", 2400, 0x01},
      {3, "Nadia Kowalczyk", "Quillwright", "Old Orchard, NS", 28800, 0x2E},
      {1, "Emeka Hartwell", "Moonrigger", "Cinder Flats, NV", 19200, 0x05},
      {2, "Sunniva Brekke", "Kelpie", "Fjordheim, NO", 9600, 0x42},
      {1, "Declan O'Rourke", "Bogrunner", "Kilvarra, IE", 115200, 0x0A},
      {4, "Yuki Tanabe", "Paperlantern", "Minato Hills, JP", 31200, 0x11},
  });
  // Three of these five callers are in the table above too, each with another last byte there
  // (0x06 above and 0x04 here, for one), so the two days can be told apart even by a shared name.
  WriteCallerFile(dir + "/YESTER.BBS", {
      {1, "Ilse Marchetti", "Nightjar", "Brindlecombe, UK", 115200, 0x06},
      {2, "Hollis Crane", "Wirewren", "Marrow Creek, OR", 38400, 0x01},
      {1, "Jonas Fairweather", "Tidewalker", "Harbour Town, ME", 38400, 0x04},
      {3, "Marta Ostrova", "Sysop", "The Ember Lounge", 0, 0x50},
      {2, "Beatrix Olumide", "Glasswing", "Ashby Ferry, GA", 24000, 0x09},
  });
}

struct Kind {
  const char* name;
  // A writer gets only the directory and returns nothing, so a new host needs just a function of
  // this shape and a row in the table.
  void (*write)(const std::string& dir);
};

// One row per host; each host's writer lives in support/hosts/.
constexpr Kind kKinds[] = {
    {"ezycom", WriteEzycom},
    {"synchronet", WriteSynchronetSample},
    {"mystic", WriteMysticSample},
    {"wwiv", WriteWwivSample},
    {"enigma", WriteEnigmaSample},
};

}  // namespace

// Exactly two arguments are needed. With another count the search is skipped, and an unknown kind
// falls out of the loop, so both end at the same usage text. The comparison minds case: "wwiv"
// finds its row, "WWIV" does not.
int main(int argc, char** argv) {
  if (argc == 3)
    for (const Kind& k : kKinds)
      if (std::strcmp(argv[1], k.name) == 0) {
        k.write(argv[2]);
        // Leaving here keeps a matched kind from reaching the usage text and its exit code 2.
        return 0;
      }
  std::fprintf(stderr, "usage: %s <kind> <directory>; kinds:", argv[0]);
  // The list comes from the table that is searched above, so it names the kinds that are accepted.
  for (const Kind& k : kKinds) std::fprintf(stderr, " %s", k.name);
  std::fprintf(stderr, "\n");
  return 2;
}
