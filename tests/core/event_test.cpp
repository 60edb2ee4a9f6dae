#include <gtest/gtest.h>

#include "recorder/event.hpp"

namespace quorvel {
namespace {

TEST(EventTest, KindNumbersAndNamesNeverShift) {
  const struct {
    Event event;
    int number;
    std::string_view name;
  } cases[] = {
      {events::PermissionStatus{PermissionKind::Microphone, PermissionState::Granted}, 0, "PermissionStatus"},
      {events::PermissionsGranted{}, 1, "PermissionsGranted"},
      {events::MeetingDetected{"Zoom", 7}, 2, "MeetingDetected"},
      {events::MeetingUpdated{"Zoom", "Standup"}, 3, "MeetingUpdated"},
      {events::MeetingEnded{"Zoom"}, 4, "MeetingEnded"},
      {events::RecordingStarted{"Zoom"}, 5, "RecordingStarted"},
      {events::RecordingEnded{"Zoom"}, 6, "RecordingEnded"},
      {events::RecordingReady{"Zoom", "m.wav", "o.wav", "s.wav"}, 7, "RecordingReady"},
      {events::CaptureStatus{CaptureKind::Audio, true}, 8, "CaptureStatus"},
      {events::Error{"boom"}, 9, "Error"},
      {events::SpeakerChanged{"Zoom", {}}, 10, "SpeakerChanged"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.event.kind()), c.number) << c.name;
    EXPECT_EQ(name(c.event.kind()), c.name);
  }
}

TEST(EventTest, EnumerationNames) {
  EXPECT_EQ(name(PermissionKind::Microphone), "Microphone");
  EXPECT_EQ(name(PermissionKind::ScreenCapture), "ScreenCapture");
  EXPECT_EQ(name(PermissionKind::Accessibility), "Accessibility");
  EXPECT_EQ(name(PermissionState::Granted), "Granted");
  EXPECT_EQ(name(PermissionState::NotRequested), "NotRequested");
  EXPECT_EQ(name(PermissionState::Denied), "Denied");
  EXPECT_EQ(name(CaptureKind::Audio), "Audio");
  EXPECT_EQ(name(CaptureKind::Video), "Video");
  EXPECT_EQ(static_cast<int>(PermissionState::Denied), 2);
  EXPECT_EQ(static_cast<int>(CaptureKind::Video), 1);
}

}  // namespace
}  // namespace quorvel
