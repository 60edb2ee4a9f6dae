#pragma once

// Finds how many blocks the echo in the microphone lags the reference. Each
// block's spectrum becomes one bit per band (louder than that band usually
// is, or not) and the microphone's bits are compared with the reference's
// at every lag; the lag whose bits agree most, held for a while, wins. Bits
// rather than levels, so that neither side's loudness nor the room's colour
// sways the choice, and cheap enough to cover half a second at every block.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "dsp/fft.hpp"

namespace quorvel::dsp {

class DelayFinder {
 public:
  // Spectra of `fft_size` samples at `rate`, one per block; lags from 0 to
  // `max_lag` blocks.
  DelayFinder(unsigned rate, std::size_t fft_size, std::size_t max_lag);

  // The reference's and the microphone's spectra over the same window.
  void add(const Spectrum& reference, const Spectrum& microphone);

  // The lag, once one stands out.
  std::optional<std::size_t> lag() const noexcept { return lag_; }

 private:
  struct Bits {
    std::uint32_t bits = 0;
    bool voiced = false;
  };
  struct Typical {
    std::vector<float> level;  // by band
    std::uint32_t voiced = 0;  // blocks seen
  };
  Bits binarise(const Spectrum& spectrum, Typical& typical);

  std::vector<std::size_t> band_edges_;  // bins: band b is [edge b, edge b+1)
  float quiet_;                          // band energy of a quiet block, summed
  Typical reference_typical_;
  Typical microphone_typical_;
  std::vector<Bits> history_;  // the reference's, by block, ring
  std::size_t block_ = 0;
  std::vector<float> cost_;  // smoothed share of disagreeing bits, by lag
  std::vector<std::uint32_t> compared_;
  std::size_t candidate_ = 0;
  std::size_t streak_ = 0;
  std::optional<std::size_t> lag_;
};

}  // namespace quorvel::dsp
