#pragma once

// Removes the far side's echo from the microphone: a linear filter learns
// the path from the reference (the far side as the app plays it) to the
// microphone and its estimate is subtracted. Nothing else is taken out, so
// the user's words said over the far side stay whole.
//
// The filter works on blocks in the frequency domain, in partitions, and
// covers 200 ms after a delay that a DelayFinder finds anywhere in 0-500 ms.
// It runs twice: a background filter that always learns and a foreground
// one that cleans the microphone and takes the background's coefficients
// only when they remove clearly more. When both sides talk the background
// goes astray but the foreground holds, and after a change of the echo path
// the background, learning fast, is soon the better one; an echo that moved
// as a whole within the filter's reach (a side re-placed by a few
// milliseconds) is measured against the filter as it was, which is then
// moved with it. For a few seconds after the filter is placed on an echo
// path the background also learns again from blocks it heard: speech,
// coloured and changing, teaches too little in one pass for the filter to
// converge quickly.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dsp/delay_finder.hpp"
#include "dsp/fft.hpp"
#include "dsp/voice_activity.hpp"

namespace quorvel::dsp {

// Voice in one 10 ms frame of the cleaned timeline: the reference's and the
// cleaned microphone's.
struct FrameActivity {
  bool others = false;
  bool self = false;
};

class EchoCanceller {
 public:
  // 16-bit mono at `rate` (8000 to 48000 Hz). Disabled, it hands the
  // microphone back unchanged, at once, and only judges voice activity.
  explicit EchoCanceller(unsigned rate, bool enabled = true);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // The same stretch of the timeline from both sides, any length, equal
  // lengths. `cleaned` (as long) receives the cleaned microphone `latency()`
  // samples late; `frames` gets the activity of every 10 ms frame of it
  // completed on the way.
  void process(std::span<const std::int16_t> reference, std::span<const std::int16_t> microphone,
               std::span<std::int16_t> cleaned, std::vector<FrameActivity>& frames);

  std::size_t latency() const noexcept;
  bool enabled() const noexcept { return filter_ != nullptr; }
  // The delay of the echo behind the reference as found so far, in samples.
  std::optional<std::size_t> echo_delay() const noexcept;

 private:
  struct Filter;

  // Voice activity over the output timeline. `echo_envelope`: the power of
  // the reference whose echo may be heard now; the residual echo's coupling
  // to it is followed once the delay is known.
  void frame_samples(std::span<const std::int16_t> reference, std::span<const std::int16_t> cleaned,
                     double echo_envelope, bool delay_known, std::vector<FrameActivity>& frames);

  std::unique_ptr<Filter> filter_;  // null when disabled

  // 10 ms frames of the output timeline.
  std::size_t frame_length_;
  std::size_t frame_filled_ = 0;
  double frame_reference_ = 0.0;
  double frame_cleaned_ = 0.0;
  double frame_envelope_ = 0.0;
  // Residual echo power over the aligned reference's, as low as it has been
  // lately: what of the far side can still be left in a frame.
  double coupling_ = 1.0;
  VoiceActivity others_;
  VoiceActivity self_;
};

}  // namespace quorvel::dsp
