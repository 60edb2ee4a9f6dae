#pragma once

// One Ogg Opus track: mono, encoded at Opus's own 48 kHz (libopusenc
// resamples), with the recording's rate kept in the header for decoders
// that give it back. The headers go out first and a page at least every
// kPageDelay, so a killed process leaves a file that plays up to its last
// whole page. finish() writes the last page, marked as the stream's end.

#include "capture/codec_libraries.hpp"
#include "capture/encoder.hpp"

namespace quorvel::capture {

class OpusEncoder final : public TrackEncoder {
 public:
  // Speech a transcriber gets every word of, quiet ones included; lower
  // rates lose quiet speech.
  static constexpr int kBitrate = 48000;
  // libopus's quickest search: at this bitrate speech keeps its spectrum
  // within a few tenths of a dB of the most thorough one (quiet speech
  // included), for half the encoding CPU of complexity 5.
  static constexpr int kComplexity = 0;
  // Packets of 60 ms, which speech loses nothing by, for a third less CPU
  // than 20 ms ones; no one listens live to the file.
  static constexpr int kFrameDuration = OPUS_FRAMESIZE_60_MS;
  // The longest a page waits to go out, in 48 kHz samples (250 ms).
  static constexpr int kPageDelay = 12000;

  OpusEncoder(const Libopusenc& opusenc, UniqueFd fd, std::uint32_t sample_rate) noexcept;
  ~OpusEncoder() override;
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;

  std::error_code begin() override;
  std::error_code append(std::span<const std::int16_t> samples) override;
  std::error_code truncate(std::uint64_t /*frames*/) override { return {}; }
  std::error_code rewrite_header() override { return {}; }
  std::error_code finish() override;

  std::uint64_t frames() const noexcept override { return frames_; }
  std::uint64_t frames_left() const noexcept override { return kMaxFrames - frames_; }
  std::string_view limit() const noexcept override { return "the Ogg Opus length limit of 2^62 frames"; }

 private:
  // Far beyond any recording; the 64-bit granule position counts 48 kHz samples.
  static constexpr std::uint64_t kMaxFrames = std::uint64_t{1} << 62;

  static int on_write(void* self, const unsigned char* bytes, opus_int32 size);
  static int on_close(void* self);
  std::error_code fail();

  const Libopusenc* opusenc_;
  EncodedFile file_;
  std::uint32_t sample_rate_;
  OggOpusEnc* encoder_ = nullptr;
  std::uint64_t frames_ = 0;
  std::error_code failure_;
};

}  // namespace quorvel::capture
