// Writes the sample BBS's caller files: sample_writer <ezycom directory>
#include <cstdio>

#include "support/caller_file.h"

// Both files go into the directory exactly as it was given; a relative one counts from the current
// directory.
int main(int argc, char** argv) {
  // The program's name and one directory make two arguments; otherwise nothing is written and the
  // status is 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <ezycom directory>\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  // Twelve entries, whose fifth value runs from 0 to 115200; the upper end does not fit into 16
  // bits.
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
  // Three of these five callers are in the first list too, with a different last byte each time,
  // so the two files overlap without being copies.
  WriteCallerFile(dir + "/YESTER.BBS", {
      {1, "Ilse Marchetti", "Nightjar", "Brindlecombe, UK", 115200, 0x06},
      {2, "Hollis Crane", "Wirewren", "Marrow Creek, OR", 38400, 0x01},
      {1, "Jonas Fairweather", "Tidewalker", "Harbour Town, ME", 38400, 0x04},
      {3, "Marta Ostrova", "Sysop", "The Ember Lounge", 0, 0x50},
      {2, "Beatrix Olumide", "Glasswing", "Ashby Ferry, GA", 24000, 0x09},
  });
  return 0;
}
