#include "capture/wav_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "wav_probe.hpp"

namespace quorvel::capture {
namespace {

namespace fs = std::filesystem;
using testing::probe_wav;

class WavFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorvel-wav-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static UniqueFd create(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  }
  static std::vector<std::int16_t> ramp(std::size_t count, int start = 0) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>((start + int(i) * 7) % 30000 - 15000);
    return samples;
  }

  // Runs `body` in a child process that ends by `body` itself; returns its wait status.
  template <class Body>
  static int in_child(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      body();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  fs::path dir_;
};

TEST_F(WavFileTest, IndependentReadersSeeEveryFrameAtTheRate) {
  const std::string file = path("ramp.wav");
  const auto samples = ramp(22050 + 333);
  WavFile wav(create(file), 22050);
  ASSERT_FALSE(wav.begin());
  // Uneven pieces, as fragments arrive.
  for (std::size_t at = 0; at < samples.size(); at += 1000) {
    ASSERT_FALSE(wav.append(std::span(samples).subspan(at, std::min<std::size_t>(1000, samples.size() - at))));
  }
  ASSERT_FALSE(wav.finish());

  const auto probe = probe_wav(file);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.channels, 1);
  EXPECT_EQ(probe.sample_width, 2);
  EXPECT_EQ(probe.rate, 22050u);
  EXPECT_EQ(probe.frames, samples.size());
  EXPECT_EQ(probe.file_size, WavFile::kHeaderBytes + 2 * samples.size());
  EXPECT_EQ(probe.samples, samples);
  EXPECT_EQ(testing::soxi_samples(file), static_cast<long long>(samples.size()));
}

TEST_F(WavFileTest, EmptyRecordingIsAValidFile) {
  const std::string file = path("empty.wav");
  WavFile wav(create(file), 16000);
  ASSERT_FALSE(wav.begin());
  ASSERT_FALSE(wav.finish());
  const auto probe = probe_wav(file);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.frames, 0u);
}

TEST_F(WavFileTest, KilledProcessLeavesAFileThatPlaysToTheLastHeaderRewrite) {
  const std::string file = path("killed.wav");
  const int status = in_child([&] {
    WavFile wav(create(file), 16000);
    (void)wav.begin();
    (void)wav.append(ramp(16000));
    (void)wav.rewrite_header();
    (void)wav.append(ramp(4000, 1));  // written but not yet in the header
    ::raise(SIGKILL);
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const auto probe = probe_wav(file);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.frames, 16000u);
  EXPECT_EQ(testing::soxi_samples(file), 16000);
}

TEST_F(WavFileTest, FailedWriteCutsBackToTheLastWholeFrameWithAValidHeader) {
  // A file-size limit makes write() stop short at an odd byte, then fail,
  // as a full disk does; the limit is set in a child so this process keeps its own.
  const std::string file = path("full.wav");
  constexpr rlim_t kLimit = WavFile::kHeaderBytes + 1001;
  const int status = in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kLimit, kLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    WavFile wav(create(file), 8000);
    if (wav.begin()) ::_exit(2);
    if (wav.append(ramp(300))) ::_exit(3);        // 600 bytes fit
    if (!wav.append(ramp(300, 300))) ::_exit(4);  // 401 of 600 bytes fit, then EFBIG
    if (!wav.append(ramp(10))) ::_exit(5);        // later appends keep failing
    if (wav.frames() != 500) ::_exit(6);
    if (!wav.finish()) ::_exit(7);                // finish reports the failure
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const auto probe = probe_wav(file);
  ASSERT_TRUE(probe.ok) << probe.error;
  // 300 frames, then the 200 whole frames of the short write; its odd byte is gone.
  auto expected = ramp(300);
  const auto partial = ramp(200, 300);
  expected.insert(expected.end(), partial.begin(), partial.end());
  EXPECT_EQ(probe.frames, 500u);
  EXPECT_EQ(probe.file_size, WavFile::kHeaderBytes + 1000);
  EXPECT_EQ(probe.samples, expected);
}

TEST_F(WavFileTest, StopsAtTheSizeLimitInWholeFrames) {
  static_assert(WavFile::kMaxDataBytes % WavFile::kBytesPerFrame == 0);
  static_assert(WavFile::kMaxDataBytes + WavFile::kHeaderBytes - 8 <= 0xFFFFFFFFu);
  static_assert(WavFile::kMaxDataBytes + WavFile::kHeaderBytes - 8 + WavFile::kBytesPerFrame > 0xFFFFFFFFu);

  const std::string file = path("limit.wav");
  WavFile wav(create(file), 16000, 1001);
  ASSERT_FALSE(wav.begin());
  EXPECT_EQ(wav.frames_left(), 500u);
  ASSERT_FALSE(wav.append(ramp(300)));
  EXPECT_FALSE(wav.full());
  ASSERT_FALSE(wav.append(ramp(300, 300)));
  EXPECT_TRUE(wav.full());
  ASSERT_FALSE(wav.finish());
  const auto probe = probe_wav(file);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.frames, 500u);
}

}  // namespace
}  // namespace quorvel::capture
