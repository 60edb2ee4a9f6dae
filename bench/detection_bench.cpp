// Detection latency: from the moment a meeting app starts opening its
// capture stream to the moment MeetingDetected reaches a handler, on a
// private PulseAudio, 20 times. Beside it, in the same run, the same
// detector polled every 300 ms without being woken by the server's events,
// and the library on a private PipeWire. For a browser, which must also
// play, from the moment its playback opens while it captures. Then the CPU
// time of an idle started listener (a meeting going on, nothing changing on
// the server) over 60 s, beside an idle `sleep` process.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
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

// A meeting, started: returns when its last condition began to hold.
using StartMeeting = std::function<Clock::time_point(std::vector<std::unique_ptr<StandinApp>>&)>;

// Through the library: a listener whose monitor the server's events wake.
std::vector<double> through_the_listener(const StartMeeting& start_meeting) {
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
    std::vector<std::unique_ptr<StandinApp>> apps;
    const auto began = start_meeting(apps);
    std::unique_lock lock(seen.mutex);
    if (!seen.changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.detected.has_value(); })) {
      std::fprintf(stderr, "round %d: no detection\n", round);
      std::exit(1);
    }
    latencies.push_back(Ms(*seen.detected - began).count());
    lock.unlock();
    apps.clear();
    lock.lock();
    seen.changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.ended; });
  }
  quorvel_stop(listener);
  quorvel_free(listener);
  return latencies;
}

Clock::time_point native_app(std::vector<std::unique_ptr<StandinApp>>& apps) {
  apps.push_back(std::make_unique<StandinApp>("zoom", meeting_streams()));
  return apps.back()->capture_opened_at();
}

// A browser's capture runs (long enough to be judged) before its audio
// process opens the playback.
Clock::time_point browser(std::vector<std::unique_ptr<StandinApp>>& apps) {
  apps.push_back(std::make_unique<StandinApp>("chromium", std::vector<std::string>{"--record", "-"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto pid = std::to_string(apps.back()->pid());
  apps.push_back(std::make_unique<StandinApp>("chromium", std::vector<std::string>{"--play", "-"},
                                              std::vector<std::string>{"PULSE_PROP_OVERRIDE=application.process.id='" +
                                                                       pid + "'"}));
  return apps.back()->capture_opened_at();  // just before its playback opened
}

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of this process (an idle started listener with a meeting going
// on) and of a `sleep` over the same 60 s.
void idle_cost(const char* server) {
  constexpr int kSeconds = 60;
  Seen seen;
  quorvel_handle* listener = quorvel_new();
  quorvel_on(listener, on_event, &seen);
  quorvel_start(listener);
  StandinApp zoom("zoom", meeting_streams());
  {
    std::unique_lock lock(seen.mutex);
    seen.changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.detected.has_value(); });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // PipeWire settles a new stream
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const pid_t sleeper = fork();
  if (sleeper == 0) {
    execlp("sleep", "sleep", std::to_string(kSeconds).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage sleep_usage{};
  wait4(sleeper, &status, 0, &sleep_usage);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const double listener_ms = (cpu_seconds(after) - cpu_seconds(before)) * 1000;
  const double sleep_ms = cpu_seconds(sleep_usage) * 1000;
  std::printf("%s: idle started listener, %d s: %.1f ms CPU (%.4f %% of a core); sleep beside it: %.1f ms (%.4f %%)\n",
              server, kSeconds, listener_ms, listener_ms / (kSeconds * 10.0), sleep_ms, sleep_ms / (kSeconds * 10.0));
  quorvel_stop(listener);
  quorvel_free(listener);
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
    report("PulseAudio: quorvel (woken by the server)", through_the_listener(native_app));
    report("PulseAudio: same detector, plain 300 ms polling", plain_polling());
    report("PulseAudio: browser, playback opens -> detected", through_the_listener(browser));
  }
  {
    TestServer server(ServerKind::PipeWire);
    report("PipeWire: quorvel (woken by the server)", through_the_listener(native_app));
    report("PipeWire: browser, playback opens -> detected", through_the_listener(browser));
  }
  std::printf("\nCPU of an idle started listener\n");
  for (const auto kind : {ServerKind::PulseAudio, ServerKind::PipeWire}) {
    TestServer server(kind);
    idle_cost(name(kind));
  }
}
