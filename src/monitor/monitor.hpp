#pragma once

// The meeting watcher a Recorder creates on every start: its subscribers, a
// running flag and a detached worker thread that lives from start until the
// first wake-up after stop. This platform has no detector, so the worker only
// checks whether it should end.

#include <chrono>
#include <memory>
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

  // AlreadyStarted when running; otherwise spawns a detached worker holding a
  // share of this monitor. Throws std::system_error when no thread can be made.
  Status start();

  // Clears `running` and drops the stop signals. Does not wait for the worker,
  // which ends at its next wake-up.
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
  };

  static void run_worker(std::shared_ptr<Monitor> self) noexcept;

  Guarded<State> state_;  // the monitor's one lock; held briefly, never while sleeping
};

}  // namespace quorvel
