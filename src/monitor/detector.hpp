#pragma once

// The meeting detector: runs on a monitor's worker, which calls poll() at
// every wake-up. It keeps one connection to the sound server (made lazily,
// retried at most every kRetryInterval while there is none) and turns the
// server's capture streams into Detected and Ended notifications.
//
// A meeting is a capture stream that belongs to a client (not a module's
// own stream), does not come from this process, reads from a real source
// (not a sink's monitor) and whose binary is a known meeting application.
// Each application is one meeting: Detected when its first such stream is
// seen, Ended once none has been seen for kGracePeriod (apps reopen streams
// when devices change, and PipeWire shows new streams unlinked at first).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitor/monitor_event.hpp"
#include "soundserver/stream_watch.hpp"

namespace quorvel {

class Detector {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kGracePeriod{1500};
  static constexpr std::chrono::milliseconds kRetryInterval{3000};
  static constexpr std::chrono::milliseconds kConnectTimeout{1000};

  // `on_change` runs on libpulse's thread whenever the server's streams
  // change: it should wake the worker early. It must not block.
  explicit Detector(std::function<void()> on_change) : on_change_(std::move(on_change)) {}

  // The notifications since the last call.
  std::vector<MonitorEvent> poll(Clock::time_point now);

 private:
  struct Meeting {
    soundserver::AppIdentity owner;
    Clock::time_point last_seen;
  };

  void connect_if_due(Clock::time_point now);

  std::function<void()> on_change_;
  std::unique_ptr<soundserver::StreamWatch> watch_;
  Clock::time_point next_attempt_{};
  std::map<std::string, Meeting, std::less<>> meetings_;  // by display name
};

}  // namespace quorvel
