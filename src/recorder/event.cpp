#include "recorder/event.hpp"

#include <array>

namespace quorvel {
namespace {

constexpr std::array<std::string_view, 11> kKindNames = {
    "PermissionStatus", "PermissionsGranted", "MeetingDetected", "MeetingUpdated",
    "MeetingEnded",     "RecordingStarted",   "RecordingEnded",  "RecordingReady",
    "CaptureStatus",    "Error",              "SpeakerChanged",
};
static_assert(kKindNames.size() == std::variant_size_v<Event::Payload>);

constexpr std::array<std::string_view, 3> kPermissionKindNames = {"Microphone", "ScreenCapture", "Accessibility"};
constexpr std::array<std::string_view, 3> kPermissionStateNames = {"Granted", "NotRequested", "Denied"};
constexpr std::array<std::string_view, 2> kCaptureKindNames = {"Audio", "Video"};

template <std::size_t N, class Enum>
std::string_view lookup(const std::array<std::string_view, N>& names, Enum value) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view{};
}

}  // namespace

std::string_view name(EventKind kind) noexcept { return lookup(kKindNames, kind); }
std::string_view name(PermissionKind value) noexcept { return lookup(kPermissionKindNames, value); }
std::string_view name(PermissionState value) noexcept { return lookup(kPermissionStateNames, value); }
std::string_view name(CaptureKind value) noexcept { return lookup(kCaptureKindNames, value); }

}  // namespace quorvel
