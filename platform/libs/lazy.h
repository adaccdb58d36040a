// Shared libraries mapped the first time a run needs them. A door maps only what its run uses:
// an Ezycom door never maps SQLite or simdjson, one without the sysop's terminal never maps
// curses, and each library mapped at start costs a caller its pages and relocations before
// the first byte. The libraries stay Debian's own (their security updates reach every door),
// opened by the soname the build linked against.
#pragma once

struct LazyLibrary {
  const char* soname;  // "libsqlite3.so.0"
  void* handle = nullptr;
};

// The library's symbol, the library opened on first use. A library or symbol that is not
// there is a broken install: one line on standard error and exit 1.
void* LazySymbol(LazyLibrary& library, const char* name);

// A function pointer of the library's, as the call site declares it.
template <typename F>
F LazyFunction(LazyLibrary& library, const char* name) {
  void* p = LazySymbol(library, name);
  F f;
  static_assert(sizeof f == sizeof p);
  __builtin_memcpy(&f, &p, sizeof f);
  return f;
}
