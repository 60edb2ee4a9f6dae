#pragma once

// Thread counts and bounded polling, for tests of what threads exist.

#include <sys/prctl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

inline std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The names of this process's threads, as the kernel keeps them.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    if (std::string name; std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// The calling thread's name.
inline std::string this_thread_name() {
  std::array<char, 16> name{};
  static_cast<void>(::prctl(PR_GET_NAME, name.data(), 0, 0, 0));
  return name.data();
}

// The thread count to compare against later. A sanitizer runtime starts a
// background thread with the process's first new thread; make it exist
// first. Workers that an earlier test stopped end within moments: wait until
// the count has held still for a while.
inline std::size_t baseline_thread_count() {
  std::thread([] {}).join();
  auto count = thread_count();
  for (int still = 0, polls = 0; still < 10 && polls < 200; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto now = thread_count();
    still = now == count ? still + 1 : 0;
    count = now;
  }
  return count;
}

// Polls `condition` until it holds or `timeout` passes; returns its last value.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quorvel::testing
