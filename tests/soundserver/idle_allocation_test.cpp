// A started monitor with nothing changing on the server allocates nothing at
// its wake-ups, with a meeting going on too: the detector reads the server's
// streams only when they changed. Its own program, since it replaces the
// global operator new (tests/support/allocation_count.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "allocation_count.hpp"
#include "monitor/detector.hpp"
#include "monitor/monitor.hpp"
#include "test_server.hpp"
#include "threads.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
// Allocations by the monitor's worker and libpulse's thread: every thread
// but the test's own.
std::size_t elsewhere() { return counting::allocations_in_process() - counting::allocations_on_this_thread(); }

class IdleAllocationTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  TestServer server{GetParam()};
};

TEST_P(IdleAllocationTest, WakeUpsWithNothingNewAllocateNothing) {
  auto detections = std::make_shared<std::atomic<int>>(0);
  auto monitor = Monitor::create();
  monitor->subscribe(std::make_shared<const MonitorSink>([detections](MonitorEvent event) {
    if (event.kind == MonitorEventKind::Detected) ++*detections;
  }));
  ASSERT_TRUE(monitor->start().ok());
  StandinApp zoom("zoom", meeting_streams());
  ASSERT_TRUE(eventually([&] { return detections->load() == 1; }, 8000ms));
  // PipeWire updates a new stream for a while after it links it.
  std::this_thread::sleep_for(1s);

  const auto before = elsewhere();
  std::this_thread::sleep_for(Monitor::kWakeInterval * 10);
  const auto during = elsewhere() - before;

  // The counter sees the worker's allocations: a change on the server makes
  // it read the streams again.
  const auto idle = elsewhere();
  StandinApp teams("teams", meeting_streams());
  const auto after_change = eventually([&] { return elsewhere() > idle; }, 5000ms);
  monitor->stop();
  EXPECT_EQ(during, 0u) << "allocations in 10 idle wake-ups";
  EXPECT_TRUE(after_change);
}

INSTANTIATE_TEST_SUITE_P(Servers, IdleAllocationTest, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return std::string(name(info.param)); });

}  // namespace
}  // namespace quorvel::testing
