#include "ffi/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace quorvel::ffi {

void fatal(const char* what, const char* detail) noexcept {
  std::fprintf(stderr, "quorvel: %s (%s)\n", what, detail);
  std::fflush(stderr);
  std::abort();
}

void fatal_with_current_exception(const char* what) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    fatal(what, e.what());
  } catch (...) {
    fatal(what, "not a std::exception");
  }
}

}  // namespace quorvel::ffi
