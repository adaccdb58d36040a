/*
 * Opens a library at its first symbol lookup and keeps the handle in the caller's LazyLibrary for
 * later ones; any failure ends the process, so no caller gets a null symbol.
 */
#include "platform/libs/lazy.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void Broken(const char* what) {
  const std::string line =
      std::string("vantobel: ") + (what != nullptr ? what : "a library could not be loaded") + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  // Runs no exit handlers or static destructors.
  _exit(1);
}

}  // namespace

void* LazySymbol(LazyLibrary& library, const char* name) {
  if (library.handle == nullptr) {
    library.handle = dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
    if (library.handle == nullptr) Broken(dlerror());
  }
  void* p = dlsym(library.handle, name);
  if (p == nullptr) Broken(dlerror());
  return p;
}
