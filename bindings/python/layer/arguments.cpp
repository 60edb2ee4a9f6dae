#include "layer/arguments.hpp"

#include <algorithm>
#include <string>

#include "layer/edge.hpp"

namespace quorvel::python {
namespace {

[[noreturn]] void too_many(const char* method, std::span<const char* const> names, Py_ssize_t given) {
  std::string listed;
  for (const char* name : names) listed.append(listed.empty() ? "" : ", ").append(name);
  PyErr_Format(PyExc_TypeError, "%s() takes %zu argument%s (%s) but %zd were given", method, names.size(),
               names.size() == 1 ? "" : "s", listed.c_str(), given);
  throw_python_error();
}

}  // namespace

void bind_arguments(const char* method, std::span<const char* const> names, std::span<PyObject*> bound,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto positional = static_cast<std::size_t>(nargs);
  if (positional > names.size()) too_many(method, names, nargs);
  std::copy_n(args, positional, bound.begin());

  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    const auto match = std::find_if(names.begin(), names.end(), [keyword](const char* name) {
      return PyUnicode_CompareWithASCIIString(keyword, name) == 0;
    });
    if (match == names.end()) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", method, keyword);
      throw_python_error();
    }
    PyObject*& slot = bound[static_cast<std::size_t>(match - names.begin())];
    if (slot != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", method, *match);
      throw_python_error();
    }
    slot = args[nargs + k];
  }

  for (std::size_t i = 0; i < names.size(); ++i) {
    if (bound[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", method, names[i]);
      throw_python_error();
    }
  }
}

void reject_arguments(const char* callable, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) == 0 && (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0)) return;
  PyErr_Format(PyExc_TypeError, "%s() takes no arguments", callable);
  throw_python_error();
}

}  // namespace quorvel::python
