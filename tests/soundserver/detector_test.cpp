// The meeting detector against real private servers, with stand-in apps.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "monitor/detector.hpp"
#include "monitor/monitor.hpp"
#include "recorder/recorder.hpp"
#include "test_server.hpp"
#include "threads.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Seen {
  MonitorEventKind kind;
  std::string app;
  std::uint32_t pid;
  std::optional<std::string> title;
  Clock::time_point at;
};

// "Detected Zoom", "TitleChanged Zoom: Standup", "Ended Zoom".
std::vector<std::string> lines(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const auto& event : seen) {
    const char* kind = event.kind == MonitorEventKind::Detected       ? "Detected "
                       : event.kind == MonitorEventKind::TitleChanged ? "TitleChanged "
                       : event.kind == MonitorEventKind::Ended        ? "Ended "
                                                                      : "Speakers ";
    out.push_back(kind + event.app + (event.title ? ": " + *event.title : ""));
  }
  return out;
}

// A monitor with a sink that records what it is handed, and when.
class WatchedMonitor {
 public:
  WatchedMonitor() : monitor_(Monitor::create()) {
    monitor_->subscribe(std::make_shared<const MonitorSink>([this](MonitorEvent event) {
      std::lock_guard lock(mutex_);
      seen_.push_back({event.kind, event.app, event.pid, event.title, Clock::now()});
    }));
    EXPECT_TRUE(monitor_->start().ok());
  }
  WatchedMonitor(const WatchedMonitor&) = delete;
  WatchedMonitor& operator=(const WatchedMonitor&) = delete;
  // The sink points here: let the worker end before this goes.
  ~WatchedMonitor() {
    monitor_->stop();
    const std::weak_ptr<Monitor> watch = monitor_;
    monitor_.reset();
    EXPECT_TRUE(eventually([&] { return watch.expired(); }, 5000ms));
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The first notification of `kind` for `app`, waited for up to `limit`.
  std::optional<Seen> await(MonitorEventKind kind, const std::string& app, std::chrono::milliseconds limit = 8000ms) {
    std::optional<Seen> found;
    eventually(
        [&] {
          for (const auto& event : seen()) {
            if (event.kind == kind && event.app == app) found = event;
          }
          return found.has_value();
        },
        limit);
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::shared_ptr<Monitor> monitor_;
};

std::vector<std::string> capture_from(const std::string& source) {
  return {"--record", source, "--play", "-", "--tone", "440"};
}

class DetectorTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  TestServer server{GetParam()};
};

TEST_P(DetectorTest, DetectsAMeetingWithNameAndPidAndEndsItAfterTheGracePeriod) {
  WatchedMonitor monitor;
  StandinApp zoom("zoom", meeting_streams());
  const auto detected = monitor.await(MonitorEventKind::Detected, "Zoom");
  ASSERT_TRUE(detected);
  EXPECT_EQ(detected->pid, static_cast<std::uint32_t>(zoom.pid()));

  const auto pid = zoom.pid();
  zoom.stop();
  const auto stopped_at = Clock::now();
  const auto ended = monitor.await(MonitorEventKind::Ended, "Zoom");
  ASSERT_TRUE(ended);
  EXPECT_GE(ended->at - stopped_at, Detector::kGracePeriod - Monitor::kWakeInterval) << "not before the grace period";
  EXPECT_EQ(ended->pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(monitor.seen().size(), 2u);
}

TEST_P(DetectorTest, DecoysAreNotMeetings) {
  WatchedMonitor monitor;
  // What must not count: an unknown binary, a capture of a sink's monitor,
  // a meeting app that only plays, a browser that captures but plays
  // nothing (dictation, voice search), a stream that reports this very
  // process (libpulse takes properties from PULSE_PROP_OVERRIDE), and the
  // server's own remap stream.
  StandinApp unknown("notameeting", meeting_streams());
  StandinApp claims_this_process(
      "notameeting", meeting_streams(),
      {"PULSE_PROP_OVERRIDE=application.process.binary='zoom' application.process.id='" + std::to_string(getpid()) +
       "'"});
  StandinApp monitor_capture("zoom", capture_from("meeting_out.monitor"));
  StandinApp playback_only("teams", {"--play", "-", "--tone", "880"});
  StandinApp dictation("chromium", {"--record", "-"});
  // The decoys' streams are older than this one's: once it is detected, the
  // decoys have been judged.
  StandinApp teams("teams", meeting_streams());
  ASSERT_TRUE(monitor.await(MonitorEventKind::Detected, "Microsoft Teams"));
  teams.stop();
  ASSERT_TRUE(monitor.await(MonitorEventKind::Ended, "Microsoft Teams"));
  EXPECT_EQ(lines(monitor.seen()), (std::vector<std::string>{"Detected Microsoft Teams", "Ended Microsoft Teams"}));
}

// A browser is in a meeting only while it captures and also plays: here its
// audio process plays from a second connection, as Chromium's does.
TEST_P(DetectorTest, ABrowserIsInAMeetingOnlyWhileItAlsoPlays) {
  WatchedMonitor monitor;
  StandinApp capture("chromium", {"--record", "-"});
  const auto same_process = "PULSE_PROP_OVERRIDE=application.process.id='" + std::to_string(capture.pid()) + "'";
  std::this_thread::sleep_for(Detector::kGracePeriod);
  EXPECT_TRUE(monitor.seen().empty()) << "capturing alone is no meeting";
  {
    StandinApp another_app("notameeting", {"--play", "-"});
    StandinApp playback("chromium", {"--play", "-"}, {same_process});
    ASSERT_TRUE(monitor.await(MonitorEventKind::Detected, "Chromium"));
    EXPECT_EQ(lines(monitor.seen()), (std::vector<std::string>{"Detected Chromium"}));
  }
  const auto stopped_playing = Clock::now();
  const auto ended = monitor.await(MonitorEventKind::Ended, "Chromium");
  ASSERT_TRUE(ended) << "the capture goes on, the playing stopped";
  EXPECT_GE(ended->at - stopped_playing, Detector::kGracePeriod - Monitor::kWakeInterval);
}

// Sandboxed apps, as the servers show them: a namespace pid (2, or even
// this process's pid) and an app id. Each is one case, met in turn.
TEST_P(DetectorTest, SandboxedAppsAreKnownByTheirAppId) {
  struct Case {
    const char* binary;
    std::vector<std::string> arguments;
    std::string properties;  // PULSE_PROP_OVERRIDE
    const char* app;         // reported as; nullptr: no meeting
  };
  const std::string self = std::to_string(getpid());
  const Case cases[] = {
      {"notameeting", meeting_streams(), "application.process.id='2' application.id='us.zoom.Zoom'", "Zoom"},
      {"notameeting", meeting_streams(), "application.process.id='" + self + "' pipewire.access.portal.app_id='com.slack.Slack'",
       "Slack"},
      {"notameeting", meeting_streams(), "application.process.id='2' application.id='org.mozilla.firefox'", "Firefox"},
      // Another sandboxed app with the same namespace pid plays; this
      // browser does not, and must not be taken for that app.
      {"notameeting", {"--record", "-"},
       "application.process.id='2' application.process.binary='firefox' application.id='org.mozilla.firefox'", nullptr},
  };
  WatchedMonitor monitor;
  StandinApp other_sandboxed_app(
      "notameeting", {"--play", "-"},
      {"PULSE_PROP_OVERRIDE=application.process.id='2' application.process.binary='slack' application.id='com.slack.Slack'"});
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.properties);
    StandinApp app(c.binary, c.arguments, {"PULSE_PROP_OVERRIDE=" + c.properties});
    if (c.app == nullptr) {
      std::this_thread::sleep_for(Detector::kGracePeriod);
      break;
    }
    const auto detected = monitor.await(MonitorEventKind::Detected, c.app);
    ASSERT_TRUE(detected);
    EXPECT_EQ(detected->pid, c.properties.starts_with("application.process.id='2'") ? 2u : static_cast<std::uint32_t>(getpid()));
    app.stop();
    ASSERT_TRUE(monitor.await(MonitorEventKind::Ended, c.app));
    expected.push_back(std::string("Detected ") + c.app);
    expected.push_back(std::string("Ended ") + c.app);
  }
  EXPECT_EQ(lines(monitor.seen()), expected);
}

