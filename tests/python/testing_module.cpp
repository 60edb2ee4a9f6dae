// _quorvel_testing: a test-only module built from the binding's own code. It
// has its own Listener class (same spec, same methods) plus hooks that reach
// what only the core can produce: events of every kind, monitor
// notifications, deliveries from threads the interpreter never started.
// Never installed; its Listener objects are only ever passed to its own hooks.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/internal_error.hpp"
#include "common/wait_hooks.hpp"
#include "core_route.hpp"
#include "layer/edge.hpp"
#include "layer/gil.hpp"
#include "layer/module_init.hpp"
#include "listener.hpp"
#include "test_access.hpp"
#include "surface.hpp"

namespace quorvel::python {
namespace {

Recorder& recorder_from(PyObject* object) {
  Recorder* recorder = recorder_of(object);
  if (recorder == nullptr) {
    PyErr_SetString(PyExc_TypeError, "expected a _quorvel_testing.Listener");
    throw_python_error();
  }
  return *recorder;
}

// str (as UTF-8) or bytes (as they are, so tests can pass invalid UTF-8).
std::string bytes_of(PyObject* object) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyUnicode_Check(object)) {
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) throw_python_error();
    return {utf8, static_cast<std::size_t>(size)};
  }
  if (PyBytes_AsStringAndSize(object, &data, &size) < 0) throw_python_error();
  return {data, static_cast<std::size_t>(size)};
}

std::vector<std::string> list_of(PyObject* sequence) {
  Ref items = checked(PySequence_Fast(sequence, "speakers must be a sequence"));
  std::vector<std::string> texts;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    texts.push_back(bytes_of(PySequence_Fast_GET_ITEM(items.get(), i)));
  }
  return texts;
}

void parse(PyObject* args, const char* format, auto*... out) {
  if (PyArg_ParseTuple(args, format, out...) == 0) throw_python_error();
}

std::int32_t int32_of(PyObject* object) {
  const long value = PyLong_AsLong(object);
  if (value == -1 && PyErr_Occurred() != nullptr) throw_python_error();
  if (value < INT32_MIN || value > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "field out of range");
    throw_python_error();
  }
  return static_cast<std::int32_t>(value);
}

// (kind number, *fields in the kind's order) -> the Event.
Event event_from(int kind, PyObject* fields) {
  const auto names = testing::fields_of(kind);
  if (names.empty() && kind != static_cast<int>(EventKind::PermissionsGranted)) {
    PyErr_Format(PyExc_ValueError, "no event kind %d", kind);
    throw_python_error();
  }
  if (PyTuple_GET_SIZE(fields) != static_cast<Py_ssize_t>(names.size())) {
    PyErr_Format(PyExc_TypeError, "event kind %d takes %zu fields, got %zd", kind, names.size(),
                 PyTuple_GET_SIZE(fields));
    throw_python_error();
  }
  testing::EventFields event;
  event.kind = kind;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* field = PyTuple_GET_ITEM(fields, static_cast<Py_ssize_t>(i));
    using enum testing::Field;
    switch (names[i]) {
      case App: event.app = bytes_of(field); break;
      case Title: event.title = bytes_of(field); break;
      case MixedPath: event.mixed_path = bytes_of(field); break;
      case OthersPath: event.others_path = bytes_of(field); break;
      case SelfPath: event.self_path = bytes_of(field); break;
      case Message: event.message = bytes_of(field); break;
      case Speakers: event.speakers = list_of(field); break;
      case Pid: {
        const unsigned long pid = PyLong_AsUnsignedLongMask(field);
        if (pid == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr) throw_python_error();
        event.pid = static_cast<std::uint32_t>(pid);
        break;
      }
      case Permission: event.permission = int32_of(field); break;
      case Status: event.status = int32_of(field); break;
      case CaptureKind: event.capture_kind = int32_of(field); break;
      case Capturing: {
        const int truth = PyObject_IsTrue(field);
        if (truth < 0) throw_python_error();
        event.capturing = truth != 0;
        break;
      }
    }
  }
  return *testing::make_event(std::move(event));
}

// Splits (listener, kind, *fields).
struct EmitArguments {
  Recorder& recorder;
  Event event;
};

EmitArguments emit_arguments(PyObject* args) {
  if (PyTuple_GET_SIZE(args) < 2) {
    PyErr_SetString(PyExc_TypeError, "expected (listener, kind, *fields)");
    throw_python_error();
  }
  Recorder& recorder = recorder_from(PyTuple_GET_ITEM(args, 0));
  const long kind = PyLong_AsLong(PyTuple_GET_ITEM(args, 1));
  if (kind == -1 && PyErr_Occurred() != nullptr) throw_python_error();
  Ref fields = checked(PyTuple_GetSlice(args, 2, PyTuple_GET_SIZE(args)));
  return {recorder, event_from(static_cast<int>(kind), fields.get())};
}

