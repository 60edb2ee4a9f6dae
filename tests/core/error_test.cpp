#include <gtest/gtest.h>

#include "common/recorder_error.hpp"

namespace quorvel {
namespace {

TEST(RecorderErrorTest, DisplayTexts) {
  const struct {
    RecorderError error;
    std::string text;
  } cases[] = {
      {errors::AlreadyStarted{}, "monitor already started"},
      {errors::PlatformInit{"no tap"}, "platform init failed: no tap"},
      {errors::RecordingFailed{""}, "recording failed: "},
      {errors::UnsupportedOsVersion{14, 1}, "macOS 14.2+ required for system audio tap (running 14.1)"},
      {errors::UnsupportedOsVersion{4294967295u, 0},
       "macOS 14.2+ required for system audio tap (running 4294967295.0)"},
      {errors::PermissionDenied{},
       "permission denied \xE2\x80\x94 check Screen Recording / Microphone in System Settings"},
      {errors::NotImplemented{"system audio tap not yet implemented on this platform"},
       "system audio tap not yet implemented on this platform"},
      {errors::NotImplemented{""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

TEST(RecorderErrorTest, StatusCarriesExactlyOneError) {
  Status success;
  EXPECT_TRUE(success.ok());
  Status failed = errors::RecordingFailed{"disk full"};
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(to_string(failed.error()), "recording failed: disk full");
}

}  // namespace
}  // namespace quorvel
