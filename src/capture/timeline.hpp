#pragma once

// The recording's one timeline. Which sample of each side belongs at a given
// moment is answered here, and only here: alignment at the start, stalls,
// clock drift and device switches are all that same question.
//
// The files' time is the monotonic clock: output frame k is the moment
// start() + k / rate. Each side arrives as deliveries, each one some samples
// and the moment they arrived. A side's samples are split into segments (a
// new one after a stall or a switch of device); within a segment, sample n
// was captured at c + n * p, a line fitted under the deliveries' arrival
// times (the lower edge: a delivery can be late, never early), so p is that
// device's real sample period (fitted over up to a minute) and c its start. Each side is read at the
// position its line gives for the moment of each output frame, by smooth
// resampling: the read position follows the line through a first-order loop
// whose rate stays within 1 % of the device's, so drift is corrected without
// dropping or repeating samples, and the sound never jumps.
//
// - A stall (no data, then data whose arrival is later than the line by more
//   than kBreak for kConfirm) starts a new segment at the first late
//   delivery: the gap becomes silence of the stall's length.
// - restart() (the writer moved a side to another device) starts a new
//   segment with the next delivery; the gap before it is silence, and where
//   the new device's audio overlaps time already played, the overlap goes.
// - A side silent for kHold no longer holds the other back: its part of the
//   files is silence. Audio of it that arrives later than that is dropped.
// - A segment is read only once it has kSettle of readings: the first audio
//   of a device often comes in bursts.
//
// Deliveries read from a backlog (what piled up while the writer slept) say
// only that their samples had arrived by then: they add samples, and the
// line may lie under them, but they never tell of a stall. Where a stall
// began is where the side last went quiet (see quiet()).
//
// What it cannot see is a difference in latency between the two devices
// themselves: both sides are placed by when their audio reaches us.
//
// Times are microseconds of the caller's clock, passed in: the capture gives
// steady_clock readings, tests a simulated clock. Used by one thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::capture {

enum class Side : std::size_t { Others = 0, Self = 1 };

class Timeline {
 public:
  using Micros = std::int64_t;

  static constexpr Micros kSettle = 1'000'000;
  static constexpr Micros kHold = 1'000'000;
  static constexpr Micros kBreak = 100'000;
  static constexpr Micros kConfirm = 1'000'000;
  static constexpr Micros kWindow = 60'000'000;  // readings the line is fitted to

  explicit Timeline(std::uint32_t sample_rate);

  // How a delivery was read: as it came, so that it arrived at `arrival`,
  // or from a backlog, so that it arrived at some moment before.
  enum class Read { AsItCame, Backlog };

  // `samples` of `side` arrived at `arrival`.
  void deliver(Side side, Micros arrival, std::span<const std::int16_t> samples, Read read = Read::AsItCame);

  // The writer waited for `side` and nothing came: should its next audio
  // come late, the stall began here.
  void quiet(Side side);

  // The next delivery of `side` comes from another device.
  void restart(Side side);

  // Aligned frames of both sides, equal in number: every moment up to what
  // both sides have settled by `now` (a side silent for kHold counts as
  // silence). Valid until the next call.
  struct Frames {
    std::span<const std::int16_t> others;
    std::span<const std::int16_t> self;
  };
  Frames produce(Micros now);

  // At the end: every moment up to the last sample either side delivered.
  Frames finish();

  // Whether a side's newest segment is still gathering the readings its
  // line is first fitted to (for kSettle after its first delivery).
  bool settling() const noexcept;

  // The moment of output frame 0, once known.
  std::optional<Micros> start() const noexcept { return start_; }

 private:
  struct Segment {
    std::uint64_t first = 0;  // index of its first sample
    double c = 0;             // sample n was captured at c + n * p
    double p = 0;
    bool settled = false;
    Micros began = 0;  // arrival of its first delivery
    double time_of(double n) const noexcept { return c + n * p; }
    double index_at(double t) const noexcept { return (t - c) / p; }
  };
  struct Reading {
    Micros arrival;
    std::uint64_t received;  // samples received in all, this delivery included
  };
  struct Track {
    std::vector<std::int16_t> samples;  // from index `base` on
    std::uint64_t base = 0;
    std::uint64_t received = 0;
    std::vector<Segment> segments;  // the front one is being read
    bool restart_pending = true;
    std::vector<Reading> readings;  // of the newest segment, within kWindow
    bool refit = false;             // the newest segment's line is due a fit
    std::optional<Micros> off_since;  // arrivals have been off the line since
    std::uint64_t off_first = 0;      // ... from this sample on
    std::optional<std::uint64_t> quiet_from;  // since the last delivery on the line
    bool off_late = false;
    double pos = 0;         // read position of the next output frame
    double correction = 0;  // of the pace, while the read position closes a gap to its line
    bool placed = false;
    std::vector<std::int16_t> out;
  };

  void fit(Track& track, Segment& segment) const;
  void settle(Track& track, Segment& segment) const;
  void check_line(Track& track, Micros arrival, std::uint64_t first);
  void split(Track& track) const;
  double known_until(const Track& track, Micros now) const;
  void render(Track& track, std::size_t frames);
  Frames emit(double until);

  std::uint32_t rate_;
  double period_;  // nominal, in microseconds
  std::array<Track, 2> tracks_;
  std::optional<Micros> start_;
  std::uint64_t produced_ = 0;
  mutable std::vector<std::size_t> hull_;  // fit()'s scratch space, kept for its capacity
};

// out[i] = a[i] + b[i], clamped to the 16-bit range. All three the same size.
void mix_saturating(std::span<const std::int16_t> a, std::span<const std::int16_t> b, std::span<std::int16_t> out);

}  // namespace quorvel::capture
