#pragma once

// The one owning reference type of the binding: every strong reference the
// module holds lives in a Ref, so no method body counts references by hand.

#include <Python.h>

#include <utility>

#include "layer/interpreter_exit.hpp"

namespace quorvel::python {

// True when this thread holds the GIL of a live interpreter. A thread with
// no thread state (a library thread, or any thread after the interpreter
// has been finalised) never does.
bool this_thread_holds_gil() noexcept;

// Whether the interpreter is finalising: public as Py_IsFinalizing from
// CPython 3.13, where the private _Py_IsFinalizing of 3.11 and 3.12 is gone.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Null or one strong reference. Creating, moving and reading need nothing;
// destroying or assigning a non-null Ref needs the GIL.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference, such as a C API call's result (may be null).
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* object) noexcept { return Ref(Py_XNewRef(object)); }

  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) {  // releases the old object: see the destructor
    Ref old(std::exchange(object_, std::exchange(other.object_, nullptr)));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // Not noexcept: a release may run Python code, during which the
  // interpreter may end this thread by unwinding it. A thread it ends that
  // way unwinds without the GIL: what its frames hold is left to the dying
  // interpreter, as the interpreter does with its own frames. That can only
  // happen once the exit has begun, which the first test checks cheaply.
  ~Ref() noexcept(false) {
    if (object_ == nullptr) return;
    if (!interpreter_exiting() || !interpreter_finalizing() || this_thread_holds_gil()) Py_DECREF(object_);
  }

  PyObject* get() const noexcept { return object_; }
  // Hands the reference to the caller, typically the interpreter.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

inline Ref none() { return Ref::borrow(Py_None); }

}  // namespace quorvel::python
