#pragma once

// GIL bookkeeping: which threads are inside a call into the module, and the
// references dropped by threads without the GIL.

#include <Python.h>

#include <memory>

#include "layer/ref.hpp"

namespace quorvel::python {

// True when this thread holds the GIL of a live interpreter. A thread with
// no thread state (the monitor's worker, or any thread after the
// interpreter has been finalised) never does.
bool this_thread_holds_gil() noexcept;

// Releases the references that threads without the GIL have queued.
// Needs the GIL; cheap when the queue is empty.
void release_deferred() noexcept;

// Marks this thread as inside a call into the module for the object's
// lifetime. The thread holds the GIL; entering also releases deferred
// references.
class ModuleEntry {
 public:
  ModuleEntry() noexcept;
  ModuleEntry(const ModuleEntry&) = delete;
  ModuleEntry& operator=(const ModuleEntry&) = delete;
  ~ModuleEntry();

  static bool inside() noexcept;
};

// Holds the GIL for one handler call: takes it only when this thread is not
// already inside a call into the module.
class DeliveryGil {
 public:
  DeliveryGil() noexcept;
  DeliveryGil(const DeliveryGil&) = delete;
  DeliveryGil& operator=(const DeliveryGil&) = delete;
  ~DeliveryGil();

 private:
  bool taken_;
  PyGILState_STATE state_{};
};

// A strong reference that may be given up on any thread. With the GIL it is
// released at once; without it, it is queued for release_deferred. Its queue
// entry is allocated up front so that giving it up cannot fail.
class AnyThreadRef {
 public:
  explicit AnyThreadRef(Ref object);
  AnyThreadRef(const AnyThreadRef&) = delete;
  AnyThreadRef& operator=(const AnyThreadRef&) = delete;
  ~AnyThreadRef();

  PyObject* get() const noexcept { return node_->object.get(); }

  struct Node {
    Ref object;
    Node* next = nullptr;
  };

 private:
  std::unique_ptr<Node> node_;
};

}  // namespace quorvel::python
