#pragma once

// Reads a stream at a pace a little off one sample per frame (a clock that
// drifts, a line being followed). A windowed sinc of 64 taps: exact on the
// samples themselves, and flat with a linear phase to within an eighth of
// the Nyquist frequency (7 kHz at 16 kHz), so that two streams read at
// different fractions of a sample are still the same sound, in step. An
// echo canceller between "others" and "self" then sees the room and not the
// interpolation: while the fractions sweep, a response that changes with
// them is a changing echo path, and speech's top octave alone (16 taps were
// flat to 5 kHz) held the echo removed to 35-45 dB.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::dsp {

// Samples the interpolation reads around position p: from floor(p) -
// kBefore to floor(p) + kAfter.
inline constexpr long kInterpolationBefore = 31;
inline constexpr long kInterpolationAfter = 32;

// out[i] = the signal `x` at position pos + i * pace (x[k] is position k),
// for `frames` frames; every sample read must lie within `x`. Returns the
// position after the last frame.
double interpolate(std::span<const std::int16_t> x, double pos, double pace, std::size_t frames,
                   std::int16_t* out) noexcept;

}  // namespace quorvel::dsp
