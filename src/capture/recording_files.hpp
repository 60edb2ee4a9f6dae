#pragma once

// Where a recording's three WAV files go and what they are called:
// "<app>_<local date>_<time>[-<n>]_<track>.wav" in the output directory,
// which is created when missing. Files are created with O_EXCL, so an
// existing file is never overwritten: a clash on any of the three moves all
// three to the next free suffix.

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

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

// The three new, empty files, or the reason they could not be made. Nothing
// is left behind on failure.
std::variant<RecordingFiles, std::string> create_recording_files(const std::string& output_dir, std::string_view app,
                                                                 std::chrono::system_clock::time_point start);

}  // namespace quorvel::capture
