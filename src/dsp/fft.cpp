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
  twiddle_.resize(half / 2 + 1);
  for (std::size_t k = 0; k < twiddle_.size(); ++k) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(half);
    twiddle_[k] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
  }
  split_.resize(half + 1);
  for (std::size_t k = 0; k <= half; ++k) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(size);
    split_[k] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
  }
  work_.resize(half);
}

// In place on work_ (already in bit-reversed order), radix 2.
void RealFft::transform(bool inverse) {
  const std::size_t n = work_.size();
  for (std::size_t span = 1; span < n; span *= 2) {
    const std::size_t stride = n / (2 * span);
    for (std::size_t start = 0; start < n; start += 2 * span) {
      for (std::size_t j = 0; j < span; ++j) {
        std::complex<float> w = twiddle_[j * stride];
        if (inverse) w = std::conj(w);
        const std::complex<float> odd = times(w, work_[start + j + span]);
        const std::complex<float> even = work_[start + j];
        work_[start + j] = even + odd;
        work_[start + j + span] = even - odd;
      }
    }
  }
}

void RealFft::forward(const float* in, Spectrum& out) {
  const std::size_t half = size_ / 2;
  for (std::size_t i = 0; i < half; ++i) work_[reversed_[i]] = {in[2 * i], in[2 * i + 1]};
  transform(false);
  // Even and odd halves from the packed transform, then one butterfly.
  for (std::size_t k = 0; k <= half; ++k) {
    const std::complex<float> z = work_[k == half ? 0 : k];
    const std::complex<float> mirror = std::conj(work_[k == 0 ? 0 : half - k]);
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
    work_[reversed_[k]] = even + std::complex<float>(-odd.imag(), odd.real());
  }
  transform(true);
  const float scale = 1.0f / static_cast<float>(size_);
  for (std::size_t i = 0; i < half; ++i) {
    out[2 * i] = work_[i].real() * scale;
    out[2 * i + 1] = work_[i].imag() * scale;
  }
}

}  // namespace quorvel::dsp
