// Delivery allocates nothing in the core: no event, handler count, nesting
// or fresh thread makes emit reach operator new. A program of its own, since
// it replaces the global operator new (tests/support/allocation_count.cpp).

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "allocation_count.hpp"
#include "recorder/recorder.hpp"
#include "test_access.hpp"

namespace quorvel {
namespace {

using counting::allocations_on_this_thread;

// Counts its calls; when `nested` is set, emits it from inside the first
// delivery it sees.
class Probe final : public EventHandler {
 public:
  Probe(Recorder& recorder, int& calls, const Event* nested) : recorder_(recorder), calls_(calls), nested_(nested) {}
  void operator()(const Event& /*event*/) const override {
    if (++calls_ == 1 && nested_ != nullptr) RecorderTestAccess::emit(recorder_, *nested_);
  }

 private:
  Recorder& recorder_;
  int& calls_;
  const Event* nested_;
};

std::vector<Event> sample_events() {
  std::vector<Event> events;
  events.emplace_back(events::PermissionsGranted{});
  events.emplace_back(events::Error{std::string(Recorder::kNoTapMessage)});
  events.emplace_back(events::SpeakerChanged{"Zoom", {"Ann", "Bob", std::string(300, 'c')}});
  events.emplace_back(events::RecordingReady{"Meet", "/r/m.wav", "/r/\xff.wav", std::string(500, 'p')});
  return events;
}

// Allocations on this thread while `recorder` delivers `event` once.
std::size_t allocations_of_emit(Recorder& recorder, const Event& event) {
  const std::size_t before = allocations_on_this_thread();
  RecorderTestAccess::emit(recorder, event);
  return allocations_on_this_thread() - before;
}

TEST(AllocationCount, SeesAllocationsAtAll) {
  // Without this, a counter that is not linked in would make every zero below pass.
  const std::size_t before = allocations_on_this_thread();
  auto made = std::make_unique<std::string>(64, 'x');
  EXPECT_GE(allocations_on_this_thread() - before, 2U);
}

TEST(EmitAllocations, NoneForAnyEventOrHandlerCount) {
  const auto events = sample_events();
  for (int handlers : {0, 1, 3}) {
    auto recorder = Recorder::create();
    int calls = 0;
    for (int i = 0; i < handlers; ++i) recorder->on(std::make_unique<Probe>(*recorder, calls, nullptr));
    for (const auto& event : events) {
      EXPECT_EQ(allocations_of_emit(*recorder, event), 0U) << handlers << " handlers, " << name(event.kind());
    }
    EXPECT_EQ(calls, handlers * static_cast<int>(events.size()));
  }
}

TEST(EmitAllocations, NoneForNestedDelivery) {
  auto recorder = Recorder::create();
  const Event inner(events::Error{"inner"});
  int calls = 0;
  recorder->on(std::make_unique<Probe>(*recorder, calls, &inner));
  recorder->on(std::make_unique<Probe>(*recorder, calls, nullptr));
  EXPECT_EQ(allocations_of_emit(*recorder, Event(events::PermissionsGranted{})), 0U);
  EXPECT_EQ(calls, 4);  // the outer event and the nested one, each to both handlers
}

TEST(EmitAllocations, NoneForTheFirstDeliveryOnAFreshThread) {
  auto recorder = Recorder::create();
  int calls = 0;
  recorder->on(std::make_unique<Probe>(*recorder, calls, nullptr));
  const Event event(events::Error{"from a new thread"});
  std::size_t allocated = 1;
  std::thread([&] { allocated = allocations_of_emit(*recorder, event); }).join();
  EXPECT_EQ(allocated, 0U);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quorvel
