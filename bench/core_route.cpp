#include "core_route.h"

#include <memory>

#include "ffi/handle.hpp"
#include "recorder/test_access.hpp"

struct bench_event {
  quorvel::Event event;
};

namespace {

class NoopHandler final : public quorvel::EventHandler {
 public:
  void operator()(const quorvel::Event& /*event*/) const override {}
};

}  // namespace

extern "C" {

bench_event* bench_permissions_granted(void) noexcept {
  return std::make_unique<bench_event>(bench_event{quorvel::events::PermissionsGranted{}}).release();
}

bench_event* bench_error(const char* message) noexcept {
  return std::make_unique<bench_event>(bench_event{quorvel::events::Error{message}}).release();
}

void bench_event_free(bench_event* event) noexcept { std::unique_ptr<bench_event> owned(event); }

void bench_emit(quorvel_handle* handle, const bench_event* event) noexcept {
  quorvel::RecorderTestAccess::emit(*handle->recorder, event->event);
}

void bench_on_core_noop(quorvel_handle* handle) noexcept { handle->recorder->on(std::make_unique<NoopHandler>()); }

}  // extern "C"
