#pragma once

// Lines up the two streams of a recording. Each stream's origin, the
// monotonic time at which its first sample was captured, is read from the
// server's timing information as now - stream time; the median of several
// readings per stream rejects the odd late timing update. The stream whose
// origin is later gets that much silence in front, after which sample i of
// both streams was captured at the same moment.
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

class Aligner {
 public:
  static constexpr std::size_t kMinReadings = 5;
  static constexpr std::size_t kMaxReadings = 9;
  // A larger gap means a broken reading rather than a late stream; it is
  // capped so that it cannot fill a file with silence.
  static constexpr std::int64_t kMaxOffsetUs = 5'000'000;

  explicit Aligner(std::uint32_t sample_rate) noexcept : sample_rate_(sample_rate) {}

  // An origin reading in microseconds. Readings beyond kMaxReadings, or
  // after the offset is fixed, are ignored.
  void add_origin(Side side, std::int64_t origin_us);
  bool wants_origins() const noexcept { return !offset_fixed_; }

  void push(Side side, std::span<const std::int16_t> samples);

  // Fixes the offset once both sides have kMinReadings readings, or at once
  // when `force` is set (the recording is ending), from whatever there is.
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
  std::array<std::vector<std::int64_t>, 2> origins_;
  std::array<std::vector<std::int16_t>, 2> pending_;
  std::array<std::size_t, 2> padding_{};
};

// out[i] = a[i] + b[i], clamped to the 16-bit range. All three the same size.
void mix_saturating(std::span<const std::int16_t> a, std::span<const std::int16_t> b, std::span<std::int16_t> out);

}  // namespace quorvel::capture
