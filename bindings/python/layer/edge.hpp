#pragma once

// The edge between the interpreter and our C++ code. Every function the
// interpreter calls runs its body through call_edge: the body returns a new
// reference or throws, and nothing unwinds into the interpreter.

#include <Python.h>

#include <utility>

#include "layer/gil.hpp"
#include "layer/ref.hpp"

namespace quorvel::python {

// Thrown once a Python exception has been set; the edge returns NULL.
struct PythonErrorSet {};

// Throws PythonErrorSet; call only with a Python exception set.
[[noreturn]] void throw_python_error();

// Takes over a C API call's new reference; throws when the call failed.
inline Ref checked(PyObject* result) {
  if (result == nullptr) throw_python_error();
  return Ref::steal(result);
}

// Our exception class for internal failures: a BaseException subclass, so
// that `except Exception` does not swallow a corrupt state.
inline constexpr const char* kInternalErrorName = "quorvel.InternalError";
PyObject* internal_error_type() noexcept;
// Creates that class once per process; throws PythonErrorSet on failure.
void create_internal_error_type();

// Turns the exception being handled into the current Python exception:
// PythonErrorSet is already one; anything else is an internal failure
// (memory exhaustion, a poisoned lock, a thread that could not be made).
// A forced unwind is no failure and is rethrown.
void set_python_error_from_current_exception();

// Rethrows the exception being handled when it is a forced unwind.
void rethrow_forced_unwind();

// Runs `body` (returning a Ref) as one call into the module on a thread
// that holds the GIL. Returns the new reference, or NULL with an exception set.
// The one thing that passes through is the forced unwind by which a thread
// is ended (the interpreter ends its threads that way while it finalises):
// it must reach the thread's start untouched, so neither this nor any frame
// of ours on that path is noexcept.
template <class Body>
PyObject* call_edge(Body&& body) {
  ModuleEntry entry;
  try {
    return std::forward<Body>(body)().release();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

}  // namespace quorvel::python
