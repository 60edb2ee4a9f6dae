#include "monitor/detector.hpp"

#include <unistd.h>

#include "monitor/meeting_apps.hpp"

namespace quorvel {

void Detector::connect_if_due(Clock::time_point now) {
  if (watch_ && !watch_->connected()) watch_.reset();  // the server went: its streams with it
  if (watch_ || now < next_attempt_) return;
  next_attempt_ = now + kRetryInterval;
  auto opened = soundserver::StreamWatch::open(on_change_, kConnectTimeout);
  // No server is not an error: the monitor idles, as it does without one.
  if (auto* watch = std::get_if<std::unique_ptr<soundserver::StreamWatch>>(&opened)) watch_ = std::move(*watch);
}

std::vector<MonitorEvent> Detector::poll(Clock::time_point now) {
  connect_if_due(now);
  const auto self = static_cast<std::uint32_t>(getpid());
  std::vector<MonitorEvent> events;
  if (watch_) {
    for (const auto& stream : watch_->capture_streams()) {
      if (!stream.has_client || stream.owner.pid == self || stream.source != soundserver::SourceKind::Real) continue;
      const auto app = meeting_app_name(stream.owner.binary);
      if (!app) continue;
      auto [meeting, is_new] = meetings_.try_emplace(std::string(*app), Meeting{stream.owner, now});
      meeting->second.last_seen = now;
      if (is_new) events.push_back({MonitorEventKind::Detected, meeting->first, stream.owner.pid, std::nullopt, {}, stream.owner});
    }
  }
  for (auto meeting = meetings_.begin(); meeting != meetings_.end();) {
    if (now - meeting->second.last_seen >= kGracePeriod) {
      events.push_back({MonitorEventKind::Ended, meeting->first, meeting->second.owner.pid, std::nullopt, {}, meeting->second.owner});
      meeting = meetings_.erase(meeting);
    } else {
      ++meeting;
    }
  }
  return events;
}

}  // namespace quorvel
