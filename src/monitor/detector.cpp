#include "monitor/detector.hpp"

#include <unistd.h>

#include <algorithm>

#include "monitor/meeting_apps.hpp"
#include "monitor/meeting_title.hpp"

namespace quorvel {

namespace {

MonitorEvent notification(MonitorEventKind kind, const std::string& app, const soundserver::AppIdentity& owner,
                          std::optional<std::string> title = std::nullopt) {
  return {kind, app, owner.pid, std::move(title), {}, owner};
}

}  // namespace

void Detector::refresh(Clock::time_point now) {
  if (watch_ && watch_->generation() == generation_) return;  // nothing new: idle
  if (watch_ && !watch_->connected()) {
    watch_.reset();  // the server went: its streams with it
    candidates_.clear();
  }
  if (!watch_) {
    if (now < next_attempt_) return;
    next_attempt_ = now + kRetryInterval;
    auto opened = soundserver::StreamWatch::open(on_change_, kConnectTimeout);
    // No server is not an error: the monitor idles, as it does without one.
    auto* watch = std::get_if<std::unique_ptr<soundserver::StreamWatch>>(&opened);
    if (watch == nullptr) return;
    watch_ = std::move(*watch);
  }
  const auto snapshot = watch_->snapshot();
  generation_ = snapshot.generation;
  judge(snapshot);
}

void Detector::judge(const soundserver::StreamSnapshot& snapshot) {
  // This process's own streams (a recording's) report its pid and no app
  // id. A sandboxed app reports a pid of its own namespace, which may be any
  // number, ours too; its app id tells it apart.
  const auto self = static_cast<std::uint32_t>(getpid());
  const auto plays = [&](const soundserver::AppIdentity& owner) {
    return std::any_of(snapshot.playbacks.begin(), snapshot.playbacks.end(),
                       [&](const auto& playback) { return !playback.corked && owner.owns(playback.owner); });
  };
  candidates_.clear();
  for (const auto& stream : snapshot.captures) {
    if (!stream.has_client || stream.source != soundserver::SourceKind::Real) continue;
    if (stream.owner.pid == self && stream.owner.app_id.empty()) continue;
    const auto* app = find_meeting_app(stream.owner.binary, stream.owner.app_id);
    if (app == nullptr || (app->browser && !plays(stream.owner))) continue;
    auto title = meeting_title(stream.name);
    const auto known = std::find_if(candidates_.begin(), candidates_.end(),
                                    [&](const Candidate& candidate) { return candidate.app == app->name; });
    if (known == candidates_.end()) {
      candidates_.push_back({std::string(app->name), stream.owner, std::move(title)});
    } else if (known->title.empty()) {
      known->title = std::move(title);
    }
  }
}

const Detector::Candidate* Detector::candidate(const std::string& app) const noexcept {
  for (const auto& candidate : candidates_) {
    if (candidate.app == app) return &candidate;
  }
  return nullptr;
}

std::vector<MonitorEvent> Detector::poll(Clock::time_point now) {
  refresh(now);
  std::vector<MonitorEvent> events;
  if (meeting_) {
    auto& announced = meeting_->announced;
    if (const auto* current = candidate(announced.app)) {
      meeting_->last_seen = now;
      if (!current->title.empty() && current->title != announced.title) {
        announced.title = current->title;
        events.push_back(notification(MonitorEventKind::TitleChanged, announced.app, announced.owner, announced.title));
      }
    } else if (now - meeting_->last_seen >= kGracePeriod) {
      events.push_back(notification(MonitorEventKind::Ended, announced.app, announced.owner));
      meeting_.reset();
    }
  }
  if (!meeting_ && !candidates_.empty()) {
    const auto& next = candidates_.front();
    meeting_ = Meeting{next, now};
    events.push_back(notification(MonitorEventKind::Detected, next.app, next.owner));
    if (!next.title.empty()) {
      events.push_back(notification(MonitorEventKind::TitleChanged, next.app, next.owner, next.title));
    }
  }
  return events;
}

}  // namespace quorvel
