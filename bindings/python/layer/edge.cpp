#include "layer/edge.hpp"

#include <cxxabi.h>

#include <exception>
#include <new>

namespace quorvel::python {
namespace {

// Lives as long as the process: modules are never unloaded.
PyObject* internal_error = nullptr;

void raise_internal(const char* message) noexcept { PyErr_SetString(internal_error, message); }

}  // namespace

void throw_python_error() { throw PythonErrorSet{}; }

PyObject* internal_error_type() noexcept { return internal_error; }

void create_internal_error_type() {
  if (internal_error != nullptr) return;
  internal_error = PyErr_NewExceptionWithDoc(
      kInternalErrorName, "An internal failure of quorvel, such as a lock found corrupt. Not recoverable.",
      PyExc_BaseException, nullptr);
  if (internal_error == nullptr) throw_python_error();
}

// A forced unwind has no exception object, so the sanitizer calls binding
// the handler's reference to it a null reference; catching it by reference
// is nonetheless the ABI's way.
[[gnu::no_sanitize("null")]] void rethrow_forced_unwind() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

void set_python_error_from_current_exception() {
  rethrow_forced_unwind();
  try {
    throw;
  } catch (const PythonErrorSet&) {
  } catch (const std::bad_alloc&) {
    raise_internal("out of memory");
  } catch (const std::exception& failure) {
    raise_internal(failure.what());
  } catch (...) {
    raise_internal("unknown internal failure");
  }
}

}  // namespace quorvel::python
