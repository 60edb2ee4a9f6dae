#pragma once

// The library's waits as a front end may need to see them. A call into the
// library may wait: for a sound server to answer a connection (up to its
// timeout), or for stopping monitor workers to end. A front end whose
// callers hold a lock of their own while they call in (the Python
// interpreter's GIL) gives that lock up for the length of such a wait, so
// that the threads the wait is for, or any other, are not held up by it.
//
// No hooks are set in the C library: its waits are plain waits.

namespace quorvel {

struct WaitHooks {
  // Called on the waiting thread before the wait; returns what `after`
  // needs to take back what it gave up (null for nothing).
  void* (*before)();
  // Called on the same thread after the wait. It may end the thread by a
  // forced unwind (the interpreter ends its threads so while it finalises).
  void (*after)(void* token);
};

// Set once, before any wait can use them (the Python module does so as it
// is set up); the object must live as long as the process.
void set_wait_hooks(const WaitHooks* hooks) noexcept;

// Brackets one wait with the hooks, if any are set. Not noexcept on the
// way out: see `after`.
class AroundWait {
 public:
  AroundWait() noexcept;
  AroundWait(const AroundWait&) = delete;
  AroundWait& operator=(const AroundWait&) = delete;
  ~AroundWait() noexcept(false);

 private:
  const WaitHooks* hooks_;
  void* token_ = nullptr;
};

}  // namespace quorvel
