#pragma once

// The meeting watcher a Recorder creates on every start: its subscribers, a
// running flag and a detached worker thread that lives from start until the
// first wake-up after stop. stop wakes the worker, so that wake-up comes at
// once; while running, the worker wakes every 300 ms, and early when the
// sound server's streams change. The worker runs the meeting detector
// (detector.hpp) and hands its notifications to the sinks.
//
// Threads: the worker (started by start, ended by stop) owns the detector
// and its sound-server connection, and calls the sinks. libpulse's mainloop
// thread (started and ended by the worker, through the detector) only
// updates the detector's snapshot and sets streams_changed under state_.
//
// Locks: state_ (the monitor's lock, after the Recorder's monitor-slot lock
// in stop) and shares_ (the workers' share of the monitor; held with no other
// lock but the process-wide count of stopping workers, taken under it).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/guarded.hpp"
#include "common/recorder_error.hpp"
#include "monitor/monitor_event.hpp"
#include "monitor/stop_signal.hpp"

namespace quorvel {

class Monitor : public std::enable_shared_from_this<Monitor> {
  struct Passkey {};

 public:
  static constexpr std::chrono::milliseconds kWakeInterval{300};

  static std::shared_ptr<Monitor> create();
  explicit Monitor(Passkey) : state_("monitor") {}
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Appends; duplicates are kept and sinks are never removed.
  void subscribe(std::shared_ptr<const MonitorSink> sink);

  // AlreadyStarted when running; otherwise spawns a detached worker, which
  // keeps this monitor alive until it ends. Throws std::system_error when no
  // thread can be made.
  Status start();

  // Clears `running`, drops the stop signals and wakes the worker, which
  // ends at once. Does not wait for it. In a child forked from a process
  // whose worker was running, gives up that worker's share of the monitor,
  // since the child has no such thread to do it.
  void stop();

  // For a detector with a thread of its own: a receiver that closes when this
  // monitor stops (or is destroyed). The monitor keeps two signals at most;
  // a third call returns nullopt.
  std::optional<StopReceiver> add_stop_signal();

 private:
  // Declared so that destruction releases the sinks first, then the signals.
  struct State {
    std::optional<StopSignal> first_stop;
    std::optional<StopSignal> second_stop;
    std::vector<std::shared_ptr<const MonitorSink>> sinks;
    bool running = false;
    // Calls of stop so far. A worker ends at its first wake-up after one, so
    // a start/stop/start ends the first worker instead of keeping two.
    std::uint64_t stops = 0;
    bool streams_changed = false;  // the detector saw the server's streams change
  };

  // The workers' one share of the monitor: held while any worker of this
  // process runs. Not on the workers' stacks, so that a fork child, which
  // inherits the share but not the threads, can give it back in stop.
  struct WorkerShares {
    std::mutex mutex;
    int workers = 0;
    int stopping = 0;  // of them, those a stop has told to end
    pid_t pid = 0;     // the process the workers run in
    std::shared_ptr<Monitor> share;
  };

  // Not noexcept: handlers run on it, and a forced unwind must pass.
  void run_worker(std::uint64_t stops_at_start);
  // From libpulse's thread: wake the worker early.
  void streams_changed() noexcept;
  // The worker's last act: may destroy this monitor.
  void worker_ended() noexcept;

  Guarded<State> state_;  // the monitor's one lock; held briefly, never while sleeping
  // Under state_: stop (and a detector) wake the worker. Replaced, never
  // destroyed, in a fork child whose parent's worker waited on it.
  std::unique_ptr<std::condition_variable> wake_ = std::make_unique<std::condition_variable>();
  WorkerShares shares_;
};

}  // namespace quorvel
