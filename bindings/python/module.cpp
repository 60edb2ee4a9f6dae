// The entry point of the extension module quorvel.

#include <Python.h>

#include "layer/module_init.hpp"
#include "surface.hpp"

PyMODINIT_FUNC PyInit_quorvel() {
  return quorvel::python::init_module_once(quorvel::python::quorvel_module, quorvel::python::populate_module);
}
