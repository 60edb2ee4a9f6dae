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

#include <exception>
#include <utility>

namespace quorvel {

// Whether the exception being handled is foreign: not a C++ exception
// object, which is what a forced unwind is. Call only inside a handler.
//
// A forced unwind carries no object: a handler that binds a reference to it
// (`catch (const abi::__forced_unwind&)`, the runtime's own idiom) binds a
// null one, which UBSan reports, and no attribute reliably turns that check
// off where the handler is inlined. So the handlers here catch everything and
// ask: the runtime gives no std::exception_ptr for a foreign exception.
inline bool foreign_exception_in_flight() noexcept { return !std::current_exception(); }

// Runs `body` and returns its result. When it lets an exception out,
// `failed` is called inside the handler (where `throw;` rethrows it, to read
// it) and its result is returned instead; it may also end the process. A
// forced unwind (or any other foreign exception, which no C++ code here can
// handle) passes through unchanged.
template <class Body, class Failed>
auto shield(Body&& body, Failed&& failed) -> decltype(std::forward<Body>(body)()) {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    if (foreign_exception_in_flight()) throw;
    return std::forward<Failed>(failed)();
  }
}

}  // namespace quorvel
