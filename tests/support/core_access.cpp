#include "core_access.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "common/internal_error.hpp"
#include "core_route.hpp"
#include "ffi/handle.hpp"
#include "test_access.hpp"

namespace {

using namespace quorvel;

std::string text(core_bytes bytes) { return bytes.size == 0 ? std::string() : std::string(bytes.data, bytes.size); }

Event make_event(const core_event& e) {
  testing::EventFields fields{.kind = e.kind,
                              .app = text(e.app),
                              .title = text(e.title),
                              .mixed_path = text(e.mixed_path),
                              .others_path = text(e.others_path),
                              .self_path = text(e.self_path),
                              .message = text(e.message),
                              .speakers = {},
                              .pid = e.pid,
                              .permission = e.permission,
                              .status = e.status,
                              .capture_kind = e.capture_kind,
                              .capturing = e.capturing != 0};
  for (std::size_t i = 0; i < e.speaker_count; ++i) fields.speakers.push_back(text(e.speakers[i]));
  if (auto event = testing::make_event(std::move(fields))) return std::move(*event);
  return events::Error{"unknown kind " + std::to_string(e.kind)};
}

class NoopHandler final : public EventHandler {
 public:
  void operator()(const Event& /*event*/) const override {}
};

class FailingHandler final : public EventHandler {
 public:
  FailingHandler(std::int32_t kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  void operator()(const Event& event) const override {
    if (static_cast<std::int32_t>(event.kind()) == kind_) throw InternalError(message_);
  }

 private:
  std::int32_t kind_;
  std::string message_;
};

}  // namespace

struct core_prepared {
  Event event;
};

struct core_watch {
  std::weak_ptr<Recorder> recorder;
};

extern "C" {

void core_emit(quorvel_handle* handle, const core_event* event) {
  const auto recorder = handle->recorder;  // as the entry points do: a callback may free the handle
  RecorderTestAccess::emit(*recorder, make_event(*event));
}

core_prepared* core_prepare(const core_event* event) {
  return std::make_unique<core_prepared>(core_prepared{make_event(*event)}).release();
}

void core_emit_prepared(quorvel_handle* handle, const core_prepared* event) {
  RecorderTestAccess::emit(*handle->recorder, event->event);
}

void core_prepared_free(core_prepared* event) { std::unique_ptr<core_prepared> owned(event); }

void core_on_noop(quorvel_handle* handle) { handle->recorder->on(std::make_unique<NoopHandler>()); }

void core_on_failing(quorvel_handle* handle, int32_t kind, const char* message) {
  handle->recorder->on(std::make_unique<FailingHandler>(kind, message));
}

// A share held as the monitor's sink holds one: a callback may free the handle.
void core_feed_detected(quorvel_handle* handle, const char* app) {
  const auto recorder = handle->recorder;
  RecorderTestAccess::feed(*recorder, testing::detected(app));
}

void core_feed_ended(quorvel_handle* handle, const char* app) {
  const auto recorder = handle->recorder;
  RecorderTestAccess::feed(*recorder, testing::ended(app));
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

const char* core_format(quorvel_handle* handle) {
  // The names are literals: their data outlives the call.
  return quorvel::capture::name(RecorderTestAccess::format(*handle->recorder)).data();
}

int core_auto_record_on(quorvel_handle* handle) { return RecorderTestAccess::auto_record_on(*handle->recorder); }

core_watch* core_watch_new(quorvel_handle* handle) {
  return std::make_unique<core_watch>(core_watch{handle->recorder}).release();
}

int core_watch_alive(const core_watch* watch) { return !watch->recorder.expired(); }

void core_watch_free(core_watch* watch) { std::unique_ptr<core_watch> owned(watch); }

}  // extern "C"
