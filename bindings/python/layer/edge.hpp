#pragma once

// The edge between the interpreter and our C++ code. Every function the
// interpreter calls runs its body through call_edge: the body returns a new
// reference or throws, and nothing unwinds into the interpreter.

#include <Python.h>

#include <utility>

#include "common/boundary.hpp"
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
void set_python_error_from_current_exception() noexcept;

// Runs `body` (returning a Ref) as one call into the module on a thread
// that holds the GIL. Returns the new reference, or NULL with an exception set.
// A forced unwind (the interpreter ends its other threads that way while it
// finalises) passes through untouched, so nothing on this path is noexcept.
template <class Body>
PyObject* call_edge(Body&& body) {
  ModuleEntry entry;
  return shield([&] { return std::forward<Body>(body)().release(); },
                []() -> PyObject* {
                  set_python_error_from_current_exception();
                  return nullptr;
                });
}

}  // namespace quorvel::python
