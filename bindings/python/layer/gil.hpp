#pragma once

// GIL bookkeeping: which threads are inside a call into the module, and the
// references dropped by threads without the GIL.
//
// Any call that may take the GIL or run Python code may end the calling
// thread while the interpreter finalises (it unwinds the thread's stack), so
// none of the functions making such calls is noexcept.

#include <Python.h>

#include <memory>
#include <optional>

#include "layer/interpreter_exit.hpp"
#include "layer/ref.hpp"

namespace quorvel::python {

// Releases the references that threads without the GIL have queued.
// Needs the GIL; cheap when the queue is empty.
void release_deferred();

// Marks this thread as inside a call into the module for the object's
// lifetime. The thread holds the GIL; entering also releases deferred
// references. A handler's dropped KeyboardInterrupt is raised again as the
// outermost entry (or delivery, on a library thread) of this thread ends.
class ModuleEntry {
 public:
  ModuleEntry();
  ModuleEntry(const ModuleEntry&) = delete;
  ModuleEntry& operator=(const ModuleEntry&) = delete;
  ~ModuleEntry();

  // Whether this thread holds the GIL for the module: inside a call into
  // it, or delivering on a library thread, and not in a wait that gave the
  // GIL up.
  static bool inside() noexcept;
};

// Raises SIGINT's KeyboardInterrupt again once this thread's outermost call
// into the module (or delivery) has ended: every handler of the event still
// runs, and the program is interrupted at its next bytecode boundary.
void interrupt_after_delivery() noexcept;

// Installs the core's wait hooks: a thread that holds the GIL gives it up
// for the library's waits, and is outside the module meanwhile, so that a
// delivery on it would take the GIL again. Once, as the module is set up.
void release_gil_for_waits() noexcept;

// Holds the GIL for one handler call: takes it only when this thread is not
// already inside a call into the module, and then only with an interpreter
// pass, held until the GIL is given back. Without a pass, or when the
// interpreter's exit began while this thread waited for the GIL, the handler
// must not be called.
class DeliveryGil {
 public:
  DeliveryGil();
  DeliveryGil(const DeliveryGil&) = delete;
  DeliveryGil& operator=(const DeliveryGil&) = delete;
  ~DeliveryGil();

  bool may_call() const noexcept { return may_call_; }

 private:
  std::optional<InterpreterPass> pass_;
  PyGILState_STATE state_{};
  bool taken_ = false;
  bool entered_ = false;
  bool may_call_ = false;
};

// Gives the GIL up for its lifetime; the thread must hold it. Meanwhile the
// thread is outside the module: a delivery on it takes the GIL again.
class GilReleased {
 public:
  GilReleased() noexcept;
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;
  // Taking the GIL back may end the thread while the interpreter finalises.
  ~GilReleased() noexcept(false);

 private:
  PyThreadState* state_;
  int depth_;
};

// A strong reference that may be given up on any thread. With the GIL it is
// released at once; without it, it is queued, and a call the interpreter runs
// soon on its main thread releases it (at the latest, its exit does). Its
// queue entry is allocated up front so that giving it up cannot fail.
class AnyThreadRef {
 public:
  explicit AnyThreadRef(Ref object);
  AnyThreadRef(const AnyThreadRef&) = delete;
  AnyThreadRef& operator=(const AnyThreadRef&) = delete;
  ~AnyThreadRef();

  // Null once reset. Needs the GIL, as does reset.
  PyObject* get() const noexcept { return node_->object.get(); }
  void reset() { node_->object = Ref(); }

  struct Node {
    Ref object;
    Node* next = nullptr;
  };

 private:
  std::unique_ptr<Node> node_;
};

}  // namespace quorvel::python
