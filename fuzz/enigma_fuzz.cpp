// ENiGMA½ session ids as the host's database holds them (any text a program left in a
// log_value's sessionId), into the hashids decoder: whatever the bytes, it ends, a node it
// gives is one the column shows, and an id it takes is the one its numbers encode to. Byte 0:
// bit 0 decodes under a salt of its own (the next byte 0 >> 1 bytes) before ENiGMA's, so the
// decoder's kept set-up changes between the two.
#include <string>
#include <vector>

#include "callers/enigma.h"
#include "callers/hashids.h"
#include "fuzz_support.h"

namespace {

constexpr char kSalt[] =
    "ENiGMA\xC2\xBD"
    "ClientSession";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t at = 1;
  std::vector<uint64_t> numbers, again;
  if (data[0] & 1) {
    const std::size_t saltSize = std::min<std::size_t>(data[0] >> 1, size - 1);
    const std::string salt(reinterpret_cast<const char*>(data + 1), saltSize);
    at += saltSize;
    const std::string id(reinterpret_cast<const char*>(data + at), size - at);
    const bool taken = HashidsDecode(id, salt, numbers);
    FUZZ_ASSERT(taken == !numbers.empty());
    FUZZ_ASSERT(HashidsDecode(id, salt, again) == taken && again == numbers);
  }
  const std::string id(reinterpret_cast<const char*>(data + at), size - at);
  const bool taken = HashidsDecode(id, kSalt, numbers);
  FUZZ_ASSERT(taken == !numbers.empty());
  // Only the alphabet's letters make an id, and every id is at least a letter and a digit.
  if (taken) {
    FUZZ_ASSERT(id.size() >= 2);
    for (const char c : id)
      FUZZ_ASSERT((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  }
  const int node = EnigmaSessionNode(id);
  FUZZ_ASSERT(node >= 0 && node <= 999);
  if (node != 0) FUZZ_ASSERT(taken && numbers.size() == 2 && numbers[0] == static_cast<uint64_t>(node));
  if (taken && numbers.size() == 2 && numbers[0] >= 1 && numbers[0] <= 999)
    FUZZ_ASSERT(node == static_cast<int>(numbers[0]));
  FUZZ_ASSERT(HashidsDecode(id, kSalt, again) == taken && again == numbers);
  return 0;
}
