#pragma once

// A real FFT of a power-of-two size: a complex FFT of half the size on the
// even and odd samples packed together, then split into the spectrum. Small
// and ours, so the echo canceller needs no run-time library.

#include <complex>
#include <cstddef>
#include <vector>

namespace quorvel::dsp {

// A half spectrum of a real signal of `size` samples: bins 0 to size/2, real
// and imaginary parts apart so that the loops over bins vectorise.
struct Spectrum {
  explicit Spectrum(std::size_t bins = 0) : re(bins, 0.0f), im(bins, 0.0f) {}
  std::size_t bins() const noexcept { return re.size(); }
  void clear() noexcept;

  std::vector<float> re;
  std::vector<float> im;
};

class RealFft {
 public:
  // `size` is a power of two, at least 4.
  explicit RealFft(std::size_t size);

  std::size_t size() const noexcept { return size_; }
  std::size_t bins() const noexcept { return size_ / 2 + 1; }

  // Unscaled: forward then inverse gives the input back.
  void forward(const float* in, Spectrum& out);
  void inverse(const Spectrum& in, float* out);

 private:
  // The complex transform of half the size, in place on re_ and im_ (in
  // bit-reversed order). The inverse is the same with the parts swapped.
  void transform(float* re, float* im);

  std::size_t size_;
  std::vector<std::size_t> reversed_;  // bit-reversed index, half size
  // The twiddles of the stage of span s at [s, 2s), each stage's together so
  // that its butterflies vectorise: e^{-pi i j / s}.
  std::vector<float> twiddle_re_;
  std::vector<float> twiddle_im_;
  std::vector<float> split_re_;  // e^{-2 pi i k / size}
  std::vector<float> split_im_;
  std::vector<float> re_;
  std::vector<float> im_;
  std::vector<float> scratch_re_;  // mirrored bins, and the inverse's spectrum before its reordering
  std::vector<float> scratch_im_;
};

}  // namespace quorvel::dsp
