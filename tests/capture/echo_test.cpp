// The far side's echo in the microphone, end to end against real test
// servers (PulseAudio, then PipeWire): the meeting app plays real speech,
// the echo path carries it back into the microphone through a room, late and
// quieter, with the user's own voice, and the recording is judged as a
// person would hear it.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "capture/capture.hpp"
#include "capture_support.hpp"
#include "common/overloaded.hpp"
#include "speech.hpp"
#include "test_server.hpp"
#include "wav_probe.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace capture;

constexpr std::uint32_t kRate = 16000;
[[maybe_unused]] constexpr std::size_t kFrame = kRate / 100;  // 10 ms
// What the echo path does to the far side besides the delay, as the tests
// configure it.
constexpr double kEchoGainDb = -10;

// The far side alone: three sentences from 2 s on (an idle sink's first
// audio can come late), ending by 16.5 s.
const std::vector<Line> kFarSideAlone{
    {Talker::FarSide, 2.0, "Good morning everyone, thanks for joining the weekly planning call."},
    {Talker::FarSide, 6.4, "First, the release moved to Thursday, because the installer still fails on older laptops."},
    {Talker::FarSide, 12.2, "Second, we need two more people for the support rotation next month."},
};
constexpr double kFarSideAloneSeconds = 17;

// A recording of the stand-in meeting app, with its notices.
class Recording {
 public:
  Recording(fs::path dir, pid_t app) : dir_(std::move(dir)) {
    auto connected = Capture::connect();
    if (!std::holds_alternative<Capture>(connected)) {
      ADD_FAILURE() << std::get<soundserver::ConnectFailure>(connected).reason;
      return;
    }
    const auto pid = static_cast<std::uint32_t>(app);
    CaptureRequest request{dir_.string(), kRate, "Zoom",
                           soundserver::AppIdentity{soundserver::AppIdentity::kNoClient, pid, "zoom", ""}};
    stop_ = std::get<Capture>(std::move(connected)).start(std::move(request), [log = log_](Notice notice) {
      std::visit(Overloaded{
                     [&](const notices::Ready&) { log->add("Ready"); },
                     [&](const notices::Failed& f) { log->add("Failed:" + f.reason); },
                     [](const auto&) {},
                 },
                 notice);
    });
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  // Every recording has ended before its server goes.
  ~Recording() {
    if (stop_) stop_->stop(Side::Others);
  }

  const fs::path& dir() const { return dir_; }
  // Ends it; false when it did not finish with its files.
  bool finish() {
    if (!stop_) return false;
    stop_->stop(Side::Self);
    const bool ready = log_->wait_for("Ready");
    EXPECT_TRUE(ready) << ::testing::PrintToString(log_->lines());
    return ready;
  }
  std::vector<std::int16_t> track(const char* name) const { return probe_wav(find_track(dir_, name)).samples; }

 private:
  fs::path dir_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::optional<StopHandle> stop_;
};

// The frames of the clean script from `from` to `to` seconds.
[[maybe_unused]] std::vector<std::size_t> frames_between(double from, double to) {
  std::vector<std::size_t> frames;
  for (auto f = static_cast<std::size_t>(from * 100); f < static_cast<std::size_t>(to * 100); ++f) frames.push_back(f);
  return frames;
}

// The frames in which `voiced` holds.
[[maybe_unused]] std::vector<std::size_t> frames_where(const std::vector<bool>& voiced) {
  std::vector<std::size_t> frames;
  for (std::size_t f = 0; f < voiced.size(); ++f) {
    if (voiced[f]) frames.push_back(f);
  }
  return frames;
}

// What the servers add to a mono stream's level on the way from the speakers
// to the microphone: PipeWire's null sinks are stereo, and a mono stream
// played into one comes out of its monitor 3 dB louder.
double passing_gain_db(ServerKind kind) { return kind == ServerKind::PipeWire ? 3 : 0; }

class EchoTest : public ::testing::Test {
 protected:
  void start(ServerKind kind) {
    server_ = std::make_unique<TestServer>(kind);
    material_ = fs::path(server_->directory()) / "speech";
    fs::create_directories(material_);
  }
  void TearDown() override { server_.reset(); }

