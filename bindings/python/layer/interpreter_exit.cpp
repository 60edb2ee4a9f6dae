#include "layer/interpreter_exit.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "layer/edge.hpp"
#include "layer/gil.hpp"

namespace quorvel::python {
namespace {

// Touched by threads that may outlive main: trivially destructible only.
constinit std::atomic<int> passes_out{0};

// Long enough for a handler in progress to return; short enough that one
// blocked for good does not hold up the exit much.
constexpr std::chrono::milliseconds kPassWait{1000};

void (*exit_work)() = nullptr;  // only touched with the GIL

// Runs first among the atexit hooks registered before the module was
// imported, last among those registered after it, with the GIL.
PyObject* on_exit(PyObject* /*module*/, PyObject* /*unused*/) {
  return call_edge([] {
    interpreter_exit_begun.store(true);  // sequentially consistent with the pass count: see InterpreterPass
    {
      // A thread with a pass may be waiting for the GIL to hand it back.
      const GilReleased released;
      const auto deadline = std::chrono::steady_clock::now() + kPassWait;
      while (passes_out.load() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (exit_work != nullptr) exit_work();
    release_deferred();  // what threads without the GIL gave up, now the last chance
    return none();
  });
}

PyMethodDef exit_hook = {"quorvel_exit_hook", on_exit, METH_NOARGS, nullptr};

}  // namespace

constinit std::atomic<bool> interpreter_exit_begun{false};

// Either the exit sees this pass counted, or this pass sees the exit begun:
// both sides write, then read the other's variable, all sequentially
// consistent.
InterpreterPass::InterpreterPass() noexcept {
  passes_out.fetch_add(1);
  granted_ = !interpreter_exit_begun.load();
  if (!granted_) passes_out.fetch_sub(1, std::memory_order_release);
}

InterpreterPass::~InterpreterPass() {
  if (granted_) passes_out.fetch_sub(1, std::memory_order_release);
}

void call_at_exit(void (*work)()) { exit_work = work; }

void register_exit_hook() {
  const Ref atexit = checked(PyImport_ImportModule("atexit"));
  const Ref hook = checked(PyCFunction_New(&exit_hook, nullptr));
  checked(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
}

}  // namespace quorvel::python
