// SQLite's functions as the ENiGMA½ reader calls them, each opening libsqlite3 on first use.
#include <sqlite3.h>

#include "platform/libs/lazy.h"

namespace {
// Shared by every wrapper below: whichever is called first opens the library, and the others only
// look up their own symbol in it.
LazyLibrary sqlite{VANTOBEL_SQLITE_SONAME};
}

// Defines a function under SQLite's own name that forwards to the library's. LAZY(int,
// sqlite3_step, (sqlite3_stmt* st), (st)) looks up "sqlite3_step" on its first call, keeps the
// pointer in a static and passes st on each time. The pointer's type comes from the declaration in
// sqlite3.h, and the parentheses round params and args keep their commas inside one macro
// argument.
#define LAZY(ret, name, params, args)                                      \
  extern "C" ret name params {                                             \
    static const auto real = LazyFunction<decltype(&name)>(sqlite, #name); \
    return real args;                                                      \
  }

// clang-format off
LAZY(int, sqlite3_open_v2, (const char* f, sqlite3** db, int flags, const char* vfs), (f, db, flags, vfs))
LAZY(int, sqlite3_close, (sqlite3* db), (db))
LAZY(int, sqlite3_close_v2, (sqlite3* db), (db))
LAZY(const char*, sqlite3_errmsg, (sqlite3* db), (db))
LAZY(int, sqlite3_exec, (sqlite3* db, const char* sql, int (*cb)(void*, int, char**, char**), void* arg, char** err),
     (db, sql, cb, arg, err))
LAZY(int, sqlite3_busy_timeout, (sqlite3* db, int ms), (db, ms))
LAZY(int, sqlite3_busy_handler, (sqlite3* db, int (*fn)(void*, int), void* arg), (db, fn, arg))
LAZY(void, sqlite3_progress_handler, (sqlite3* db, int n, int (*fn)(void*), void* arg), (db, n, fn, arg))
LAZY(int, sqlite3_prepare_v2, (sqlite3* db, const char* sql, int n, sqlite3_stmt** st, const char** tail),
     (db, sql, n, st, tail))
LAZY(int, sqlite3_step, (sqlite3_stmt* st), (st))
LAZY(int, sqlite3_reset, (sqlite3_stmt* st), (st))
LAZY(int, sqlite3_finalize, (sqlite3_stmt* st), (st))
LAZY(int, sqlite3_bind_int64, (sqlite3_stmt* st, int i, sqlite3_int64 v), (st, i, v))
LAZY(int, sqlite3_bind_text, (sqlite3_stmt* st, int i, const char* v, int n, void (*del)(void*)), (st, i, v, n, del))
LAZY(int, sqlite3_bind_value, (sqlite3_stmt* st, int i, const sqlite3_value* v), (st, i, v))
LAZY(int, sqlite3_column_type, (sqlite3_stmt* st, int i), (st, i))
LAZY(int, sqlite3_column_bytes, (sqlite3_stmt* st, int i), (st, i))
LAZY(int, sqlite3_column_int, (sqlite3_stmt* st, int i), (st, i))
LAZY(sqlite3_int64, sqlite3_column_int64, (sqlite3_stmt* st, int i), (st, i))
LAZY(double, sqlite3_column_double, (sqlite3_stmt* st, int i), (st, i))
LAZY(const unsigned char*, sqlite3_column_text, (sqlite3_stmt* st, int i), (st, i))
LAZY(sqlite3_value*, sqlite3_column_value, (sqlite3_stmt* st, int i), (st, i))
LAZY(sqlite3_vfs*, sqlite3_vfs_find, (const char* name), (name))
LAZY(int, sqlite3_vfs_register, (sqlite3_vfs* vfs, int makeDefault), (vfs, makeDefault))
// clang-format on

// Variadic in C: its one form the reader uses, an option and an int (and where to put the
// new value, or null).
extern "C" int sqlite3_db_config(sqlite3* db, int op, ...) {
  // The type keeps the ellipsis because a variadic function must be called through a variadic
  // type.
  static const auto real = LazyFunction<int (*)(sqlite3*, int, ...)>(sqlite, "sqlite3_db_config");
  __builtin_va_list args;
  __builtin_va_start(args, op);
  // Both arguments are read in the order passed, int then int*, so a caller must supply both, even
  // when the pointer is null.
  const int value = __builtin_va_arg(args, int);
  int* result = __builtin_va_arg(args, int*);
  __builtin_va_end(args);
  // A va_list cannot stand in for the ellipsis, so the values are passed on one by one.
  return real(db, op, value, result);
}
