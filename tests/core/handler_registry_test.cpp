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

// A registration waiting for the registry on another thread must not hold
// up a nested delivery on the delivering thread.
TEST_F(HandlerRegistryTest, NestedDeliveryDoesNotWaitBehindABlockedRegistration) {
  std::promise<void> registering;
  std::thread registrar;
  registry.add(logging(log, "A", [&](const Event& event) {
    if (event.kind() != EventKind::MeetingEnded) return;
    registrar = std::thread([&] {
      registering.set_value();
      registry.add(logging(log, "late"));
    });
    registering.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it block on the lock
    registry.emit(Event(events::Error{"inner"}));
  }));
  registry.add(logging(log, "B"));
  registry.emit(Event(events::MeetingEnded{"Zoom"}));
  registrar.join();
  registry.emit(Event(events::PermissionsGranted{}));
  EXPECT_EQ(log->lines(), (Lines{"A:MeetingEnded", "A:Error:inner", "B:Error:inner", "B:MeetingEnded",
                                 "A:PermissionsGranted", "B:PermissionsGranted", "late:PermissionsGranted"}));
}

TEST_F(HandlerRegistryTest, RegistrationFromAHandlerAppliesWhenTheOutermostDeliveryEnds) {
  int added = 0;
  registry.add(logging(log, "A", [&](const Event& event) {
    if (added++ > 0) return;
    registry.add(logging(log, "X"));
    registry.emit(Event(events::Error{"nested"}));  // X is not in yet
    EXPECT_EQ(event.kind(), EventKind::MeetingEnded);
  }));
  registry.emit(Event(events::MeetingEnded{"Zoom"}));
  registry.emit(Event(events::PermissionsGranted{}));
  EXPECT_EQ(log->lines(), (Lines{"A:MeetingEnded", "A:Error:nested", "A:PermissionsGranted", "X:PermissionsGranted"}));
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

// Records the order of release/reacquire relative to the registration.
class RecordingWait : public RegistrationWait {
 public:
  explicit RecordingWait(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  void release() const override { log_->add("release"); }
  void reacquire() const override { log_->add("reacquire"); }

 private:
  std::shared_ptr<EventLog> log_;
};

TEST_F(HandlerRegistryTest, ContendedRegistrationReleasesWhatTheCallerHoldsWhileItWaits) {
  const RecordingWait wait(log);
  registry.add(logging(log, "first"), &wait);
  EXPECT_EQ(log->lines(), Lines{}) << "an uncontended registration keeps what it holds";

  std::promise<void> inside;
  std::promise<void> finish;
  auto finish_future = finish.get_future().share();
  registry.add(logging(log, "blocker", [&](const Event&) {
    inside.set_value();
    finish_future.wait();
  }));
  std::thread delivery([&] { registry.emit(Event(events::MeetingEnded{"Zoom"})); });
  inside.get_future().wait();
  std::thread registrar([&] { registry.add(logging(log, "second"), &wait); });
  ASSERT_TRUE(eventually([&] { return log->lines().back() == "release"; }));
  finish.set_value();
  delivery.join();
  registrar.join();
  EXPECT_EQ(log->lines(), (Lines{"first:MeetingEnded", "blocker:MeetingEnded", "release", "reacquire"}));
}

}  // namespace
}  // namespace quorvel::testing
