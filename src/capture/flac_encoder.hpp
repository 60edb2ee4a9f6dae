#pragma once

// One FLAC track, lossless: it decodes to exactly the samples a WAV file
// would hold. The stream header goes out first with a total of 0 (unknown,
// which decoders accept) and every frame as soon as its block is full, so a
// killed process leaves a file that plays up to its last whole frame (at
// most one block, 1152 frames, is held back). rewrite_header() puts the
// frames written so far in the header's total, as a WAV file's sizes are,
// for readers that want a length (libsndfile); finish() writes the last
// frame and rewrites the header with the real totals.

#include <vector>

#include "capture/codec_libraries.hpp"
#include "capture/encoder.hpp"

namespace quorvel::capture {

class FlacEncoder final : public TrackEncoder {
 public:
  FlacEncoder(const Libflac& flac, UniqueFd fd, std::uint32_t sample_rate) noexcept;
  ~FlacEncoder() override;
  FlacEncoder(const FlacEncoder&) = delete;
  FlacEncoder& operator=(const FlacEncoder&) = delete;

  std::error_code begin() override;
  std::error_code append(std::span<const std::int16_t> samples) override;
  std::error_code truncate(std::uint64_t /*frames*/) override { return {}; }
  std::error_code rewrite_header() override;
  std::error_code finish() override;

  std::uint64_t frames() const noexcept override { return frames_; }
  std::uint64_t frames_left() const noexcept override { return kMaxFrames - frames_; }
  std::string_view limit() const noexcept override { return "the FLAC length limit of 2^36 frames"; }

 private:
  // The header's total counts frames in 36 bits.
  static constexpr std::uint64_t kMaxFrames = (std::uint64_t{1} << 36) - 1;

  static FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*, const FLAC__byte bytes[], size_t size,
                                                 uint32_t samples, uint32_t frame, void* self);
  static FLAC__StreamEncoderSeekStatus on_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* self);
  static FLAC__StreamEncoderTellStatus on_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* self);
  std::error_code fail();
  std::error_code write_total();

  const Libflac* flac_;
  EncodedFile file_;
  std::uint32_t sample_rate_;
  FLAC__StreamEncoder* encoder_ = nullptr;
  std::vector<FLAC__int32> widened_;
  std::uint64_t frames_ = 0;
  std::uint64_t frames_written_ = 0;  // in whole frames in the file
  std::uint64_t header_frames_ = 0;   // in the header's total
  std::error_code failure_;
};

}  // namespace quorvel::capture
