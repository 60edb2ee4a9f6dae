#include "capture/codec_libraries.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <new>

namespace quorvel::capture {
namespace {

// Never closed: an encoder may be running on another recording's thread.
void* open_library(const char* soname, std::string& error) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : soname;
  }
  return handle;
}

#define QUORVEL_CODEC_RESOLVE(name)                                           \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(handle, #name)); \
  if (table.name == nullptr) return std::string(soname) + ": missing " #name;

// Trivially destructible, so a recording that outlives main can still use it.
template <class Table>
struct Loaded {
  Table table{};
  bool ok = false;
  char error[256] = {};
};

template <class Table>
Loaded<Table> load_once(const char* soname, std::variant<Table, std::string> (*load)(const char*)) noexcept {
  Loaded<Table> out;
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

const Loaded<Libflac>& loaded_libflac() noexcept {
  static const auto loaded = load_once<Libflac>(kLibflacName, &load_libflac);
  return loaded;
}

const Loaded<Libopusenc>& loaded_libopusenc() noexcept {
  static const auto loaded = load_once<Libopusenc>(kLibopusencName, &load_libopusenc);
  return loaded;
}

}  // namespace

std::variant<Libflac, std::string> load_libflac(const char* soname) {
  std::string error;
  void* handle = open_library(soname, error);
  if (handle == nullptr) return error;
  Libflac table{};
  QUORVEL_LIBFLAC_FUNCTIONS(QUORVEL_CODEC_RESOLVE)
  return table;
}

std::variant<Libopusenc, std::string> load_libopusenc(const char* soname) {
  std::string error;
  void* handle = open_library(soname, error);
  if (handle == nullptr) return error;
  Libopusenc table{};
  QUORVEL_LIBOPUSENC_FUNCTIONS(QUORVEL_CODEC_RESOLVE)
  return table;
}

#undef QUORVEL_CODEC_RESOLVE

const Libflac* libflac() noexcept { return loaded_libflac().ok ? &loaded_libflac().table : nullptr; }
const char* libflac_error() noexcept { return loaded_libflac().error; }
const Libopusenc* libopusenc() noexcept { return loaded_libopusenc().ok ? &loaded_libopusenc().table : nullptr; }
const char* libopusenc_error() noexcept { return loaded_libopusenc().error; }

}  // namespace quorvel::capture
