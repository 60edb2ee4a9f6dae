#include "listener.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/encoder.hpp"
#include "layer/arguments.hpp"
#include "layer/edge.hpp"
#include "layer/gil.hpp"
#include "layer/interpreter_exit.hpp"
#include "python_handler.hpp"

namespace quorvel::python {
namespace {

// This extension file's Listener type; it lives as long as the process.
PyTypeObject* listener_type = nullptr;

constexpr Parameters<1> kOn{"Listener.on", {"callback"}};
constexpr Parameters<1> kOnAudio{"Listener.on_audio", {"callback"}};
constexpr Parameters<1> kSetSampleRate{"Listener.set_sample_rate", {"hz"}};
constexpr Parameters<1> kSetOutputDir{"Listener.set_output_dir", {"path"}};
constexpr Parameters<1> kSetFormat{"Listener.set_format", {"format"}};
constexpr Parameters<1> kSetEchoRemoval{"Listener.set_echo_removal", {"enabled"}};
constexpr Parameters<3> kExit{"Listener.__exit__", {"_exc_type", "_exc_val", "_exc_tb"}};

ListenerObject& as_listener(PyObject* self) noexcept { return *reinterpret_cast<ListenerObject*>(self); }

// A Listener receiver. The caller's reference keeps it alive for the whole
// call, and its share of the Recorder with it.
ListenerObject& receiver(PyObject* self, const char* method) {
  if (recorder_of(self) == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() needs a Listener as self, not '%.200s'", method, Py_TYPE(self)->tp_name);
    throw_python_error();
  }
  return as_listener(self);
}

void start_recorder(ListenerObject& listener) {
  const bool was_monitoring = std::exchange(listener.monitoring, true);  // kept on a failure that unwinds
  const Status status = listener.recorder->start();
  listener.monitoring = status.ok() || was_monitoring;
  if (status.ok()) return;
  const std::string message = to_string(status.error());
  PyErr_SetObject(PyExc_RuntimeError,
                  checked(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())))
                      .get());
  throw_python_error();
}

void stop_recorder(ListenerObject& listener) {
  listener.recorder->stop();
  listener.monitoring = false;
}

void release_handlers(const std::vector<PythonHandler*>& handlers) {
  for (PythonHandler* handler : handlers) handler->release_callable();
}

// Handlers whose Listener has gone while their Recorder lives on: it is
// monitoring, or a stopped monitor's worker has yet to let go of it. Once the
// interpreter's exit has begun no handler can be called any more, and their
// objects are given up then, with the GIL, rather than never.
struct Orphan {
  std::weak_ptr<Recorder> recorder;
  std::vector<PythonHandler*> handlers;
};
std::vector<Orphan> orphans;

void remember_orphan(ListenerObject& listener) noexcept {
  std::erase_if(orphans, [](const Orphan& orphan) { return orphan.recorder.expired(); });
  try {
    orphans.push_back({listener.recorder, std::move(listener.handlers)});
  } catch (const std::bad_alloc&) {
    // Left to the Recorder's own end, whenever that comes.
  }
}

void release_orphans() {
  for (const Orphan& orphan : std::exchange(orphans, {})) {
    // Held while releasing: it may end here instead of on its worker.
    if (const auto recorder = orphan.recorder.lock()) release_handlers(orphan.handlers);
  }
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

// The UTF-8 of the str argument of `parameters`' one parameter.
std::string_view str_from(const Parameters<1>& parameters, PyObject* text) {
  if (!PyUnicode_Check(text)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.200s", parameters.method,
                 parameters.names[0], Py_TYPE(text)->tp_name);
    throw_python_error();
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 == nullptr) throw_python_error();
  return {utf8, static_cast<std::size_t>(size)};
}

capture::Format format_from(PyObject* format) {
  const auto known = capture::format_named(str_from(kSetFormat, format));
  if (!known) {
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be 'wav', 'flac' or 'opus', not %R", kSetFormat.method,
                 kSetFormat.names[0], format);
    throw_python_error();
  }
  return *known;
}

}  // namespace

PyObject* create_listener_type(PyType_Spec& spec) {
  if (listener_type == nullptr) {
    listener_type = reinterpret_cast<PyTypeObject*>(checked(PyType_FromSpec(&spec)).release());
    call_at_exit(release_orphans);
  }
  return reinterpret_cast<PyObject*>(listener_type);
}

Recorder* recorder_of(PyObject* object) noexcept {
  if (listener_type == nullptr || !Py_IS_TYPE(object, listener_type)) return nullptr;
  return reinterpret_cast<ListenerObject*>(object)->recorder.get();
}

namespace listener {

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_edge([&] {
    reject_arguments("Listener", args, kwargs);
    std::shared_ptr<Recorder> recorder = Recorder::create();
    Ref self = checked(type->tp_alloc(type, 0));
    ListenerObject& listener = as_listener(self.get());
    std::construct_at(&listener.recorder, std::move(recorder));
    std::construct_at(&listener.handlers);
    listener.monitoring = false;
    return self;
  });
}

