#include "recorder/recorder.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <variant>
#include <vector>

#include "capture/capture.hpp"
#include "common/overloaded.hpp"
#include "common/wait_hooks.hpp"

namespace quorvel {
namespace {

// The working directory as the OS reports it, or "." when it cannot be read
// (removed, unreachable, or longer than any buffer we try).
Path current_directory() {
  std::vector<char> buffer(256);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return Path(buffer.data());
    if (errno != ERANGE || buffer.size() >= (std::size_t{1} << 20)) return ".";
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::shared_ptr<Recorder> Recorder::create() { return std::make_shared<Recorder>(Passkey{}, current_directory()); }

Recorder::Recorder(Passkey, Path output_dir) : settings_("settings", Settings{std::move(output_dir)}) {}

void Recorder::set_output_dir(std::string_view path) {
  Path copy(path);  // made before the lock; the old value leaves with `copy`, after it
  settings_.lock()->output_dir.swap(copy);
}

void Recorder::set_sample_rate(std::uint32_t hz) { settings_.lock()->sample_rate = hz; }

void Recorder::set_format(capture::Format format) { settings_.lock()->format = format; }
void Recorder::set_echo_removal(bool enabled) { settings_.lock()->echo_removal = enabled; }

Status Recorder::start() {
  emit(Event(events::PermissionsGranted{}));
  // A handler released the last handle: nothing could ever stop a monitor
  // started now, and nothing would hear from it.
  if (handlers_.closed()) return {};

  auto monitor = Monitor::create();
  monitor->subscribe(std::make_shared<const MonitorSink>(
      [self = shared_from_this()](MonitorEvent event) { self->handle_monitor_event(std::move(event)); }));
  // Starting may wait for stopping workers to end, which may need what the
  // front end's caller holds: the wait is bracketed for the front end.
  if (Status started = [&] {
        const AroundWait wait;
        return monitor->start();
      }();
      !started.ok()) {
    return started;
  }

  std::shared_ptr<Monitor> displaced;  // let go of after the slot lock, not under it
  {
    auto slot = monitor_slot_.lock();
    displaced = std::exchange(*slot, std::move(monitor));
    // A monitor nobody can reach any more would idle forever holding a share
    // of this Recorder: stop it now. Its worker lets go within one interval.
    if (displaced) displaced->stop();
  }
  return {};
}

void Recorder::stop() {
  {
    auto slot = monitor_slot_.lock();
    if (auto& monitor = *slot) {
      monitor->stop();
      monitor.reset();
    }
  }
  cancel_recording();
}

void Recorder::cancel_recording(bool meeting_ending) {
  auto state = state_.lock();
  // Under the same lock as the cancellation, so that the recording's end
  // events already find the meeting ending.
  if (meeting_ending) state->meeting_ending = true;
  // The stop actions run with the state lock held, so they must not call
  // back into this Recorder.
  if (auto recording = std::exchange(state->recording, std::nullopt)) recording->cancel();
}

void Recorder::record() {
  capture::CaptureRequest request;
  {
    auto settings = settings_.lock();
    request.output_dir = settings->output_dir;
    request.sample_rate = settings->sample_rate;
    request.format = settings->format;
    request.echo_removal = settings->echo_removal;
  }
  {
    auto state = state_.lock();
    if (!state->meeting_active || state->recording) return;
  }
  // The connection is made with no lock held: a server that does not answer
  // must not stall the monitor's worker or a stop. Without libpulse or a
  // server there is no tap; a server that refused says why. The wait is
  // bracketed for the front end.
  auto connected = [] {
    const AroundWait wait;
    return capture::Capture::connect();
  }();
  if (const auto* failure = std::get_if<soundserver::ConnectFailure>(&connected)) {
    if (failure->no_server) {
      emit(Event(events::Error{to_string(errors::NotImplemented{Text(kNoTapMessage)})}));
    } else {
      emit(Event(events::Error{to_string(errors::RecordingFailed{failure->reason})}));
    }
    return;
  }
  auto state = state_.lock();
  // Another record() may have begun a recording meanwhile, or the meeting
  // ended or is ending: then this connection goes unused, as if the check
  // above had failed. (That check lets an ending meeting through, so that
  // without a server the answer stays the missing tap's Error.)
  if (!state->meeting_active || state->meeting_ending || state->recording) return;
  const std::uint64_t id = state->recording_id + 1;
  request.app = state->app;
  request.owner = state->owner;
  if (!audio_handlers_.empty()) {
    request.live.emplace(capture::LiveFeed::start(request.sample_rate, live_audio_sink(), live_chain_));
  }
  // The event thread waits for this lock before its first notice can empty
  // the slot, so the recording is in place before anything can end it.
  const capture::StopHandle stop =
      std::get<capture::Capture>(std::move(connected)).start(std::move(request), capture_notices(id, state->app));
  // The stop actions only signal the writer thread: they run under the state
  // lock and must never wait for a thread that may be delivering to a handler.
  state->recording.emplace([stop] { stop.stop(capture::Side::Others); }, [stop] { stop.stop(capture::Side::Self); });
  state->recording_id = id;
}

capture::NoticeSink Recorder::capture_notices(std::uint64_t id, Text app) {
  // Weak: a recording must not keep a released, stopped Recorder alive. When
  // the Recorder is gone its notices go nowhere; the files are still finished.
  return [weak = weak_from_this(), id, app = std::move(app)](capture::Notice notice) {
    if (auto self = weak.lock()) self->handle_capture_notice(id, app, std::move(notice));
  };
}

void Recorder::handle_capture_notice(std::uint64_t id, const Text& app, capture::Notice notice) {
  namespace notices = capture::notices;
  // A delivery from a library thread: once a front end has closed this
  // Recorder, the recording still ends and empties its slot, silently.
  const DeliveryGate::Pass pass(library_deliveries_);
  auto deliver = [&](const Event& event) {
    if (pass) emit(event);
  };
  // A recording that ends by itself leaves the slot empty before its end
  // events, so that their handlers can record again.
  std::visit(Overloaded{
                 [&](notices::Started&) { deliver(Event(events::RecordingStarted{app})); },
                 [&](notices::Capturing&) { deliver(Event(events::CaptureStatus{CaptureKind::Audio, true})); },
                 [&](notices::Speakers& speakers) {
                   std::vector<Text> names;
                   if (speakers.others) names.emplace_back("others");
                   if (speakers.self) names.emplace_back("self");
                   deliver(Event(events::SpeakerChanged{app, std::move(names)}));
                 },
                 [&](notices::Failed& failed) {
                   forget_recording(id);
                   deliver(Event(events::Error{to_string(errors::RecordingFailed{std::move(failed.reason)})}));
                 },
                 [&](notices::Ended& ended) {
                   forget_recording(id);
                   if (ended.was_capturing) deliver(Event(events::CaptureStatus{CaptureKind::Audio, false}));
                   deliver(Event(events::RecordingEnded{app}));
                 },
                 [&](notices::Ready& ready) {
                   forget_recording(id);
                   deliver(Event(events::RecordingReady{app, std::move(ready.mixed_path),
                                                        std::move(ready.others_path), std::move(ready.self_path)}));
                 },
             },
             notice);
}

capture::LiveSink Recorder::live_audio_sink() {
  // Weak, as for the notices. Once the Recorder is gone or closed, nobody
  // listens again and the delivery ends.
  return [weak = weak_from_this()](const capture::LiveChunk& chunk) {
    const auto self = weak.lock();
    if (!self) return false;
    const DeliveryGate::Pass pass(self->library_deliveries_);
    if (!pass) return false;
    self->audio_handlers_.emit(chunk);
    return true;
  };
}

void Recorder::forget_recording(std::uint64_t id) {
  auto state = state_.lock();
  // Its stop actions only signal the writer thread, which never waits for
  // the event thread that is calling this.
  if (state->recording && state->recording_id == id) state->recording.reset();
}

void Recorder::request_permissions() { emit(Event(events::PermissionsGranted{})); }

void Recorder::close() noexcept {
  handlers_.close();
  audio_handlers_.close();
  library_deliveries_.close();
}

void Recorder::handle_monitor_event(MonitorEvent event) {
  const DeliveryGate::Pass pass(library_deliveries_);
  if (pass) translate_monitor_event(std::move(event));
}

void Recorder::translate_monitor_event(MonitorEvent event) {
  switch (event.kind) {
    case MonitorEventKind::Detected: {
      {
        auto state = state_.lock();
        state->meeting_active = true;
        state->meeting_ending = false;
        state->app = event.app;
        state->owner = std::move(event.owner);
      }
      emit(Event(events::MeetingDetected{std::move(event.app), event.pid}));
      // Read only now, so a handler that switched auto-record on while
      // handling this meeting gets a recording of it.
      if (auto_record_.load(std::memory_order_relaxed)) record();
      return;
    }
    case MonitorEventKind::TitleChanged:
      if (event.title) emit(Event(events::MeetingUpdated{std::move(event.app), std::move(*event.title)}));
      return;
    case MonitorEventKind::Ended: {
      cancel_recording(true);
      emit(Event(events::MeetingEnded{std::move(event.app)}));
      auto state = state_.lock();
      state->meeting_active = false;
      state->meeting_ending = false;
      return;
    }
    case MonitorEventKind::Speakers:
      emit(Event(events::SpeakerChanged{std::move(event.app), std::move(event.speakers)}));
      return;
  }
}

}  // namespace quorvel
