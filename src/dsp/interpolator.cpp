#include "dsp/interpolator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace quorvel::dsp {
namespace {

constexpr std::size_t kTaps = kInterpolationBefore + kInterpolationAfter + 1;
// Fractions are taken to the nearest 1/1024 of a sample: a timing error of
// at most 1/2048, -60 dB at 4 kHz at 16 kHz.
constexpr std::size_t kPhases = 1024;
constexpr double kKaiserBeta = 8.0;

using Table = std::array<std::array<float, kTaps>, kPhases>;

// Each phase's taps, Kaiser-windowed over 8 samples either way and summing
// to one (a level that does not move with the fraction). Phase 0 is the
// sample itself.
Table make_table() {
  Table table{};
  const double half = static_cast<double>(kInterpolationAfter);
  for (std::size_t phase = 0; phase < kPhases; ++phase) {
    const double f = static_cast<double>(phase) / kPhases;
    double sum = 0;
    for (std::size_t k = 0; k < kTaps; ++k) {
      const double t = static_cast<double>(k) - static_cast<double>(kInterpolationBefore) - f;
      const double sinc = t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
      const double u = t / half;
      const double window =
          std::abs(u) >= 1 ? 0.0 : std::cyl_bessel_i(0.0, kKaiserBeta * std::sqrt(1 - u * u)) / std::cyl_bessel_i(0.0, kKaiserBeta);
      table[phase][k] = static_cast<float>(sinc * window);
      sum += sinc * window;
    }
    for (float& tap : table[phase]) tap = static_cast<float>(tap / sum);
  }
  return table;
}

std::int16_t to_sample(float value) {
  return static_cast<std::int16_t>(std::lrintf(std::clamp(value, -32768.0f, 32767.0f)));  // to nearest
}

}  // namespace

double interpolate(std::span<const std::int16_t> x, double pos, double pace, std::size_t frames,
                   std::int16_t* out) noexcept {
  static const Table table = make_table();
  for (std::size_t i = 0; i < frames; ++i, pos += pace) {
    auto n = static_cast<long>(pos);  // pos >= kInterpolationBefore here
    auto phase = static_cast<std::size_t>(std::lround((pos - static_cast<double>(n)) * kPhases));
    if (phase == kPhases) ++n, phase = 0;
    const std::int16_t* at = x.data() + (n - kInterpolationBefore);
    const auto& taps = table[phase];
    float acc = 0.0f;
    for (std::size_t k = 0; k < kTaps; ++k) acc += taps[k] * static_cast<float>(at[k]);
    out[i] = to_sample(acc);
  }
  return pos;
}

}  // namespace quorvel::dsp
