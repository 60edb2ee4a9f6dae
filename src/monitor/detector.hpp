#pragma once

// The meeting detector: runs on a monitor's worker, which calls poll() at
// every wake-up. It keeps one connection to the sound server (made lazily,
// retried at most every kRetryInterval while there is none) and turns the
// server's streams into Detected, TitleChanged and Ended notifications.
//
// An app is in a meeting while it has a capture stream that belongs to a
// client (not a module's own stream), does not come from this process,
// reads from a real source (not a sink's monitor), and whose binary or app
// id is a known meeting application (meeting_apps.hpp). A browser must also
// play: it needs an uncorked playback stream of the same app
// (AppIdentity::owns), since a web call plays the far side while dictation,
// voice search and voice notes play nothing. A native app needs the
// microphone alone: a muted call with nobody speaking is still a call.
//
// One meeting at a time: while one app's meeting lasts, no other app is
// announced, so a second app coming and going never ends the first's
// meeting (the Recorder keeps one meeting state). When the meeting ends, an
// app that is in a meeting by then is detected in the same poll. A meeting
// ends once its app has not been in one for kGracePeriod (apps reopen
// streams when devices change, and PipeWire shows new streams unlinked at
// first).
//
// A title: the meeting's capture stream's media.name where it is not a
// generic stream name, cleaned by meeting_title(); TitleChanged follows
// Detected when there is one, and comes again whenever it changes.
//
// Idle cost: the snapshot is read only when the watch's generation moved, so
// a poll with nothing new on the server copies and allocates nothing; it
// only checks the grace period.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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
  // An app in a meeting, as the last snapshot shows it.
  struct Candidate {
    std::string app;  // display name
    soundserver::AppIdentity owner;
    std::string title;  // empty: none
  };
  struct Meeting {
    Candidate announced;
    Clock::time_point last_seen;
  };

  // Reads the server's streams when they changed since the last read.
  void refresh(Clock::time_point now);
  void judge(const soundserver::StreamSnapshot& snapshot);
  const Candidate* candidate(const std::string& app) const noexcept;

  std::function<void()> on_change_;
  std::unique_ptr<soundserver::StreamWatch> watch_;
  Clock::time_point next_attempt_{};
  std::uint64_t generation_ = 0;  // of the snapshot candidates_ were judged from
  std::vector<Candidate> candidates_;  // in the order their streams appeared
  std::optional<Meeting> meeting_;
};

}  // namespace quorvel
