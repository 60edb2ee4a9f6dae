#pragma once

// Where a recording's three files go and what they are called:
// "<app>_<local date>_<time>[-<n>]_<track>.<format>" in the output directory,
// which is created when missing. An existing one is used only when it is a
// directory of the user's that nobody else may write to, and not a symbolic
// link; the files are created in the directory so checked (openat), never
// through its path again. Files are created with O_EXCL, so an
// existing file is never overwritten: a clash on any of the three moves all
// three to the next free suffix. They hold recordings of private meetings:
// the files are made 0600 and every directory made for them 0700, whatever
// the umask.
//
// RecordingTracks then keeps the three files one length while they are
// written.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "capture/encoder.hpp"
#include "common/unique_fd.hpp"

namespace quorvel::capture {

struct TrackFile {
  std::string path;
  UniqueFd fd;
};

struct RecordingFiles {
  TrackFile mixed;
  TrackFile others;
  TrackFile self;
};

// The app name as one safe file-name component: '/', control bytes and bytes
// that are not part of valid UTF-8 become '_', a leading '.' becomes '_', an
// empty name becomes "meeting", and at most kMaxAppBytes bytes are kept, cut
// between characters.
inline constexpr std::size_t kMaxAppBytes = 100;
std::string safe_file_component(std::string_view app);

// Why `output_dir` cannot name a directory at all (it holds a NUL byte,
// which no path can), or nothing. Checked before anything else is done.
std::optional<std::string> unusable_output_dir(const std::string& output_dir);

// The three new, empty files, or the reason they could not be made. Nothing
// is left behind on failure.
std::variant<RecordingFiles, std::string> create_recording_files(const std::string& output_dir, std::string_view app,
                                                                 std::chrono::system_clock::time_point start,
                                                                 Format format);

// The three files of one recording, written as one: an append goes to all
// three or, when any of them fails, to none. After a failure (a full disk, a
// file-size limit) nothing is written again: WAV files are cut back to the
// frames all three hold and their headers fixed, so they stay one length,
// playable, and never hold a frame twice; compressed files end on their last
// whole frame or page.
// Used by the capture's writer thread only.
class RecordingTracks {
 public:
  // Creates the files and writes their headers; on failure (a format whose
  // library is missing among them, before any file is made), the reason,
  // and nothing is left behind.
  static std::variant<RecordingTracks, std::string> create(const std::string& output_dir, std::string_view app,
                                                           std::chrono::system_clock::time_point start,
                                                           std::uint32_t sample_rate, Format format);

  // Appends the first min(size, frames_left()) frames of each track; the
  // three spans have one length. The failure, from the first one on.
  std::optional<std::string> append(std::span<const std::int16_t> mixed, std::span<const std::int16_t> others,
                                    std::span<const std::int16_t> self);
  // Brings the headers up to what has been written.
  std::optional<std::string> rewrite_headers();
  // Final headers and close; when no frame was ever written the files are
  // removed. The first failure of the recording's files, if any.
  std::optional<std::string> finish();

  std::uint64_t frames() const noexcept { return tracks_[0].encoder->frames(); }
  std::uint64_t frames_left() const noexcept { return tracks_[0].encoder->frames_left(); }
  bool full() const noexcept { return tracks_[0].encoder->full(); }
  // What full() reached: the format's limit.
  std::string_view limit() const noexcept { return tracks_[0].encoder->limit(); }
  const std::string& mixed_path() const noexcept { return tracks_[0].path; }
  const std::string& others_path() const noexcept { return tracks_[1].path; }
  const std::string& self_path() const noexcept { return tracks_[2].path; }

 private:
  struct Track {
    std::string path;
    std::unique_ptr<TrackEncoder> encoder;
  };
  explicit RecordingTracks(std::array<Track, 3> tracks) noexcept : tracks_(std::move(tracks)) {}
  static std::string failed(const Track& track, std::error_code error);
  void cut_back_to_common_length();

  std::array<Track, 3> tracks_;  // mixed, others, self
  std::optional<std::string> failure_;
};

}  // namespace quorvel::capture
