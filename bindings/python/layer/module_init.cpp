#include "layer/module_init.hpp"

#include "layer/edge.hpp"
#include "layer/interpreter_exit.hpp"

namespace quorvel::python {
namespace {

// The module and the interpreter it belongs to, for the life of the process.
PyObject* created_module = nullptr;
PyInterpreterState* owning_interpreter = nullptr;

}  // namespace

PyObject* init_module_once(PyModuleDef& def, void (*populate)(PyObject* module)) {
  return call_edge([&] {
    if (interpreter_exiting()) {
      PyErr_Format(PyExc_ImportError, "%s cannot be loaded again in this process: the interpreter that first "
                   "loaded it has exited", def.m_name);
      throw_python_error();
    }
    if (created_module != nullptr) {
      if (PyInterpreterState_Get() != owning_interpreter) {
        PyErr_Format(PyExc_ImportError, "%s does not support subinterpreters: it is already loaded in another "
                     "interpreter of this process", def.m_name);
        throw_python_error();
      }
      return Ref::borrow(created_module);
    }
    create_internal_error_type();
    register_exit_hook();
    Ref module = checked(PyModule_Create2(&def, PYTHON_API_VERSION));
    populate(module.get());
    created_module = Ref::borrow(module.get()).release();  // kept for good
    owning_interpreter = PyInterpreterState_Get();
    return module;
  });
}

void add_public(PyObject* module, const char* name, Ref value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    all = checked(PyList_New(0));
    if (PyModule_AddObjectRef(module, "__all__", all.get()) < 0) throw_python_error();
  }
  Ref text = checked(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), text.get()) < 0) throw_python_error();
  if (PyModule_AddObjectRef(module, name, value.get()) < 0) throw_python_error();
}

}  // namespace quorvel::python
