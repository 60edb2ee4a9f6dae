#pragma once

// Who is speaking, from each side's voice activity per 10 ms frame: a side
// joins the set after a burst of at least 150 ms and leaves it after 280 ms
// without voice, so that the pauses between words do not split a turn and a
// click or a cough does not open one.

#include <cstddef>
#include <optional>

namespace quorvel::dsp {

struct Speakers {
  bool others = false;
  bool self = false;
  bool operator==(const Speakers&) const = default;
};

struct SpeakerChange {
  // The frame from which the new set holds: the start of the burst that
  // opened a turn, or the frame after the last voice of one that ended. It
  // lies behind the frame that reported it by the burst or the hang-over.
  std::size_t since = 0;
  Speakers speakers;
};

class TurnTracker {
 public:
  // The next frame's activity; a change when the set of speakers changed.
  std::optional<SpeakerChange> frame(bool others, bool self) noexcept;

  Speakers speakers() const noexcept { return current_; }

 private:
  struct Side {
    bool open = false;
    bool bursting = false;
    std::size_t burst_start = 0;
    std::size_t voiced = 0;  // frames with voice in the burst
    std::size_t last_voice = 0;
    // The frame from which `open` holds, when it changed in this frame.
    std::optional<std::size_t> changed_since;
    void frame(std::size_t index, bool active) noexcept;
  };

  Side others_;
  Side self_;
  Speakers current_;
  std::size_t index_ = 0;
  std::size_t last_since_ = 0;
};

}  // namespace quorvel::dsp
