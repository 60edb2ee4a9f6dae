#include "dsp/fft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace quorvel::dsp {
namespace {

TEST(RealFft, MatchesTheDefinitionAndInvertsAtEverySize) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> sample(-1000.0f, 1000.0f);
  for (std::size_t size = 4; size <= 1024; size *= 2) {
    std::vector<float> signal(size);
    for (auto& s : signal) s = sample(random);
    RealFft fft(size);
    Spectrum spectrum(fft.bins());
    fft.forward(signal.data(), spectrum);
    double worst = 0.0;
    for (std::size_t k = 0; k < fft.bins(); ++k) {
      std::complex<double> sum;
      for (std::size_t n = 0; n < size; ++n) {
        sum += static_cast<double>(signal[n]) *
               std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * n) / static_cast<double>(size));
      }
      worst = std::max(worst, std::abs(sum - std::complex<double>(spectrum.re[k], spectrum.im[k])));
    }
    EXPECT_LT(worst, 1e-5 * 1000.0 * static_cast<double>(size)) << size;
    std::vector<float> back(size);
    fft.inverse(spectrum, back.data());
    for (std::size_t n = 0; n < size; ++n) ASSERT_NEAR(back[n], signal[n], 0.05) << size << " at " << n;
  }
}

TEST(RealFft, RefusesSizesItCannotDo) {
  for (std::size_t size : {0, 2, 3, 12, 1000}) EXPECT_THROW(RealFft{size}, std::invalid_argument) << size;
}

}  // namespace
}  // namespace quorvel::dsp
