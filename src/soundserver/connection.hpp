#pragma once

// One client connection to the sound server: a libpulse mainloop and its
// context.
//
// Threads. Who runs libpulse's callbacks depends on the loop:
// - Loop::Thread: libpulse's mainloop thread, started by open() and ended by
//   the destructor, always listening (the detector: events are to be seen at
//   once). Callbacks run there with the mainloop lock held; they may only
//   update state guarded by that lock and signal(). They never call sinks,
//   handlers or any quorvel operation, and nothing they call may stop, wait
//   on or free the mainloop ("Assertion '!in_worker(m)'").
// - Loop::Owner: no thread of libpulse's. Callbacks run on the owner's
//   thread, inside wait(), wait_until() and dispatch() only (a recording:
//   its writer reads the streams once per pass, so the server's many small
//   deliveries cost one wake-up, not one each). Lock does nothing then.
// The owner (the monitor's worker, or a recording's threads, one after the
// other) calls open(), every other member, and the destructor, which must
// not run inside a callback. wake() is the one member for any thread.
//
// fork: the child has the parent's memory but not its mainloop thread, and
// libpulse refuses the parent's context there (PA_ERR_FORKED). A connection is
// made lazily by whoever needs it; one made before fork is never used by the
// child (check forked()), and destroying it in the child frees nothing.
// libpulse also refuses every new context in a child of a process that had
// used it, so there open() fails: such a child runs without a sound server.

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <sys/types.h>

#include "soundserver/connect_failure.hpp"
#include "soundserver/libpulse.hpp"

namespace quorvel::soundserver {

class Connection {
  struct Passkey {};

 public:
  // Called on the mainloop thread, lock held, whenever the context's state
  // changes (after the connection is up: also when the server goes away).
  using StateListener = std::function<void()>;

  enum class Loop { Thread, Owner };

  // Connects to the server libpulse finds the usual way (PULSE_SERVER,
  // XDG_RUNTIME_DIR), never spawning one, and waits at most `timeout` for it.
  // A failure tells a missing server from one that refused or did not
  // answer, and says why. A failed attempt writes nothing to stderr and
  // leaves no thread behind.
  static std::variant<std::unique_ptr<Connection>, ConnectFailure> open(const char* client_name,
                                                                        std::chrono::milliseconds timeout,
                                                                        StateListener on_state_change = {},
                                                                        Loop loop = Loop::Thread);

  Connection(Passkey, const Libpulse& pa) : pa_(pa) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  const Libpulse& pa() const noexcept { return pa_; }
  pa_context* context() const noexcept { return context_; }

  // True in a child forked after this connection was made: do not use it.
  bool forked() const noexcept;

  // The mainloop lock, held for its scope. Every libpulse call on this
  // connection's objects from outside a callback needs it.
  class Lock {
   public:
    explicit Lock(const Connection& connection) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();

   private:
    const Connection& connection_;
  };

  // With the lock held: release it until a callback calls signal(), then
  // take it again (Loop::Owner: run callbacks until at least one ran). Wakes
  // spuriously; wait in a loop on a condition.
  void wait() const noexcept;
  // From a callback (or with the lock held): wake every wait().
  void signal() const noexcept;

  // Loop::Owner only. dispatch() runs every callback that is due, without
  // waiting; wait_until() waits for the first one, at most until `deadline`
  // or a wake() from another thread.
  void dispatch() const noexcept;
  void wait_until(std::chrono::steady_clock::time_point deadline) const noexcept;
  void wake() const noexcept;
  // Loop::Owner, from any thread: wakes the owner, and from now on no wait
  // for the server's answer to a request holds it (the owner is ending: a
  // server that does not answer must not keep it). For good.
  void interrupt() const noexcept;
  bool interrupted() const noexcept { return interrupted_.load(); }

  // With the lock held: the context is connected (or still connecting).
  bool good() const noexcept;
  // With the lock held: the context has failed or was ended for good.
  bool failed() const noexcept { return !good(); }

 private:
  static void on_state(pa_context* context, void* self) noexcept;
  pa_mainloop_api* api() const noexcept;
  // Loop::Owner: one pass of the loop, waiting at most `timeout_us` (-1:
  // until something happens); how many callbacks ran.
  int iterate(int timeout_us) const noexcept;

  const Libpulse& pa_;
  pa_threaded_mainloop* mainloop_ = nullptr;  // Loop::Thread
  pa_mainloop* owner_loop_ = nullptr;         // Loop::Owner
  pa_context* context_ = nullptr;
  bool mainloop_started_ = false;
  mutable std::atomic<bool> interrupted_{false};
  pid_t owner_pid_ = 0;
  StateListener on_state_change_;
};

}  // namespace quorvel::soundserver
