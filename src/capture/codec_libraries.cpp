#include "capture/codec_libraries.hpp"

#include "common/loaded_library.hpp"

namespace quorvel::capture {

#define QUORVEL_CODEC_RESOLVE(name)                                           \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(handle, #name)); \
  if (table.name == nullptr) return std::string(soname) + ": missing " #name;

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

namespace {

const LoadedLibrary<Libflac>& loaded_libflac() noexcept {
  static const auto loaded = load_once<Libflac>(kLibflacName, &load_libflac);
  return loaded;
}

const LoadedLibrary<Libopusenc>& loaded_libopusenc() noexcept {
  static const auto loaded = load_once<Libopusenc>(kLibopusencName, &load_libopusenc);
  return loaded;
}

}  // namespace

const Libflac* libflac() noexcept { return loaded_libflac().ok ? &loaded_libflac().table : nullptr; }
const char* libflac_error() noexcept { return loaded_libflac().error; }
const Libopusenc* libopusenc() noexcept { return loaded_libopusenc().ok ? &loaded_libopusenc().table : nullptr; }
const char* libopusenc_error() noexcept { return loaded_libopusenc().error; }

}  // namespace quorvel::capture