// Runs `work` on a new thread that the interpreter has never seen, and
// joins it with the GIL given up. A failure on that thread is rethrown here.
class ForeignThread {
 public:
  template <class Work>
  explicit ForeignThread(Work work)
      : thread_([this, work = std::move(work)] {
          shield(work, [this] { failure_ = std::current_exception(); });
        }) {}
  ForeignThread(const ForeignThread&) = delete;
  ForeignThread& operator=(const ForeignThread&) = delete;
  ~ForeignThread() {
    if (thread_.joinable()) wait();
  }

  void join() {
    wait();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  // The thread may need the GIL to finish.
  void wait() {
    const GilReleased released;
    thread_.join();
  }

  std::exception_ptr failure_;
  std::thread thread_;
};

// Set by the gate handler whenever a delivery passes it.
constinit std::atomic<bool> gate_passed{false};

class GateHandler final : public EventHandler {
 public:
  void operator()(const Event& /*event*/) const override { gate_passed.store(true, std::memory_order_release); }
};

// Fails internally on events of one kind, as a corrupt core would.
class FailingHandler final : public EventHandler {
 public:
  FailingHandler(std::string message, EventKind kind) : message_(std::move(message)), kind_(kind) {}
  void operator()(const Event& event) const override {
    if (event.kind() == kind_) throw InternalError(message_);
  }

