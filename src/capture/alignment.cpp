#include "capture/alignment.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace quorvel::capture {
namespace {

std::int64_t median(std::vector<std::int64_t> readings) {
  const auto middle = readings.begin() + static_cast<std::ptrdiff_t>(readings.size() / 2);
  std::nth_element(readings.begin(), middle, readings.end());
  return *middle;
}

}  // namespace

void OriginEstimate::observe(std::int64_t arrival_us, std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0) return;
  const std::int64_t bound = arrival_us - static_cast<std::int64_t>(frames * 1'000'000 / rate);
  if (!known_ || bound < origin_us_) origin_us_ = bound;
  known_ = true;
}

void Aligner::add_reading(std::int64_t gap_us) {
  if (!offset_fixed_) readings_.push_back(gap_us);
}

void Aligner::push(Side side, std::span<const std::int16_t> samples) {
  auto& pending = pending_[index(side)];
  pending.insert(pending.end(), samples.begin(), samples.end());
}

bool Aligner::fix_offset(bool force) {
  if (offset_fixed_) return true;
  if (readings_.size() < kReadings && !force) return false;
  offset_fixed_ = true;
  if (readings_.empty()) return true;  // nothing to go by: leave them as they came

  const std::int64_t gap = std::clamp(median(std::move(readings_)), -kMaxOffsetUs, kMaxOffsetUs);
  const Side later = gap > 0 ? Side::Self : Side::Others;
  const auto frames = static_cast<std::size_t>(
      (std::abs(gap) * static_cast<std::int64_t>(sample_rate_) + 500'000) / 1'000'000);
  auto& pending = pending_[index(later)];
  pending.insert(pending.begin(), frames, 0);
  padding_[index(later)] = frames;
  readings_ = {};
  return true;
}

std::size_t Aligner::ready() const noexcept {
  if (!offset_fixed_) return 0;
  return std::min(pending_[0].size(), pending_[1].size());
}

std::span<const std::int16_t> Aligner::front(Side side, std::size_t frames) const noexcept {
  return std::span<const std::int16_t>(pending_[index(side)]).first(frames);
}

void Aligner::consume(std::size_t frames) {
  for (auto& pending : pending_) pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(frames));
}

void Aligner::pad_to_equal() {
  fix_offset(true);
  const std::size_t longest = std::max(pending_[0].size(), pending_[1].size());
  for (auto& pending : pending_) pending.resize(longest, 0);
}

void mix_saturating(std::span<const std::int16_t> a, std::span<const std::int16_t> b, std::span<std::int16_t> out) {
  constexpr int kLow = std::numeric_limits<std::int16_t>::min();
  constexpr int kHigh = std::numeric_limits<std::int16_t>::max();
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(std::clamp(int{a[i]} + int{b[i]}, kLow, kHigh));
  }
}

}  // namespace quorvel::capture
