// Detection latency: from the moment a meeting app starts opening its
// capture stream to the moment MeetingDetected reaches a handler, on a
// private PulseAudio, 20 times. Beside it, in the same run, the same
// detector polled every 300 ms without being woken by the server's events,
// and the library on a private PipeWire.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "monitor/detector.hpp"
#include "monitor/monitor.hpp"
#include "quorvel.h"
#include "test_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using quorvel::testing::meeting_streams;
using quorvel::testing::StandinApp;

constexpr int kRounds = 20;

// The last MeetingDetected / MeetingEnded a C callback saw, and when.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Clock::time_point> detected;
  bool ended = false;
};

void on_event(const quorvel_event* event, void* user_data) {
  auto& seen = *static_cast<Seen*>(user_data);
  const auto now = Clock::now();
  std::lock_guard lock(seen.mutex);
  if (event->kind == QUORVEL_MEETING_DETECTED) seen.detected = now;
  if (event->kind == QUORVEL_MEETING_ENDED) seen.ended = true;
  seen.changed.notify_all();
}

void report(const char* what, std::vector<double> latencies) {
  std::sort(latencies.begin(), latencies.end());
  const double median = (latencies[kRounds / 2 - 1] + latencies[kRounds / 2]) / 2;
  std::printf("%-50s median %7.1f ms   max %7.1f ms   (n=%d)\n", what, median, latencies.back(), kRounds);
}

// Through the library: a listener whose monitor the server's events wake.
std::vector<double> through_the_listener() {
  Seen seen;
  quorvel_handle* listener = quorvel_new();
  quorvel_on(listener, on_event, &seen);
  quorvel_start(listener);
  // The monitor connects at its first wake-up: let it, so that only
  // detection is measured.
  std::this_thread::sleep_for(quorvel::Monitor::kWakeInterval * 2);
  std::vector<double> latencies;
  for (int round = 0; round < kRounds; ++round) {
    {
      std::lock_guard lock(seen.mutex);
      seen.detected.reset();
      seen.ended = false;
    }
    StandinApp zoom("zoom", meeting_streams());
    std::unique_lock lock(seen.mutex);
    if (!seen.changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.detected.has_value(); })) {
      std::fprintf(stderr, "round %d: no detection\n", round);
      std::exit(1);
    }
    latencies.push_back(Ms(*seen.detected - zoom.capture_opened_at()).count());
    lock.unlock();
    zoom.stop();
    lock.lock();
    seen.changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.ended; });
  }
  quorvel_stop(listener);
  quorvel_free(listener);
  return latencies;
}

// The same detector, polled every 300 ms and never woken early. Apps start
// at a random phase of the polling clock, as they would in life.
std::vector<double> plain_polling() {
  quorvel::Detector detector([] {});
  auto next_poll = Clock::now();
  const auto poll = [&] {
    std::this_thread::sleep_until(next_poll);
    next_poll += quorvel::Monitor::kWakeInterval;
    return detector.poll(Clock::now());
  };
  poll();  // connects
  std::mt19937 random(2026);
  std::uniform_int_distribution<int> phase_us(0, 299999);
  std::vector<double> latencies;
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_until(next_poll - std::chrono::microseconds(phase_us(random)));
    StandinApp zoom("zoom", meeting_streams());
    while (poll().empty()) {
    }
    latencies.push_back(Ms(Clock::now() - zoom.capture_opened_at()).count());
    zoom.stop();
    while (poll().empty()) {
    }
  }
  return latencies;
}

}  // namespace

int main() {
  using quorvel::testing::ServerKind;
  using quorvel::testing::TestServer;
  std::printf("Detection latency, app opens its capture -> MeetingDetected in a handler\n");
  {
    TestServer server(ServerKind::PulseAudio);
    report("PulseAudio: quorvel (woken by the server)", through_the_listener());
    report("PulseAudio: same detector, plain 300 ms polling", plain_polling());
  }
  TestServer server(ServerKind::PipeWire);
  report("PipeWire: quorvel (woken by the server)", through_the_listener());
}
