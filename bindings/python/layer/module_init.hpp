#pragma once

// Single-phase module initialisation, once per process and interpreter.

#include <Python.h>

#include "layer/ref.hpp"

namespace quorvel::python {

// Creates the module of `def` on the first call and fills it with
// `populate`, which throws PythonErrorSet on failure. Later calls in the
// same interpreter return the same module; a call from another interpreter
// fails with ImportError, because module state (types, handlers) is shared
// by the whole process; so does a call after the interpreter that created it
// has exited, since the objects it kept went with that interpreter. One
// module per extension file.
PyObject* init_module_once(PyModuleDef& def, void (*populate)(PyObject* module));

// Sets a public attribute and appends its name to the module's __all__,
// which is created if the module has none.
void add_public(PyObject* module, const char* name, Ref value);

}  // namespace quorvel::python
