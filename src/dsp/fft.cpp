#include "dsp/fft.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace quorvel::dsp {

namespace {

// Spelled out: std::complex's operator* guards against NaN with a library
// call, which costs more than the FFT's own arithmetic.
inline std::complex<float> times(std::complex<float> a, std::complex<float> b) noexcept {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

}  // namespace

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
  split_.resize(half + 1);
  for (std::size_t k = 0; k <= half; ++k) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(size);
    split_[k] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
  }
  re_.resize(half);
  im_.resize(half);
}

void RealFft::transform(float* re, float* im) {
  const std::size_t n = size_ / 2;
  for (std::size_t start = 0; start < n; start += 2) {
    const float r = re[start + 1], i = im[start + 1];
    re[start + 1] = re[start] - r;
    im[start + 1] = im[start] - i;
    re[start] += r;
    im[start] += i;
  }
  for (std::size_t span = 2; span < n; span *= 2) {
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
  // Even and odd halves from the packed transform, then one butterfly.
  for (std::size_t k = 0; k <= half; ++k) {
    const std::size_t at = k == half ? 0 : k;
    const std::size_t mirrored = k == 0 ? 0 : half - k;
    const std::complex<float> z{re_[at], im_[at]};
    const std::complex<float> mirror{re_[mirrored], -im_[mirrored]};
    const std::complex<float> even = 0.5f * (z + mirror);
    const std::complex<float> difference = z - mirror;
    const std::complex<float> odd{0.5f * difference.imag(), -0.5f * difference.real()};  // -i/2 times
    const std::complex<float> bin = even + times(split_[k], odd);
    out.re[k] = bin.real();
    out.im[k] = bin.imag();
  }
}

void RealFft::inverse(const Spectrum& in, float* out) {
  const std::size_t half = size_ / 2;
  for (std::size_t k = 0; k < half; ++k) {
    const std::complex<float> x{in.re[k], in.im[k]};
    const std::complex<float> mirror{in.re[half - k], -in.im[half - k]};
    const std::complex<float> even = x + mirror;
    const std::complex<float> odd = times(x - mirror, std::conj(split_[k]));
    const std::complex<float> z = even + std::complex<float>(-odd.imag(), odd.real());
    // Parts swapped: the forward transform then runs as the inverse.
    re_[reversed_[k]] = z.imag();
    im_[reversed_[k]] = z.real();
  }
  transform(re_.data(), im_.data());
  const float scale = 1.0f / static_cast<float>(size_);
  for (std::size_t i = 0; i < half; ++i) {
    out[2 * i] = im_[i] * scale;
    out[2 * i + 1] = re_[i] * scale;
  }
}

}  // namespace quorvel::dsp
