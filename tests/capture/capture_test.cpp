// A recording against real test servers (PulseAudio, then PipeWire), with
// stand-in meeting apps: what lands in the files, and every way it can fail.

#include "capture/capture.hpp"

#include <gtest/gtest.h>
#include <pulse/sample.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "capture_support.hpp"
#include "common/overloaded.hpp"
#include "test_server.hpp"
#include "wav_probe.hpp"

extern char** environ;

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace capture;

constexpr double kFarTone = 440;   // what the meeting app plays: the other side
constexpr double kVoiceTone = 1000;  // what the microphone hears: the user

std::string describe(const Notice& notice) {
  return std::visit(Overloaded{
                        [](const notices::Started&) { return std::string("Started"); },
                        [](const notices::Capturing&) { return std::string("Capturing"); },
                        [](const notices::Failed& f) { return "Failed:" + f.reason; },
                        [](const notices::Ended& e) { return std::string(e.was_capturing ? "Ended:1" : "Ended:0"); },
                        [](const notices::Ready& r) { return "Ready:" + r.mixed_path; },
                    },
                    notice);
}

// What every finished recording must look like: three readable files, one
// length, the rate asked for, no byte past the last frame, and readable by
// their owner alone.
void expect_complete_tracks(const fs::path& dir, std::uint32_t rate, double min_seconds) {
  std::optional<std::uint64_t> frames;
  for (const char* track : {"mixed", "others", "self"}) {
    SCOPED_TRACE(track);
    const std::string path = find_track(dir, track);
    ASSERT_FALSE(path.empty());
    const auto probe = probe_wav(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.channels, 1);
    EXPECT_EQ(probe.sample_width, 2);
    EXPECT_EQ(probe.rate, rate);
    EXPECT_EQ(probe.file_size, 44 + 2 * probe.frames);
    EXPECT_GE(static_cast<double>(probe.frames), min_seconds * rate);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write) << "private";
    if (frames) {
      EXPECT_EQ(probe.frames, *frames) << "all three tracks are one length";
    }
    frames = probe.frames;
  }
}

class CaptureTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>(GetParam());
    dir_ = fs::path(server_->directory()) / "recordings";
  }
  void TearDown() override {
    // Every recording a test began has ended before its server goes.
    if (stop_) stop_->stop(Side::Others);
    server_.reset();
  }

  void record(std::uint32_t rate = 16000, std::uint32_t pid = 0,
              std::uint64_t max_bytes = WavFile::kMaxDataBytes, fs::path dir = {},
              std::chrono::milliseconds self_delay = {}) {
    auto connected = Capture::connect();
    ASSERT_TRUE(std::holds_alternative<Capture>(connected)) << std::get<soundserver::ConnectFailure>(connected).reason;
    // The stand-ins run as "zoom": the identity the detector would report.
    const soundserver::AppIdentity owner{soundserver::AppIdentity::kNoClient, pid, pid != 0 ? "zoom" : "", ""};
    CaptureRequest request{dir.empty() ? dir_.string() : dir.string(), rate, "Zoom", owner, max_bytes, self_delay};
    log_ = std::make_shared<Log>();
    stop_ = std::get<Capture>(std::move(connected)).start(std::move(request), [log = log_](Notice notice) {
      log->add(describe(notice));
    });
  }
  // The notices so far, once the one that ends this test's recording came.
  std::vector<std::string> finished(const std::string& last = "Ready") {
    EXPECT_TRUE(log_->wait_for(last)) << ::testing::PrintToString(log_->lines());
    return log_->lines();
  }
  void stop() { stop_->stop(Side::Self); }

  std::unique_ptr<TestServer> server_;
  fs::path dir_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::optional<StopHandle> stop_;
};

