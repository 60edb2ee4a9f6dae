#include "dsp/delay_finder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

namespace quorvel::dsp {

namespace {

constexpr std::size_t kBands = 32;
constexpr double kLowHz = 250.0;
constexpr double kHighHz = 4000.0;
// Below this mean square (-60 dBFS) a block says nothing about the lag.
constexpr double kQuietMeanSquare = 32768.0 * 32768.0 * 1e-6;
// A band's typical level, in the log domain: the mean of the first voiced
// blocks, then a moving average over some 30. Started from the mean, not
// from zero, so that the bits say something from the first word on.
constexpr float kTypicalRate = 0.03f;
constexpr float kCostRate = 0.02f;     // some 50 compared blocks, 0.4 s at 8 ms
constexpr std::uint32_t kMinCompared = 25;
// The winner's share of disagreeing bits lies this far under the lags'
// mean, and has stayed within a block of itself this many blocks.
constexpr float kStandOut = 0.08f;
constexpr std::size_t kSteadyBlocks = 25;

}  // namespace

DelayFinder::DelayFinder(unsigned rate, std::size_t fft_size, std::size_t max_lag)
    : reference_typical_{std::vector<float>(kBands, 0.0f)},
      microphone_typical_{std::vector<float>(kBands, 0.0f)},
      history_(max_lag + 1),
      cost_(max_lag + 1, 0.5f),
      compared_(max_lag + 1, 0) {
  const double bin_hz = static_cast<double>(rate) / static_cast<double>(fft_size);
  const double high = std::min(kHighHz, 0.45 * rate);
  for (std::size_t b = 0; b <= kBands; ++b) {
    const double hz = kLowHz + (high - kLowHz) * static_cast<double>(b) / kBands;
    band_edges_.push_back(static_cast<std::size_t>(std::lround(hz / bin_hz)));
  }
  // Parseval: a half spectrum of n samples holds about n^2/2 times their mean
  // square; the bands hold their share of the bins.
  const double n = static_cast<double>(fft_size);
  const double share = static_cast<double>(band_edges_.back() - band_edges_.front()) / (n / 2);
  quiet_ = static_cast<float>(kQuietMeanSquare * n * n / 2 * share);
}

DelayFinder::Bits DelayFinder::binarise(const Spectrum& spectrum, Typical& typical) {
  float energy[kBands];
  float total = 0.0f;
  for (std::size_t b = 0; b < kBands; ++b) {
    float sum = 0.0f;
    for (std::size_t k = band_edges_[b]; k < band_edges_[b + 1]; ++k) {
      sum += spectrum.re[k] * spectrum.re[k] + spectrum.im[k] * spectrum.im[k];
    }
    energy[b] = sum;
    total += sum;
  }
  Bits out;
  if (total < quiet_) return out;
  out.voiced = true;
  ++typical.voiced;
  const float rate = std::max(kTypicalRate, 1.0f / static_cast<float>(typical.voiced));
  for (std::size_t b = 0; b < kBands; ++b) {
    const float level = std::log(energy[b] + 1.0f);
    if (level > typical.level[b]) out.bits |= std::uint32_t{1} << b;
    typical.level[b] += rate * (level - typical.level[b]);
  }
  return out;
}

void DelayFinder::add(const Spectrum& reference, const Spectrum& microphone) {
  const std::size_t lags = history_.size();
  history_[block_ % lags] = binarise(reference, reference_typical_);
  const Bits heard = binarise(microphone, microphone_typical_);
  ++block_;
  if (!heard.voiced) return;
  for (std::size_t lag = 0; lag < lags && lag < block_; ++lag) {
    const Bits& played = history_[(block_ - 1 - lag) % lags];
    if (!played.voiced) continue;
    const float differing = static_cast<float>(std::popcount(played.bits ^ heard.bits)) / kBands;
    cost_[lag] += kCostRate * (differing - cost_[lag]);
    ++compared_[lag];
  }

  std::size_t best = lags;
  float sum = 0.0f;
  std::size_t counted = 0;
  for (std::size_t lag = 0; lag < lags; ++lag) {
    if (compared_[lag] < kMinCompared) continue;
    sum += cost_[lag];
    ++counted;
    if (best == lags || cost_[lag] < cost_[best]) best = lag;
  }
  if (best == lags || cost_[best] > sum / static_cast<float>(counted) - kStandOut) return;
  const std::size_t apart = best > candidate_ ? best - candidate_ : candidate_ - best;
  if (apart > 1) {
    candidate_ = best;
    streak_ = 0;
  } else if (++streak_ >= kSteadyBlocks) {
    lag_ = candidate_ = best;
  }
}

}  // namespace quorvel::dsp