// A Flatpak app whose binary and streams name nothing known: only the server
// can tell which app it is. PipeWire does (pipewire.access.portal.app_id on
// its client and streams); PulseAudio knows nothing of Flatpak.
TEST_P(DetectorTest, AFlatpakAppIsKnownByTheIdTheServerGivesIt) {
  const bool server_tells = GetParam() == ServerKind::PipeWire;
  WatchedMonitor monitor;
  StandinApp sandboxed("notameeting", meeting_streams(), {}, "us.zoom.Zoom");
  if (server_tells) {
    ASSERT_TRUE(monitor.await(MonitorEventKind::Detected, "Zoom"));
  } else {
    std::this_thread::sleep_for(Detector::kGracePeriod);
  }
  sandboxed.stop();
  if (server_tells) {
    ASSERT_TRUE(monitor.await(MonitorEventKind::Ended, "Zoom"));
  }
  const std::vector<std::string> expected =
      server_tells ? std::vector<std::string>{"Detected Zoom", "Ended Zoom"} : std::vector<std::string>{};
  EXPECT_EQ(lines(monitor.seen()), expected);
}

// One meeting at a time: a second app coming and going never ends the
// first's meeting; when the first ends, the second, still in one, follows at
// once.
TEST_P(DetectorTest, OneMeetingAtATime) {
  WatchedMonitor monitor;
  auto zoom = std::make_unique<StandinApp>("zoom", meeting_streams());
  ASSERT_TRUE(monitor.await(MonitorEventKind::Detected, "Zoom"));
  {
    StandinApp teams("teams", meeting_streams());
    std::this_thread::sleep_for(Monitor::kWakeInterval * 2);
  }
  std::this_thread::sleep_for(Detector::kGracePeriod + Monitor::kWakeInterval * 2);
  EXPECT_EQ(lines(monitor.seen()), (std::vector<std::string>{"Detected Zoom"}));

  StandinApp teams("teams", meeting_streams());
  std::this_thread::sleep_for(Monitor::kWakeInterval);
  zoom.reset();
  const auto ended = monitor.await(MonitorEventKind::Ended, "Zoom");
  const auto next = monitor.await(MonitorEventKind::Detected, "Microsoft Teams");
  ASSERT_TRUE(ended && next);
  EXPECT_LT(next->at - ended->at, Detector::kGracePeriod) << "not after another grace period";
  EXPECT_EQ(lines(monitor.seen()),
            (std::vector<std::string>{"Detected Zoom", "Ended Zoom", "Detected Microsoft Teams"}));
}

