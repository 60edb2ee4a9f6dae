#pragma once

// One 16-bit mono PCM WAV file that survives a crash. Samples go out with
// plain write(); the header, with its two size fields, is rewritten in
// place with one pwrite() whenever the owner asks (the capture does so on
// every full pass of its writer), so a killed process leaves a file that
// plays up to the last rewrite.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "capture/encoder.hpp"
#include "common/unique_fd.hpp"

namespace quorvel::capture {

static_assert(std::endian::native == std::endian::little, "samples are written in host order");

class WavFile final : public TrackEncoder {
 public:
  static constexpr std::uint64_t kHeaderBytes = 44;
  static constexpr std::uint64_t kBytesPerFrame = 2;
  // The RIFF size field (data + 36) must fit in 32 bits, in whole frames.
  static constexpr std::uint64_t kMaxDataBytes = (0xFFFFFFFFu - (kHeaderBytes - 8)) / kBytesPerFrame * kBytesPerFrame;

  // Takes over `fd`, a new empty file opened for writing. `max_data_bytes`
  // lowers the limit, for tests of what happens at it.
  WavFile(UniqueFd fd, std::uint32_t sample_rate, std::uint64_t max_data_bytes = kMaxDataBytes) noexcept;
  WavFile(WavFile&&) noexcept = default;
  WavFile& operator=(WavFile&&) noexcept = default;

  // Writes the header of an empty recording.
  std::error_code begin() override;

  // Appends as many of `samples` as fit under the limit; full() tells when
  // nothing more will. A failed write (ENOSPC, EIO) keeps the whole frames
  // that made it, cuts off any part of a frame after them, fixes the header,
  // and makes every later append fail with the same error.
  std::error_code append(std::span<const std::int16_t> samples) override;

  // Cuts the data back to its first `frames` frames (when it holds more)
  // and fixes the header; a later append goes on from there.
  std::error_code truncate(std::uint64_t frames) override;

  // Brings the size fields up to what has been written.
  std::error_code rewrite_header() override;

  // A final header rewrite and close; the first error wins.
  std::error_code finish() override;

  std::uint64_t frames() const noexcept override { return data_bytes_ / kBytesPerFrame; }
  std::uint64_t frames_left() const noexcept override { return (max_data_bytes_ - data_bytes_) / kBytesPerFrame; }
  std::string_view limit() const noexcept override { return "the WAV size limit of 4 GiB"; }

 private:
  std::error_code write_all(const void* bytes, std::size_t size, std::size_t& done);
  void cut_back_after(std::error_code failure);

  UniqueFd fd_;
  std::uint32_t sample_rate_;
  std::uint64_t max_data_bytes_;
  std::uint64_t data_bytes_ = 0;  // whole frames only
  std::error_code failure_;
};

}  // namespace quorvel::capture
