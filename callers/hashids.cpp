#include "callers/hashids.h"

#include <array>
#include <string>

#include "platform/cp437.h"

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
constexpr std::string_view kSeparators = "cfhistuCFHISTU";
// At most three and a half alphabet letters per separator, as halves.
constexpr std::size_t kSeparatorHalves = 7;
constexpr std::size_t kGuardRatio = 12;  // alphabet letters per guard

using Chars = std::u32string;

constexpr std::size_t kKeptRounds = 4;  // ids of up to this many numbers are decoded from kept alphabets

// What each ASCII character is in an id: a letter of the alphabet, a separator, a guard, or
// none (a character outside ASCII is none).
enum Kind : uint8_t { kNone, kLetter, kSeparator, kGuard };

// An alphabet and where each of its letters stands in it (-1: not in it).
struct Kept {
  Chars letters;
  std::array<int8_t, 128> place{};
};

struct Setup {
  Chars salt, alphabet, separators, guards;
  std::array<uint8_t, 128> kind{};
  // The alphabet of each number follows from the lottery letter alone: kept per letter for
  // the first numbers (empty until first wanted).
  std::vector<std::array<Kept, kKeptRounds>> rounds;
};

Chars CodePoints(std::string_view utf8) {
  Chars out;
  Utf8Decoder d;
  for (char byte : utf8) {
    uint32_t cp = 0;
    const Utf8Step step = Utf8DecoderPut(d, static_cast<uint8_t>(byte), cp);
    if (step == Utf8Step::Done || step == Utf8Step::InvalidThenDone) out.push_back(cp);
  }
  return out;
}

Chars Ascii(std::string_view s) { return Chars(s.begin(), s.end()); }

// The consistent shuffle: the same salt always gives the same order.
Chars Shuffle(Chars chars, const Chars& salt) {
  if (salt.empty()) return chars;
  uint64_t p = 0;
  for (std::size_t i = chars.size() - 1, v = 0; i > 0; --i, ++v) {
    v %= salt.size();
    const uint64_t integer = salt[v];
    p += integer;
    std::swap(chars[i], chars[(integer + v + p) % i]);
  }
  return chars;
}

Setup Prepare(std::string_view saltUtf8) {
  Setup s;
  s.salt = CodePoints(saltUtf8);
  for (char32_t c : Ascii(kAlphabet))
    if (kSeparators.find(static_cast<char>(c)) == std::string_view::npos) s.alphabet.push_back(c);
  s.separators = Shuffle(Ascii(kSeparators), s.salt);
  if (2 * s.alphabet.size() > kSeparatorHalves * s.separators.size()) {
    const std::size_t wanted = (2 * s.alphabet.size() + kSeparatorHalves - 1) / kSeparatorHalves;
    if (wanted > s.separators.size()) {
      const std::size_t diff = wanted - s.separators.size();
      s.separators += s.alphabet.substr(0, diff);
      s.alphabet.erase(0, diff);
    }
  }
  s.alphabet = Shuffle(s.alphabet, s.salt);
  const std::size_t guards = (s.alphabet.size() + kGuardRatio - 1) / kGuardRatio;
  s.guards = s.alphabet.substr(0, guards);
  s.alphabet.erase(0, guards);
  for (const auto& [chars, kind] : {std::pair{&s.alphabet, kLetter}, {&s.separators, kSeparator}, {&s.guards, kGuard}})
    for (char32_t c : *chars)
      if (c < 128) s.kind[c] = kind;
  return s;
}

// The alphabet for the next number: shuffled by the lottery letter, the salt and itself.
Chars NextAlphabet(const Chars& alphabet, char32_t lottery, const Chars& salt) {
  Chars buffer(1, lottery);
  buffer += salt;
  buffer += alphabet;
  buffer.resize(alphabet.size());
  return Shuffle(alphabet, buffer);
}

