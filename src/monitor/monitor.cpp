#include "monitor/monitor.hpp"

#include <cstdio>
#include <thread>

namespace quorvel {

std::shared_ptr<Monitor> Monitor::create() { return std::make_shared<Monitor>(Passkey{}); }

void Monitor::subscribe(std::shared_ptr<const MonitorSink> sink) { state_.lock()->sinks.push_back(std::move(sink)); }

Status Monitor::start() {
  {
    auto state = state_.lock();
    if (state->running) return errors::AlreadyStarted{};
    state->running = true;
  }
  // Detached: nobody joins the worker and stop does not wait for it. Its share
  // keeps the monitor, and through the sinks their owners, alive until it ends.
  std::thread(run_worker, shared_from_this()).detach();
  return {};
}

void Monitor::stop() {
  auto state = state_.lock();
  state->running = false;
  state->first_stop.reset();
  state->second_stop.reset();
}

std::optional<StopReceiver> Monitor::add_stop_signal() {
  auto state = state_.lock();
  auto* slot = !state->first_stop ? &state->first_stop : !state->second_stop ? &state->second_stop : nullptr;
  if (slot == nullptr) return std::nullopt;
  auto [signal, receiver] = make_stop_channel();
  slot->emplace(std::move(signal));
  return std::move(receiver);
}

// The worker may outlive main and may destroy the monitor, its sinks and
// whatever they hold (a Recorder) on this thread: nothing here touches an
// object with static storage that exit() destroys.
void Monitor::run_worker(std::shared_ptr<Monitor> self) noexcept {
  for (;;) {
    std::this_thread::sleep_for(kWakeInterval);
    try {
      if (!self->state_.lock()->running) return;
    } catch (const InternalError& e) {
      // The monitor's lock is corrupt: end this thread, keep the process.
      std::fprintf(stderr, "quorvel: internal error in monitor worker: %s\n", e.what());
      return;
    }
  }
}

}  // namespace quorvel
