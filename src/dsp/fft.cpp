#include "dsp/fft.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace quorvel::dsp {

void Spectrum::clear() noexcept {
  std::fill(re.begin(), re.end(), 0.0f);
  std::fill(im.begin(), im.end(), 0.0f);
}

RealFft::RealFft(std::size_t size) : size_(size) {
  if (size < 4 || (size & (size - 1)) != 0) throw std::invalid_argument("FFT size must be a power of two >= 4");
  const std::size_t half = size / 2;
  std::size_t bits = 0;
  while ((std::size_t{1} << bits) < half) ++bits;
  reversed_.resize(half);
  for (std::size_t i = 0; i < half; ++i) {
    std::size_t r = 0;
    for (std::size_t b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
    reversed_[i] = r;
  }
  twiddle_re_.resize(half);
  twiddle_im_.resize(half);
  for (std::size_t span = 1; span < half; span *= 2) {
    for (std::size_t j = 0; j < span; ++j) {
      const double angle = -std::numbers::pi * static_cast<double>(j) / static_cast<double>(span);
      twiddle_re_[span + j] = static_cast<float>(std::cos(angle));
      twiddle_im_[span + j] = static_cast<float>(std::sin(angle));
    }
  }
  split_re_.resize(half + 1);
  split_im_.resize(half + 1);
  for (std::size_t k = 0; k <= half; ++k) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(size);
    split_re_[k] = static_cast<float>(std::cos(angle));
    split_im_[k] = static_cast<float>(std::sin(angle));
  }
  re_.resize(half);
  im_.resize(half);
  scratch_re_.resize(half);
  scratch_im_.resize(half);
}

void RealFft::transform(float* __restrict__ re, float* __restrict__ im) {
  const std::size_t n = size_ / 2;
  std::size_t span = 1;
  if (n >= 4) {
    // The first two stages at once, whose twiddles are 1 and -i: the loops
    // of the later ones are long enough to vectorise, these would not be.
    for (std::size_t start = 0; start < n; start += 4) {
      const float sum_re = re[start] + re[start + 1], sum_im = im[start] + im[start + 1];
      const float difference_re = re[start] - re[start + 1], difference_im = im[start] - im[start + 1];
      const float next_sum_re = re[start + 2] + re[start + 3], next_sum_im = im[start + 2] + im[start + 3];
      const float next_difference_re = re[start + 2] - re[start + 3];
      const float next_difference_im = im[start + 2] - im[start + 3];
      re[start] = sum_re + next_sum_re;
      im[start] = sum_im + next_sum_im;
      re[start + 2] = sum_re - next_sum_re;
      im[start + 2] = sum_im - next_sum_im;
      // -i times the second difference.
      re[start + 1] = difference_re + next_difference_im;
      im[start + 1] = difference_im - next_difference_re;
      re[start + 3] = difference_re - next_difference_im;
      im[start + 3] = difference_im + next_difference_re;
    }
    span = 4;
  }
  for (; span < n; span *= 2) {
    const float* wr = &twiddle_re_[span];
    const float* wi = &twiddle_im_[span];
    for (std::size_t start = 0; start < n; start += 2 * span) {
      float* ar = re + start;
      float* ai = im + start;
      float* br = ar + span;
      float* bi = ai + span;
      for (std::size_t j = 0; j < span; ++j) {
        const float odd_re = wr[j] * br[j] - wi[j] * bi[j];
        const float odd_im = wr[j] * bi[j] + wi[j] * br[j];
        br[j] = ar[j] - odd_re;
        bi[j] = ai[j] - odd_im;
        ar[j] += odd_re;
        ai[j] += odd_im;
      }
    }
  }
}

void RealFft::forward(const float* in, Spectrum& out) {
  const std::size_t half = size_ / 2;
  for (std::size_t i = 0; i < half; ++i) {
    re_[reversed_[i]] = in[2 * i];
    im_[reversed_[i]] = in[2 * i + 1];
  }
  transform(re_.data(), im_.data());
  // Even and odd halves from the packed transform, then one butterfly; bin
  // k pairs with half - k, bins 0 and half with 0.
  const float* __restrict__ zr = re_.data();
  const float* __restrict__ zi = im_.data();
  const float* __restrict__ wr = split_re_.data();
  const float* __restrict__ wi = split_im_.data();
  float* __restrict__ outr = out.re.data();
  float* __restrict__ outi = out.im.data();
  outr[0] = zr[0] + zi[0];
  outi[0] = 0.0f;
  outr[half] = zr[0] - zi[0];
  outi[half] = 0.0f;
  // The mirrored bins copied out first, so that the loop over bins runs
  // forwards through all its arrays and vectorises.
  float* __restrict__ mr = scratch_re_.data();
  float* __restrict__ mi = scratch_im_.data();
  for (std::size_t k = 1; k < half; ++k) {
    mr[k] = zr[half - k];
    mi[k] = zi[half - k];
  }
  for (std::size_t k = 1; k < half; ++k) {
    const float mirror_re = mr[k], mirror_im = -mi[k];
    const float even_re = 0.5f * (zr[k] + mirror_re), even_im = 0.5f * (zi[k] + mirror_im);
    // -i/2 times the difference.
    const float odd_re = 0.5f * (zi[k] - mirror_im), odd_im = -0.5f * (zr[k] - mirror_re);
    outr[k] = even_re + wr[k] * odd_re - wi[k] * odd_im;
    outi[k] = even_im + wr[k] * odd_im + wi[k] * odd_re;
  }
}

void RealFft::inverse(const Spectrum& in, float* out) {
  const std::size_t half = size_ / 2;
  const float* __restrict__ xr = in.re.data();
  const float* __restrict__ xi = in.im.data();
  const float* __restrict__ wr = split_re_.data();
  const float* __restrict__ wi = split_im_.data();
  float* __restrict__ zr = scratch_re_.data();
  float* __restrict__ zi = scratch_im_.data();
  // re_ and im_ hold the mirrored bins first, so that the loop over bins
  // runs forwards through all its arrays and vectorises.
  float* __restrict__ mr = re_.data();
  float* __restrict__ mi = im_.data();
  for (std::size_t k = 0; k < half; ++k) {
    mr[k] = xr[half - k];
    mi[k] = xi[half - k];
  }
  for (std::size_t k = 0; k < half; ++k) {
    const float mirror_re = mr[k], mirror_im = -mi[k];
    const float even_re = xr[k] + mirror_re, even_im = xi[k] + mirror_im;
    const float difference_re = xr[k] - mirror_re, difference_im = xi[k] - mirror_im;
    // The difference times the conjugate twiddle, then times i.
    const float odd_re = difference_re * wr[k] + difference_im * wi[k];
    const float odd_im = difference_im * wr[k] - difference_re * wi[k];
    zr[k] = even_re - odd_im;
    zi[k] = even_im + odd_re;
  }
  // Parts swapped: the forward transform then runs as the inverse.
  for (std::size_t k = 0; k < half; ++k) {
    re_[reversed_[k]] = zi[k];
    im_[reversed_[k]] = zr[k];
  }
  transform(re_.data(), im_.data());
  const float scale = 1.0f / static_cast<float>(size_);
  for (std::size_t i = 0; i < half; ++i) {
    out[2 * i] = im_[i] * scale;
    out[2 * i + 1] = re_[i] * scale;
  }
}

}  // namespace quorvel::dsp
