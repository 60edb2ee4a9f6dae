#include "capture/recording_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "common/utf8.hpp"

namespace quorvel::capture {
namespace {

// Suffixes tried before giving up; far beyond three recordings of one app
// starting within the same second.
constexpr int kMaxSuffix = 1000;

// Length of the valid UTF-8 character at the start of `rest`, or 0.
std::size_t character_length(std::string_view rest) {
  for (std::size_t n = 1; n <= 4 && n <= rest.size(); ++n) {
    if (is_valid_utf8(rest.substr(0, n))) return n;
  }
  return 0;
}

std::string local_timestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  std::array<char, 32> text{};
  const std::size_t size = std::strftime(text.data(), text.size(), "%Y-%m-%d_%H-%M-%S", &local);
  return std::string(text.data(), size);
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string describe_errno(const std::string& what, int error) { return what + ": " + std::strerror(error); }

}  // namespace

std::string safe_file_component(std::string_view app) {
  std::string safe;
  while (!app.empty()) {
    const std::size_t length = character_length(app);
    const bool printable = length > 1 || (length == 1 && app[0] >= 0x20 && app[0] != 0x7f && app[0] != '/');
    const std::size_t taken = length == 0 ? 1 : length;
    if (safe.size() + (printable ? taken : 1) > kMaxAppBytes) break;
    if (printable) {
      safe.append(app.substr(0, taken));
    } else {
      safe.push_back('_');
    }
    app.remove_prefix(taken);
  }
  if (safe.empty()) return "meeting";
  if (safe.front() == '.') safe.front() = '_';
  return safe;
}

std::variant<RecordingFiles, std::string> create_recording_files(const std::string& output_dir, std::string_view app,
                                                                 std::chrono::system_clock::time_point start) {
  if (!output_dir.empty()) {
    std::error_code error;
    std::filesystem::create_directories(output_dir, error);
    if (error) return "cannot create the output directory " + output_dir + ": " + error.message();
  }
  const std::string stem = join(output_dir, safe_file_component(app) + "_" + local_timestamp(start));
  for (int suffix = 1; suffix <= kMaxSuffix; ++suffix) {
    const std::string base = suffix == 1 ? stem : stem + "-" + std::to_string(suffix);
    RecordingFiles files{{base + "_mixed.wav", {}}, {base + "_others.wav", {}}, {base + "_self.wav", {}}};
    std::array<TrackFile*, 3> tracks{&files.mixed, &files.others, &files.self};
    int error = 0;
    const TrackFile* failed = nullptr;
    for (TrackFile* track : tracks) {
      track->fd = UniqueFd(::open(track->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (!track->fd) {
        error = errno;
        failed = track;
        break;
      }
    }
    if (failed == nullptr) return files;
    // Take back what this attempt created; the names that clashed belong to someone else.
    for (TrackFile* track : tracks) {
      if (track->fd) ::unlink(track->path.c_str());
    }
    if (error != EEXIST) return describe_errno("cannot create " + failed->path, error);
  }
  return "cannot create a free file name for " + stem + "_mixed.wav";
}

}  // namespace quorvel::capture
