#pragma once

// Helpers for tests that record from a real test server: a log of notices
// or events to wait on, the files a recording leaves, and the signal
// analysis that tells which tone went where.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

using namespace std::chrono_literals;

// Polls `condition` every 10 ms until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Lines added from any thread; waits are bounded.
class Log {
 public:
  void add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    return find_locked(prefix);
  }
  // Waits until a line starting with `prefix` is there.
  bool wait_for(const std::string& prefix, std::chrono::milliseconds timeout = 20s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return find_locked(prefix); });
  }

 private:
  bool find_locked(const std::string& prefix) const {
    for (const auto& line : lines_) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The one file of `track` ("mixed", "others", "self") in `dir` with the
// extension of `format` ("wav", "flac", "opus"), or "".
std::string find_track(const std::filesystem::path& dir, const std::string& track, const std::string& format = "wav");
std::size_t count_files(const std::filesystem::path& dir);

// Waits until the "others" file in `dir` holds `seconds` of audio at `rate`.
bool wait_for_audio(const std::filesystem::path& dir, double seconds, std::uint32_t rate = 16000);

// Level of `hz` (give or take 1.5 %) in `samples` in dB relative to a
// full-scale sine.
double tone_dbfs(const std::vector<std::int16_t>& samples, std::uint32_t rate, double hz);

// The lag in samples (b later than a: positive) at which `b` best matches
// `a` in `window` samples of `a` from `start` (default: its middle),
// searched within `around` ±max_lag.
long best_lag(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b, long max_lag, long start = -1,
              long around = 0, long window = 8000);

// Runs a shell command; its exit status.
int shell(const std::string& command);

}  // namespace quorvel::testing
