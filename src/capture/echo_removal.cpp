#include "capture/echo_removal.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::capture {

EchoRemoval::EchoRemoval(std::uint32_t rate, bool remove_echo) {
  if (!supports(rate)) return;
  canceller_.emplace(rate, remove_echo);
  to_drop_ = canceller_->latency();
  frame_length_ = rate / 100;
}

EchoRemoval::Block EchoRemoval::process(std::span<const std::int16_t> others, std::span<const std::int16_t> self) {
  if (!canceller_) return {others, self};
  cleaned_.resize(self.size());
  frames_.clear();
  canceller_->process(others, self, cleaned_, frames_);
  for (const auto& frame : frames_) {
    if (auto change = turns_.frame(frame.others, frame.self)) {
      // The canceller's frames run its latency behind the output.
      const std::size_t at = change->since * frame_length_;
      const std::size_t latency = canceller_->latency();
      changes_.push_back({change->speakers, at > latency ? at - latency : 0});
    }
  }
  // Without latency (echo removal off), nothing waits.
  if (canceller_->latency() == 0) return {others, cleaned_};
  held_others_.insert(held_others_.end(), others.begin(), others.end());
  const std::size_t dropped = std::min(to_drop_, cleaned_.size());
  to_drop_ -= dropped;
  cleaned_.erase(cleaned_.begin(), cleaned_.begin() + static_cast<std::ptrdiff_t>(dropped));
  // Each cleaned sample pairs with the oldest "others" still held.
  const auto ready = static_cast<std::ptrdiff_t>(cleaned_.size());
  out_others_.assign(held_others_.begin(), held_others_.begin() + ready);
  held_others_.erase(held_others_.begin(), held_others_.begin() + ready);
  return {out_others_, cleaned_};
}

EchoRemoval::Block EchoRemoval::finish() {
  if (!canceller_ || held_others_.empty()) return {};
  // Silence pushes the held stretch through; what the silence itself gives
  // is after the end.
  const std::vector<std::int16_t> silence(held_others_.size() + to_drop_, 0);
  const std::size_t held = held_others_.size();
  cleaned_.resize(silence.size());
  frames_.clear();
  canceller_->process(silence, silence, cleaned_, frames_);
  cleaned_.erase(cleaned_.begin(), cleaned_.begin() + static_cast<std::ptrdiff_t>(to_drop_));
  to_drop_ = 0;
  cleaned_.resize(held);
  out_others_ = std::exchange(held_others_, {});
  return {out_others_, cleaned_};
}

std::vector<EchoRemoval::Change> EchoRemoval::take_changes() { return std::exchange(changes_, {}); }

}  // namespace quorvel::capture
