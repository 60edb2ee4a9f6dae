// Live audio latency: from a sample entering the sound server to the chunk
// holding it reaching an audio callback. The microphone is a pipe source
// that this program writes in real time, 10 ms at a time: silence, and every
// 700 ms a click. A click has entered the server when its first write
// returns; the callback finds it in the chunk's "self" side. Clicks last 10,
// 20, 30 or 40 ms in turn, so that each one heard is told by its length
// from the clicks before it: those written before the recording's first
// frame are never heard, and taking the next one heard for them read a
// latency a whole click period too long. 25 clicks on a private PulseAudio,
// then on a private PipeWire.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_access.h"
#include "quorvel.h"
#include "test_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using quorvel::testing::ServerKind;
using quorvel::testing::TestServer;

constexpr int kClicks = 25;
constexpr int kRate = 16000;
constexpr int kBlock = kRate / 100;  // 10 ms
constexpr int kEvery = 70;           // blocks from one click to the next
constexpr int kLengths = 4;          // a click lasts 1 to kLengths blocks, in turn

struct Click {
  long blocks;
  Clock::time_point written;
};

struct Clicks {
  std::mutex mutex;
  std::deque<Click> written;  // clicks in the server, not yet heard
  std::vector<double> latencies;
  Clock::time_point counted_from = Clock::time_point::max();  // clicks written earlier are not counted
  long loud = 0;                 // samples so far of the click being heard
  Clock::time_point heard_at{};  // when its first sample reached a callback
  int unheard = 0;               // counted clicks that never came
};

// A click has ended, `blocks` long: it is the oldest written one of that
// length; the ones before it never came.
void heard(Clicks& clicks, long blocks) {
  while (!clicks.written.empty()) {
    const Click click = clicks.written.front();
    clicks.written.pop_front();
    const bool counted = click.written >= clicks.counted_from;
    if (click.blocks == blocks) {
      if (counted) clicks.latencies.push_back(Ms(clicks.heard_at - click.written).count());
      return;
    }
    if (counted) ++clicks.unheard;
  }
}

void on_audio(const quorvel_audio* chunk, void* user_data) {
  auto& clicks = *static_cast<Clicks*>(user_data);
  const auto now = Clock::now();
  std::lock_guard lock(clicks.mutex);
  for (std::uint32_t i = 0; i < chunk->frames; ++i) {
    if (chunk->self[i] > 8000) {
      if (clicks.loud++ == 0) clicks.heard_at = now;
    } else if (clicks.loud > 0) {
      heard(clicks, (clicks.loud + kBlock / 2) / kBlock);
      clicks.loud = 0;
    }
  }
}

void measure(ServerKind kind) {
  TestServer server(kind);
  const std::string fifo = server.directory() + "/mic.fifo";
  const std::string load = "pactl load-module module-pipe-source source_name=bench_mic file=" + fifo +
                           " format=s16le rate=16000 channels=1 >/dev/null && pactl set-default-source bench_mic";
  if (std::system(load.c_str()) != 0) {
    std::printf("%s: cannot load a pipe source\n", quorvel::testing::name(kind));
    return;
  }
  const int pipe = ::open(fifo.c_str(), O_WRONLY);
  Clicks clicks;
  std::atomic<bool> writing{true};
  // Real time from a fixed schedule, so the server never runs dry or ahead.
  std::thread writer([&] {
    std::vector<std::int16_t> silence(kBlock, 0), click(kBlock, 30000);
    auto next = Clock::now();
    long clicking = 0;  // blocks of the current click still to write
    for (long block = 0, count = 0; writing; ++block) {
      const bool starts = block % kEvery == 0;
      if (starts) clicking = 1 + count++ % kLengths;
      const auto& samples = clicking > 0 ? click : silence;
      if (::write(pipe, samples.data(), samples.size() * 2) < 0) break;
      if (starts) {
        std::lock_guard lock(clicks.mutex);
        clicks.written.push_back(Click{clicking, Clock::now()});
      }
      if (clicking > 0) --clicking;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });

  quorvel_handle* listener = quorvel_new();
  quorvel_set_output_dir(listener, (server.directory() + "/recordings").c_str());
  quorvel_on_audio(listener, on_audio, &clicks);
  core_feed_detected(listener, "Zoom");
  quorvel_record(listener);
  // The first clicks come while the recording settles (its first audio
  // reaches the files after about a second): not counted.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  {
    std::lock_guard lock(clicks.mutex);
    clicks.counted_from = Clock::now();
  }
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(clicks.mutex);
    if (static_cast<int>(clicks.latencies.size()) >= kClicks) break;
  }
  quorvel_stop(listener);
  quorvel_free(listener);
  writing = false;
  writer.join();
  ::close(pipe);

  std::vector<double> latencies = clicks.latencies;
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "%-10s sample in the server -> its chunk in a callback: median %6.1f ms, min %6.1f, max %6.1f (n=%zu, %d never "
      "came)\n",
      quorvel::testing::name(kind), latencies[latencies.size() / 2], latencies.front(), latencies.back(),
      latencies.size(), clicks.unheard);
}

}  // namespace

int main() {
  measure(ServerKind::PulseAudio);
  measure(ServerKind::PipeWire);
}
