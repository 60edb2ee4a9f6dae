#include "capture/recording_files.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "capture/wav_file.hpp"
#include "wav_probe.hpp"

namespace quorvel::capture {
namespace {

namespace fs = std::filesystem;

TEST(SafeFileComponentTest, KeepsTextAndNeutralisesWhatAPathMustNotHold) {
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string app;
    std::string safe;
  };
  const Case cases[] = {
      {"Zoom", "Zoom"},
      {"Google Chrome", "Google Chrome"},
      {"Teams (pr" + e_acute + "version)", "Teams (pr" + e_acute + "version)"},
      {"a/b/../c", "a_b_.._c"},
      {".hidden", "_hidden"},
      {"..", "_."},
      {"", "meeting"},
      {std::string("tab\tnl\nnul\0del\x7f", 15), "tab_nl_nul_del_"},
      {"bad\xff\xfe utf\xc3", "bad__ utf_"},
      {"\xed\xa0\x80", "___"},  // an encoded surrogate is not UTF-8
      {std::string(300, 'a'), std::string(kMaxAppBytes, 'a')},
      // Cut between characters, never inside one.
      {std::string(1, 'x') + [&] { std::string s; for (int i = 0; i < 80; ++i) s += e_acute; return s; }(),
       std::string(1, 'x') + [&] { std::string s; for (int i = 0; i < 49; ++i) s += e_acute; return s; }()},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_component(c.app), c.safe) << c.app;
}

class RecordingFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fs::temp_directory_path() / ("quorvel-files-" + std::to_string(::getpid())); }
  void TearDown() override { fs::remove_all(root_); }

  static std::chrono::system_clock::time_point at_local(int year, int month, int day, int h, int m, int s) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = h;
    local.tm_min = m;
    local.tm_sec = s;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
  }
  static RecordingFiles make(const std::string& dir, std::string_view app, std::chrono::system_clock::time_point when,
                             Format format = Format::Wav) {
    auto made = create_recording_files(dir, app, when, format);
    if (auto* reason = std::get_if<std::string>(&made)) ADD_FAILURE() << *reason;
    return std::get<RecordingFiles>(std::move(made));
  }

  fs::path root_;
};

TEST_F(RecordingFilesTest, NamedAfterAppAndLocalStartTimeInACreatedDirectory) {
  const std::string dir = (root_ / "new" / "nested").string();
  const auto files = make(dir, "Google Chrome", at_local(2026, 3, 4, 5, 6, 7));
  EXPECT_EQ(files.mixed.path, dir + "/Google Chrome_2026-03-04_05-06-07_mixed.wav");
  EXPECT_EQ(files.others.path, dir + "/Google Chrome_2026-03-04_05-06-07_others.wav");
  EXPECT_EQ(files.self.path, dir + "/Google Chrome_2026-03-04_05-06-07_self.wav");
  for (const auto* track : {&files.mixed, &files.others, &files.self}) {
    EXPECT_TRUE(track->fd);
    EXPECT_TRUE(fs::is_regular_file(track->path));
  }
  // The format's own extension.
  const auto flac = make(dir, "Zoom", at_local(2026, 3, 4, 5, 6, 7), Format::Flac);
  EXPECT_EQ(flac.others.path, dir + "/Zoom_2026-03-04_05-06-07_others.flac");
  const auto opus = make(dir, "Zoom", at_local(2026, 3, 4, 5, 6, 7), Format::Opus);
  EXPECT_EQ(opus.self.path, dir + "/Zoom_2026-03-04_05-06-07_self.opus");
  // An unsafe name stays inside the directory.
  const auto escaped = make(dir, "../../evil", at_local(2026, 3, 4, 5, 6, 7));
  EXPECT_EQ(fs::path(escaped.mixed.path).parent_path(), fs::path(dir));
}

