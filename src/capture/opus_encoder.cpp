#include "capture/opus_encoder.hpp"

#include <algorithm>
#include <limits>

namespace quorvel::capture {
namespace {

// Nothing above what the input rate can hold: the bits go to the speech.
int bandwidth_for(std::uint32_t sample_rate) {
  if (sample_rate <= 8000) return OPUS_BANDWIDTH_NARROWBAND;
  if (sample_rate <= 12000) return OPUS_BANDWIDTH_MEDIUMBAND;
  if (sample_rate <= 16000) return OPUS_BANDWIDTH_WIDEBAND;
  if (sample_rate <= 24000) return OPUS_BANDWIDTH_SUPERWIDEBAND;
  return OPUS_BANDWIDTH_FULLBAND;
}

}  // namespace

OpusEncoder::OpusEncoder(const Libopusenc& opusenc, UniqueFd fd, std::uint32_t sample_rate) noexcept
    : opusenc_(&opusenc), file_(std::move(fd)), sample_rate_(sample_rate) {}

OpusEncoder::~OpusEncoder() {
  if (encoder_ != nullptr) opusenc_->ope_encoder_destroy(encoder_);
}

std::error_code OpusEncoder::begin() {
  OggOpusComments* comments = opusenc_->ope_comments_create();
  if (comments == nullptr) return failure_ = std::make_error_code(std::errc::not_enough_memory);
  const OpusEncCallbacks callbacks{&on_write, &on_close};
  int error = OPE_OK;
  encoder_ = opusenc_->ope_encoder_create_callbacks(&callbacks, this, comments,
                                                    static_cast<opus_int32>(sample_rate_), 1, 0, &error);
  opusenc_->ope_comments_destroy(comments);  // the encoder keeps a copy
  if (encoder_ == nullptr) return fail();
  // No look-ahead past a frame, so each pass's audio is encoded in that pass.
  const bool set = opusenc_->ope_encoder_ctl(encoder_, OPUS_SET_BITRATE(kBitrate)) == OPE_OK &&
                   opusenc_->ope_encoder_ctl(encoder_, OPUS_SET_COMPLEXITY(kComplexity)) == OPE_OK &&
                   opusenc_->ope_encoder_ctl(encoder_, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE)) == OPE_OK &&
                   opusenc_->ope_encoder_ctl(encoder_, OPUS_SET_EXPERT_FRAME_DURATION(kFrameDuration)) == OPE_OK &&
                   opusenc_->ope_encoder_ctl(encoder_, OPUS_SET_MAX_BANDWIDTH(bandwidth_for(sample_rate_))) == OPE_OK &&
                   opusenc_->ope_encoder_ctl(encoder_, OPE_SET_DECISION_DELAY(0)) == OPE_OK &&
                   opusenc_->ope_encoder_ctl(encoder_, OPE_SET_MUXING_DELAY(kPageDelay)) == OPE_OK;
  if (!set || opusenc_->ope_encoder_flush_header(encoder_) != OPE_OK) return fail();
  return {};
}

std::error_code OpusEncoder::append(std::span<const std::int16_t> samples) {
  if (failure_) return failure_;
  auto left = std::min<std::uint64_t>(samples.size(), frames_left());
  const std::int16_t* at = samples.data();
  while (left > 0) {
    const int count = static_cast<int>(std::min<std::uint64_t>(left, std::numeric_limits<int>::max()));
    if (opusenc_->ope_encoder_write(encoder_, at, count) != OPE_OK) return fail();
    frames_ += static_cast<std::uint64_t>(count);
    at += count;
    left -= static_cast<std::uint64_t>(count);
  }
  return {};
}

std::error_code OpusEncoder::finish() {
  if (encoder_ != nullptr) {
    // Encodes what is held back and writes the last page, marked as the end.
    if (!failure_ && opusenc_->ope_encoder_drain(encoder_) != OPE_OK) (void)fail();
    opusenc_->ope_encoder_destroy(encoder_);
    encoder_ = nullptr;
  }
  const std::error_code closed = file_.close();
  return failure_ ? failure_ : closed;
}

std::error_code OpusEncoder::fail() {
  failure_ = file_.failure() ? file_.failure() : encoder_failed();
  return failure_;
}

int OpusEncoder::on_write(void* self, const unsigned char* bytes, opus_int32 size) {
  return static_cast<OpusEncoder*>(self)->file_.write(bytes, static_cast<std::size_t>(size)) ? 1 : 0;
}

int OpusEncoder::on_close(void* /*self*/) { return 0; }  // the file is closed by finish()

}  // namespace quorvel::capture
