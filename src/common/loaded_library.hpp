#pragma once

// What the run-time loaders of libpulse and the codec libraries share: the
// opening, and a process-wide table loaded once. Each library's own file
// keeps the one list of its functions and resolves them; nothing else in
// the tree calls dlsym.

#include <dlfcn.h>

#include <cstdio>
#include <new>
#include <string>
#include <variant>

namespace quorvel {

// Never closed: libpulse keeps threads and atexit state that must outlive
// every connection, an encoder may run on another recording's thread, and
// a second load would cost its milliseconds again. Null with the reason in
// `error` when it cannot be opened.
inline void* open_library(const char* soname, std::string& error) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : soname;
  }
  return handle;
}

// Trivially destructible, so a thread that outlives main can still use it.
template <class Table>
struct LoadedLibrary {
  Table table{};
  bool ok = false;
  char error[256] = {};
};

// `load(soname)` as a LoadedLibrary; for the function-local static that
// loads each library once.
template <class Table>
LoadedLibrary<Table> load_once(const char* soname, std::variant<Table, std::string> (*load)(const char*)) noexcept {
  LoadedLibrary<Table> out;
  try {
    auto table = load(soname);
    if (auto* found = std::get_if<Table>(&table)) {
      out.table = *found;
      out.ok = true;
    } else {
      std::snprintf(out.error, sizeof out.error, "%s", std::get<std::string>(table).c_str());
    }
  } catch (const std::bad_alloc&) {  // no memory to load it: as if absent
    std::snprintf(out.error, sizeof out.error, "%s: could not be loaded", soname);
  }
  return out;
}

}  // namespace quorvel