// A capture stream's media.name is the meeting's title where it names one:
// cleaned, after MeetingDetected, and again when it changes. A new stream of
// the same app within the grace period carries the meeting on.
TEST_P(DetectorTest, TitlesFollowTheMeetingsCaptureStream) {
  WatchedMonitor monitor;
  auto first = std::make_unique<StandinApp>(
      "zoom", std::vector<std::string>{"--record", "-", "--play", "-", "--name", "Weekly sync\n\t- Room 7\x01"});
  ASSERT_TRUE(monitor.await(MonitorEventKind::TitleChanged, "Zoom"));
  StandinApp second("zoom", {"--record", "-", "--play", "-", "--name", "Retro\xc2\x85"});
  std::this_thread::sleep_for(Monitor::kWakeInterval);
  first.reset();
  ASSERT_TRUE(eventually([&] { return monitor.seen().size() == 3; }, 8000ms));
  std::this_thread::sleep_for(Detector::kGracePeriod);
  EXPECT_EQ(lines(monitor.seen()), (std::vector<std::string>{"Detected Zoom", "TitleChanged Zoom: Weekly sync - Room 7",
                                                             "TitleChanged Zoom: Retro"}));
  // A generic stream name is no title.
  second.stop();
  ASSERT_TRUE(monitor.await(MonitorEventKind::Ended, "Zoom"));
  StandinApp generic("zoom", {"--record", "-", "--play", "-", "--name", "RecordStream"});
  ASSERT_TRUE(eventually([&] { return monitor.seen().size() == 5; }, 8000ms));
  std::this_thread::sleep_for(Monitor::kWakeInterval * 2);
  EXPECT_EQ(lines(monitor.seen()).back(), "Detected Zoom");
  EXPECT_EQ(monitor.seen().size(), 5u);
}