TEST_P(CaptureTest, RecordsTheFarSideAndTheMicrophoneInTheirOwnTracks) {
  StandinApp meeting("zoom", meeting_streams());
  StandinApp voice("notameeting", {"--play", "voice_feed", "--tone", "1000"});
  record(16000, static_cast<std::uint32_t>(meeting.pid()));
  ASSERT_TRUE(log_->wait_for("Capturing"));
  ASSERT_TRUE(wait_for_audio(dir_, 2.5));
  stop();
  const auto notices = finished();
  ASSERT_EQ(notices.size(), 4u) << ::testing::PrintToString(notices);
  EXPECT_EQ(notices[0], "Started");
  EXPECT_EQ(notices[1], "Capturing");
  EXPECT_EQ(notices[2], "Ended:1");
  EXPECT_EQ(notices[3], "Ready:" + find_track(dir_, "mixed"));
  expect_complete_tracks(dir_, 16000, 2.5);

  // The last second, well after the idle sinks have woken up.
  auto last_second = [&](const char* track) {
    auto samples = probe_wav(find_track(dir_, track)).samples;
    return std::vector<std::int16_t>(samples.end() - 16000, samples.end());
  };
  const auto others = last_second("others");
  const auto self = last_second("self");
  const auto mixed = last_second("mixed");
  // The tones play at half scale (-6 dBFS); PipeWire's come out louder.
  EXPECT_GT(tone_dbfs(others, 16000, kFarTone), -12);
  EXPECT_LT(tone_dbfs(others, 16000, kVoiceTone), -50);
  EXPECT_GT(tone_dbfs(self, 16000, kVoiceTone), -12);
  EXPECT_LT(tone_dbfs(self, 16000, kFarTone), -50);
  EXPECT_GT(tone_dbfs(mixed, 16000, kFarTone), -12);
  EXPECT_GT(tone_dbfs(mixed, 16000, kVoiceTone), -12);
}

TEST_P(CaptureTest, AlignsTheTwoSidesWithinTwentyMilliseconds) {
  // An app that records from the monitor of the sink it plays noise into:
  // both of the recording's streams then read the same source, so any offset
  // between the tracks is the alignment's own error. The self stream starts
  // half a second late; uncorrected, that would be the offset.
  StandinApp echo("zoom", {"--record", "meeting_out.monitor", "--play", "meeting_out", "--noise", "7"});
  record(16000, static_cast<std::uint32_t>(echo.pid()), WavFile::kMaxDataBytes, {}, 500ms);
  ASSERT_TRUE(log_->wait_for("Capturing"));
  ASSERT_TRUE(wait_for_audio(dir_, 3));
  stop();
  finished();
  const auto others = probe_wav(find_track(dir_, "others")).samples;
  const auto self = probe_wav(find_track(dir_, "self")).samples;
  const long lag = best_lag(others, self, 16000);
  RecordProperty("residual_offset_ms", std::to_string(lag / 16.0));
  EXPECT_LT(std::abs(lag), 16000 / 50) << "residual " << lag / 16.0 << " ms";
}

TEST_P(CaptureTest, RefusesARateTheServerCannotTakeAndWritesNothing) {
  for (std::uint32_t rate : {0u, PA_RATE_MAX + 1}) {
    SCOPED_TRACE(rate);
    record(rate);
    const auto notices = finished("Failed");
    ASSERT_EQ(notices.size(), 1u) << ::testing::PrintToString(notices);
    EXPECT_EQ(notices[0], "Failed:sample rate " + std::to_string(rate) +
                              " Hz is not supported: the sound server takes 1 to " + std::to_string(PA_RATE_MAX) +
                              " Hz");
    EXPECT_EQ(count_files(dir_), 0u);
  }
}

TEST_P(CaptureTest, ServerKilledEndsWithAnErrorAndKeepsWhatWasRecorded) {
  StandinApp meeting("zoom", meeting_streams());
  record();
  ASSERT_TRUE(wait_for_audio(dir_, 1.5));
  server_->kill();
  const auto notices = finished();
  ASSERT_EQ(notices.size(), 5u) << ::testing::PrintToString(notices);
  EXPECT_EQ(notices[2].rfind("Failed:the connection to the sound server ended: ", 0), 0u) << notices[2];
  EXPECT_EQ(notices[3], "Ended:1");
  expect_complete_tracks(dir_, 16000, 1.5);
}

