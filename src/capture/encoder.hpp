#pragma once

// The file formats a recording can be written in, and the one interface the
// recording's tracks are written through, whatever the format. Every
// encoder writes as it goes and leaves, when its process is killed, a file
// that decoders open and play up to what it last wrote.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/unique_fd.hpp"

namespace quorvel::capture {

enum class Format { Wav, Flac, Opus };

// "wav", "flac", "opus": what the front ends accept, and the files' extension.
std::string_view name(Format format) noexcept;
std::optional<Format> format_named(std::string_view name) noexcept;

// One mono 16-bit track being written to its file.
class TrackEncoder {
 public:
  virtual ~TrackEncoder() = default;

  // Writes what a file of no audio begins with.
  virtual std::error_code begin() = 0;
  // Takes as many of `samples` as fit under the format's limit; what it
  // cannot write yet (a part block or frame) it keeps for the next call. A
  // failed write keeps the file decodable up to its last whole unit and
  // makes every later call fail with the same error.
  virtual std::error_code append(std::span<const std::int16_t> samples) = 0;
  // Cuts the file back to its first `frames` frames when it holds more,
  // where the format can; a compressed file keeps what it holds.
  virtual std::error_code truncate(std::uint64_t frames) = 0;
  // Brings a header that counts the audio up to what has been written.
  virtual std::error_code rewrite_header() = 0;
  // Writes what is held back and the final header, and closes the file; the
  // first error wins.
  virtual std::error_code finish() = 0;

  // Frames taken so far, and how many more the format can count.
  virtual std::uint64_t frames() const noexcept = 0;
  virtual std::uint64_t frames_left() const noexcept = 0;
  bool full() const noexcept { return frames_left() == 0; }
  // What full() reached, for the message that ends the recording.
  virtual std::string_view limit() const noexcept = 0;

 protected:
  TrackEncoder() = default;
  TrackEncoder(TrackEncoder&&) noexcept = default;
  TrackEncoder& operator=(TrackEncoder&&) noexcept = default;
};

// Why the format cannot be written here (its library is missing, named with
// the Debian package that brings it), or nothing.
std::optional<std::string> unavailable(Format format);

// An encoder of `format` writing to `fd`, a new empty file; its library must
// be available.
std::unique_ptr<TrackEncoder> make_encoder(Format format, UniqueFd fd, std::uint32_t sample_rate);

// An encoder's own failure, not the file's.
std::error_code encoder_failed() noexcept;

// Writes `size` bytes over ones already in the file `fd` at `offset`, in
// one call (a header that keeps a count), leaving the file position alone.
std::error_code overwrite_in_place(int fd, std::uint64_t offset, const void* bytes, std::size_t size);

// The file a compressed encoder writes its units (FLAC frames, Ogg pages)
// to, each in one call. A failed write cuts the file back to where that
// write began, when it began at the end, so the file ends on its last whole
// unit; every later write fails with the same error.
class EncodedFile {
 public:
  explicit EncodedFile(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  std::error_code write(const void* bytes, std::size_t size);
  // Writes over bytes already in the file, where a header keeps a count,
  // after a failed write too; the position stays.
  std::error_code overwrite(std::uint64_t offset, const void* bytes, std::size_t size);
  // Where the next write goes; an encoder goes back to rewrite its header.
  void seek(std::uint64_t position) noexcept { position_ = position; }
  std::uint64_t position() const noexcept { return position_; }
  std::error_code failure() const noexcept { return failure_; }
  // Closes the file; the first error wins.
  std::error_code close();

 private:
  UniqueFd fd_;
  std::uint64_t position_ = 0;
  std::uint64_t end_ = 0;
  std::error_code failure_;
};

}  // namespace quorvel::capture
