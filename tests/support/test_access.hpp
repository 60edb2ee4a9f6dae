#pragma once

// Test-only access to a Recorder's internals: feed monitor notifications,
// emit arbitrary events, read the settings and slots. Not installed, not
// exported; the front ends' shipped code never includes it.

#include <cstdint>
#include <memory>
#include <utility>

#include "recorder/recorder.hpp"

namespace quorvel {

struct RecorderTestAccess {
  static void feed(Recorder& recorder, MonitorEvent event) { recorder.handle_monitor_event(std::move(event)); }
  static void emit(Recorder& recorder, const Event& event) { recorder.emit(event); }

  static Path output_dir(Recorder& recorder) { return recorder.settings_.lock()->output_dir; }
  static std::uint32_t sample_rate(Recorder& recorder) { return recorder.settings_.lock()->sample_rate; }
  static capture::Format format(Recorder& recorder) { return recorder.settings_.lock()->format; }
  static bool auto_record_on(const Recorder& recorder) {
    return recorder.auto_record_.load(std::memory_order_relaxed);
  }
  static bool meeting_active(Recorder& recorder) { return recorder.state_.lock()->meeting_active; }
  static Text meeting_app(Recorder& recorder) { return recorder.state_.lock()->app; }
  static std::shared_ptr<Monitor> monitor(Recorder& recorder) { return *recorder.monitor_slot_.lock(); }

  // Stands in for a capture back-end that has begun a recording.
  static void place_recording(Recorder& recorder, ActiveRecording recording) {
    recorder.state_.lock()->recording.emplace(std::move(recording));
  }
  static bool recording_active(Recorder& recorder) { return recorder.state_.lock()->recording.has_value(); }
};

}  // namespace quorvel
