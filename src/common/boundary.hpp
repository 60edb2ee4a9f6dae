#pragma once

// Where our code is entered from code that knows no C++ exceptions (a C
// caller, the Python interpreter) or calls out into it (a C callback): no
// exception may cross, with one exception that is not one.
//
// Thread cancellation and pthread_exit end a thread by unwinding its stack
// with abi::__forced_unwind. That unwind must reach the thread's start
// untouched: a handler that swallows it makes the runtime abort ("exception
// not rethrown"), and a noexcept frame on its way calls std::terminate. So
// shield() lets it through, and nothing on a path a callback can be on may
// be noexcept: not the callers of shield(), not the frames around them.

#include <cxxabi.h>

#include <utility>

namespace quorvel {

// Runs `body` and returns its result. When it lets an exception out,
// `failed` is called inside the handler (where `throw;` rethrows it, to read
// it) and its result is returned instead; it may also end the process. A
// forced unwind passes through unchanged.
//
// A forced unwind carries no object, so the reference its handler binds is
// null by design (the runtime's documented idiom); the null check of UBSan
// is off for this function alone.
template <class Body, class Failed>
__attribute__((no_sanitize("null"))) auto shield(Body&& body, Failed&& failed) -> decltype(std::forward<Body>(body)()) {
  try {
    return std::forward<Body>(body)();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::forward<Failed>(failed)();
  }
}

}  // namespace quorvel
