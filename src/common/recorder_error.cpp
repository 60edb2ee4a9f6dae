#include "common/recorder_error.hpp"

#include <string_view>

namespace quorvel {
namespace {

struct Display {
  std::string operator()(const errors::AlreadyStarted&) const { return "monitor already started"; }
  std::string operator()(const errors::PlatformInit& e) const { return "platform init failed: " + e.detail; }
  std::string operator()(const errors::RecordingFailed& e) const { return "recording failed: " + e.detail; }
  std::string operator()(const errors::UnsupportedOsVersion& e) const {
    return "macOS 14.2+ required for system audio tap (running " + std::to_string(e.major) + "." +
           std::to_string(e.minor) + ")";
  }
  std::string operator()(const errors::PermissionDenied&) const {
    return "permission denied \xE2\x80\x94 check Screen Recording / Microphone in System Settings";
  }
  std::string operator()(const errors::NotImplemented& e) const { return e.detail; }
};

}  // namespace

std::string to_string(const RecorderError& error) { return std::visit(Display{}, error); }

}  // namespace quorvel
