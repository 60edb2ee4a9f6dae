#pragma once

// Between the timeline and the files: the far side's echo taken out of
// "self" (the far side as the app plays it is the reference), and who is
// speaking, judged from each side's voice after that.
//
// The canceller hands its cleaned microphone back a block late, so "others"
// waits here as long: what comes out is one stretch of the timeline from
// both sides, in step, and sample p of the output is sample p of the
// timeline. Nothing is lost on the way; finish() gives the held tail.
//
// Off (or at a rate the canceller does not take), "self" passes unchanged
// and at once: the files are what they would be without this stage.
// Speakers are still judged where the rate allows it.
//
// Used by the recording's writer thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dsp/echo_canceller.hpp"
#include "dsp/turn_tracker.hpp"

namespace quorvel::capture {

class EchoRemoval {
 public:
  // Rates the canceller takes; outside them nothing is done to the audio.
  static bool supports(std::uint32_t rate) noexcept { return rate >= 8000 && rate <= 48000; }

  EchoRemoval(std::uint32_t rate, bool remove_echo);

  struct Block {
    std::span<const std::int16_t> others;
    std::span<const std::int16_t> self;
  };
  // The next stretch of the timeline, equal lengths. The block returned
  // (valid until the next call) is the output's next stretch; while the
  // canceller's latency is filling, it is shorter than what went in.
  Block process(std::span<const std::int16_t> others, std::span<const std::int16_t> self);
  // The end of the recording: what is still held, so that the output is
  // exactly as long as what went in.
  Block finish();

  // Samples that went in and have not come out yet.
  std::size_t held() const noexcept { return held_others_.size(); }

  // A change of who is speaking: the new set, and the output's frame from
  // which it holds.
  struct Change {
    dsp::Speakers speakers;
    std::uint64_t since;
  };
  // The changes found since the last call, oldest first.
  std::vector<Change> take_changes();
  // The set of speakers now.
  dsp::Speakers speakers() const noexcept { return turns_.speakers(); }

 private:
  std::optional<dsp::EchoCanceller> canceller_;  // none at a rate it does not take
  dsp::TurnTracker turns_;
  std::vector<dsp::FrameActivity> frames_;
  std::vector<Change> changes_;
  std::size_t frame_length_ = 0;
  // The canceller's output samples that are its latency's silence, still to
  // be dropped; and "others" waiting for the cleaned "self" of its stretch.
  std::size_t to_drop_ = 0;
  std::vector<std::int16_t> held_others_;
  std::vector<std::int16_t> cleaned_;
  std::vector<std::int16_t> out_others_;
};

}  // namespace quorvel::capture
