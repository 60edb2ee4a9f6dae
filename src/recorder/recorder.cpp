#include "recorder/recorder.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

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

// Where a capture back-end starts writing into `output_dir` for `app` and
// leaves an ActiveRecording in the slot. This platform has none.
RecorderError start_capture(const Path& /*output_dir*/, const Text& /*app*/) {
  return errors::NotImplemented{Text(Recorder::kNoTapMessage)};
}

}  // namespace

std::shared_ptr<Recorder> Recorder::create() { return std::make_shared<Recorder>(Passkey{}, current_directory()); }

Recorder::Recorder(Passkey, Path output_dir) : settings_("settings", Settings{std::move(output_dir)}) {}

void Recorder::set_output_dir(std::string_view path) {
  Path copy(path);  // made before the lock; the old value leaves with `copy`, after it
  settings_.lock()->output_dir.swap(copy);
}

void Recorder::set_sample_rate(std::uint32_t hz) { settings_.lock()->sample_rate = hz; }

Status Recorder::start() {
  emit(Event(events::PermissionsGranted{}));
  // A handler released the last handle: nothing could ever stop a monitor
  // started now, and nothing would hear from it.
  if (handlers_.closed()) return {};

  auto monitor = Monitor::create();
  monitor->subscribe(std::make_shared<const MonitorSink>(
      [self = shared_from_this()](MonitorEvent event) { self->handle_monitor_event(std::move(event)); }));
  if (Status started = monitor->start(); !started.ok()) return started;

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

void Recorder::cancel_recording() {
  auto state = state_.lock();
  // The stop actions run with the state lock held, so they must not call
  // back into this Recorder.
  if (auto recording = std::exchange(state->recording, std::nullopt)) recording->cancel();
}

void Recorder::record() {
  const Path output_dir = settings_.lock()->output_dir;
  std::optional<RecorderError> failure;
  {
    auto state = state_.lock();
    if (!state->meeting_active || state->recording) return;
    failure = start_capture(output_dir, state->app);
  }
  emit(Event(events::Error{to_string(*failure)}));
}

void Recorder::request_permissions() { emit(Event(events::PermissionsGranted{})); }

void Recorder::close() noexcept {
  handlers_.close();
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
        state->app = event.app;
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
    case MonitorEventKind::Ended:
      cancel_recording();
      emit(Event(events::MeetingEnded{std::move(event.app)}));
      state_.lock()->meeting_active = false;
      return;
    case MonitorEventKind::Speakers:
      emit(Event(events::SpeakerChanged{std::move(event.app), std::move(event.speakers)}));
      return;
  }
}

}  // namespace quorvel