 private:
  std::string message_;
  EventKind kind_;
};

PyObject* emit(PyObject* /*module*/, PyObject* args) {
  return call_edge([&] {
    EmitArguments emit = emit_arguments(args);
    RecorderTestAccess::emit(emit.recorder, emit.event);
    return none();
  });
}

PyObject* emit_on_new_thread(PyObject* /*module*/, PyObject* args) {
  return call_edge([&] {
    EmitArguments emit = emit_arguments(args);
    ForeignThread([&] { RecorderTestAccess::emit(emit.recorder, emit.event); }).join();
    return none();
  });
}

// A library thread that delivers PermissionsGranted over and over until the
// process ends, whatever becomes of the interpreter meanwhile.
PyObject* emit_forever(PyObject* /*module*/, PyObject* listener) {
  return call_edge([&] {
    std::thread([recorder = recorder_from(listener).shared_from_this()] {
      for (;;) RecorderTestAccess::emit(*recorder, Event(events::PermissionsGranted{}));
    }).detach();
    return none();
  });
}

// Shares of Recorders held by threads Python never saw, until the next
// release_held_shares: stands in for a library thread letting go last.
constinit std::atomic<unsigned> hold_generation{0};

PyObject* hold_share(PyObject* /*module*/, PyObject* listener) {
  return call_edge([&] {
    std::thread([recorder = recorder_from(listener).shared_from_this(),
                 generation = hold_generation.load()]() mutable {
      hold_generation.wait(generation);
      recorder.reset();
    }).detach();
    return none();
  });
}

PyObject* release_held_shares(PyObject* /*module*/, PyObject* /*unused*/) {
  return call_edge([] {
    hold_generation.fetch_add(1);
    hold_generation.notify_all();
    return none();
  });
}

PyObject* feed_detected(PyObject* /*module*/, PyObject* args) {
  return call_edge([&] {
    PyObject* listener = nullptr;
    const char* app = nullptr;
    unsigned int pid = 0;
    parse(args, "OsI", &listener, &app, &pid);
    RecorderTestAccess::feed(recorder_from(listener), testing::detected(app, pid));
    return none();
  });
}

PyObject* feed_ended(PyObject* /*module*/, PyObject* args) {
  return call_edge([&] {
    PyObject* listener = nullptr;
    const char* app = nullptr;
    parse(args, "Os", &listener, &app);
    RecorderTestAccess::feed(recorder_from(listener), testing::ended(app));
    return none();
  });
}

PyObject* add_gate(PyObject* /*module*/, PyObject* listener) {
  return call_edge([&] {
    recorder_from(listener).on(std::make_unique<GateHandler>());
    return none();
  });
}

PyObject* add_failing_handler(PyObject* /*module*/, PyObject* args) {
  return call_edge([&] {
    PyObject* listener = nullptr;
    const char* message = nullptr;
    int kind = 0;
    parse(args, "Osi", &listener, &message, &kind);
    recorder_from(listener).on(std::make_unique<FailingHandler>(message, static_cast<EventKind>(kind)));
    return none();
  });
}

// (listener, action): a new thread delivers PermissionsGranted; once it has
// passed the gate (registered first) it holds the handler registry and waits
// for the GIL to call the next handler. Then action() runs on this thread,
// still holding the GIL, and the thread is joined.
PyObject* deliver_while(PyObject* /*module*/, PyObject* args) {
  return call_edge([&] {
    PyObject* listener = nullptr;
    PyObject* action = nullptr;
    parse(args, "OO", &listener, &action);
    Recorder& recorder = recorder_from(listener);
    gate_passed.store(false, std::memory_order_relaxed);
    ForeignThread delivery([&] { RecorderTestAccess::emit(recorder, Event(events::PermissionsGranted{})); });
    while (!gate_passed.load(std::memory_order_acquire)) std::this_thread::yield();
    Ref result = Ref::steal(PyObject_CallNoArgs(action));
    delivery.join();
    if (!result) throw_python_error();
    return none();
  });
}

// (listener, action): inside one of the library's waits, as record() and
// start() make them, calls action() on a thread that has to take the GIL (it
// returns once the action ran), then delivers PermissionsGranted on this
// thread, still inside the wait.
PyObject* wait_in_core(PyObject* /*module*/, PyObject* args) {
  return call_edge([&] {
    PyObject* listener = nullptr;
    PyObject* action = nullptr;
    parse(args, "OO", &listener, &action);
    Recorder& recorder = recorder_from(listener);
    const AroundWait wait;
    // Joined as it is: this thread has no GIL to give up here.
    std::thread([action] {
      const PyGILState_STATE state = PyGILState_Ensure();
      if (PyObject* result = PyObject_CallNoArgs(action)) {
        Py_DECREF(result);
      } else {
        PyErr_Print();
      }
      PyGILState_Release(state);
    }).join();
    RecorderTestAccess::emit(recorder, Event(events::PermissionsGranted{}));
    return none();
  });
}

PyObject* settings(PyObject* /*module*/, PyObject* listener) {
  return call_edge([&] {
    Recorder& recorder = recorder_from(listener);
    const Path output_dir = RecorderTestAccess::output_dir(recorder);
    const std::string_view format = capture::name(RecorderTestAccess::format(recorder));
    return checked(Py_BuildValue("(y#ks#)", output_dir.data(), static_cast<Py_ssize_t>(output_dir.size()),
                                 static_cast<unsigned long>(RecorderTestAccess::sample_rate(recorder)),
                                 format.data(), static_cast<Py_ssize_t>(format.size())));
  });
}

PyObject* is_monitoring(PyObject* /*module*/, PyObject* listener) {
  return call_edge([&] {
    return Ref::borrow(RecorderTestAccess::monitor(recorder_from(listener)) != nullptr ? Py_True : Py_False);
  });
}

PyObject* internal_error_class(PyObject* /*module*/, PyObject* /*unused*/) {
  return call_edge([] { return Ref::borrow(internal_error_type()); });
}

PyMethodDef testing_functions[] = {
    {"emit", emit, METH_VARARGS, "emit(listener, kind, *fields): deliver one event on this thread"},
    {"emit_on_new_thread", emit_on_new_thread, METH_VARARGS,
     "emit_on_new_thread(listener, kind, *fields): deliver one event on a thread Python never saw"},
    {"emit_forever", emit_forever, METH_O,
     "emit_forever(listener): a thread Python never saw delivers PermissionsGranted until the process ends"},
    {"hold_share", hold_share, METH_O,
     "hold_share(listener): a thread Python never saw holds a share of its Recorder until release_held_shares()"},
    {"release_held_shares", release_held_shares, METH_NOARGS,
     "release_held_shares(): those threads let go, after this call has returned or meanwhile"},
    {"feed_detected", feed_detected, METH_VARARGS, "feed_detected(listener, app, pid): a Detected notification"},
    {"feed_ended", feed_ended, METH_VARARGS, "feed_ended(listener, app): an Ended notification"},
    {"add_gate", add_gate, METH_O, "add_gate(listener): register the gate handler deliver_while waits for"},
    {"add_failing_handler", add_failing_handler, METH_VARARGS,
     "add_failing_handler(listener, message, kind): register a handler that fails internally on that kind"},
    {"deliver_while", deliver_while, METH_VARARGS,
     "deliver_while(listener, action): call action() while another thread's delivery waits for the GIL"},
    {"wait_in_core", wait_in_core, METH_VARARGS,
     "wait_in_core(listener, action): inside a library wait, action() on another thread, then a delivery here"},
    {"settings", settings, METH_O, "settings(listener) -> (output_dir bytes, sample_rate, format)"},
    {"is_monitoring", is_monitoring, METH_O, "is_monitoring(listener): whether the monitor slot holds a monitor"},
    {"internal_error_class", internal_error_class, METH_NOARGS, "the internal-failure exception class"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef testing_module = {
    PyModuleDef_HEAD_INIT, "_quorvel_testing", "", 0, testing_functions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quorvel::python

PyMODINIT_FUNC PyInit__quorvel_testing() {
  return quorvel::python::init_module_once(quorvel::python::testing_module, quorvel::python::populate_module);
}
