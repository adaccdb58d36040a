// simdjson's exported functions the Synchronet reader reaches (the rest of its parser is in
// its header), opening libsimdjson on first use. The number fallbacks are named only by a
// build that does not optimise (a debug one): an optimised build leaves them out.
#include <simdjson.h>

#include "platform/libs/lazy.h"

namespace {
LazyLibrary simdjsonLibrary{VANTOBEL_SIMDJSON_SONAME};
}

namespace simdjson {

internal::atomic_ptr<const implementation>& get_active_implementation() {
  using Fn = internal::atomic_ptr<const implementation>& (*)();
  static const Fn real = LazyFunction<Fn>(simdjsonLibrary, "_ZN8simdjson25get_active_implementationEv");
  return real();
}

namespace internal {

double from_chars(const char* first) noexcept {
  using Fn = double (*)(const char*) noexcept;
  static const Fn real = LazyFunction<Fn>(simdjsonLibrary, "_ZN8simdjson8internal10from_charsEPKc");
  return real(first);
}

double from_chars(const char* first, const char* end) noexcept {
  using Fn = double (*)(const char*, const char*) noexcept;
  static const Fn real = LazyFunction<Fn>(simdjsonLibrary, "_ZN8simdjson8internal10from_charsEPKcS2_");
  return real(first, end);
}

}  // namespace internal

}  // namespace simdjson
