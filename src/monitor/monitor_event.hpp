#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "soundserver/app_identity.hpp"

namespace quorvel {

enum class MonitorEventKind { Detected, TitleChanged, Ended, Speakers };

// One meeting notification from a detector. Every notification carries every
// field; each kind reads only some of them.
struct MonitorEvent {
  MonitorEventKind kind;
  std::string app;
  std::uint32_t pid = 0;
  std::optional<std::string> title;
  std::vector<std::string> speakers;
  // Whose streams make the meeting, so that a recording finds the same app's
  // devices. Empty when unknown: the recording then takes the defaults.
  soundserver::AppIdentity owner{};
};

// A subscriber to a monitor's notifications. Shared and callable from any
// thread, several at once; it owns each notification it is given.
using MonitorSink = std::function<void(MonitorEvent)>;

}  // namespace quorvel
