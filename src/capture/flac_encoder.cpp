#include "capture/flac_encoder.hpp"

#include <algorithm>
#include <array>

namespace quorvel::capture {
namespace {

// Fixed predictors on blocks of 1152 frames: on speech within 2-3 % of
// the default level's size at about half its CPU.
constexpr std::uint32_t kCompressionLevel = 0;

// The stream header's fields from the sample rate to the total, fixed by
// the format: "fLaC", a 4-byte block header, 10 bytes of block and frame
// sizes, then 20 bits of rate, 3 of channels - 1, 5 of bits - 1 and 36 of
// total frames.
constexpr std::uint64_t kRateAndTotalOffset = 18;

}  // namespace

FlacEncoder::FlacEncoder(const Libflac& flac, UniqueFd fd, std::uint32_t sample_rate) noexcept
    : flac_(&flac), file_(std::move(fd)), sample_rate_(sample_rate) {}

FlacEncoder::~FlacEncoder() {
  if (encoder_ != nullptr) flac_->FLAC__stream_encoder_delete(encoder_);
}

std::error_code FlacEncoder::begin() {
  encoder_ = flac_->FLAC__stream_encoder_new();
  if (encoder_ == nullptr) return failure_ = std::make_error_code(std::errc::not_enough_memory);
  const bool set = flac_->FLAC__stream_encoder_set_channels(encoder_, 1) &&
                   flac_->FLAC__stream_encoder_set_bits_per_sample(encoder_, 16) &&
                   flac_->FLAC__stream_encoder_set_sample_rate(encoder_, sample_rate_) &&
                   flac_->FLAC__stream_encoder_set_compression_level(encoder_, kCompressionLevel) &&
                   flac_->FLAC__stream_encoder_set_total_samples_estimate(encoder_, 0);
  if (!set || flac_->FLAC__stream_encoder_init_stream(encoder_, &on_write, &on_seek, &on_tell, nullptr, this) !=
                  FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    return fail();
  }
  return {};
}

std::error_code FlacEncoder::append(std::span<const std::int16_t> samples) {
  if (failure_) return failure_;
  const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(samples.size(), frames_left()));
  if (count == 0) return {};
  widened_.assign(samples.begin(), samples.begin() + count);
  if (!flac_->FLAC__stream_encoder_process_interleaved(encoder_, widened_.data(), count)) return fail();
  frames_ += count;
  return {};
}

std::error_code FlacEncoder::rewrite_header() {
  if (failure_) return failure_;
  if (frames_written_ == header_frames_) return {};
  if (auto error = write_total()) return failure_ = error;
  return {};
}

std::error_code FlacEncoder::write_total() {
  const std::uint64_t field = std::uint64_t{sample_rate_} << 44 | std::uint64_t{1 - 1} << 41 |
                              std::uint64_t{16 - 1} << 36 | frames_written_;
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(field >> (56 - 8 * i));
  if (auto error = file_.overwrite(kRateAndTotalOffset, bytes.data(), bytes.size())) return error;
  header_frames_ = frames_written_;
  return {};
}

std::error_code FlacEncoder::finish() {
  if (encoder_ != nullptr) {
    // Writes the held-back frame, then goes back for the header's totals.
    if (!failure_ && !flac_->FLAC__stream_encoder_finish(encoder_)) (void)fail();
    flac_->FLAC__stream_encoder_delete(encoder_);
    encoder_ = nullptr;
  }
  // After a failed write the header still gets the total of the frames that made it.
  if (failure_) (void)write_total();
  const std::error_code closed = file_.close();
  return failure_ ? failure_ : closed;
}

std::error_code FlacEncoder::fail() {
  failure_ = file_.failure() ? file_.failure() : encoder_failed();
  return failure_;
}

FLAC__StreamEncoderWriteStatus FlacEncoder::on_write(const FLAC__StreamEncoder*, const FLAC__byte bytes[],
                                                     size_t size, uint32_t samples, uint32_t, void* self) {
  auto& encoder = *static_cast<FlacEncoder*>(self);
  if (encoder.file_.write(bytes, size)) return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  encoder.frames_written_ += samples;  // 0 for the header's blocks
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus FlacEncoder::on_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* self) {
  static_cast<FlacEncoder*>(self)->file_.seek(offset);
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus FlacEncoder::on_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* self) {
  *offset = static_cast<FlacEncoder*>(self)->file_.position();
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

}  // namespace quorvel::capture
