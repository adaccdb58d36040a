// simdjson's one exported function the Synchronet reader reaches (the rest of its parser is
// in its header), opening libsimdjson on first use.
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

}  // namespace simdjson
