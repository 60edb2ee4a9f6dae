#include "layer/gil.hpp"

#include <atomic>
#include <csignal>
#include <utility>

#include "common/wait_hooks.hpp"

namespace quorvel::python {
namespace {

// Everything here may be touched by a worker thread, possibly after main has
// returned, so it is all trivially destructible: nothing is torn down at exit.

// How deeply this thread is inside calls into the module (deliveries on a
// library thread count as calls), while it holds the GIL.
[[gnu::tls_model("initial-exec")]] thread_local int entry_depth = 0;
// The depth a library wait put aside as it gave the GIL up.
[[gnu::tls_model("initial-exec")]] thread_local int depth_in_wait = 0;
// A handler on this thread dropped a KeyboardInterrupt.
[[gnu::tls_model("initial-exec")]] thread_local bool interrupt_pending = false;

void enter() noexcept { ++entry_depth; }

void leave() noexcept {
  if (--entry_depth == 0 && interrupt_pending) {
    interrupt_pending = false;
    PyErr_SetInterruptEx(SIGINT);
  }
}

void* give_up_gil_for_wait() noexcept {
  if (!this_thread_holds_gil()) return nullptr;
  depth_in_wait = std::exchange(entry_depth, 0);
  return PyEval_SaveThread();
}

void take_back_gil_after_wait(void* token) {
  if (token == nullptr) return;
  PyEval_RestoreThread(static_cast<PyThreadState*>(token));
  entry_depth = depth_in_wait;
}

constexpr WaitHooks kWaitHooks{give_up_gil_for_wait, take_back_gil_after_wait};

// References queued by threads without the GIL: a lock-free stack that only
// ever grows by push and shrinks by taking it whole.
constinit std::atomic<AnyThreadRef::Node*> deferred_head{nullptr};

// Set while a call to release_pending is queued with the interpreter: one is
// enough for everything pushed before it runs.
constinit std::atomic<bool> release_scheduled{false};

int release_pending(void* /*unused*/) {
  // Cleared first, so that a push after this point queues a call of its own.
  release_scheduled.exchange(false, std::memory_order_acq_rel);
  release_deferred();
  return 0;
}

void defer(std::unique_ptr<AnyThreadRef::Node> node) noexcept {
  AnyThreadRef::Node* pushed = node.release();  // owned by the stack until release_deferred
  pushed->next = deferred_head.load(std::memory_order_relaxed);
  while (!deferred_head.compare_exchange_weak(pushed->next, pushed, std::memory_order_release,
                                              std::memory_order_relaxed)) {
  }
  if (release_scheduled.exchange(true, std::memory_order_acq_rel)) return;
  // Without a pass the interpreter is exiting, and its exit hook releases
  // the queue. A full pending-call queue leaves it to the next entry.
  const InterpreterPass pass;
  if (!pass.granted() || Py_AddPendingCall(release_pending, nullptr) != 0) {
    release_scheduled.store(false, std::memory_order_relaxed);
  }
}

}  // namespace

bool this_thread_holds_gil() noexcept {
  return PyGILState_GetThisThreadState() != nullptr && PyGILState_Check() != 0;
}

void release_deferred() {
  if (deferred_head.load(std::memory_order_relaxed) == nullptr) return;
  AnyThreadRef::Node* next = deferred_head.exchange(nullptr, std::memory_order_acquire);
  while (next != nullptr) {
    std::unique_ptr<AnyThreadRef::Node> node(next);  // back in RAII hands
    next = node->next;
    // Released here rather than inside the node's noexcept destruction.
    const Ref object = std::move(node->object);
  }
}

ModuleEntry::ModuleEntry() {
  enter();
  release_deferred();
}

ModuleEntry::~ModuleEntry() { leave(); }

bool ModuleEntry::inside() noexcept { return entry_depth > 0; }

void interrupt_after_delivery() noexcept { interrupt_pending = true; }

void release_gil_for_waits() noexcept { set_wait_hooks(&kWaitHooks); }

DeliveryGil::DeliveryGil() {
  if (!ModuleEntry::inside()) {
    if (!pass_.emplace().granted()) return;
    state_ = PyGILState_Ensure();
    taken_ = true;
    if (interpreter_exiting()) return;
    enter();
    entered_ = true;
  }
  may_call_ = true;
  release_deferred();
}

DeliveryGil::~DeliveryGil() {
  // A thread the interpreter ends while it waits for the GIL unwinds through
  // here without it.
  if (!taken_ || !this_thread_holds_gil()) return;
  if (entered_) leave();
  PyGILState_Release(state_);
}

GilReleased::GilReleased() noexcept : depth_(std::exchange(entry_depth, 0)) { state_ = PyEval_SaveThread(); }

GilReleased::~GilReleased() noexcept(false) {
  PyEval_RestoreThread(state_);
  entry_depth = depth_;
}

AnyThreadRef::AnyThreadRef(Ref object) : node_(std::make_unique<Node>(Node{std::move(object)})) {}

AnyThreadRef::~AnyThreadRef() {
  if (node_->object && !this_thread_holds_gil()) defer(std::move(node_));
}

}  // namespace quorvel::python
