#include "ffi/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvel::ffi {

void fatal(const char* what, const char* detail) noexcept {
  std::fprintf(stderr, "quorvel: %s (%s)\n", what, detail);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quorvel::ffi