// The alphabet of number i (0 first) of an id with this lottery letter; `previous` is number
// i - 1's (the setup's own alphabet before the first). One not kept is made in `spare`.
const Kept& Round(Setup& s, char32_t lottery, std::size_t i, const Chars& previous, Kept& spare) {
  const std::size_t letter = s.alphabet.find(lottery);
  Kept* kept = &spare;
  if (i < kKeptRounds && letter != Chars::npos) {
    if (s.rounds.size() != s.alphabet.size()) s.rounds.assign(s.alphabet.size(), {});
    kept = &s.rounds[letter][i];
    if (!kept->letters.empty()) return *kept;
  }
  kept->letters = NextAlphabet(previous, lottery, s.salt);
  kept->place.fill(-1);
  for (std::size_t k = 0; k < kept->letters.size(); ++k)
    if (kept->letters[k] < 128) kept->place[kept->letters[k]] = static_cast<int8_t>(k);
  return *kept;
}

// Whether the numbers encode to `text` (a day of session ids is checked without allocating).
bool Encodes(Setup& s, const std::vector<uint64_t>& numbers, std::u32string_view text) {
  uint64_t idInt = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) idInt += numbers[i] % (i + 100);
  const char32_t lottery = s.alphabet[idInt % s.alphabet.size()];
  if (text.empty() || text[0] != lottery) return false;
  std::size_t at = 1;
  Kept spare;
  const Chars* alphabet = &s.alphabet;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    alphabet = &Round(s, lottery, i, *alphabet, spare).letters;
    char32_t digits[64];  // a 64-bit number in an alphabet of at least two letters
    std::size_t n = 0;
    uint64_t rest = numbers[i];
    do {
      digits[n++] = (*alphabet)[rest % alphabet->size()];
      rest /= alphabet->size();
    } while (rest > 0);
    if (text.size() - at < n) return false;
    for (std::size_t k = 0; k < n; ++k)
      if (text[at++] != digits[n - 1 - k]) return false;
    if (i + 1 < numbers.size()) {
      if (at >= text.size() || text[at++] != s.separators[numbers[i] % (digits[n - 1] + i) % s.separators.size()])
        return false;
    }
  }
  return at == text.size();
}

// The pieces of `text` between the letters of `cuts`, one by one.
struct Pieces {
  std::u32string_view rest;
  const Setup& s;
  Kind cut;
  bool done = false;
  bool Next(std::u32string_view& piece) {
    if (done) return false;
    std::size_t end = 0;
    while (end < rest.size() && s.kind[rest[end]] != cut) ++end;
    piece = rest.substr(0, end);
    if (end == rest.size())
      done = true;
    else
      rest.remove_prefix(end + 1);
    return true;
  }
};

}  // namespace

bool HashidsDecode(std::string_view id, std::string_view salt, std::vector<uint64_t>& numbers) {
  numbers.clear();
  static std::string preparedFor;
  static Setup s;
  if (preparedFor.empty() || preparedFor != salt) {
    s = Prepare(salt);
    preparedFor = std::string(salt);
  }
  static Chars text;  // kept: a day of ids is not a day of allocations
  text.assign(id.begin(), id.end());
  for (char32_t c : text)
    if (c >= 128 || s.kind[c] == kNone) return false;
  std::u32string_view byGuards[3];
  std::size_t guarded = 0;
  Pieces guards{text, s, kGuard};
  for (std::u32string_view piece; guards.Next(piece); ++guarded)
    if (guarded < 3) byGuards[guarded] = piece;
  const std::u32string_view body = byGuards[guarded == 2 || guarded == 3 ? 1 : 0];
  if (body.empty()) return false;
  const char32_t lottery = body[0];
  Kept spare;
  const Kept* alphabet = nullptr;
  std::size_t round = 0;
  Pieces bySeparators{body.substr(1), s, kSeparator};
  for (std::u32string_view piece; bySeparators.Next(piece);) {
    alphabet = &Round(s, lottery, round++, alphabet != nullptr ? alphabet->letters : s.alphabet, spare);
    const uint64_t size = alphabet->letters.size();
    uint64_t n = 0;
    for (char32_t c : piece) {
      const int digit = alphabet->place[c];
      if (digit < 0 || n > (UINT64_MAX - static_cast<uint64_t>(digit)) / size) {
        numbers.clear();
        return false;
      }
      n = n * size + static_cast<uint64_t>(digit);
    }
    numbers.push_back(n);
  }
  // Only an id that its own numbers encode to is theirs.
  if (!Encodes(s, numbers, text)) {
    numbers.clear();
    return false;
  }
  return true;
}
