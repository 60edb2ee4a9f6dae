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

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <memory>
#include <optional>
#include <thread>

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
// A tone at -6 dBFS that is there, even with the gaps a stand-in player
// starved under a sanitizer or on a loaded machine leaves; one that is
// absent measures below -50.
constexpr double kPresent = -20;

std::string describe(const Notice& notice) {
  return std::visit(Overloaded{
                        [](const notices::Started&) { return std::string("Started"); },
                        [](const notices::Capturing&) { return std::string("Capturing"); },
                        [](const notices::Speakers& s) {
                          return std::string("Speakers:") + (s.others ? "others" : "") + (s.others && s.self ? "," : "") +
                                 (s.self ? "self" : "");
                        },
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

  // The stand-ins run as "zoom": by default the identity the detector
  // reports for the one with `pid`.
  void record(std::uint32_t rate = 16000, std::uint32_t pid = 0, fs::path dir = {},
              std::optional<soundserver::AppIdentity> identity = {}, Format format = Format::Wav,
              bool echo_removal = true) {
    auto connected = Capture::connect();
    ASSERT_TRUE(std::holds_alternative<Capture>(connected)) << std::get<soundserver::ConnectFailure>(connected).reason;
    const soundserver::AppIdentity owner =
        identity.value_or(soundserver::AppIdentity{soundserver::AppIdentity::kNoClient, pid, pid != 0 ? "zoom" : "", ""});
    CaptureRequest request{dir.empty() ? dir_.string() : dir.string(), rate, "Zoom", owner};
    request.format = format;
    request.echo_removal = echo_removal;
    log_ = std::make_shared<Log>();
    speakers_ = std::make_shared<Log>();
    // Who speaks comes as it changes, between the others: a log of its own.
    stop_ = std::get<Capture>(std::move(connected))
                .start(std::move(request), [log = log_, speakers = speakers_](Notice notice) {
                  (std::holds_alternative<notices::Speakers>(notice) ? speakers : log)->add(describe(notice));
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
  std::shared_ptr<Log> speakers_ = std::make_shared<Log>();
  std::optional<StopHandle> stop_;
};

TEST_P(CaptureTest, RecordsTheFarSideAndTheMicrophoneInTheirOwnTracks) {
  StandinApp meeting("zoom", meeting_streams());
  StandinApp voice("notameeting", {"--play", "voice_feed", "--tone", "1000"});
  record(16000, static_cast<std::uint32_t>(meeting.pid()));
  ASSERT_TRUE(log_->wait_for("Capturing"));
  // An idle null sink takes up to 2 s to pass a new stream's first audio
  // on, longer on a loaded machine: the second judged below is the fourth.
  ASSERT_TRUE(wait_for_audio(dir_, 4));
  stop();
  const auto notices = finished();
  ASSERT_EQ(notices.size(), 4u) << ::testing::PrintToString(notices);
  EXPECT_EQ(notices[0], "Started");
  EXPECT_EQ(notices[1], "Capturing");
  EXPECT_EQ(notices[2], "Ended:1");
  EXPECT_EQ(notices[3], "Ready:" + find_track(dir_, "mixed"));
  expect_complete_tracks(dir_, 16000, 4);

  // The last second, well after the idle sinks have woken up.
  auto last_second = [&](const char* track) {
    auto samples = probe_wav(find_track(dir_, track)).samples;
    return std::vector<std::int16_t>(samples.end() - 16000, samples.end());
  };
  const auto others = last_second("others");
  const auto self = last_second("self");
  const auto mixed = last_second("mixed");
  EXPECT_GT(tone_dbfs(others, 16000, kFarTone), kPresent);
  EXPECT_LT(tone_dbfs(others, 16000, kVoiceTone), -50);
  EXPECT_GT(tone_dbfs(self, 16000, kVoiceTone), kPresent);
  EXPECT_LT(tone_dbfs(self, 16000, kFarTone), -50);
  EXPECT_GT(tone_dbfs(mixed, 16000, kFarTone), kPresent);
  EXPECT_GT(tone_dbfs(mixed, 16000, kVoiceTone), kPresent);
}

TEST_P(CaptureTest, KeepsTheSidesAlignedThroughALateStartAndAStall) {
  // The app records a real source that carries what it plays (a remap of
  // its sink's monitor): both of the recording's streams then hear the same
  // noise, so any offset between the tracks is the timeline's own error.
  ASSERT_EQ(shell("pactl load-module module-remap-source master=meeting_out.monitor source_name=echo_mic >/dev/null"),
            0);
  StandinApp echo("zoom", {"--record", "echo_mic", "--play", "meeting_out", "--noise", "7"});
  // PipeWire does not suspend a source in use, so the late start and the
  // stall are made on PulseAudio only; there "self" starts half a second
  // late and, 3 s in, stalls for a second.
  const bool stalls = GetParam() == ServerKind::PulseAudio;
  if (stalls) {
    ASSERT_EQ(shell("pactl suspend-source echo_mic 1"), 0);
  }
  // "self" is the far side itself here: echo removal would take it out.
  record(16000, static_cast<std::uint32_t>(echo.pid()), {}, {}, Format::Wav, false);
  if (stalls) {
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(shell("pactl suspend-source echo_mic 0"), 0);
    ASSERT_TRUE(wait_for_audio(dir_, 3));
    ASSERT_EQ(shell("pactl suspend-source echo_mic 1"), 0);
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(shell("pactl suspend-source echo_mic 0"), 0);
  }
  ASSERT_TRUE(wait_for_audio(dir_, 8));
  stop();
  EXPECT_EQ(finished()[0], "Started");
  expect_complete_tracks(dir_, 16000, 8);
  const auto others = probe_wav(find_track(dir_, "others")).samples;
  const auto self = probe_wav(find_track(dir_, "self")).samples;
  // White noise matches itself at one lag only, to the sample: while the
  // timeline closes a gap to a line (at a pace up to 1 % off), half a
  // second of it holds no single lag, and a false peak can win. So the
  // offset is the median of ten windows of 50 ms each, over which such a
  // pace moves it by a few samples.
  auto offset_at = [&](long at) {
    std::vector<long> lags;
    for (long i = 0; i < 10; ++i) lags.push_back(best_lag(others, self, 8000, at + i * 800, 0, 800));
    std::nth_element(lags.begin(), lags.begin() + 5, lags.end());
    return lags[5];
  };
  const long start_lag = offset_at(2 * 16000);
  const long end_lag = offset_at(static_cast<long>(others.size()) - 16000);
  RecordProperty("offset_start_ms", std::to_string(start_lag / 16.0));
  RecordProperty("offset_end_ms", std::to_string(end_lag / 16.0));
  // The remap source's own latency reaches "self" 30 ms after the
  // monitor's audio reaches "others" on PulseAudio; the timeline places
  // audio by when it arrives and cannot see a device's latency, so what it
  // must do there is keep the offset it starts with, through the late start
  // and the stall. On PipeWire the remap is a loopback, which holds a graph
  // quantum of the monitor's audio (2048 frames at 48 kHz, 43 ms) and one
  // more for a while after the graph ran late on a loaded machine: the true
  // offset is one to two quanta. PipeWire also hands a stream its audio
  // once per quantum, so a side's line is first placed up to a quantum above
  // its arrivals' true edge and comes down to it as deliveries of every
  // phase arrive. There the offset must stay within those bounds and move by
  // less than a quantum over the recording: no drift, no lost or repeated
  // audio.
  const long quantum = 2048 * 16000 / 48000;
  const long margin = 16000 / 200;
  if (!stalls) {
    EXPECT_GT(end_lag, -margin) << "at the end: " << end_lag / 16.0 << " ms";
    EXPECT_LT(end_lag, 3 * quantum + margin) << "at the end: " << end_lag / 16.0 << " ms";
    EXPECT_LT(std::abs(end_lag - start_lag), quantum)
        << "at 2 s: " << start_lag / 16.0 << " ms, at the end: " << end_lag / 16.0 << " ms";
  } else {
    EXPECT_LT(std::abs(end_lag), quantum + margin) << "at the end: " << end_lag / 16.0 << " ms";
    EXPECT_LT(std::abs(start_lag), quantum + margin) << "at 2 s: " << start_lag / 16.0 << " ms";
    EXPECT_LT(std::abs(end_lag - start_lag), 16000 / 50)
        << "at 2 s: " << start_lag / 16.0 << " ms, at the end: " << end_lag / 16.0 << " ms";
    // The stall is silence of its length in "self", and "others" runs on.
    std::size_t longest = 0, run = 0;
    for (std::size_t i = 2 * 16000; i < self.size(); ++i) {
      run = self[i] == 0 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    EXPECT_NEAR(longest / 16000.0, 1.0, 0.25);
  }
}

// Moves the streams of kind `kind` ("sink-input", "source-output") of the
// process `pid` to `device`, as a user picking another device does, until
// the server shows them there: on a loaded machine PipeWire's session
// manager was seen to take a fresh move back (or a new device to be not yet
// ready for one), and the recording is to follow where the app really is.
void move_streams(const char* kind, pid_t pid, const std::string& device) {
  const std::string streams = std::string("pactl list ") + kind + "s | awk '/^(Sink Input|Source Output) #/ "
                              "{i = substr($3, 2)} /^\t(Sink|Source): / {d = $2} /application.process.id = \"" +
                              std::to_string(pid) + "\"/ {print i, d}'";
  const std::string devices = std::string("pactl list short ") + (std::string(kind) == "sink-input" ? "sinks" : "sources");
  const std::string there = "target=$(" + devices + " | awk '$2 == \"" + device + "\" {print $1}'); [ -n \"$target\" ] && " +
                            streams + " | awk -v t=\"$target\" 'BEGIN {n = 0; off = 0} {n++} $2 != t {off = 1} END {exit off || n == 0}'";
  ASSERT_TRUE(wait_until(
      [&] {
        if (shell(there + " 2>/dev/null") == 0) return true;
        (void)shell(streams + " | while read i d; do pactl move-" + kind + " $i " + device + " 2>/dev/null; done");
        return shell("sleep 0.3; " + there + " 2>/dev/null") == 0;
      },
      10s))
      << kind << " of " << pid << " never showed on " << device;
}

// Frames in the "others" file of `dir` so far.
std::size_t frames_so_far(const fs::path& dir) { return (fs::file_size(find_track(dir, "others")) - 44) / 2; }

// One second of `track` in `dir` from frame `from`.
std::vector<std::int16_t> second_of(const fs::path& dir, const char* track, std::size_t from) {
  const auto samples = probe_wav(find_track(dir, track)).samples;
  if (samples.size() < from + 16000) return {};
  return {samples.begin() + static_cast<long>(from), samples.begin() + static_cast<long>(from + 16000)};
}

// A second microphone, "headset_mic", which hears what is played into "headset_feed".
void add_headset_microphone() {
  ASSERT_EQ(shell("pactl load-module module-null-sink sink_name=headset_feed >/dev/null && "
                  "pactl load-module module-remap-source master=headset_feed.monitor source_name=headset_mic "
                  ">/dev/null"),
            0);
}

TEST_P(CaptureTest, FollowsTheAppWhenItsOutputAndMicrophoneMoveOrTheirDeviceGoes) {
  ASSERT_EQ(shell("pactl load-module module-null-sink sink_name=headset >/dev/null"), 0);
  add_headset_microphone();
  StandinApp meeting("zoom", meeting_streams());
  StandinApp voice("notameeting", {"--play", "voice_feed", "--tone", "1000"});
  StandinApp headset_voice("notameeting", {"--play", "headset_feed", "--tone", "1500"});
  record(16000, static_cast<std::uint32_t>(meeting.pid()));
  // "before the move" is the fourth second: an idle sink's first audio can come late.
  ASSERT_TRUE(wait_for_audio(dir_, 4));

  // The user picks the headset for both directions.
  const std::size_t moved_at = frames_so_far(dir_);
  move_streams("sink-input", meeting.pid(), "headset");
  move_streams("source-output", meeting.pid(), "headset_mic");
  ASSERT_TRUE(wait_for_audio(dir_, moved_at / 16000.0 + 5.5));
  // The headset is unplugged: the server moves the app's playback back.
  const std::size_t gone_at = frames_so_far(dir_);
  ASSERT_EQ(shell("pactl unload-module $(pactl list short modules | awk '$3 == \"sink_name=headset\" {print $1}')"), 0);
  ASSERT_TRUE(wait_for_audio(dir_, gone_at / 16000.0 + 5.5));
  stop();
  const auto notices = finished();
  ASSERT_EQ(notices.size(), 4u) << ::testing::PrintToString(notices);
  expect_complete_tracks(dir_, 16000, 10);

  struct Window {
    const char* when;
    std::size_t from;
    double self_tone;  // what the microphone the app records from hears
  };
  for (const Window& window : {Window{"before the move", moved_at - 16000, kVoiceTone},
                               Window{"after the move", moved_at + 4 * 16000, 1500},
                               Window{"after the headset went", gone_at + 4 * 16000, 1500}}) {
    SCOPED_TRACE(window.when);
    const auto others = second_of(dir_, "others", window.from);
    const auto self = second_of(dir_, "self", window.from);
    ASSERT_FALSE(others.empty());
    EXPECT_GT(tone_dbfs(others, 16000, kFarTone), kPresent);
    EXPECT_GT(tone_dbfs(self, 16000, window.self_tone), kPresent);
    EXPECT_LT(tone_dbfs(self, 16000, window.self_tone == kVoiceTone ? 1500 : kVoiceTone), -50);
  }
}

TEST_P(CaptureTest, FindsTheAppsDevicesByItsIdentityAndNeverRecordsAMonitorAsSelf) {
  // Sandboxed apps show the pid of their own namespace: here both are 2.
  auto sandboxed = [](const char* app_id) {
    return std::vector<std::string>{std::string("PULSE_PROP_OVERRIDE=application.process.id=2 application.id=") + app_id};
  };
  ASSERT_EQ(shell("pactl load-module module-null-sink sink_name=other_out >/dev/null"), 0);
  StandinApp voice("notameeting", {"--play", "voice_feed", "--tone", "1000"});
  StandinApp other("teams", {"--record", "-", "--play", "other_out", "--tone", "700"}, sandboxed("com.example.Other"));
  StandinApp meeting("zoom", meeting_streams(), sandboxed("us.zoom.Zoom"));
  // The meeting app shares its screen with sound: it captures its sink's monitor too.
  StandinApp sharing("zoom", {"--record", "meeting_out.monitor"}, sandboxed("us.zoom.Zoom"));
  record(16000, 0, {}, soundserver::AppIdentity{soundserver::AppIdentity::kNoClient, 2, "zoom", "us.zoom.Zoom"});
  // The last second of four: an idle sink's first audio can come late.
  ASSERT_TRUE(wait_for_audio(dir_, 4));
  stop();
  finished();
  const auto others = second_of(dir_, "others", 3 * 16000);
  const auto self = second_of(dir_, "self", 3 * 16000);
  ASSERT_FALSE(others.empty());
  EXPECT_GT(tone_dbfs(others, 16000, kFarTone), kPresent);
  EXPECT_LT(tone_dbfs(others, 16000, 700), -50) << "the other sandboxed app's output";
  EXPECT_GT(tone_dbfs(self, 16000, kVoiceTone), kPresent);
  EXPECT_LT(tone_dbfs(self, 16000, kFarTone), -50) << "the far side, through the shared screen's monitor";
}

// The 10 ms blocks of `samples` (from `from` on) in which none of `tones`
// reaches -30 dBFS: where a continuous tone dropped out.
// The last half second is left out: at the end the sides are padded to one
// length with silence for what the server still held.
std::size_t blocks_missing(const std::vector<std::int16_t>& samples, std::initializer_list<double> tones,
                           std::size_t from = 0) {
  std::size_t missing = 0;
  for (std::size_t at = from; at + 160 + 8000 <= samples.size(); at += 160) {
    const std::vector<std::int16_t> block(samples.begin() + static_cast<long>(at), samples.begin() + static_cast<long>(at + 160));
    if (std::none_of(tones.begin(), tones.end(), [&](double hz) { return tone_dbfs(block, 16000, hz) > -30; })) {
      if (missing++ == 0) ::testing::Test::RecordProperty("first_missing_s", std::to_string(at / 16000.0));
    }
  }
  return missing;
}

// The loudest 100 ms of `hz` in `samples` from `from` on, and how many
// separate sounds of it there were (loud after at least half a second without).
std::pair<double, int> sounds_of(const std::vector<std::int16_t>& samples, double hz, std::size_t from) {
  double loudest = -200;
  int sounds = 0;
  double quiet_for = 1;
  for (std::size_t at = from; at + 1600 <= samples.size(); at += 1600) {
    const double level =
        tone_dbfs({samples.begin() + static_cast<long>(at), samples.begin() + static_cast<long>(at + 1600)}, 16000, hz);
    loudest = std::max(loudest, level);
    if (level > kPresent && quiet_for >= 0.5) ++sounds;
    quiet_for = level > kPresent ? 0 : quiet_for + 0.1;
  }
  return {loudest, sounds};
}

TEST_P(CaptureTest, TheFarSideIsEveryPlaybackStreamOfTheAppAndNothingElse) {
  // The app (sandboxed: two processes of one identity) plays the call into
  // its sink, chimes on other speakers and on the call's own sink, each on a
  // short stream of its own; another program plays music into the call's sink.
  const std::vector<std::string> zoom{"PULSE_PROP_OVERRIDE=application.process.id=2 application.id=us.zoom.Zoom"};
  ASSERT_EQ(shell("pactl load-module module-null-sink sink_name=speakers >/dev/null"), 0);
  StandinApp voice("notameeting", {"--play", "voice_feed", "--tone", "1000"});
  StandinApp meeting("zoom",
                     {"--record", "-", "--play", "meeting_out", "--tone", "440", "--chime", "speakers", "--chime-tone",
                      "700", "--chime-every", "1500"},
                     zoom);
  StandinApp chat("zoom", {"--record", "-", "--chime", "meeting_out", "--chime-tone", "1200", "--chime-every", "1100"},
                  zoom);
  StandinApp music("notameeting", {"--play", "meeting_out", "--tone", "300"});
  record(16000, 0, {}, soundserver::AppIdentity{soundserver::AppIdentity::kNoClient, 2, "zoom", "us.zoom.Zoom"});
  ASSERT_TRUE(wait_for_audio(dir_, 10));
  stop();
  ASSERT_EQ(finished().size(), 4u) << ::testing::PrintToString(log_->lines());
  const auto others = probe_wav(find_track(dir_, "others")).samples;
  const auto mixed = probe_wav(find_track(dir_, "mixed")).samples;
  // Past the first seconds, where an idle sink's first audio comes late.
  const std::size_t from = 3 * 16000;
  EXPECT_EQ(blocks_missing(others, {kFarTone}, from), 0u) << "the call, through every chime";
  for (double chime : {700.0, 1200.0}) {
    const auto [loudest, sounds] = sounds_of(others, chime, from);
    EXPECT_GT(loudest, kPresent) << chime << " Hz";
    EXPECT_GE(sounds, 3) << chime << " Hz";
  }
  // The music, played at -6 dBFS, is at least 40 dB down.
  const std::vector<std::int16_t> rest(others.begin() + static_cast<long>(from), others.end());
  const std::vector<std::int16_t> rest_mixed(mixed.begin() + static_cast<long>(from), mixed.end());
  EXPECT_LT(tone_dbfs(rest, 16000, 300), -46) << "another program's sound in others";
  EXPECT_LT(tone_dbfs(rest_mixed, 16000, 300), -46) << "another program's sound in mixed";
}

TEST_P(CaptureTest, AMovedPlaybackStreamStaysCapturedAndTheOtherLegGoesOn) {
  ASSERT_EQ(shell("pactl load-module module-null-sink sink_name=headset >/dev/null"), 0);
  // A call of two legs: the far side's 440 Hz, and a second stream's 700 Hz.
  StandinApp meeting("zoom", {"--record", "-", "--play", "meeting_out", "--tone", "440", "--second", "meeting_out",
                              "--second-tone", "700"});
  StandinApp voice("notameeting", {"--play", "voice_feed", "--tone", "1000"});
  record(16000, static_cast<std::uint32_t>(meeting.pid()));
  ASSERT_TRUE(wait_for_audio(dir_, 4));
  const std::size_t moved_at = frames_so_far(dir_);
  const std::string far_leg = "pactl list sink-inputs | awk '/^Sink Input #/ {if (far && mine) print i; i = substr($3, 2); "
                              "far = mine = 0} /media.name = \"far side\"/ {far = 1} /application.process.id = \"" +
                              std::to_string(meeting.pid()) + "\"/ {mine = 1} END {if (far && mine) print i}'";
  ASSERT_EQ(shell("pactl move-sink-input $(" + far_leg + ") headset"), 0);
  ASSERT_TRUE(wait_for_audio(dir_, moved_at / 16000.0 + 5));
  stop();
  ASSERT_EQ(finished().size(), 4u) << ::testing::PrintToString(log_->lines());
  const auto others = probe_wav(find_track(dir_, "others")).samples;
  EXPECT_EQ(blocks_missing(others, {700}, 3 * 16000), 0u) << "the leg that stayed";
  // The moved leg: on PipeWire its capture follows it; PulseAudio drops the
  // capture at the move, and it is opened again at once.
  const std::size_t moved_missing = blocks_missing(others, {kFarTone}, 3 * 16000);
  RecordProperty("moved_missing_blocks", std::to_string(moved_missing));
  EXPECT_LE(moved_missing, GetParam() == ServerKind::PipeWire ? 0u : 10u);
  EXPECT_GT(tone_dbfs(second_of(dir_, "others", others.size() - 2 * 16000), 16000, kFarTone), kPresent)
      << "the moved leg, after the move";
}

TEST_P(CaptureTest, SelfFollowsQuickSwitchesOfTheMicrophoneWithoutAGap) {
  add_headset_microphone();
  StandinApp meeting("zoom", meeting_streams());
  StandinApp voice("notameeting", {"--play", "voice_feed", "--tone", "1000"});
  StandinApp headset_voice("notameeting", {"--play", "headset_feed", "--tone", "1500"});
  record(16000, static_cast<std::uint32_t>(meeting.pid()));
  ASSERT_TRUE(wait_for_audio(dir_, 4));
  // A headset that reconnects: to it and back, at these spacings, then to it for good.
  const std::string output = "$(pactl list source-outputs | awk '/^Source Output #/ {i = substr($3, 2)} "
                             "/application.process.id = \"" + std::to_string(meeting.pid()) + "\"/ {print i}')";
  for (const char* spacing : {"0.3", "0.5", "0.9", "1.5"}) {
    ASSERT_EQ(shell("o=" + output + "; pactl move-source-output $o headset_mic && sleep " + spacing +
                    " && pactl move-source-output $o microphone && sleep 2"),
              0);
  }
  // For good: until the server shows it there (a loaded PipeWire's session
  // manager was seen to take a fresh move back).
  move_streams("source-output", meeting.pid(), "headset_mic");
  const std::size_t last_switch = frames_so_far(dir_);
  ASSERT_TRUE(wait_for_audio(dir_, last_switch / 16000.0 + 4));
  stop();
  const auto notices = finished();
  ASSERT_EQ(notices.size(), 4u) << ::testing::PrintToString(notices);
  const auto self = probe_wav(find_track(dir_, "self")).samples;
  EXPECT_EQ(blocks_missing(self, {kVoiceTone, 1500}, 3 * 16000), 0u) << "a hole in self at a switch";
  const auto last = second_of(dir_, "self", self.size() - 16000);
  EXPECT_GT(tone_dbfs(last, 16000, 1500), kPresent) << "self follows the last switch";
  EXPECT_LT(tone_dbfs(last, 16000, kVoiceTone), -50);
}

// Processes run for the length of a test: busy loops that load both cores,
// or plain recordings of a device, each ended with SIGINT (which lets
// parecord finish its file).
class Background {
 public:
  void run(const std::string& command) {
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) pids_.push_back(pid);
  }
  ~Background() {
    for (pid_t pid : pids_) ::kill(pid, SIGINT);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

TEST_P(CaptureTest, ContinuousTonesUnderLoadLoseNoBlockThatAPlainRecordingKeeps) {
  StandinApp meeting("zoom", meeting_streams());
  StandinApp voice("notameeting", {"--play", "voice_feed", "--tone", "1000"});
  const fs::path plain = fs::path(server_->directory()) / "plain";
  fs::create_directories(plain);
  record(16000, static_cast<std::uint32_t>(meeting.pid()));
  {
    // The same two sounds recorded plainly, side by side: a block missing
    // there too is the server's (or the starved player's), not ours.
    Background background;
    const std::string format = " --rate=16000 --channels=1 --format=s16le --file-format=wav --latency-msec=100 ";
    const std::string input = "$(pactl list sink-inputs | awk '/^Sink Input #/ {i = substr($3, 2)} "
                              "/application.process.id = \"" + std::to_string(meeting.pid()) + "\"/ {print i}')";
    background.run("exec parecord -d meeting_out.monitor --monitor-stream=" + input + format + (plain / "others.wav").string());
    background.run("exec parecord -d microphone" + format + (plain / "self.wav").string());
    ASSERT_TRUE(wait_for_audio(dir_, 3));
    // Both cores busy, and on PipeWire a graph quantum forced down for 10 s,
    // as an app asking for low latency does. The loops end with this
    // process, should it be killed before its destructors run: left behind,
    // they loaded every later test.
    const std::string busy = "while kill -0 " + std::to_string(::getpid()) + " 2>/dev/null; do :; done";
    for (int core = 0; core < 2; ++core) background.run("exec sh -c '" + busy + "'");
    const std::string metadata = "XDG_RUNTIME_DIR=" + server_->directory() + "/runtime pw-metadata -n settings 0 clock.force-quantum ";
    const bool pipewire = GetParam() == ServerKind::PipeWire;
    if (pipewire) {
      ASSERT_EQ(shell(metadata + "256 >/dev/null"), 0);
    }
    std::this_thread::sleep_for(10s);
    if (pipewire) {
      ASSERT_EQ(shell(metadata + "0 >/dev/null"), 0);
    }
    ASSERT_TRUE(wait_for_audio(dir_, 15));
    stop();
  }
  ASSERT_EQ(finished().size(), 4u) << ::testing::PrintToString(log_->lines());
  struct Track {
    const char* name;
    double tone;
  };
  for (const Track& track : {Track{"others", kFarTone}, Track{"self", kVoiceTone}}) {
    SCOPED_TRACE(track.name);
    const auto ours = probe_wav(find_track(dir_, track.name));
    const auto theirs = probe_wav((plain / (std::string(track.name) + ".wav")).string());
    ASSERT_TRUE(theirs.ok) << theirs.error;
    ASSERT_GE(theirs.samples.size(), 12u * 16000);
    const std::size_t missing = blocks_missing(ours.samples, {track.tone}, 3 * 16000);
    const std::size_t missing_plainly = blocks_missing(theirs.samples, {track.tone}, 3 * 16000);
    RecordProperty(std::string(track.name) + "_missing_blocks", std::to_string(missing));
    RecordProperty(std::string(track.name) + "_missing_blocks_plainly", std::to_string(missing_plainly));
    EXPECT_LE(missing, missing_plainly);
  }
}

// Where each burst in `samples` begins: the first sample above a quarter of
// full scale after at least 0.3 s below 1/60 of it, in seconds.
std::vector<double> burst_onsets(const std::vector<std::int16_t>& samples) {
  std::vector<double> onsets;
  std::size_t quiet = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const int level = std::abs(int{samples[i]});
    if (level > 8192) {
      if (quiet >= 4800) onsets.push_back(static_cast<double>(i) / 16000);
      quiet = 0;
    } else if (level < 550) {
      ++quiet;
    }
  }
  return onsets;
}

TEST_P(CaptureTest, AFastMicrophoneStaysInStepWithTheFarSide) {
  // PipeWire reads a pipe source on its own graph clock, so no client ever
  // sees a fast pipe microphone there: this one runs on PulseAudio only.
  if (GetParam() == ServerKind::PipeWire) GTEST_SKIP() << "PipeWire shows no fast pipe clock";
  const std::string fifo = server_->directory() + "/fast_mic.fifo";
  ASSERT_EQ(shell("pactl load-module module-pipe-source source_name=fast_mic file=" + fifo +
                  " format=s16le rate=48000 channels=1 >/dev/null"),
            0);
  // A microphone whose clock runs 0.5 % fast: 1.005 s of its samples every
  // second. What it hears is a 1 kHz tone for a second every two seconds;
  // the app plays the far side's 440 Hz in turns of a second too.
  std::atomic<bool> feeding{true};
  std::thread microphone([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const auto began = std::chrono::steady_clock::now();
    std::uint64_t written = 0;
    std::vector<std::int16_t> chunk;
    while (feeding) {
      std::this_thread::sleep_for(10ms);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      const auto due = static_cast<std::uint64_t>(seconds * 48000 * 1.005);
      chunk.clear();
      for (; written < due; ++written) {
        const double heard_at = static_cast<double>(written) / (48000 * 1.005);  // the room's time
        const bool on = static_cast<std::uint64_t>(heard_at) % 2 == 0;
        chunk.push_back(on ? static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * kVoiceTone * heard_at)) : 0);
      }
      if (::write(fd, chunk.data(), chunk.size() * 2) < 0) break;
    }
    ::close(fd);
  });
  struct Join {
    std::atomic<bool>& feeding;
    std::thread& thread;
    ~Join() {
      feeding = false;
      thread.join();
    }
  } join{feeding, microphone};

  StandinApp meeting("zoom", {"--record", "fast_mic", "--play", "meeting_out", "--tone", "440", "--burst", "1000"});
  record(16000, static_cast<std::uint32_t>(meeting.pid()));
  ASSERT_TRUE(wait_for_audio(dir_, 25));
  stop();
  finished();
  const auto others = burst_onsets(probe_wav(find_track(dir_, "others")).samples);
  const auto self = burst_onsets(probe_wav(find_track(dir_, "self")).samples);
  // Each of the microphone's bursts against the far side's nearest one. The
  // two start at unrelated moments; what matters is that the offset stays:
  // left alone, the fast clock would add 5 ms a second, 125 ms by the end.
  std::vector<double> offsets;
  for (double s : self) {
    if (s < 3) continue;  // the idle sink's first audio comes late
    double nearest = 1e9;
    for (double o : others) {
      if (std::abs(s - o) < std::abs(nearest)) nearest = s - o;
    }
    offsets.push_back(nearest);
  }
  ASSERT_GE(offsets.size(), 8u);
  const double start = offsets[1], end = offsets.back();
  RecordProperty("drift_offset_start_ms", std::to_string(start * 1000));
  RecordProperty("drift_offset_end_ms", std::to_string(end * 1000));
  EXPECT_LT(std::abs(end - start), 0.020) << "offset " << start * 1000 << " ms, then " << end * 1000 << " ms";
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

// A server that stops answering (every process of it stopped) must not hold
// a stop: past a look-up of the app's devices (one every 2 s), which waits
// for the server's answer, the end still comes at once, with what was
// recorded.
TEST_P(CaptureTest, AStopWhileTheServerDoesNotAnswerEndsWithinTwoAndAHalfSeconds) {
  StandinApp meeting("zoom", meeting_streams());
  record();
  ASSERT_TRUE(log_->wait_for("Capturing"));
  ASSERT_TRUE(wait_for_audio(dir_, 1));
  server_->freeze();
  std::this_thread::sleep_for(3s);
  stop();
  const bool ended = log_->wait_for("Ready", 2500ms);
  server_->thaw();
  ASSERT_TRUE(ended) << "no end within 2.5 s: " << ::testing::PrintToString(log_->lines());
  EXPECT_EQ(finished(),
            (std::vector<std::string>{"Started", "Capturing", "Ended:1", "Ready:" + find_track(dir_, "mixed")}));
  expect_complete_tracks(dir_, 16000, 1);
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

TEST_P(CaptureTest, ADeviceWhoseStreamsKeepFailingEndsWithAnErrorWithinTwoSeconds) {
  StandinApp meeting("zoom", meeting_streams());
  record(16000, static_cast<std::uint32_t>(meeting.pid()));
  ASSERT_TRUE(wait_for_audio(dir_, 1));
  // The microphone stays listed, but every stream the recording opens on it
  // is killed at once: by the server's own means, as pactl has none.
  const std::string runtime = server_->directory() + "/runtime";
  const std::string kill_self =
      GetParam() == ServerKind::PulseAudio
          ? "pactl load-module module-cli-protocol-unix >/dev/null; while :; do for o in $(pactl list source-outputs | "
            "awk '/^Source Output #/ {i = substr($3, 2)} /media.name = \"self\"/ {print i}'); do "
            "PULSE_RUNTIME_PATH=" + runtime + " pacmd kill-source-output $o; done; sleep 0.05; done"
          : "while :; do for o in $(pactl list source-outputs | awk '/^Source Output #/ {if (s) print id; s = 0} "
            "/media.name = \"self\"/ {s = 1} /object.id = / {gsub(/\"/, \"\", $3); id = $3} END {if (s) print id}'); do "
            "XDG_RUNTIME_DIR=" + runtime + " pw-cli destroy $o >/dev/null 2>&1; done; sleep 0.05; done";
  Background killer;
  const auto first_kill = std::chrono::steady_clock::now();
  killer.run(kill_self);
  const auto notices = finished("Failed");
  const auto waited = std::chrono::steady_clock::now() - first_kill;
  EXPECT_LT(waited, 3s) << "2 s, and a pass to notice";
  const auto failed = std::find_if(notices.begin(), notices.end(), [](const std::string& n) { return n.rfind("Failed:", 0) == 0; });
  ASSERT_NE(failed, notices.end());
  EXPECT_EQ(failed->rfind("Failed:the self stream (microphone) failed: ", 0), 0u) << *failed;
}

// In every format; the small disk is sized so that even Opus fills it.
TEST_P(CaptureTest, DiskFullEndsWithAnErrorAndFilesThatEndOnAFrame) {
  StandinApp meeting("zoom", meeting_streams());
  // mode=0700: a tmpfs's root is 1777, which no recording may use.
  for (const auto& [format, size] : {std::pair{Format::Wav, "size=160k,mode=0700"},
                                     std::pair{Format::Flac, "size=120k,mode=0700"},
                                     std::pair{Format::Opus, "size=40k,mode=0700"}}) {
    SCOPED_TRACE(name(format));
    const fs::path small = fs::path(server_->directory()) / ("small-" + std::string(name(format)));
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, size) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
      fs::path path;
      ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    record(16000, 0, small, {}, format);
    const auto notices = finished();
    ASSERT_EQ(notices.size(), 5u) << ::testing::PrintToString(notices);
    EXPECT_EQ(notices[2].rfind("Failed:writing " + small.string(), 0), 0u) << notices[2];
    EXPECT_NE(notices[2].find("No space left on device"), std::string::npos) << notices[2];
    if (format == Format::Wav) {
      // One length, as written before the disk filled: nothing written twice.
      expect_complete_tracks(small, 16000, 0.5);
      continue;
    }
    // Each file ends on its last whole frame or page, which decoders accept.
    for (const char* track : {"mixed", "others", "self"}) {
      const auto decoded = decode_track(find_track(small, track, std::string(name(format))));
      ASSERT_TRUE(decoded.ok) << track << ": " << decoded.error;
      EXPECT_GE(decoded.seconds(), 0.5) << track;
    }
  }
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

// One recorder per format, side by side on the same meeting, all killed at
// once; the WAV one tells when they have recorded.
TEST_P(CaptureTest, AKilledRecorderLeavesFilesThatPlayToWithinASecondOfTheKill) {
  StandinApp meeting("zoom", meeting_streams());
  const std::string program = QUORVEL_CAPTURE_RECORDER;
  const char* const formats[] = {"wav", "flac", "opus"};
  std::vector<pid_t> recorders;
  for (const std::string format : formats) {
    const std::string option = "--format=" + format;
    const std::string dir = (dir_ / format).string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(option.c_str()),
                            const_cast<char*>(dir.c_str()), nullptr};
    pid_t recorder = -1;
    ASSERT_EQ(posix_spawn(&recorder, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    recorders.push_back(recorder);
  }
  // Two seconds after the files first hold two seconds, a recorder that
  // keeps up holds four: the kill may cost at most one.
  const bool recorded = wait_for_audio(dir_ / "wav", 2);
  std::this_thread::sleep_for(2s);
  for (const pid_t recorder : recorders) ::kill(recorder, SIGKILL);
  for (const pid_t recorder : recorders) ::waitpid(recorder, nullptr, 0);
  ASSERT_TRUE(recorded);
  for (const std::string format : formats) {
    for (const char* track : {"mixed", "others", "self"}) {
      SCOPED_TRACE(format + " " + track);
      const std::string path = find_track(dir_ / format, track, format);
      if (format == "wav") {
        const auto probe = probe_wav(path);
        ASSERT_TRUE(probe.ok) << probe.error;
        EXPECT_GE(probe.frames, 3u * 16000);
        EXPECT_GE(soxi_samples(path), 3 * 16000);
        continue;
      }
      // flac -t, soundfile, opusinfo, ffprobe and ffmpeg accept it.
      const auto decoded = decode_track(path);
      ASSERT_TRUE(decoded.ok) << decoded.error;
      EXPECT_EQ(decoded.input_rate, 16000u);
      EXPECT_GE(decoded.seconds(), 3.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, CaptureTest, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return std::string(name(info.param)); });

}  // namespace
}  // namespace quorvel::testing
