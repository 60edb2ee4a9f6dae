#include "dsp/interpolator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace quorvel::dsp {
namespace {

constexpr double kRate = 16000;

std::vector<std::int16_t> tone(double hz, std::size_t n, double amplitude = 20000) {
  std::vector<std::int16_t> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate)));
  }
  return x;
}

TEST(InterpolatorTest, AtAPaceOfOneOnTheSamplesItCopiesThem) {
  std::vector<std::int16_t> x(400);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<std::int16_t>((i * 7919) % 65536 - 32768);
  // From the first position whose taps all lie within x.
  constexpr auto kFrom = static_cast<std::size_t>(kInterpolationBefore);
  std::vector<std::int16_t> out(x.size() - kFrom - static_cast<std::size_t>(kInterpolationAfter));
  const double end = interpolate(x, kFrom, 1.0, out.size(), out.data());
  EXPECT_EQ(end, static_cast<double>(kFrom + out.size()));
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], x[kFrom + i]) << i;
}

// Read at a pace off one, every fraction of a sample comes by: what comes
// out must be the tone itself at those positions, up to 7 kHz at 16 kHz,
// so that two streams read at different fractions stay the same sound, and
// the echo between them a path that holds still.
TEST(InterpolatorTest, BetweenTheSamplesItGivesTheSignalItselfOverTheSpeechBand) {
  struct Case {
    double hz;
    double worst_db;  // error power below the tone's
  };
  for (const Case c : {Case{200, -70}, Case{1000, -68}, Case{3000, -64}, Case{5000, -60}, Case{6500, -58}, Case{7000, -57}}) {
    const auto x = tone(c.hz, 20000);
    const double pace = 1 - 37e-6 * 1000;  // sweeps every fraction many times
    std::vector<std::int16_t> out(15000);
    interpolate(x, 100.3, pace, out.size(), out.data());
    double signal = 0, error = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double t = (100.3 + static_cast<double>(i) * pace) / kRate;
      const double want = 20000 * std::sin(2 * std::numbers::pi * c.hz * t);
      signal += want * want;
      error += (out[i] - want) * (out[i] - want);
    }
    EXPECT_LT(10 * std::log10(error / signal), c.worst_db) << c.hz << " Hz";
  }
}

}  // namespace
}  // namespace quorvel::dsp