TEST_P(DetectorTest, ReconnectsAfterTheServerIsKilledAndRestarted) {
  WatchedMonitor monitor;
  auto zoom = std::make_unique<StandinApp>("zoom", meeting_streams());
  ASSERT_TRUE(monitor.await(MonitorEventKind::Detected, "Zoom"));
  server.kill();
  ASSERT_TRUE(monitor.await(MonitorEventKind::Ended, "Zoom"));
  zoom.reset();

  server.restart();
  StandinApp again("zoom", meeting_streams());
  // The detector retries at most every few seconds.
  const auto redetected = eventually(
      [&] {
        int detections = 0;
        for (const auto& event : monitor.seen()) detections += event.kind == MonitorEventKind::Detected;
        return detections == 2;
      },
      Detector::kRetryInterval + 8000ms);
  ASSERT_TRUE(redetected);
  EXPECT_EQ(monitor.seen().back().pid, static_cast<std::uint32_t>(again.pid()));
}

// Through a Recorder, as the front ends see it: the handlers get
// MeetingDetected and MeetingEnded on the monitor's worker, never on
// libpulse's thread (stopping a mainloop from its own thread aborts).
TEST_P(DetectorTest, RecorderHandlersSeeTheMeetingOnTheWorkerNotOnLibpulsesThread) {
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  class Handler : public EventHandler {
   public:
    explicit Handler(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    void operator()(const Event& event) const override {
      char thread_name[32] = {};
      pthread_getname_np(pthread_self(), thread_name, sizeof thread_name);
      std::string line(name(event.kind()));
      if (const auto* detected = std::get_if<events::MeetingDetected>(&event.payload())) {
        line += " " + detected->app + " " + std::to_string(detected->pid);
      }
      if (std::string_view(thread_name) == "threaded-ml") line += " on libpulse's thread";
      std::lock_guard lock(seen_->mutex);
      seen_->lines.push_back(line);
    }

   private:
    std::shared_ptr<Seen> seen_;
  };
  auto seen = std::make_shared<Seen>();
  const auto count = [&] {
    std::lock_guard lock(seen->mutex);
    return seen->lines.size();
  };
  auto recorder = Recorder::create();
  recorder->on(std::make_unique<Handler>(seen));
  ASSERT_TRUE(recorder->start().ok());
  {
    StandinApp zoom("zoom", meeting_streams());
    ASSERT_TRUE(eventually([&] { return count() == 2; }, 8000ms));
    {
      std::lock_guard lock(seen->mutex);
      EXPECT_EQ(seen->lines.back(), "MeetingDetected Zoom " + std::to_string(zoom.pid()));
    }
  }
  ASSERT_TRUE(eventually([&] { return count() == 3; }, 8000ms));
  recorder->stop();
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->lines.front(), "PermissionsGranted");
  EXPECT_EQ(seen->lines.back(), "MeetingEnded");
}

// A handler may end the thread it runs on (a C callback calling
// pthread_exit; an interpreter at exit ends threads that wait for it). On the
// worker that unwind passes through the monitor: the process goes on, and
// after stop the Recorder is released as usual.
TEST_P(DetectorTest, AHandlerEndingTheWorkerThreadLeavesTheProcessAndFreesTheRecorder) {
  class EndsItsThread : public EventHandler {
   public:
    explicit EndsItsThread(std::shared_ptr<std::atomic<bool>> ended) : ended_(std::move(ended)) {}
    void operator()(const Event& event) const override {
      if (event.kind() != EventKind::MeetingDetected) return;
      ended_->store(true);
      pthread_exit(nullptr);
    }

   private:
    std::shared_ptr<std::atomic<bool>> ended_;
  };
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto recorder = Recorder::create();
  recorder->on(std::make_unique<EndsItsThread>(ended));
  ASSERT_TRUE(recorder->start().ok());
  StandinApp zoom("zoom", meeting_streams());
  ASSERT_TRUE(eventually([&] { return ended->load(); }, 8000ms));
  recorder->stop();
  const std::weak_ptr<Recorder> watch = recorder;
  recorder.reset();
  EXPECT_TRUE(eventually([&] { return watch.expired(); }, 5000ms));
}

