#include "core_route.hpp"

#include <array>
#include <utility>

namespace quorvel::testing {

std::span<const Field> fields_of(std::int32_t kind) {
  using enum Field;
  static constexpr std::array permission_status{Permission, Status};
  static constexpr std::array<Field, 0> none{};
  static constexpr std::array meeting_detected{App, Pid};
  static constexpr std::array meeting_updated{App, Title};
  static constexpr std::array app_only{App};
  static constexpr std::array recording_ready{App, MixedPath, OthersPath, SelfPath};
  static constexpr std::array capture_status{CaptureKind, Capturing};
  static constexpr std::array error{Message};
  static constexpr std::array speaker_changed{App, Speakers};
  switch (static_cast<EventKind>(kind)) {
    case EventKind::PermissionStatus:
      return permission_status;
    case EventKind::PermissionsGranted:
      return none;
    case EventKind::MeetingDetected:
      return meeting_detected;
    case EventKind::MeetingUpdated:
      return meeting_updated;
    case EventKind::MeetingEnded:
    case EventKind::RecordingStarted:
    case EventKind::RecordingEnded:
      return app_only;
    case EventKind::RecordingReady:
      return recording_ready;
    case EventKind::CaptureStatus:
      return capture_status;
    case EventKind::Error:
      return error;
    case EventKind::SpeakerChanged:
      return speaker_changed;
  }
  return none;
}

std::optional<Event> make_event(EventFields f) {
  switch (static_cast<EventKind>(f.kind)) {
    case EventKind::PermissionStatus:
      return events::PermissionStatus{static_cast<PermissionKind>(f.permission), static_cast<PermissionState>(f.status)};
    case EventKind::PermissionsGranted:
      return events::PermissionsGranted{};
    case EventKind::MeetingDetected:
      return events::MeetingDetected{std::move(f.app), f.pid};
    case EventKind::MeetingUpdated:
      return events::MeetingUpdated{std::move(f.app), std::move(f.title)};
    case EventKind::MeetingEnded:
      return events::MeetingEnded{std::move(f.app)};
    case EventKind::RecordingStarted:
      return events::RecordingStarted{std::move(f.app)};
    case EventKind::RecordingEnded:
      return events::RecordingEnded{std::move(f.app)};
    case EventKind::RecordingReady:
      return events::RecordingReady{std::move(f.app), std::move(f.mixed_path), std::move(f.others_path),
                                    std::move(f.self_path)};
    case EventKind::CaptureStatus:
      return events::CaptureStatus{static_cast<CaptureKind>(f.capture_kind), f.capturing};
    case EventKind::Error:
      return events::Error{std::move(f.message)};
    case EventKind::SpeakerChanged:
      return events::SpeakerChanged{std::move(f.app), std::move(f.speakers)};
  }
  return std::nullopt;
}

MonitorEvent detected(std::string app, std::uint32_t pid) {
  return {MonitorEventKind::Detected, std::move(app), pid, std::nullopt, {}};
}

MonitorEvent ended(std::string app) { return {MonitorEventKind::Ended, std::move(app), 0, std::nullopt, {}}; }

}  // namespace quorvel::testing