TEST_F(RecordingFilesTest, NeverOverwritesAndMovesAllThreeTracksPastAClash) {
  const std::string dir = root_.string();
  const auto when = at_local(2026, 12, 31, 23, 59, 59);
  const auto first = make(dir, "Zoom", when);
  // Someone else's file where the second recording's "self" track would go.
  const std::string foreign = dir + "/Zoom_2026-12-31_23-59-59-2_self.wav";
  std::ofstream(foreign) << "keep";

  const auto second = make(dir, "Zoom", when);
  EXPECT_EQ(second.mixed.path, dir + "/Zoom_2026-12-31_23-59-59-3_mixed.wav");
  EXPECT_EQ(second.self.path, dir + "/Zoom_2026-12-31_23-59-59-3_self.wav");
  EXPECT_FALSE(fs::exists(dir + "/Zoom_2026-12-31_23-59-59-2_mixed.wav")) << "a half-made set is taken back";
  std::ifstream kept(foreign);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 7);
}

TEST_F(RecordingFilesTest, ReportsWhyAndLeavesNothingWhenTheDirectoryCannotBeMade) {
  fs::create_directories(root_);
  std::ofstream(root_ / "plain-file") << "x";
  const auto made = create_recording_files((root_ / "plain-file" / "sub").string(), "Zoom",
                                           std::chrono::system_clock::now(), Format::Wav);
  ASSERT_TRUE(std::holds_alternative<std::string>(made));
  EXPECT_NE(std::get<std::string>(made).find("cannot create the output directory"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(RecordingFilesTest, FilesArePrivateAndSoAreTheDirectoriesMadeForThemWhateverTheUmask) {
  fs::create_directories(root_);
  ::chmod(root_.c_str(), 0755);  // the user's own directory
  auto mode = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  };
  for (const mode_t mask : {mode_t{0000}, mode_t{0022}, mode_t{0277}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const fs::path dir = root_ / ("made-" + std::to_string(mask)) / "nested";
    const mode_t saved = ::umask(mask);
    const auto files = make(dir.string(), "Zoom", std::chrono::system_clock::now());
    ::umask(saved);
    for (const auto* track : {&files.mixed, &files.others, &files.self}) EXPECT_EQ(mode(track->path), 0600u);
    EXPECT_EQ(mode(dir), 0700u);
    EXPECT_EQ(mode(dir.parent_path()), 0700u);
  }
  EXPECT_EQ(mode(root_), 0755u) << "a directory that was there keeps its mode";
}

// The three tracks of a recording as written: distinct noise, continuous
// from one append to the next, so a frame written twice or lost shows, and
// one that no encoder makes much smaller, so a small disk fills.
std::int16_t track_sample(int track, std::uint64_t frame) {
  std::uint64_t x = (frame + 1) * 0x9E3779B97F4A7C15u + static_cast<std::uint64_t>(track) * 0xBF58476D1CE4E5B9u;
  x ^= x >> 31;
  x *= 0x94D049BB133111EBu;
  return static_cast<std::int16_t>((x >> 48) % 30000) - 15000;
}

class RecordingTracksTest : public RecordingFilesTest {};

// Real failures, in every format: a full file system (a small tmpfs fills
// up inside one append, here in its last track, after the other two were
// written) and a file-size limit (the first track stops at a split frame).
// Either way the recording fails with the write's error and nothing is
// written after it: the writer appends the same chunk again at the end of a
// failed recording, and that must write nothing. WAV files end one length,
// whole frames, playable, and every frame in them is the one written there,
// once; FLAC and Ogg Opus files end on their last whole frame or page, which
// the decoders accept, and FLAC's frames are the ones written.
TEST_F(RecordingTracksTest, AFailedWriteLeavesPlayableTracksWithNoFrameTwice) {
  struct Case {
    const char* name;
    const char* tmpfs_size;  // or none
    rlim_t file_size_limit;  // or RLIM_INFINITY
    const char* error;
  };
  constexpr std::size_t kChunk = 4096;
  const Case cases[] = {
      {"full file system", "size=80k,mode=0700", RLIM_INFINITY, "No space left on device"},
      {"file-size limit", nullptr, WavFile::kHeaderBytes + 2 * (3 * kChunk + 100) + 1, "File too large"},
  };
  for (const Format format : {Format::Wav, Format::Flac, Format::Opus}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name(format)) + ": " + c.name);
      const fs::path dir = root_ / "out";
      fs::create_directories(dir);
      struct Unmount {
        const fs::path* path = nullptr;
        ~Unmount() {
          if (path != nullptr) ::umount2(path->c_str(), MNT_DETACH);
        }
      } unmount;
      if (c.tmpfs_size != nullptr) {
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, c.tmpfs_size) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
        unmount.path = &dir;
      }
      // In a child, so that the limit is its own.
      const pid_t child = ::fork();
      if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{c.file_size_limit, c.file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto made = RecordingTracks::create(dir.string(), "Zoom", std::chrono::system_clock::now(), 16000, format);
        if (!std::holds_alternative<RecordingTracks>(made)) ::_exit(2);
        auto& tracks = std::get<RecordingTracks>(made);
        std::array<std::vector<std::int16_t>, 3> chunk;
        std::optional<std::string> failure;
        for (std::uint64_t at = 0; !failure && at < 100 * kChunk; at += kChunk) {
          for (int t = 0; t < 3; ++t) {
            chunk[t].clear();
            for (std::uint64_t i = at; i < at + kChunk; ++i) chunk[t].push_back(track_sample(t, i));
          }
          failure = tracks.append(chunk[0], chunk[1], chunk[2]);
        }
        if (!failure || failure->find(c.error) == std::string::npos) ::_exit(3);
        if (tracks.append(chunk[0], chunk[1], chunk[2]) != failure) ::_exit(4);  // as at the recording's end
        if (tracks.finish() != failure) ::_exit(5);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

      std::optional<std::uint64_t> frames;
      for (const auto& [t, track] : {std::pair{0, "mixed"}, std::pair{1, "others"}, std::pair{2, "self"}}) {
        SCOPED_TRACE(track);
        std::string path;
        for (const auto& entry : fs::directory_iterator(dir)) {
          if (entry.path().string().ends_with(std::string("_") + track + "." + std::string(name(format)))) {
            path = entry.path().string();
          }
        }
        std::vector<std::int16_t> written;
        for (std::uint64_t i = 0; i < 100 * kChunk; ++i) written.push_back(track_sample(t, i));
        if (format == Format::Opus) {
          const auto decoded = testing::decode_track(path);
          ASSERT_TRUE(decoded.ok) << decoded.error;
          EXPECT_GE(decoded.seconds(), 0.5) << "what was written before the failure stays";
          continue;
        }
        if (format == Format::Flac) {
          const auto decoded = testing::decode_track(path);
          ASSERT_TRUE(decoded.ok) << decoded.error;
          EXPECT_GE(decoded.samples.size(), kChunk) << "what was written before the failure stays";
          EXPECT_TRUE(std::equal(decoded.samples.begin(), decoded.samples.end(), written.begin()))
              << "every frame once, in its place";
          continue;
        }
        const auto probe = testing::probe_wav(path);
        ASSERT_TRUE(probe.ok) << probe.error;
        EXPECT_EQ(probe.file_size, WavFile::kHeaderBytes + 2 * probe.frames) << "whole frames, nothing after them";
        EXPECT_EQ(testing::soxi_samples(path), static_cast<long long>(probe.frames));
        EXPECT_GE(probe.frames, 2 * kChunk) << "what was written before the failure stays";
        if (frames) {
          EXPECT_EQ(probe.frames, *frames) << "one length";
        }
        frames = probe.frames;
        written.resize(probe.frames);
        EXPECT_TRUE(probe.samples == written) << "every frame once, in its place";
      }
      if (unmount.path == nullptr) fs::remove_all(dir);
    }
  }
}

}  // namespace
}  // namespace quorvel::capture
