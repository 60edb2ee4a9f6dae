#pragma once

// The event model: eleven kinds with fixed numbers, each with its own fields.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel {

using Text = std::string;  // UTF-8, may be empty, may hold NUL
using Path = std::string;  // native bytes; need not be UTF-8

// Numbers are part of both front ends' interfaces and never shift.
enum class EventKind : std::int32_t {
  PermissionStatus = 0,
  PermissionsGranted = 1,
  MeetingDetected = 2,
  MeetingUpdated = 3,
  MeetingEnded = 4,
  RecordingStarted = 5,
  RecordingEnded = 6,
  RecordingReady = 7,
  CaptureStatus = 8,
  Error = 9,
  SpeakerChanged = 10,
};

enum class PermissionKind : std::int32_t { Microphone = 0, ScreenCapture = 1, Accessibility = 2 };
enum class PermissionState : std::int32_t { Granted = 0, NotRequested = 1, Denied = 2 };
enum class CaptureKind : std::int32_t { Audio = 0, Video = 1 };

// One struct per kind; members in the kind's field order.
namespace events {
struct PermissionStatus {
  PermissionKind permission;
  PermissionState status;
};
struct PermissionsGranted {};
struct MeetingDetected {
  Text app;
  std::uint32_t pid;
};
struct MeetingUpdated {
  Text app;
  Text title;
};
struct MeetingEnded {
  Text app;
};
struct RecordingStarted {
  Text app;
};
struct RecordingEnded {
  Text app;
};
struct RecordingReady {
  Text app;
  Path mixed_path;
  Path others_path;
  Path self_path;
};
struct CaptureStatus {
  CaptureKind capture_kind;
  bool capturing;
};
struct Error {
  Text message;
};
struct SpeakerChanged {
  Text app;
  std::vector<Text> speakers;
};
}  // namespace events

// An event owns its fields. Emission hands the same event by const reference
// to every handler, so it is move-only: nothing on the delivery path copies it.
class Event {
 public:
  // Alternative i is the kind numbered i.
  using Payload = std::variant<events::PermissionStatus, events::PermissionsGranted, events::MeetingDetected,
                               events::MeetingUpdated, events::MeetingEnded, events::RecordingStarted,
                               events::RecordingEnded, events::RecordingReady, events::CaptureStatus,
                               events::Error, events::SpeakerChanged>;

  template <class Kind>
    requires std::is_constructible_v<Payload, Kind&&>
  Event(Kind fields) : payload_(std::move(fields)) {}  // NOLINT: one implicit way in per kind

  Event(Event&&) noexcept = default;
  Event& operator=(Event&&) noexcept = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  EventKind kind() const noexcept { return static_cast<EventKind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }

 private:
  Payload payload_;
};

// The exact names both front ends show.
std::string_view name(EventKind kind) noexcept;
std::string_view name(PermissionKind value) noexcept;
std::string_view name(PermissionState value) noexcept;
std::string_view name(CaptureKind value) noexcept;

}  // namespace quorvel
