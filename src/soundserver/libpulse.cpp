#include "soundserver/libpulse.hpp"

#include "common/loaded_library.hpp"

namespace quorvel::soundserver {

std::variant<Libpulse, std::string> load_libpulse(const char* soname) {
  std::string error;
  void* handle = open_library(soname, error);
  if (handle == nullptr) return error;
  Libpulse table{};
#define QUORVEL_LIBPULSE_RESOLVE(name)                                        \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(handle, #name)); \
  if (table.name == nullptr) return std::string(soname) + ": missing " #name;
  QUORVEL_LIBPULSE_FUNCTIONS(QUORVEL_LIBPULSE_RESOLVE)
#undef QUORVEL_LIBPULSE_RESOLVE
  return table;
}

namespace {

const LoadedLibrary<Libpulse>& loaded() noexcept {
  static const auto result = load_once<Libpulse>("libpulse.so.0", &load_libpulse);
  return result;
}

}  // namespace

const Libpulse* libpulse() noexcept { return loaded().ok ? &loaded().table : nullptr; }

const char* libpulse_error() noexcept { return loaded().error; }

}  // namespace quorvel::soundserver
