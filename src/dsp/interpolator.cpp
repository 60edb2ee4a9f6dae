#include "dsp/interpolator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "dsp/vector_clones.hpp"

namespace quorvel::dsp {
namespace {

constexpr std::size_t kTaps = kInterpolationBefore + kInterpolationAfter + 1;
// Fractions are taken to the nearest 1/1024 of a sample: a timing error of
// at most 1/2048, -57 dB at 7 kHz at 16 kHz.
constexpr std::size_t kPhases = 1024;
constexpr double kKaiserBeta = 8.0;
// Taps in 16-bit fixed point with this many fraction bits: multiply-adds
// of 16-bit integers, which the compiler does eight or sixteen at a time,
// make 64 taps cost less than half of what 16 float taps did. The taps'
// rounding is a fixed error of each phase's response some 75 dB down.
constexpr int kTapBits = 14;
constexpr std::int32_t kOne = 1 << kTapBits;

using Table = std::array<std::array<std::int16_t, kTaps>, kPhases>;

// The modified Bessel function I0 by its power series, which converges in
// some 30 terms for the window's arguments (at most kKaiserBeta): the
// library's general one took tens of milliseconds for the table's 65,536
// values, a cost a short recording paid in full.
double bessel_i0(double x) {
  const double quarter_square = x * x / 4;
  double term = 1, sum = 1;
  for (int k = 1; term > sum * 1e-17; ++k) {
    term *= quarter_square / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

// Each phase's taps, Kaiser-windowed over 32 samples either way and summing
// to exactly one (a level that does not move with the fraction). Phase 0 is
// the sample itself.
Table make_table() {
  Table table{};
  const double half = static_cast<double>(kInterpolationAfter);
  const double window_scale = 1 / bessel_i0(kKaiserBeta);
  std::array<double, kTaps> taps{};
  for (std::size_t phase = 0; phase < kPhases; ++phase) {
    const double f = static_cast<double>(phase) / kPhases;
    double sum = 0;
    for (std::size_t k = 0; k < kTaps; ++k) {
      const double t = static_cast<double>(k) - static_cast<double>(kInterpolationBefore) - f;
      const double sinc = t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
      const double u = t / half;
      const double window = std::abs(u) >= 1 ? 0.0 : bessel_i0(kKaiserBeta * std::sqrt(1 - u * u)) * window_scale;
      taps[k] = sinc * window;
      sum += taps[k];
    }
    std::int32_t total = 0;
    for (std::size_t k = 0; k < kTaps; ++k) {
      table[phase][k] = static_cast<std::int16_t>(std::lround(taps[k] / sum * kOne));
      total += table[phase][k];
    }
    // What the rounding took from the sum goes to the largest tap.
    const auto largest = static_cast<std::size_t>(kInterpolationBefore) + (f < 0.5 ? 0 : 1);
    table[phase][largest] = static_cast<std::int16_t>(table[phase][largest] + (kOne - total));
  }
  return table;
}

// Made on first use, once for the whole process.
const Table& table() {
  static const Table made = make_table();
  return made;
}

std::int16_t to_sample(std::int32_t acc) {
  const std::int32_t value = (acc + kOne / 2) >> kTapBits;  // to nearest
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(value, -32768, 32767));
}

}  // namespace

QUORVEL_VECTOR_CLONES
double interpolate(std::span<const std::int16_t> x, double pos, double pace, std::size_t frames,
                   std::int16_t* out) noexcept {
  const Table& phases = table();
  for (std::size_t i = 0; i < frames; ++i, pos += pace) {
    auto n = static_cast<long>(pos);  // pos >= kInterpolationBefore here
    // To nearest by adding a half and truncating (the fraction is never
    // negative): a call of the library's lround per frame was a fifth of
    // the interpolation's cost.
    auto phase = static_cast<std::size_t>((pos - static_cast<double>(n)) * kPhases + 0.5);
    if (phase == kPhases) ++n, phase = 0;
    const std::int16_t* at = x.data() + (n - kInterpolationBefore);
    const auto& taps = phases[phase];
    // The taps' magnitudes sum to at most 2.84: 0.71 of the 32 bits.
    std::int32_t acc = 0;
    for (std::size_t k = 0; k < kTaps; ++k) acc += static_cast<std::int32_t>(taps[k]) * at[k];
    out[i] = to_sample(acc);
  }
  return pos;
}

}  // namespace quorvel::dsp
