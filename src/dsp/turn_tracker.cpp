#include "dsp/turn_tracker.hpp"

#include <algorithm>

namespace quorvel::dsp {

namespace {

constexpr std::size_t kOpenFrames = 15;      // 150 ms of voice opens a turn
constexpr std::size_t kBurstGapFrames = 10;  // a gap this long ends a burst that has not opened one
constexpr std::size_t kHangoverFrames = 28;  // 280 ms without voice ends a turn

}  // namespace

void TurnTracker::Side::frame(std::size_t index, bool active) noexcept {
  changed_since.reset();
  if (active) {
    last_voice = index;
    if (open) return;
    if (!bursting) {
      bursting = true;
      burst_start = index;
      voiced = 0;
    }
    if (++voiced >= kOpenFrames) {
      open = true;
      bursting = false;
      changed_since = burst_start;
    }
    return;
  }
  if (open && index - last_voice >= kHangoverFrames) {
    open = false;
    changed_since = last_voice + 1;
  } else if (bursting && index - last_voice >= kBurstGapFrames) {
    bursting = false;
  }
}

std::optional<SpeakerChange> TurnTracker::frame(bool others, bool self) noexcept {
  const std::size_t index = index_++;
  others_.frame(index, others);
  self_.frame(index, self);
  const Speakers now{others_.open, self_.open};
  if (now == current_) return std::nullopt;
  current_ = now;
  std::size_t since = 0;
  for (const Side* side : {&others_, &self_}) {
    if (side->changed_since) since = std::max(since, *side->changed_since);
  }
  // Changes are reported in order even when a later one is back-dated less.
  last_since_ = std::max(last_since_, since);
  return SpeakerChange{last_since_, now};
}

}  // namespace quorvel::dsp