TEST_P(CaptureTest, DeviceGoneEndsWithAnErrorNamingTheStream) {
  record();
  ASSERT_TRUE(wait_for_audio(dir_, 0.5));
  ASSERT_EQ(shell("pactl unload-module $(pactl list short modules | awk '/sink_name=meeting_out/ {print $1}')"), 0);
  const auto notices = finished();
  ASSERT_GE(notices.size(), 4u) << ::testing::PrintToString(notices);
  EXPECT_EQ(notices[2].rfind("Failed:the others stream (meeting_out.monitor) failed: ", 0), 0u) << notices[2];
  expect_complete_tracks(dir_, 16000, 0.5);
}

TEST_P(CaptureTest, DiskFullEndsWithAnErrorAndFilesThatEndOnAFrame) {
  const fs::path small = fs::path(server_->directory()) / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=160k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  StandinApp meeting("zoom", meeting_streams());
  record(16000, 0, WavFile::kMaxDataBytes, small);
  const auto notices = finished();
  ASSERT_EQ(notices.size(), 5u) << ::testing::PrintToString(notices);
  EXPECT_EQ(notices[2].rfind("Failed:writing " + small.string(), 0), 0u) << notices[2];
  EXPECT_NE(notices[2].find("No space left on device"), std::string::npos) << notices[2];
  // One length, as written before the disk filled: nothing written twice.
  expect_complete_tracks(small, 16000, 0.5);
}

TEST_P(CaptureTest, StopsAtTheSizeLimitWithAnError) {
  record(16000, 0, 16000);  // half a second
  const auto notices = finished();
  ASSERT_EQ(notices.size(), 5u) << ::testing::PrintToString(notices);
  EXPECT_EQ(notices[2], "Failed:the files reached the WAV size limit of 4 GiB");
  expect_complete_tracks(dir_, 16000, 0.5);
  EXPECT_EQ(probe_wav(find_track(dir_, "others")).frames, 8000u);
}

TEST_P(CaptureTest, AStreamWithoutAudioFailsTheRecording) {
  if (GetParam() == ServerKind::PipeWire) GTEST_SKIP() << "PipeWire resumes a suspended source for a recording";
  // A source suspended by the user stays silent even while recorded from.
  ASSERT_EQ(shell("pactl suspend-source microphone 1"), 0);
  record();
  const auto notices = finished("Ended");
  ASSERT_GE(notices.size(), 3u) << ::testing::PrintToString(notices);
  EXPECT_EQ(notices[0], "Started");
  EXPECT_EQ(notices[1], "Failed:no audio from the self stream (microphone) for 5 s");
  EXPECT_EQ(notices[2], "Ended:0");
}

TEST_P(CaptureTest, AKilledRecorderLeavesFilesThatPlayToTheLastHeaderRewrite) {
  StandinApp meeting("zoom", meeting_streams());
  const std::string program = QUORVEL_CAPTURE_RECORDER;
  const std::string dir = dir_.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str()), nullptr};
  pid_t recorder = -1;
  ASSERT_EQ(posix_spawn(&recorder, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  const bool recorded = wait_for_audio(dir_, 2.5);
  ::kill(recorder, SIGKILL);
  ::waitpid(recorder, nullptr, 0);
  ASSERT_TRUE(recorded);
  for (const char* track : {"mixed", "others", "self"}) {
    const auto probe = probe_wav(find_track(dir_, track));
    ASSERT_TRUE(probe.ok) << track << ": " << probe.error;
    // Headers are rewritten every second: at least the second before last is in.
    EXPECT_GE(probe.frames, 16000u) << track;
    EXPECT_GE(soxi_samples(find_track(dir_, track)), 16000) << track;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, CaptureTest, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return std::string(name(info.param)); });

}  // namespace
}  // namespace quorvel::testing
