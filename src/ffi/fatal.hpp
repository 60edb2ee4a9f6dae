#pragma once

// How a C entry point fails: one line on stderr, then abort. Nothing may
// unwind into C frames, so every entry point runs its body through `guarded`.

#include <exception>
#include <utility>

namespace quorvel::ffi {

// Writes "quorvel: <what> (<detail>)" to stderr and aborts. Allocates
// nothing, as memory may be what ran out.
[[noreturn]] void fatal(const char* what, const char* detail) noexcept;

// Runs `body`; an exception it lets out ends the process with its message.
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(std::forward<Body>(body)()) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    fatal("internal error", e.what());
  } catch (...) {
    fatal("internal error", "unknown exception");
  }
}

}  // namespace quorvel::ffi
