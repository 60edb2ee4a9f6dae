#pragma once

// The object behind every C handle and every Python Listener: handlers and
// their delivery, settings, meeting state, and the monitor slot.
//
// Locks: settings_, state_ and monitor_slot_ (mutexes) are never held two
// at a time and never while emitting; monitor_slot_ may be followed by the
// Monitor's own lock, in stop, and state_ by the live chain's (a leaf, held
// for a few stores while a recording's delivery thread is started, never
// while a handler runs). Delivery takes no lock at all, so handlers may
// call anything on any Recorder; registration takes the registry's own
// mutex only for a few stores. auto_record_ is a lock-free flag.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "capture/encoder.hpp"
#include "capture/notice.hpp"
#include "common/guarded.hpp"
#include "common/recorder_error.hpp"
#include "monitor/monitor.hpp"
#include "recorder/active_recording.hpp"
#include "recorder/delivery_gate.hpp"
#include "recorder/event.hpp"
#include "recorder/handler_registry.hpp"

namespace quorvel {

class Recorder : public std::enable_shared_from_this<Recorder> {
  struct Passkey {};

 public:
  static constexpr std::uint32_t kDefaultSampleRate = 16000;
  static constexpr std::string_view kNoTapMessage = "system audio tap not yet implemented on this platform";

  // Reads the working directory once ("." when it cannot be read).
  static std::shared_ptr<Recorder> create();
  explicit Recorder(Passkey, Path output_dir);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Registration and settings.
  void on(std::unique_ptr<EventHandler> handler) { handlers_.add(std::move(handler)); }
  // Live audio of the recordings that begin while one is registered, from a
  // thread of each recording's own (see capture/live_audio.hpp).
  void on_audio(std::unique_ptr<AudioHandler> handler) { audio_handlers_.add(std::move(handler)); }
  void set_output_dir(std::string_view path);
  void set_sample_rate(std::uint32_t hz);
  // The files' format of later recordings. One whose library is missing is
  // kept: each recording in it then ends with an Error naming the library.
  void set_format(capture::Format format);
  // Whether later recordings take the far side's echo out of "self" (on by
  // default).
  void set_echo_removal(bool enabled);
  void auto_record() noexcept { auto_record_.store(true, std::memory_order_relaxed); }

  // Monitoring control. Handlers may call these during a delivery; what they
  // emit is delivered nested, before they return.
  Status start();
  void stop();
  void record();
  void request_permissions();

  // For a front end whose handle is released and which wants nothing called
  // afterwards (the C interface: user_data may be freed next). From now on
  // no handler is called, a start in progress leaves no monitor running, and
  // no delivery from a library thread is running on another thread once this
  // returns. Monitoring itself goes on until stopped.
  void close() noexcept;

 private:
  friend struct RecorderTestAccess;

  struct Settings {
    Path output_dir;
    std::uint32_t sample_rate = kDefaultSampleRate;
    capture::Format format = capture::Format::Wav;
    bool echo_removal = true;
  };
  // Declared so that the app name is released before the recording slot.
  struct MeetingState {
    std::optional<ActiveRecording> recording;
    std::uint64_t recording_id = 0;  // of the recording in the slot; counts up
    Text app;
    soundserver::AppIdentity owner;  // the meeting app, for the capture to find its devices
    bool meeting_active = false;
    // Set with the recording's cancellation when the meeting ends, cleared
    // with meeting_active after MeetingEnded: in between no recording may
    // start (from that event's handlers, or from the cancelled recording's
    // own end events on its thread), as it would outlive its meeting.
    bool meeting_ending = false;
  };

  void emit(const Event& event) { handlers_.emit(event); }
  // The Recorder's sink runs this for each notification of its monitor, on
  // the monitor's thread: a delivery from a library thread.
  void handle_monitor_event(MonitorEvent event);
  void translate_monitor_event(MonitorEvent event);
  // With `meeting_ending`, the meeting takes no new recording until its end
  // has been announced.
  void cancel_recording(bool meeting_ending = false);
  // A recording's notices, on its event thread, turned into events.
  capture::NoticeSink capture_notices(std::uint64_t id, Text app);
  void handle_capture_notice(std::uint64_t id, const Text& app, capture::Notice notice);
  // A recording's live audio, on its delivery thread, to the audio handlers.
  capture::LiveSink live_audio_sink();
  // Empties the slot if it still holds recording `id`, not a newer one.
  void forget_recording(std::uint64_t id);

  // Members are destroyed bottom-up: settings, handlers, meeting state, and
  // last the monitor slot. Destruction takes no lock and emits nothing.
  Guarded<std::shared_ptr<Monitor>> monitor_slot_{"monitor slot"};
  Guarded<MeetingState> state_{"state"};
  HandlerRegistry handlers_;
  AudioRegistry audio_handlers_;
  capture::LiveChain live_chain_;  // one recording's live audio after the other's
  // Every delivery that begins on a thread of the library's own (the
  // monitor's worker, a recording's threads) holds a pass of this gate for
  // its length, as handle_monitor_event does, so that close() can wait for
  // it. The thread's code must hold a share of this Recorder meanwhile.
  DeliveryGate library_deliveries_;
  std::atomic<bool> auto_record_{false};
  Guarded<Settings> settings_;
};

}  // namespace quorvel
