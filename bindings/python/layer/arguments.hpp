#pragma once

// Argument parsing for METH_FASTCALL | METH_KEYWORDS methods whose
// parameters are all required and may be passed by position or by name.

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

namespace quorvel::python {

template <std::size_t N>
struct Parameters {
  const char* method;  // as users call it, e.g. "Listener.on"
  std::array<const char*, N> names;
};

// Fills `bound` in parameter order. A surplus positional argument, an
// unknown keyword, a value given twice or a missing one is a TypeError that
// names the method and the argument; throws PythonErrorSet then.
void bind_arguments(const char* method, std::span<const char* const> names, std::span<PyObject*> bound,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

template <std::size_t N>
std::array<PyObject*, N> bind_arguments(const Parameters<N>& parameters, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  std::array<PyObject*, N> bound{};
  bind_arguments(parameters.method, parameters.names, bound, args, nargs, kwnames);
  return bound;
}

// For a constructor without parameters: any argument is a TypeError.
void reject_arguments(const char* callable, PyObject* args, PyObject* kwargs);

}  // namespace quorvel::python
