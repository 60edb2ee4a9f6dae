#include "layer/edge.hpp"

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

void set_python_error_from_current_exception() noexcept {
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
