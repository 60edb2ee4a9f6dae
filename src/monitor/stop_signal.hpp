#pragma once

// A data-less channel. StopSignal is its sending end, StopReceiver its
// receiving end; dropping the signal closes the channel and wakes the
// receiver. A detector thread of its own waits on a receiver whose signal the
// monitor holds, and stopping the monitor drops the signal.

#include <chrono>
#include <memory>
#include <utility>

namespace quorvel {

struct StopChannel;

class StopSignal {
 public:
  StopSignal(StopSignal&&) noexcept = default;
  StopSignal& operator=(StopSignal&& other) noexcept;
  ~StopSignal();

 private:
  friend std::pair<StopSignal, class StopReceiver> make_stop_channel();
  explicit StopSignal(std::shared_ptr<StopChannel> channel) noexcept : channel_(std::move(channel)) {}
  void close() noexcept;
  std::shared_ptr<StopChannel> channel_;
};

class StopReceiver {
 public:
  bool closed() const;
  // Blocks until the signal is dropped.
  void wait() const;
  // Returns whether the signal was dropped within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  friend std::pair<StopSignal, StopReceiver> make_stop_channel();
  explicit StopReceiver(std::shared_ptr<StopChannel> channel) noexcept : channel_(std::move(channel)) {}
  std::shared_ptr<StopChannel> channel_;
};

std::pair<StopSignal, StopReceiver> make_stop_channel();

}  // namespace quorvel
