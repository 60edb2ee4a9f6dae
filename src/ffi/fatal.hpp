#pragma once

// How a C entry point fails: one line on stderr, then abort. Nothing may
// unwind into C frames, so every entry point runs its body through `guarded`.

#include <utility>

#include "common/boundary.hpp"

namespace quorvel::ffi {

// Writes "quorvel: <what> (<detail>)" to stderr and aborts. Allocates
// nothing, as memory may be what ran out.
[[noreturn]] void fatal(const char* what, const char* detail) noexcept;

// The same from inside an exception handler, with the exception's message
// as the detail.
[[noreturn]] void fatal_with_current_exception(const char* what) noexcept;

// Runs `body`; an exception it lets out ends the process as an internal
// error. Not noexcept: a forced unwind (a thread cancelled or exiting inside
// a callback) passes through to the thread's start.
template <class Body>
auto guarded(Body&& body) -> decltype(std::forward<Body>(body)()) {
  using Result = decltype(std::forward<Body>(body)());
  return shield(std::forward<Body>(body), []() -> Result { fatal_with_current_exception("internal error"); });
}

}  // namespace quorvel::ffi
