#pragma once

// Lines up the two streams of a recording. Each stream's origin, the moment
// its first sample reached us less the audio since, is estimated from when
// its audio arrives (OriginEstimate); the gap between the two origins, read
// once per writer tick, goes to the Aligner, whose median of several
// readings fixes the offset. The stream whose origin is later gets that much
// silence in front, after which sample i of both streams was captured at the
// same moment.
//
// Why not the server's stream time (now - pa_stream_get_time()): on
// PipeWire it wanders by tens of milliseconds while the server matches the
// streams' clocks, which left residuals of up to 40 ms here, and the device
// latencies both servers report were no steadier. On PulseAudio the two ways
// agree to a millisecond. What this leaves uncorrected is a difference in
// latency between the two devices themselves.
//
// Used by the capture's writer thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::capture {

enum class Side : std::size_t { Others = 0, Self = 1 };

// A stream's origin on the monotonic clock, in microseconds. Audio that
// arrives at `arrival` with `frames` received in all bounds the origin from
// above; a late delivery only raises that bound, so the lowest one seen is
// the estimate.
class OriginEstimate {
 public:
  void observe(std::int64_t arrival_us, std::uint64_t frames, std::uint32_t rate);
  bool known() const noexcept { return known_; }
  std::int64_t origin_us() const noexcept { return origin_us_; }

 private:
  bool known_ = false;
  std::int64_t origin_us_ = 0;
};

class Aligner {
 public:
  static constexpr std::size_t kReadings = 9;
  // A larger gap means a broken reading rather than a late stream; it is
  // capped so that it cannot fill a file with silence.
  static constexpr std::int64_t kMaxOffsetUs = 5'000'000;

  explicit Aligner(std::uint32_t sample_rate) noexcept : sample_rate_(sample_rate) {}

  // One reading of self's origin minus others' origin, in microseconds.
  // Ignored once the offset is fixed.
  void add_reading(std::int64_t gap_us);
  bool wants_readings() const noexcept { return !offset_fixed_; }

  void push(Side side, std::span<const std::int16_t> samples);

  // Fixes the offset once there are kReadings readings, or at once when
  // `force` is set (the recording is ending), from whatever there is.
  // Returns whether the offset is fixed.
  bool fix_offset(bool force = false);

  // Frames held for both sides after alignment; zero until the offset is fixed.
  std::size_t ready() const noexcept;
  std::span<const std::int16_t> front(Side side, std::size_t frames) const noexcept;
  void consume(std::size_t frames);

  // At the end: pads the shorter side with silence so that both hold the same.
  void pad_to_equal();

  // The silence put in front of a stream, in frames (for tests and figures).
  std::size_t padding(Side side) const noexcept { return padding_[index(side)]; }

 private:
  static constexpr std::size_t index(Side side) noexcept { return static_cast<std::size_t>(side); }

  std::uint32_t sample_rate_;
  bool offset_fixed_ = false;
  std::vector<std::int64_t> readings_;
  std::array<std::vector<std::int16_t>, 2> pending_;
  std::array<std::size_t, 2> padding_{};
};

// out[i] = a[i] + b[i], clamped to the 16-bit range. All three the same size.
void mix_saturating(std::span<const std::int16_t> a, std::span<const std::int16_t> b, std::span<std::int16_t> out);

}  // namespace quorvel::capture
