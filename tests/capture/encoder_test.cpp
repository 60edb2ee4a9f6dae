#include "capture/encoder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "capture/codec_libraries.hpp"
#include "wav_probe.hpp"

namespace quorvel::capture {
namespace {

namespace fs = std::filesystem;
using testing::decode_track;

class EncoderTest : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorvel-encoder-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ASSERT_EQ(unavailable(GetParam()), std::nullopt);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& stem) const {
    return (dir_ / (stem + "." + std::string(name(GetParam())))).string();
  }
  std::unique_ptr<TrackEncoder> create(const std::string& path, std::uint32_t rate) const {
    return make_encoder(GetParam(), UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)),
                        rate);
  }

  fs::path dir_;
};

// A tone at `dbfs` with a little noise on it: lossless coding must keep
// the noise bit for bit, lossy coding the tone's level.
std::vector<std::int16_t> tone(std::size_t count, std::uint32_t rate, double hz, double dbfs, std::uint32_t seed = 1) {
  std::vector<std::int16_t> samples(count);
  const double amplitude = 32767.0 * std::pow(10.0, dbfs / 20.0);
  for (std::size_t i = 0; i < count; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = static_cast<double>(seed >> 24) / 64.0 - 2.0;
    samples[i] = static_cast<std::int16_t>(
        std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate) + noise));
  }
  return samples;
}

double rms_dbfs(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return 10 * std::log10(sum / static_cast<double>(to - from) / (32767.0 * 32767.0 / 2));
}

// Whole recordings at the rates a user picks, fed in the writer's uneven
// passes: FLAC gives back every sample, Opus keeps the rate in its header,
// the length to the millisecond and the level of loud and quiet speech.
TEST_P(EncoderTest, AFinishedFileDecodesToWhatWasWritten) {
  for (const std::uint32_t rate : {8000u, 16000u, 44100u, 48000u}) {
    SCOPED_TRACE(rate);
    const std::string file = path("whole-" + std::to_string(rate));
    // Two seconds of a voice-band tone at -20 dBFS, then two at -45 (quiet speech).
    auto samples = tone(2 * rate, rate, 440, -20);
    const auto quiet = tone(2 * rate, rate, 440, -45, 7);
    samples.insert(samples.end(), quiet.begin(), quiet.end());
    auto encoder = create(file, rate);
    ASSERT_FALSE(encoder->begin());
    for (std::size_t at = 0, chunk = 1; at < samples.size(); at += chunk, chunk = chunk * 3 % 7919 + 1) {
      chunk = std::min(chunk, samples.size() - at);
      ASSERT_FALSE(encoder->append(std::span(samples).subspan(at, chunk)));
      ASSERT_FALSE(encoder->rewrite_header());
    }
    EXPECT_EQ(encoder->frames(), samples.size());
    ASSERT_FALSE(encoder->finish());

    const auto decoded = decode_track(file);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.input_rate, rate);
    if (GetParam() == Format::Flac) {
      EXPECT_EQ(decoded.rate, rate);
      EXPECT_TRUE(decoded.samples == samples) << "lossless";
      continue;
    }
    EXPECT_EQ(decoded.rate, 48000u);
    EXPECT_NEAR(decoded.seconds(), 4.0, 0.001);
    // Levels in the middle of each half, past the codec's onset.
    EXPECT_NEAR(rms_dbfs(decoded.samples, 24000, 72000), -20, 1);
    EXPECT_NEAR(rms_dbfs(decoded.samples, 120000, 168000), -45, 1) << "quiet speech kept";
  }
}

// The writer's passes, then a kill: every pass's audio is in the file but
// for what the format holds back (a FLAC block, an Ogg page), well within
// a second, and decoders accept it.
TEST_P(EncoderTest, AKilledProcessLeavesAFileThatPlaysToWithinASecond) {
  const std::string file = path("killed");
  constexpr std::uint32_t kRate = 16000;
  const auto samples = tone(3 * kRate, kRate, 300, -12);
  const pid_t child = ::fork();
  if (child == 0) {
    auto encoder = create(file, kRate);
    if (encoder->begin()) ::_exit(2);
    for (std::size_t at = 0; at < samples.size(); at += kRate / 10) {
      if (encoder->append(std::span(samples).subspan(at, kRate / 10)) || encoder->rewrite_header()) ::_exit(3);
    }
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  const auto decoded = decode_track(file);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_GE(decoded.seconds(), 2.0);
  EXPECT_LE(decoded.seconds(), 3.0);
  if (GetParam() == Format::Flac) {
    EXPECT_TRUE(std::equal(decoded.samples.begin(), decoded.samples.end(), samples.begin())) << "a prefix, exactly";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, EncoderTest, ::testing::Values(Format::Flac, Format::Opus),
                         [](const auto& info) { return std::string(name(info.param)); });

TEST(FormatTest, NamesAreTheFrontEndsWordsAndNothingElseIsAFormat) {
  for (Format format : {Format::Wav, Format::Flac, Format::Opus}) EXPECT_EQ(format_named(name(format)), format);
  for (const char* unknown : {"", "WAV", "mp3", "ogg", "flac ", "wav\n"}) EXPECT_EQ(format_named(unknown), std::nullopt);
}

// A missing library, or one without the functions used, fails as a whole
// and names what is missing.
TEST(CodecLibraryTest, AMissingLibraryOrFunctionIsNamed) {
  const auto absent = load_libflac("libFLAC.so.0-absent");
  ASSERT_TRUE(std::holds_alternative<std::string>(absent));
  EXPECT_NE(std::get<std::string>(absent).find("libFLAC.so.0-absent"), std::string::npos);
  const auto wrong = load_libopusenc("libogg.so.0");
  ASSERT_TRUE(std::holds_alternative<std::string>(wrong));
  EXPECT_EQ(std::get<std::string>(wrong), "libogg.so.0: missing ope_comments_create");
}

}  // namespace
}  // namespace quorvel::capture
