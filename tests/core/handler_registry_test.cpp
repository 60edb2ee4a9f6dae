#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace quorvel::testing {
namespace {

using Lines = std::vector<std::string>;

class HandlerRegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  HandlerRegistry registry;
};

TEST_F(HandlerRegistryTest, DeliversInRegistrationOrderIncludingDuplicates) {
  registry.emit(Event(events::PermissionsGranted{}));  // no handlers: nothing to see
  registry.add(logging(log, "A"));
  registry.add(logging(log, "B"));
  registry.add(logging(log, "A"));
  registry.emit(Event(events::MeetingEnded{"Zoom"}));
  registry.emit(Event(events::PermissionsGranted{}));
  EXPECT_EQ(log->lines(), (Lines{"A:MeetingEnded", "B:MeetingEnded", "A:MeetingEnded", "A:PermissionsGranted",
                                 "B:PermissionsGranted", "A:PermissionsGranted"}));
}

TEST_F(HandlerRegistryTest, NestedDeliveryReachesEveryoneBeforeTheOuterGoesOn) {
  registry.add(logging(log, "A"));
  registry.add(logging(log, "B", [&](const Event& event) {
    if (event.kind() == EventKind::MeetingEnded) registry.emit(Event(events::Error{"inner"}));
  }));
  registry.add(logging(log, "C"));
  registry.emit(Event(events::MeetingEnded{"Zoom"}));
  EXPECT_EQ(log->lines(), (Lines{"A:MeetingEnded", "B:MeetingEnded", "A:Error:inner", "B:Error:inner",
                                 "C:Error:inner", "C:MeetingEnded"}));
}

// A delivery blocked in a handler holds nothing a registration needs: the
// registration returns while it is still blocked, the delivery in progress
// does not reach the new handler, and the next one does.
TEST_F(HandlerRegistryTest, RegistrationNeverWaitsForADeliveryInProgress) {
  Watchdog watchdog(std::chrono::seconds(60));
  std::promise<void> inside;
  std::promise<void> registered;
  registry.add(logging(log, "A", [&](const Event& event) {
    if (event.kind() != EventKind::MeetingEnded) return;
    inside.set_value();
    registered.get_future().wait();
  }));
  std::thread delivery([&] { registry.emit(Event(events::MeetingEnded{"Zoom"})); });
  inside.get_future().wait();
  registry.add(logging(log, "late"));
  registered.set_value();
  delivery.join();
  registry.emit(Event(events::PermissionsGranted{}));
  EXPECT_EQ(log->lines(), (Lines{"A:MeetingEnded", "A:PermissionsGranted", "late:PermissionsGranted"}));
}

// A handler that registers on the registry delivering to it: the event in
// progress does not reach the new handler; every delivery that begins after
// the registration, the nested one included, does.
TEST_F(HandlerRegistryTest, RegistrationFromAHandlerReachesEveryLaterDelivery) {
  int added = 0;
  registry.add(logging(log, "A", [&](const Event& event) {
    if (added++ > 0) return;
    registry.add(logging(log, "X"));
    registry.emit(Event(events::Error{"nested"}));
    EXPECT_EQ(event.kind(), EventKind::MeetingEnded);
  }));
  registry.add(logging(log, "B"));
  registry.emit(Event(events::MeetingEnded{"Zoom"}));
  registry.emit(Event(events::PermissionsGranted{}));
  EXPECT_EQ(log->lines(), (Lines{"A:MeetingEnded", "A:Error:nested", "B:Error:nested", "X:Error:nested",
                                 "B:MeetingEnded", "A:PermissionsGranted", "B:PermissionsGranted",
                                 "X:PermissionsGranted"}));
}

TEST_F(HandlerRegistryTest, AFailingHandlerEndsTheDeliveryWithoutPoisoning) {
  registry.add(logging(log, "A", [](const Event& event) {
    if (event.kind() == EventKind::Error) throw std::runtime_error("handler failed");
  }));
  registry.add(logging(log, "B"));
  EXPECT_THROW(registry.emit(Event(events::Error{"x"})), std::runtime_error);
  registry.add(logging(log, "C"));  // neither poisoned nor left locked
  registry.emit(Event(events::PermissionsGranted{}));
  EXPECT_EQ(log->lines(),
            (Lines{"A:Error:x", "A:PermissionsGranted", "B:PermissionsGranted", "C:PermissionsGranted"}));
}

TEST_F(HandlerRegistryTest, DeliveriesOnTwoThreadsRunSideBySide) {
  // Each delivery waits inside its handler for the other to arrive: this only
  // finishes if both hold the registry at once.
  std::latch both_inside(2);
  registry.add(logging(log, "A", [&](const Event&) { both_inside.arrive_and_wait(); }));
  std::thread other([&] { registry.emit(Event(events::PermissionsGranted{})); });
  registry.emit(Event(events::PermissionsGranted{}));
  other.join();
  EXPECT_EQ(log->lines().size(), 2u);
}

TEST_F(HandlerRegistryTest, ClosedRegistryCallsNothingFromTheNextHandlerOn) {
  registry.add(logging(log, "A", [&](const Event&) { registry.close(); }));
  registry.add(logging(log, "B"));
  registry.emit(Event(events::MeetingEnded{"Zoom"}));
  registry.add(logging(log, "C"));
  registry.emit(Event(events::PermissionsGranted{}));
  EXPECT_EQ(log->lines(), Lines{"A:MeetingEnded"});
}

}  // namespace
}  // namespace quorvel::testing
