#pragma once

// The Listener class: one share of one Recorder, and the methods that
// convert their arguments and call the Recorder operation of the same name.
// It takes part in the cyclic GC through the handlers it registered. The
// class's surface (type spec, method table, docstrings) is surface.cpp.

#include <Python.h>

#include <memory>
#include <vector>

#include "recorder/recorder.hpp"

namespace quorvel::python {

class PythonHandler;

// Only ever touched with the GIL. The Recorder is reachable through its
// Listener alone, so `monitoring` is exact and changes only with the GIL.
struct ListenerObject {
  PyObject_HEAD
  std::shared_ptr<Recorder> recorder;  // set by __new__, unchanged until deallocation
  // What `on` and `on_audio` registered, in order; the Recorder owns them and
  // outlives this.
  std::vector<PythonHandler*> handlers;
  // Whether this Listener's own start and stop left it monitoring.
  bool monitoring;
};

// Creates this extension file's Listener type from `spec`; throws
// PythonErrorSet on failure. The type lives as long as the process.
PyObject* create_listener_type(PyType_Spec& spec);

// The Recorder behind `object`, or null when it is not a Listener.
Recorder* recorder_of(PyObject* object) noexcept;

namespace listener {
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
void tp_dealloc(PyObject* self);
int tp_traverse(PyObject* self, visitproc visit, void* arg);
int tp_clear(PyObject* self);

PyObject* on(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* on_audio(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* auto_record(PyObject* self, PyObject* unused);
PyObject* record(PyObject* self, PyObject* unused);
PyObject* request_permissions(PyObject* self, PyObject* unused);
PyObject* set_sample_rate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* set_output_dir(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* set_format(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* set_echo_removal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* start(PyObject* self, PyObject* unused);
PyObject* stop(PyObject* self, PyObject* unused);
PyObject* enter(PyObject* self, PyObject* unused);
PyObject* exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
}  // namespace listener

}  // namespace quorvel::python