  // The meeting app playing the far side's part of `conversation`.
  std::unique_ptr<StandinApp> meeting(const Conversation& conversation) {
    return std::make_unique<StandinApp>("zoom", std::vector<std::string>{"--record", "-", "--play", "meeting_out", "--file",
                                                                         conversation.far_side_wav});
  }
  // The echo path with `delay_ms`, adding the user's part of `conversation`.
  std::unique_ptr<StandinApp> echo_path(const Conversation& conversation, int delay_ms) {
    return std::make_unique<StandinApp>(
        "echo_path", std::vector<std::string>{"--delay", std::to_string(delay_ms), "--gain-db", std::to_string(kEchoGainDb),
                                              "--voice", conversation.user_wav, "--cue", std::to_string(conversation.cue_ms)});
  }
  // Waits until `recording` holds the whole script of `seconds`.
  static void wait_for_script(const Recording& recording, double seconds) {
    ASSERT_TRUE(wait_for_audio(recording.dir(), seconds + 0.5, kRate));
  }

  std::unique_ptr<TestServer> server_;
  fs::path material_;
};

class EchoPathTest : public EchoTest, public ::testing::WithParamInterface<std::tuple<ServerKind, int>> {};

// The rig itself, with white noise on the far side (its correlation peaks at
// the room's direct path alone): the microphone hears it a steady delay
// after "others", the configured one plus the rig's own buffering, as loud
// as the room's gain makes it.
TEST_P(EchoPathTest, TheMicrophoneHearsTheFarSideAtTheConfiguredDelayAndLevel) {
  const auto [kind, delay_ms] = GetParam();
  start(kind);
  StandinApp app("zoom", {"--record", "-", "--play", "meeting_out", "--noise", "5", "--amplitude", "0.3"});
  StandinApp echo("echo_path", {"--delay", std::to_string(delay_ms), "--gain-db", std::to_string(kEchoGainDb)});
  Recording plain(fs::path(server_->directory()) / "plain", app.pid());
  ASSERT_TRUE(wait_for_audio(plain.dir(), 8, kRate));
  ASSERT_TRUE(plain.finish());
  const auto others = plain.track("others"), self = plain.track("self");

  // From the third second on (an idle sink's first audio can come late),
  // second by second.
  const long delay = delay_ms * long(kRate) / 1000;
  const long lag = best_lag(others, self, kRate / 10, 3 * kRate, delay + kRate * 6 / 100);
  long lowest = lag, highest = lag;
  double heard = 0, played = 0;
  for (long at = 3 * kRate; at + 2 * kRate <= static_cast<long>(others.size()); at += kRate) {
    const long here = best_lag(others, self, kRate / 1000, at, lag);
    lowest = std::min(lowest, here);
    highest = std::max(highest, here);
    for (long i = at; i < at + kRate; ++i) {
      played += double(others[i]) * others[i];
      heard += double(self[i + here]) * self[i + here];
    }
  }
  const double echo_db = 10 * std::log10(heard / played);
  RecordProperty("echo_lag_ms", std::to_string(lag * 1000.0 / kRate));
  RecordProperty("echo_lag_spread_samples", std::to_string(highest - lowest));
  RecordProperty("echo_level_db", std::to_string(echo_db));
  EXPECT_GT(lag, delay) << "the echo comes after its delay";
  EXPECT_LT(lag, delay + kRate / 10) << "the rig adds little: " << (lag - delay) * 1000.0 / kRate << " ms";
  // The rig keeps its delay to the sample (its stream running dry would add
  // 10 ms or more); what moves is the timeline's placing of the two sides,
  // by a sample or two on PulseAudio, up to a millisecond on PipeWire.
  EXPECT_LE(highest - lowest, long(kRate) / 500) << "the delay holds";
  EXPECT_NEAR(echo_db, kEchoGainDb + passing_gain_db(kind), 1.5) << "the echo is as loud as the room makes it";
}

INSTANTIATE_TEST_SUITE_P(Servers, EchoPathTest,
                         ::testing::Combine(::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                                            ::testing::Values(20, 150, 400)),
                         [](const auto& info) {
                           return std::string(name(std::get<0>(info.param))) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "ms";
                         });

}  // namespace
}  // namespace quorvel::testing
