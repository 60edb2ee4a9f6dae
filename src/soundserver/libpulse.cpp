#include "soundserver/libpulse.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <new>

namespace quorvel::soundserver {

std::variant<Libpulse, std::string> load_libpulse(const char* soname) {
  // Never closed: libpulse keeps threads and atexit state that must outlive
  // every connection, and a second load would cost its 2-4 ms again.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::string(why != nullptr ? why : soname);
  }
  Libpulse table{};
#define QUORVEL_LIBPULSE_RESOLVE(name)                                        \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(handle, #name)); \
  if (table.name == nullptr) return std::string(soname) + ": missing " #name;
  QUORVEL_LIBPULSE_FUNCTIONS(QUORVEL_LIBPULSE_RESOLVE)
#undef QUORVEL_LIBPULSE_RESOLVE
  return table;
}

namespace {

// Trivially destructible, so a worker that outlives main can still use it.
struct Loaded {
  Libpulse table{};
  bool ok = false;
  char error[256] = {};
};

const Loaded& loaded() noexcept {
  static const Loaded result = [] {
    Loaded out;
    try {
      auto table = load_libpulse("libpulse.so.0");
      if (auto* found = std::get_if<Libpulse>(&table)) {
        out.table = *found;
        out.ok = true;
      } else {
        std::snprintf(out.error, sizeof out.error, "%s", std::get<std::string>(table).c_str());
      }
    } catch (const std::bad_alloc&) {  // no memory to load it: as if absent
      std::snprintf(out.error, sizeof out.error, "libpulse.so.0: could not be loaded");
    }
    return out;
  }();
  return result;
}

}  // namespace

const Libpulse* libpulse() noexcept { return loaded().ok ? &loaded().table : nullptr; }

const char* libpulse_error() noexcept { return loaded().error; }

}  // namespace quorvel::soundserver
