#include "capture/encoder.hpp"

#include <unistd.h>

#include <cerrno>

#include "capture/codec_libraries.hpp"
#include "capture/flac_encoder.hpp"
#include "capture/opus_encoder.hpp"
#include "capture/wav_file.hpp"

namespace quorvel::capture {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class EncoderCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "encoder"; }
  std::string message(int /*condition*/) const override { return "the encoder failed"; }
};

std::string missing(std::string_view format, const char* library, const char* package, const char* why) {
  return std::string(format) + " recordings need " + library + " (Debian package " + package +
         "), which could not be loaded: " + why;
}

}  // namespace

std::string_view name(Format format) noexcept {
  switch (format) {
    case Format::Flac:
      return "flac";
    case Format::Opus:
      return "opus";
    case Format::Wav:
      break;
  }
  return "wav";
}

std::optional<Format> format_named(std::string_view name) noexcept {
  for (Format format : {Format::Wav, Format::Flac, Format::Opus}) {
    if (capture::name(format) == name) return format;
  }
  return std::nullopt;
}

std::optional<std::string> unavailable(Format format) {
  switch (format) {
    case Format::Flac:
      if (libflac() == nullptr) return missing("FLAC", kLibflacName, "libflac12", libflac_error());
      break;
    case Format::Opus:
      if (libopusenc() == nullptr) return missing("Ogg Opus", kLibopusencName, "libopusenc0", libopusenc_error());
      break;
    case Format::Wav:
      break;
  }
  return std::nullopt;
}

std::unique_ptr<TrackEncoder> make_encoder(Format format, UniqueFd fd, std::uint32_t sample_rate) {
  switch (format) {
    case Format::Flac:
      return std::make_unique<FlacEncoder>(*libflac(), std::move(fd), sample_rate);
    case Format::Opus:
      return std::make_unique<OpusEncoder>(*libopusenc(), std::move(fd), sample_rate);
    case Format::Wav:
      break;
  }
  return std::make_unique<WavFile>(std::move(fd), sample_rate);
}

std::error_code encoder_failed() noexcept {
  static const EncoderCategory category;
  return {1, category};
}

std::error_code EncodedFile::write(const void* bytes, std::size_t size) {
  if (failure_) return failure_;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  const std::uint64_t start = position_;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_.get(), p + done, size - done, static_cast<off_t>(position_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      failure_ = last_error();
      // A part unit at the end is cut off; a header being rewritten stays as it was.
      if (start >= end_) (void)::ftruncate(fd_.get(), static_cast<off_t>(end_));
      return failure_;
    }
    done += static_cast<std::size_t>(n);
  }
  position_ += size;
  end_ = std::max(end_, position_);
  return {};
}

std::error_code overwrite_in_place(int fd, std::uint64_t offset, const void* bytes, std::size_t size) {
  for (;;) {
    const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n == static_cast<ssize_t>(size)) return {};
    if (n < 0 && errno == EINTR) continue;
    // Overwriting a few existing bytes does not come up short; treat it as EIO if it does.
    return n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
  }
}

std::error_code EncodedFile::overwrite(std::uint64_t offset, const void* bytes, std::size_t size) {
  return overwrite_in_place(fd_.get(), offset, bytes, size);
}

std::error_code EncodedFile::close() {
  if (fd_.reset() != 0 && !failure_) return last_error();
  return failure_;
}

}  // namespace quorvel::capture