// Pages for real browsers: a call plays the far side (here a tone) while it
// captures; a dictation page only captures.
constexpr const char* kCallPage = R"(<html><head><title>Weekly sync - Room 7</title></head><body><script>
navigator.mediaDevices.getUserMedia({audio: true}).then(stream => {
  window.microphone = stream;
  const far = new AudioContext(), tone = far.createOscillator();
  tone.connect(far.destination);
  tone.start();
});
</script></body></html>)";
constexpr const char* kDictationPage = R"(<html><head><title>Voice notes</title></head><body><script>
navigator.mediaDevices.getUserMedia({audio: true}).then(stream => { window.microphone = stream; });
</script></body></html>)";

// Whether a capture stream of `binary` appears on the server within `limit`.
// Asked through pactl: a second connection in this process would only show
// ThreadSanitizer libpulse's own uninstrumented free lists.
bool capture_appears(const std::string& binary, std::chrono::milliseconds limit) {
  const std::string wanted = "application.process.binary = \"" + binary + "\"";
  return eventually(
      [&] {
        FILE* out = popen("pactl list source-outputs 2>/dev/null", "r");
        if (out == nullptr) return false;
        std::string text;
        for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
        pclose(out);
        return text.find(wanted) != std::string::npos;
      },
      limit);
}

// Debian's Chromium and Firefox ESR, headless, in a web call and on a
// dictation page.
TEST_P(DetectorTest, RealBrowsersInAWebCallAreMeetingsOnADictationPageNot) {
  WatchedMonitor monitor;
  {
    Browser dictation("chromium", kDictationPage);
    ASSERT_TRUE(capture_appears("chromium", 30000ms));
    std::this_thread::sleep_for(Detector::kGracePeriod);
    EXPECT_TRUE(monitor.seen().empty()) << "Chromium taking dictation";
  }
  {
    Browser call("chromium", kCallPage);
    ASSERT_TRUE(monitor.await(MonitorEventKind::Detected, "Chromium", 30000ms));
  }
  ASSERT_TRUE(monitor.await(MonitorEventKind::Ended, "Chromium"));
  {
    Browser call("firefox-esr", kCallPage);
    ASSERT_TRUE(monitor.await(MonitorEventKind::TitleChanged, "Firefox", 30000ms));
  }
  ASSERT_TRUE(monitor.await(MonitorEventKind::Ended, "Firefox"));
  EXPECT_EQ(lines(monitor.seen()),
            (std::vector<std::string>{"Detected Chromium", "Ended Chromium", "Detected Firefox",
                                      "TitleChanged Firefox: Weekly sync - Room 7", "Ended Firefox"}));
}

INSTANTIATE_TEST_SUITE_P(Servers, DetectorTest, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return std::string(name(info.param)); });

// Without a server the monitor is what it is with no detector: one idle
// worker, no other thread, nothing on stderr, and it still ends on stop.
TEST(DetectorWithoutServerTest, IdlesQuietlyAndRetriesWithoutThreads) {
  NoServer no_server;
  const auto threads_before = baseline_thread_count();
  std::size_t most = 0;
  const auto written = stderr_of([&] {
    auto monitor = Monitor::create();
    ASSERT_TRUE(monitor->start().ok());
    // Past the first connection attempt, at the first wake-up.
    const auto until = Clock::now() + Monitor::kWakeInterval * 3;
    while (Clock::now() < until) {
      most = std::max(most, thread_count());
      std::this_thread::sleep_for(1ms);
    }
    monitor->stop();
    EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }));
  });
  EXPECT_EQ(most, threads_before + 1);
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace quorvel::testing
