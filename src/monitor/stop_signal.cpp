#include "monitor/stop_signal.hpp"

#include <condition_variable>
#include <mutex>

namespace quorvel {

struct StopChannel {
  std::mutex mutex;  // guards `closed`
  std::condition_variable closed_changed;
  bool closed = false;
};

std::pair<StopSignal, StopReceiver> make_stop_channel() {
  auto channel = std::make_shared<StopChannel>();
  return {StopSignal(channel), StopReceiver(channel)};
}

void StopSignal::close() noexcept {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  channel_->closed_changed.notify_all();
  channel_.reset();
}

StopSignal& StopSignal::operator=(StopSignal&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

StopSignal::~StopSignal() { close(); }

bool StopReceiver::closed() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->closed;
}

void StopReceiver::wait() const {
  std::unique_lock lock(channel_->mutex);
  channel_->closed_changed.wait(lock, [this] { return channel_->closed; });
}

bool StopReceiver::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(channel_->mutex);
  return channel_->closed_changed.wait_for(lock, timeout, [this] { return channel_->closed; });
}

}  // namespace quorvel
