#include "capture/wav_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quorvel::capture {
namespace {

void put_le(std::uint8_t* out, std::uint32_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::error_code last_error() { return {errno, std::system_category()}; }

std::array<std::uint8_t, WavFile::kHeaderBytes> header(std::uint32_t sample_rate, std::uint64_t data_bytes) {
  std::array<std::uint8_t, WavFile::kHeaderBytes> bytes{};
  auto* p = bytes.data();
  std::memcpy(p, "RIFF", 4);
  put_le(p + 4, static_cast<std::uint32_t>(WavFile::kHeaderBytes - 8 + data_bytes), 4);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  put_le(p + 16, 16, 4);  // fmt chunk size
  put_le(p + 20, 1, 2);  // PCM
  put_le(p + 22, 1, 2);  // mono
  put_le(p + 24, sample_rate, 4);
  put_le(p + 28, sample_rate * WavFile::kBytesPerFrame, 4);  // byte rate
  put_le(p + 32, WavFile::kBytesPerFrame, 2);  // block align
  put_le(p + 34, 16, 2);  // bits per sample
  std::memcpy(p + 36, "data", 4);
  put_le(p + 40, static_cast<std::uint32_t>(data_bytes), 4);
  return bytes;
}

}  // namespace

WavFile::WavFile(UniqueFd fd, std::uint32_t sample_rate, std::uint64_t max_data_bytes) noexcept
    : fd_(std::move(fd)),
      sample_rate_(sample_rate),
      max_data_bytes_(std::min(max_data_bytes, kMaxDataBytes) / kBytesPerFrame * kBytesPerFrame) {}

std::error_code WavFile::begin() {
  const auto bytes = header(sample_rate_, 0);
  std::size_t written = 0;
  return write_all(bytes.data(), bytes.size(), written);
}

std::error_code WavFile::append(std::span<const std::int16_t> samples) {
  if (failure_) return failure_;
  const auto count = std::min<std::uint64_t>(samples.size(), frames_left());
  if (count == 0) return {};
  std::size_t written = 0;
  const std::error_code error = write_all(samples.data(), count * kBytesPerFrame, written);
  // Whole frames of a short write count; the odd byte of a split frame does not.
  data_bytes_ += written / kBytesPerFrame * kBytesPerFrame;
  if (error) cut_back_after(error);
  return error;
}

std::error_code WavFile::write_all(const void* bytes, std::size_t size, std::size_t& done) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (done < size) {
    const ssize_t n = ::write(fd_.get(), p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void WavFile::cut_back_after(std::error_code failure) {
  failure_ = failure;
  // A short write may leave half a frame past the last whole one: cut it
  // off so that header and size agree. The file position is left
  // where it was; nothing is written through it again.
  (void)::ftruncate(fd_.get(), static_cast<off_t>(kHeaderBytes + data_bytes_));
  (void)rewrite_header();
}

std::error_code WavFile::truncate(std::uint64_t frames) {
  if (frames >= this->frames()) return {};
  data_bytes_ = frames * kBytesPerFrame;
  const auto end = static_cast<off_t>(kHeaderBytes + data_bytes_);
  if (::ftruncate(fd_.get(), end) != 0 || ::lseek(fd_.get(), end, SEEK_SET) < 0) return last_error();
  return rewrite_header();
}

std::error_code WavFile::rewrite_header() {
  // The whole header at once: one call, and both sizes in one sector, so
  // that no crash leaves one of them behind the other.
  const auto bytes = header(sample_rate_, data_bytes_);
  return overwrite_in_place(fd_.get(), 0, bytes.data(), bytes.size());
}

std::error_code WavFile::finish() {
  if (!fd_) return failure_;
  std::error_code error = rewrite_header();
  if (fd_.reset() != 0 && !error) error = last_error();
  return failure_ ? failure_ : error;
}

}  // namespace quorvel::capture
