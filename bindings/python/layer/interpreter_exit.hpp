#pragma once

// The interpreter's exit as threads without the GIL see it. Such a thread (a
// library thread delivering an event, or one giving up a reference) touches
// the interpreter only while it holds a pass. Passes are refused once exit
// has begun, and exit waits a short while for the passes still out, so no
// handler starts after the interpreter has begun to finalise and no thread
// queues work with an interpreter that is gone. Exit is noticed by a hook in
// the interpreter's atexit list, which runs while the interpreter is intact.

#include <atomic>

namespace quorvel::python {

class InterpreterPass {
 public:
  InterpreterPass() noexcept;
  InterpreterPass(const InterpreterPass&) = delete;
  InterpreterPass& operator=(const InterpreterPass&) = delete;
  ~InterpreterPass();

  // False once the interpreter's exit has begun: touch nothing then.
  bool granted() const noexcept { return granted_; }

 private:
  bool granted_;
};

// Set when the interpreter's exit begins, never cleared: a module cannot be
// set up again in a later interpreter of this process. Read it through
// interpreter_exiting().
extern std::atomic<bool> interpreter_exit_begun;

inline bool interpreter_exiting() noexcept { return interpreter_exit_begun.load(std::memory_order_acquire); }

// Adds the exit hook to the interpreter's atexit list. Needs the GIL;
// throws PythonErrorSet on failure.
void register_exit_hook();

// Sets what the exit hook runs, with the GIL, once no pass is out: a last
// chance to give up objects that library threads might otherwise hold past
// the interpreter's end. One function; a later call replaces it.
void call_at_exit(void (*work)());

}  // namespace quorvel::python
