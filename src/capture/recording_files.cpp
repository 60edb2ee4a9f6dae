#include "capture/recording_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/utf8.hpp"

namespace quorvel::capture {
namespace {

// Suffixes tried before giving up; far beyond three recordings of one app
// starting within the same second.
constexpr int kMaxSuffix = 1000;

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

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;

// Makes `dir` and every missing parent, each one made here kDirectoryMode
// (mkdir narrows the mode by the umask, so it is set again). Directories
// that exist already are the user's and keep their modes.
std::optional<std::string> make_directories(const std::string& dir) {
  auto refused = [&](int error) { return describe_errno("cannot create the output directory " + dir, error); };
  for (std::size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string part = dir.substr(0, end);
    if (!part.empty() && part.back() != '/') {
      if (::mkdir(part.c_str(), kDirectoryMode) == 0) {
        if (::chmod(part.c_str(), kDirectoryMode) != 0) return refused(errno);
      } else if (errno != EEXIST) {
        return refused(errno);
      }
    }
    if (end == std::string::npos) break;
  }
  return std::nullopt;
}

// The output directory, opened for creating files in it, or why it cannot
// be used. Its files hold private meetings, so it must be the user's own
// directory that nobody else can write to (where another user could rename
// or replace what is written), reached without following a symbolic link as
// its last component. Checked on the open directory, so what was checked is
// what the files go into.
std::variant<UniqueFd, std::string> open_output_dir(const std::string& dir) {
  auto unusable = [&](const std::string& why) { return "the output directory " + dir + " cannot be used: " + why; };
  // A trailing slash would have a final symbolic link followed.
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    struct stat link {};
    if (error == ELOOP || (error == ENOTDIR && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
      return unusable("it is a symbolic link");
    }
    if (error == ENOTDIR) return unusable("it is not a directory");
    return describe_errno("cannot open the output directory " + dir, error);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return describe_errno("cannot open the output directory " + dir, errno);
  if (status.st_uid != ::geteuid()) {
    return unusable("it belongs to another user (uid " + std::to_string(status.st_uid) + ")");
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return unusable("others may write to it");
  return fd;
}

// A new file of kFileMode in `dir`, whatever the umask.
UniqueFd create_private_file(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (fd && ::fchmod(fd.get(), kFileMode) != 0) {
    const int error = errno;
    ::unlinkat(dir, name.c_str(), 0);
    fd.reset();
    errno = error;
  }
  return fd;
}

}  // namespace

std::optional<std::string> unusable_output_dir(const std::string& output_dir) {
  if (output_dir.find('\0') == std::string::npos) return std::nullopt;
  // Shown with the NUL spelled out: a text holding one reaches C callers empty.
  std::string shown;
  for (const char c : output_dir) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return "the output directory \"" + shown + "\" cannot be used: it contains a NUL byte, which no path can hold";
}

std::string safe_file_component(std::string_view app) {
  std::string safe;
  while (!app.empty()) {
    const std::size_t length = utf8_character_length(app);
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
                                                                 std::chrono::system_clock::time_point start,
                                                                 Format format) {
  if (auto unusable = unusable_output_dir(output_dir)) return std::move(*unusable);
  if (!output_dir.empty()) {
    if (auto refused = make_directories(output_dir)) return std::move(*refused);
  }
  auto opened = open_output_dir(output_dir.empty() ? "." : output_dir);
  if (auto* reason = std::get_if<std::string>(&opened)) return std::move(*reason);
  const UniqueFd dir = std::get<UniqueFd>(std::move(opened));
  const std::string stem = safe_file_component(app) + "_" + local_timestamp(start);
  std::string extension = ".";
  extension += name(format);  // (not "." + ...: GCC 12 at -O3 warns of an overlap that cannot be)
  for (int suffix = 1; suffix <= kMaxSuffix; ++suffix) {
    const std::string base = suffix == 1 ? stem : stem + "-" + std::to_string(suffix);
    const std::array<std::string, 3> names{base + "_mixed" + extension, base + "_others" + extension,
                                           base + "_self" + extension};
    RecordingFiles files{{join(output_dir, names[0]), {}}, {join(output_dir, names[1]), {}},
                         {join(output_dir, names[2]), {}}};
    std::array<TrackFile*, 3> tracks{&files.mixed, &files.others, &files.self};
    int error = 0;
    const TrackFile* failed = nullptr;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      tracks[i]->fd = create_private_file(dir.get(), names[i]);
      if (!tracks[i]->fd) {
        error = errno;
        failed = tracks[i];
        break;
      }
    }
    if (failed == nullptr) return files;
    // Take back what this attempt created; the names that clashed belong to someone else.
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      if (tracks[i]->fd) ::unlinkat(dir.get(), names[i].c_str(), 0);
    }
    if (error != EEXIST) return describe_errno("cannot create " + failed->path, error);
  }
  return "cannot create a free file name for " + join(output_dir, stem) + "_mixed" + extension;
}

std::variant<RecordingTracks, std::string> RecordingTracks::create(const std::string& output_dir, std::string_view app,
                                                                   std::chrono::system_clock::time_point start,
                                                                   std::uint32_t sample_rate, Format format) {
  if (auto missing = unavailable(format)) return std::move(*missing);
  auto made = create_recording_files(output_dir, app, start, format);
  if (auto* reason = std::get_if<std::string>(&made)) return std::move(*reason);
  auto& files = std::get<RecordingFiles>(made);
  auto track = [&](TrackFile& file) {
    return Track{std::move(file.path), make_encoder(format, std::move(file.fd), sample_rate)};
  };
  RecordingTracks tracks({track(files.mixed), track(files.others), track(files.self)});
  for (Track& one : tracks.tracks_) {
    if (auto error = one.encoder->begin()) {
      std::string reason = tracks.failed(one, error);
      // Nothing was recorded: take the files back.
      for (Track& each : tracks.tracks_) {
        (void)each.encoder->finish();
        ::unlink(each.path.c_str());
      }
      return reason;
    }
  }
  return tracks;
}

std::optional<std::string> RecordingTracks::append(std::span<const std::int16_t> mixed,
                                                   std::span<const std::int16_t> others,
                                                   std::span<const std::int16_t> self) {
  if (failure_) return failure_;
  const std::array<std::span<const std::int16_t>, 3> samples{mixed, others, self};
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (auto error = tracks_[i].encoder->append(samples[i])) {
      failure_ = failed(tracks_[i], error);
      cut_back_to_common_length();
      return failure_;
    }
  }
  return std::nullopt;
}

void RecordingTracks::cut_back_to_common_length() {
  std::uint64_t common = tracks_[0].encoder->frames();
  for (const Track& track : tracks_) common = std::min(common, track.encoder->frames());
  // Cutting a file short does not need the space a write did; should it
  // fail anyway, the first failure is the one to report.
  for (Track& track : tracks_) (void)track.encoder->truncate(common);
}

std::optional<std::string> RecordingTracks::rewrite_headers() {
  if (failure_) return failure_;
  for (Track& track : tracks_) {
    if (auto error = track.encoder->rewrite_header()) {
      failure_ = failed(track, error);
      return failure_;
    }
  }
  return std::nullopt;
}

std::optional<std::string> RecordingTracks::finish() {
  for (Track& track : tracks_) {
    if (auto error = track.encoder->finish(); error && !failure_) failure_ = failed(track, error);
  }
  if (frames() == 0) {
    for (const Track& track : tracks_) ::unlink(track.path.c_str());
  }
  return failure_;
}

std::string RecordingTracks::failed(const Track& track, std::error_code error) {
  return "writing " + track.path + " failed: " + error.message();
}

}  // namespace quorvel::capture
