#include "core_access.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ffi/handle.hpp"
#include "recorder/test_access.hpp"

namespace {

using namespace quorvel;

std::string text(core_bytes bytes) { return bytes.size == 0 ? std::string() : std::string(bytes.data, bytes.size); }

Event make_event(const core_event& e) {
  switch (static_cast<EventKind>(e.kind)) {
    case EventKind::PermissionStatus:
      return events::PermissionStatus{static_cast<PermissionKind>(e.permission), static_cast<PermissionState>(e.status)};
    case EventKind::PermissionsGranted:
      return events::PermissionsGranted{};
    case EventKind::MeetingDetected:
      return events::MeetingDetected{text(e.app), e.pid};
    case EventKind::MeetingUpdated:
      return events::MeetingUpdated{text(e.app), text(e.title)};
    case EventKind::MeetingEnded:
      return events::MeetingEnded{text(e.app)};
    case EventKind::RecordingStarted:
      return events::RecordingStarted{text(e.app)};
    case EventKind::RecordingEnded:
      return events::RecordingEnded{text(e.app)};
    case EventKind::RecordingReady:
      return events::RecordingReady{text(e.app), text(e.mixed_path), text(e.others_path), text(e.self_path)};
    case EventKind::CaptureStatus:
      return events::CaptureStatus{static_cast<CaptureKind>(e.capture_kind), e.capturing != 0};
    case EventKind::Error:
      return events::Error{text(e.message)};
    case EventKind::SpeakerChanged: {
      std::vector<Text> names;
      for (std::size_t i = 0; i < e.speaker_count; ++i) names.push_back(text(e.speakers[i]));
      return events::SpeakerChanged{text(e.app), std::move(names)};
    }
  }
  return events::Error{"unknown kind " + std::to_string(e.kind)};
}

MonitorEvent notification(MonitorEventKind kind, const char* app) { return {kind, app, 1, std::nullopt, {}}; }

}  // namespace

struct core_watch {
  std::weak_ptr<Recorder> recorder;
};

extern "C" {

void core_emit(quorvel_handle* handle, const core_event* event) {
  const auto recorder = handle->recorder;  // as the entry points do: a callback may free the handle
  RecorderTestAccess::emit(*recorder, make_event(*event));
}

void core_feed_detected(quorvel_handle* handle, const char* app) {
  RecorderTestAccess::feed(*handle->recorder, notification(MonitorEventKind::Detected, app));
}

void core_feed_ended(quorvel_handle* handle, const char* app) {
  RecorderTestAccess::feed(*handle->recorder, notification(MonitorEventKind::Ended, app));
}

size_t core_output_dir(quorvel_handle* handle, char* out, size_t size) {
  const Path dir = RecorderTestAccess::output_dir(*handle->recorder);
  if (size > 0) {
    const std::size_t kept = std::min(dir.size(), size - 1);
    std::memcpy(out, dir.data(), kept);
    out[kept] = '\0';
  }
  return dir.size();
}

uint32_t core_sample_rate(quorvel_handle* handle) { return RecorderTestAccess::sample_rate(*handle->recorder); }

int core_auto_record_on(quorvel_handle* handle) { return RecorderTestAccess::auto_record_on(*handle->recorder); }

core_watch* core_watch_new(quorvel_handle* handle) {
  return std::make_unique<core_watch>(core_watch{handle->recorder}).release();
}

int core_watch_alive(const core_watch* watch) { return !watch->recorder.expired(); }

void core_watch_free(core_watch* watch) { std::unique_ptr<core_watch> owned(watch); }

}  // extern "C"
