#include "listener.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "layer/arguments.hpp"
#include "layer/edge.hpp"
#include "layer/gil.hpp"
#include "python_handler.hpp"

namespace quorvel::python {
namespace {

// This extension file's Listener type; it lives as long as the process.
PyTypeObject* listener_type = nullptr;

constexpr Parameters<1> kOn{"Listener.on", {"callback"}};
constexpr Parameters<1> kSetSampleRate{"Listener.set_sample_rate", {"hz"}};
constexpr Parameters<1> kSetOutputDir{"Listener.set_output_dir", {"path"}};
constexpr Parameters<3> kExit{"Listener.__exit__", {"_exc_type", "_exc_val", "_exc_tb"}};

// A Listener receiver, kept alive for the whole call.
struct Receiver {
  Ref hold;
  Recorder& recorder;
};

Receiver receiver(PyObject* self, const char* method) {
  Recorder* recorder = recorder_of(self);
  if (recorder == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() needs a Listener as self, not '%.200s'", method, Py_TYPE(self)->tp_name);
    throw_python_error();
  }
  return {Ref::borrow(self), *recorder};
}

void start_recorder(Recorder& recorder) {
  const Status status = recorder.start();
  if (status.ok()) return;
  const std::string message = to_string(status.error());
  PyErr_SetObject(PyExc_RuntimeError,
                  checked(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())))
                      .get());
  throw_python_error();
}

// An unsigned 32-bit value, as the C long it converts to read unsigned.
std::uint32_t sample_rate_from(PyObject* hz) {
  const long value = PyLong_AsLong(hz);
  if (value == -1 && PyErr_Occurred() != nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyObject* type = nullptr;
      PyObject* cause = nullptr;
      PyObject* traceback = nullptr;
      PyErr_Fetch(&type, &cause, &traceback);
      PyErr_NormalizeException(&type, &cause, &traceback);
      const Ref owned_type = Ref::steal(type);
      const Ref owned_cause = Ref::steal(cause);
      const Ref owned_traceback = Ref::steal(traceback);
      PyErr_Format(PyExc_TypeError, "%s() argument '%s': %S", kSetSampleRate.method, kSetSampleRate.names[0],
                   cause != nullptr ? cause : Py_None);
    }
    throw_python_error();
  }
  if (static_cast<unsigned long>(value) > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw_python_error();
  }
  return static_cast<std::uint32_t>(value);
}

std::string_view output_dir_from(PyObject* path) {
  if (!PyUnicode_Check(path)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.200s", kSetOutputDir.method,
                 kSetOutputDir.names[0], Py_TYPE(path)->tp_name);
    throw_python_error();
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(path, &size);
  if (utf8 == nullptr) throw_python_error();
  return {utf8, static_cast<std::size_t>(size)};
}

}  // namespace

PyObject* create_listener_type(PyType_Spec& spec) {
  if (listener_type == nullptr) {
    listener_type = reinterpret_cast<PyTypeObject*>(checked(PyType_FromSpec(&spec)).release());
  }
  return reinterpret_cast<PyObject*>(listener_type);
}

Recorder* recorder_of(PyObject* object) noexcept {
  if (listener_type == nullptr || !Py_IS_TYPE(object, listener_type)) return nullptr;
  return reinterpret_cast<ListenerObject*>(object)->recorder.get();
}

namespace listener {

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return call_edge([&] {
    reject_arguments("Listener", args, kwargs);
    std::shared_ptr<Recorder> recorder = Recorder::create();
    Ref self = checked(type->tp_alloc(type, 0));
    std::construct_at(&reinterpret_cast<ListenerObject*>(self.get())->recorder, std::move(recorder));
    return self;
  });
}

void tp_dealloc(PyObject* self) noexcept {
  // Instances of a heap type hold a reference to it.
  const Ref type = Ref::steal(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  // Releases this share only: a started Recorder keeps running.
  std::destroy_at(&reinterpret_cast<ListenerObject*>(self)->recorder);
  Py_TYPE(self)->tp_free(self);
}

PyObject* on(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return call_edge([&] {
    const auto [callback] = bind_arguments(kOn, args, nargs, kwnames);
    const Receiver listener = receiver(self, kOn.method);
    listener.recorder.on(std::make_unique<PythonHandler>(Ref::borrow(callback)));
    return none();
  });
}

PyObject* auto_record(PyObject* self, PyObject* /*unused*/) noexcept {
  return call_edge([&] {
    receiver(self, "Listener.auto_record").recorder.auto_record();
    return none();
  });
}

PyObject* record(PyObject* self, PyObject* /*unused*/) noexcept {
  return call_edge([&] {
    receiver(self, "Listener.record").recorder.record();
    return none();
  });
}

PyObject* request_permissions(PyObject* self, PyObject* /*unused*/) noexcept {
  return call_edge([&] {
    receiver(self, "Listener.request_permissions").recorder.request_permissions();
    return none();
  });
}

PyObject* set_sample_rate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return call_edge([&] {
    const auto [hz] = bind_arguments(kSetSampleRate, args, nargs, kwnames);
    const Receiver listener = receiver(self, kSetSampleRate.method);
    listener.recorder.set_sample_rate(sample_rate_from(hz));
    return none();
  });
}

PyObject* set_output_dir(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return call_edge([&] {
    const auto [path] = bind_arguments(kSetOutputDir, args, nargs, kwnames);
    const Receiver listener = receiver(self, kSetOutputDir.method);
    listener.recorder.set_output_dir(output_dir_from(path));
    return none();
  });
}

PyObject* start(PyObject* self, PyObject* /*unused*/) noexcept {
  return call_edge([&] {
    start_recorder(receiver(self, "Listener.start").recorder);
    return none();
  });
}

PyObject* stop(PyObject* self, PyObject* /*unused*/) noexcept {
  return call_edge([&] {
    receiver(self, "Listener.stop").recorder.stop();
    return none();
  });
}

PyObject* enter(PyObject* self, PyObject* /*unused*/) noexcept {
  return call_edge([&] {
    const Receiver listener = receiver(self, "Listener.__enter__");
    start_recorder(listener.recorder);
    return Ref::borrow(self);
  });
}

PyObject* exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return call_edge([&] {
    bind_arguments(kExit, args, nargs, kwnames);  // any three objects, ignored
    receiver(self, kExit.method).recorder.stop();
    return Ref::borrow(Py_False);
  });
}

}  // namespace listener
}  // namespace quorvel::python
