#include "layer/gil.hpp"

#include <atomic>

namespace quorvel::python {
namespace {

// Everything here may be touched by a worker thread, possibly after main has
// returned, so it is all trivially destructible: nothing is torn down at exit.

// How deeply this thread is inside calls into the module.
[[gnu::tls_model("initial-exec")]] thread_local int entry_depth = 0;

// References queued by threads without the GIL: a lock-free stack that only
// ever grows by push and shrinks by taking it whole.
constinit std::atomic<AnyThreadRef::Node*> deferred_head{nullptr};

void defer(std::unique_ptr<AnyThreadRef::Node> node) noexcept {
  AnyThreadRef::Node* pushed = node.release();  // owned by the stack until release_deferred
  pushed->next = deferred_head.load(std::memory_order_relaxed);
  while (!deferred_head.compare_exchange_weak(pushed->next, pushed, std::memory_order_release,
                                              std::memory_order_relaxed)) {
  }
}

}  // namespace

bool this_thread_holds_gil() noexcept {
  return PyGILState_GetThisThreadState() != nullptr && PyGILState_Check() != 0;
}

void release_deferred() noexcept {
  if (deferred_head.load(std::memory_order_relaxed) == nullptr) return;
  AnyThreadRef::Node* next = deferred_head.exchange(nullptr, std::memory_order_acquire);
  while (next != nullptr) {
    std::unique_ptr<AnyThreadRef::Node> node(next);  // back in RAII hands; releases its object
    next = node->next;
  }
}

ModuleEntry::ModuleEntry() noexcept {
  ++entry_depth;
  release_deferred();
}

ModuleEntry::~ModuleEntry() { --entry_depth; }

bool ModuleEntry::inside() noexcept { return entry_depth > 0; }

DeliveryGil::DeliveryGil() noexcept : taken_(!ModuleEntry::inside()) {
  if (taken_) state_ = PyGILState_Ensure();
  release_deferred();
}

DeliveryGil::~DeliveryGil() {
  if (taken_) PyGILState_Release(state_);
}

AnyThreadRef::AnyThreadRef(Ref object) : node_(std::make_unique<Node>(Node{std::move(object)})) {}

AnyThreadRef::~AnyThreadRef() {
  if (!this_thread_holds_gil()) defer(std::move(node_));
}

}  // namespace quorvel::python