void tp_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  // Instances of a heap type hold a reference to it.
  const Ref type = Ref::steal(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  ListenerObject& listener = as_listener(self);
  if (interpreter_exiting() || listener.recorder.use_count() == 1) {
    // Nothing can call the handlers any more. Their objects are given up
    // here rather than in the Recorder's noexcept destruction: releasing one
    // runs Python code, inside which the interpreter may end this thread by
    // unwinding it.
    release_handlers(listener.handlers);
  } else if (!listener.handlers.empty()) {
    remember_orphan(listener);
  }
  std::destroy_at(&listener.handlers);
  // Releases this share only: a started Recorder keeps running.
  std::destroy_at(&listener.recorder);
  Py_TYPE(self)->tp_free(self);
}

// The handlers' objects belong to this Listener's garbage-collected graph
// while it is not monitoring: then nothing else can deliver to them any more
// but deliveries already in progress, which hold their own reference.
// Monitoring, its monitor keeps them alive and they are not ours to report.
int tp_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const ListenerObject& listener = as_listener(self);
  if (listener.monitoring) return 0;
  for (const PythonHandler* handler : listener.handlers) Py_VISIT(handler->callable());
  return 0;
}

int tp_clear(PyObject* self) {
  const ListenerObject& listener = as_listener(self);
  if (!listener.monitoring) release_handlers(listener.handlers);
  return 0;
}

// Registers `callback` through `add` (the Recorder's on or on_audio); the
// listener keeps the handler's address so the collector can see its object.
template <class Add>
PyObject* register_handler(const Parameters<1>& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, Add add) {
  return call_edge([&] {
    const auto [callback] = bind_arguments(signature, args, nargs, kwnames);
    ListenerObject& listener = receiver(self, signature.method);
    listener.handlers.reserve(listener.handlers.size() + 1);
    auto handler = std::make_unique<PythonHandler>(Ref::borrow(callback));
    PythonHandler* registered = handler.get();
    add(*listener.recorder, std::move(handler));
    listener.handlers.push_back(registered);
    return none();
  });
}

PyObject* on(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return register_handler(kOn, self, args, nargs, kwnames,
                          [](Recorder& recorder, std::unique_ptr<PythonHandler> h) { recorder.on(std::move(h)); });
}

PyObject* on_audio(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return register_handler(kOnAudio, self, args, nargs, kwnames,
                          [](Recorder& recorder, std::unique_ptr<PythonHandler> h) { recorder.on_audio(std::move(h)); });
}

PyObject* auto_record(PyObject* self, PyObject* /*unused*/) {
  return call_edge([&] {
    receiver(self, "Listener.auto_record").recorder->auto_record();
    return none();
  });
}

PyObject* record(PyObject* self, PyObject* /*unused*/) {
  return call_edge([&] {
    receiver(self, "Listener.record").recorder->record();
    return none();
  });
}

PyObject* request_permissions(PyObject* self, PyObject* /*unused*/) {
  return call_edge([&] {
    receiver(self, "Listener.request_permissions").recorder->request_permissions();
    return none();
  });
}

PyObject* set_sample_rate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_edge([&] {
    const auto [hz] = bind_arguments(kSetSampleRate, args, nargs, kwnames);
    receiver(self, kSetSampleRate.method).recorder->set_sample_rate(sample_rate_from(hz));
    return none();
  });
}

PyObject* set_output_dir(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_edge([&] {
    const auto [path] = bind_arguments(kSetOutputDir, args, nargs, kwnames);
    receiver(self, kSetOutputDir.method).recorder->set_output_dir(str_from(kSetOutputDir, path));
    return none();
  });
}

PyObject* set_format(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_edge([&] {
    const auto [format] = bind_arguments(kSetFormat, args, nargs, kwnames);
    receiver(self, kSetFormat.method).recorder->set_format(format_from(format));
    return none();
  });
}

PyObject* set_echo_removal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_edge([&] {
    const auto [enabled] = bind_arguments(kSetEchoRemoval, args, nargs, kwnames);
    // A bool and nothing else: 0 or "no" passed by mistake would read as a
    // choice.
    if (!PyBool_Check(enabled)) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bool, not %.200s", kSetEchoRemoval.method,
                   kSetEchoRemoval.names[0], Py_TYPE(enabled)->tp_name);
      throw_python_error();
    }
    receiver(self, kSetEchoRemoval.method).recorder->set_echo_removal(enabled == Py_True);
    return none();
  });
}

PyObject* start(PyObject* self, PyObject* /*unused*/) {
  return call_edge([&] {
    start_recorder(receiver(self, "Listener.start"));
    return none();
  });
}

PyObject* stop(PyObject* self, PyObject* /*unused*/) {
  return call_edge([&] {
    stop_recorder(receiver(self, "Listener.stop"));
    return none();
  });
}

PyObject* enter(PyObject* self, PyObject* /*unused*/) {
  return call_edge([&] {
    start_recorder(receiver(self, "Listener.__enter__"));
    return Ref::borrow(self);
  });
}

PyObject* exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_edge([&] {
    bind_arguments(kExit, args, nargs, kwnames);  // any three objects, ignored
    stop_recorder(receiver(self, kExit.method));
    return Ref::borrow(Py_False);
  });
}

}  // namespace listener
}  // namespace quorvel::python
