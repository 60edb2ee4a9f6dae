// Recordings through the Recorder, against real test servers with stand-in
// meeting apps: the events and their order, handlers that call back in, the
// slot a finished recording leaves, and the fallback without a server.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "capture_support.hpp"
#include "recorder/recorder.hpp"
#include "test_access.hpp"
#include "test_server.hpp"
#include "wav_probe.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using Access = RecorderTestAccess;

std::string describe(const Event& event) {
  std::string out(name(event.kind()));
  if (const auto* e = std::get_if<events::Error>(&event.payload())) out += ":" + e->message;
  if (const auto* s = std::get_if<events::RecordingStarted>(&event.payload())) out += ":" + s->app;
  if (const auto* e = std::get_if<events::RecordingEnded>(&event.payload())) out += ":" + e->app;
  if (const auto* c = std::get_if<events::CaptureStatus>(&event.payload())) out += c->capturing ? ":1" : ":0";
  if (const auto* r = std::get_if<events::RecordingReady>(&event.payload())) out += ":" + r->app + ":" + r->mixed_path;
  return out;
}

class Handler : public EventHandler {
 public:
  explicit Handler(std::function<void(const Event&)> body) : body_(std::move(body)) {}
  void operator()(const Event& event) const override { body_(event); }

 private:
  std::function<void(const Event&)> body_;
};

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// After one thread has come and gone: a sanitizer starts its own helper
// thread with the first one.
std::size_t baseline_thread_count() {
  std::thread([] {}).join();
  return thread_count();
}

// Only the events of the recording's life, in the order they came.
std::vector<std::string> recording_events(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.starts_with("Recording") || line.starts_with("CaptureStatus") || line.starts_with("Error")) {
      out.push_back(line.substr(0, line.find(":/")));  // paths vary
    }
  }
  return out;
}

class RecordingTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>(GetParam());
    dir_ = fs::path(server_->directory()) / "recordings";
    recorder_->set_output_dir(dir_.string());
  }
  void TearDown() override {
    if (recorder_) recorder_->stop();
    // The recording's thread ends before the server goes.
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before_; }, 20s));
  }
  void on(std::function<void(const Event&)> body = {}) {
    recorder_->on(std::make_unique<Handler>([log = log_, body = std::move(body)](const Event& event) {
      log->add(describe(event));
      if (body) body(event);
    }));
  }
  void meeting_detected(pid_t pid) {
    const auto id = static_cast<std::uint32_t>(pid);
    Access::feed(*recorder_, MonitorEvent{MonitorEventKind::Detected, "Zoom", id, {}, {},
                                          {soundserver::AppIdentity::kNoClient, id, "zoom", ""}});
  }
  void meeting_ended() { Access::feed(*recorder_, MonitorEvent{MonitorEventKind::Ended, "Zoom", 0, {}, {}}); }

  std::size_t threads_before_ = baseline_thread_count();
  std::unique_ptr<TestServer> server_;
  fs::path dir_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::shared_ptr<Recorder> recorder_ = Recorder::create();
};

TEST_P(RecordingTest, FromDetectionToReadyFilesInOrder) {
  StandinApp meeting("zoom", meeting_streams());
  on([this](const Event& event) {
    if (event.kind() == EventKind::MeetingDetected) recorder_->record();  // the documented pattern
  });
  meeting_detected(meeting.pid());
  ASSERT_TRUE(log_->wait_for("CaptureStatus:1"));
  ASSERT_TRUE(wait_for_audio(dir_, 1.5));
  meeting_ended();
  ASSERT_TRUE(log_->wait_for("RecordingReady"));

  EXPECT_EQ(recording_events(log_->lines()),
            (std::vector<std::string>{"RecordingStarted:Zoom", "CaptureStatus:1", "CaptureStatus:0",
                                      "RecordingEnded:Zoom", "RecordingReady:Zoom"}));
  EXPECT_TRUE(log_->contains("MeetingEnded"));
  EXPECT_TRUE(log_->contains("RecordingReady:Zoom:" + find_track(dir_, "mixed")));
  for (const char* track : {"mixed", "others", "self"}) {
    const auto probe = probe_wav(find_track(dir_, track));
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_GE(probe.frames, 24000u) << track;
  }
  EXPECT_FALSE(Access::recording_active(*recorder_));
}

TEST_P(RecordingTest, HandlersMayCallBackInFromEveryRecordingEvent) {
  // Two recordings: the first is stopped from its CaptureStatus, the second
  // is begun from the first's RecordingEnded and stopped the same way.
  StandinApp meeting("zoom", meeting_streams());
  int ended = 0;
  int ready = 0;
  on([&](const Event& event) {
    switch (event.kind()) {
      case EventKind::RecordingStarted:
        recorder_->record();  // one is running: nothing happens
        ASSERT_TRUE(recorder_->start().ok());
        break;
      case EventKind::CaptureStatus:
        if (std::get<events::CaptureStatus>(event.payload()).capturing) {
          recorder_->stop();
        } else {
          recorder_->request_permissions();
        }
        break;
      case EventKind::RecordingEnded:
        // The slot is already empty, and stop() leaves the meeting on.
        if (++ended == 1) recorder_->record();
        break;
      case EventKind::RecordingReady:
        if (++ready == 1) {
          recorder_->record();  // the second one is running: nothing happens
        } else {
          recorder_->stop();
        }
        break;
      default:
        break;
    }
  });
  meeting_detected(meeting.pid());
  recorder_->record();
  auto count = [&](const std::string& prefix) {
    const auto lines = log_->lines();
    return std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.starts_with(prefix); });
  };
  ASSERT_TRUE(wait_until([&] { return count("RecordingReady") == 2; }, 40s)) << ::testing::PrintToString(log_->lines());
  EXPECT_EQ(count("RecordingStarted"), 2);
  EXPECT_EQ(count("CaptureStatus:0"), 2);
  EXPECT_EQ(count("Error"), 0);
  std::vector<std::string> paths;
  for (const auto& line : log_->lines()) {
    if (line.starts_with("RecordingReady")) paths.push_back(line);
  }
  EXPECT_NE(paths[0], paths[1]) << "every recording has files of its own";
  EXPECT_FALSE(Access::recording_active(*recorder_));
}

TEST_P(RecordingTest, AFailedRecordingEmptiesTheSlotBeforeItsEndEvents) {
  StandinApp meeting("zoom", meeting_streams());
  bool slot_empty_on_error = false;
  on([&](const Event& event) {
    if (const auto* error = std::get_if<events::Error>(&event.payload());
        error && error->message.starts_with("recording failed")) {
      slot_empty_on_error = !Access::recording_active(*recorder_);
      recorder_->record();  // the server is gone: the tap is missing
    }
  });
  meeting_detected(meeting.pid());
  recorder_->record();
  ASSERT_TRUE(wait_for_audio(dir_, 1.5));
  server_->kill();
  ASSERT_TRUE(log_->wait_for("RecordingReady"));
  const auto events = recording_events(log_->lines());
  ASSERT_EQ(events.size(), 7u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[2].rfind("Error:recording failed: the connection to the sound server ended: ", 0), 0u) << events[2];
  EXPECT_EQ(events[3], "Error:system audio tap not yet implemented on this platform");
  EXPECT_EQ(events[4], "CaptureStatus:0");
  EXPECT_EQ(events[5], "RecordingEnded:Zoom");
  EXPECT_EQ(events[6], "RecordingReady:Zoom");
  EXPECT_TRUE(slot_empty_on_error);
}

TEST_P(RecordingTest, ARateTheServerCannotTakeIsAnErrorAndNoFiles) {
  on();
  recorder_->set_sample_rate(0);
  meeting_detected(1);
  recorder_->record();
  ASSERT_TRUE(log_->wait_for("Error"));
  ASSERT_TRUE(wait_until([&] { return !Access::recording_active(*recorder_); }, 5s));
  EXPECT_EQ(recording_events(log_->lines()),
            (std::vector<std::string>{"Error:recording failed: sample rate 0 Hz is not supported: the sound server "
                                      "takes 1 to 384000 Hz"}));
  EXPECT_EQ(count_files(dir_), 0u);
}

TEST_P(RecordingTest, StopAndReleaseDuringARecordingFinishTheFilesAndFreeTheRecorder) {
  StandinApp meeting("zoom", meeting_streams());
  on();
  meeting_detected(meeting.pid());
  recorder_->record();
  ASSERT_TRUE(wait_for_audio(dir_, 1));
  const std::weak_ptr<Recorder> weak = recorder_;
  recorder_->stop();
  recorder_.reset();
  EXPECT_TRUE(wait_until([&] { return weak.expired(); }, 10s)) << "nothing keeps a released, stopped Recorder";
  ASSERT_TRUE(wait_until([&] { return thread_count() <= threads_before_; }, 10s));
  for (const char* track : {"mixed", "others", "self"}) {
    const auto probe = probe_wav(find_track(dir_, track));
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.file_size, 44 + 2 * probe.frames) << track << ": the last header was written";
    EXPECT_GE(probe.frames, 16000u) << track;
  }
}

// A handler may end the thread it runs on (a C callback calling
// pthread_exit; an interpreter at exit ends threads that wait for it). On the
// recording's thread that unwind passes: the process goes on, the files are
// closed with what was recorded, and after stop the Recorder is released.
TEST_P(RecordingTest, AHandlerEndingTheRecordingThreadKeepsTheFilesAndFreesTheRecorder) {
  StandinApp meeting("zoom", meeting_streams());
  std::atomic<bool> ended{false};
  on([&](const Event& event) {
    if (event.kind() != EventKind::CaptureStatus || !std::get<events::CaptureStatus>(event.payload()).capturing) return;
    std::this_thread::sleep_for(1s);  // some audio in the files
    ended = true;
    pthread_exit(nullptr);
  });
  meeting_detected(meeting.pid());
  recorder_->record();
  ASSERT_TRUE(wait_until([&] { return ended.load(); }, 10s));
  ASSERT_TRUE(wait_until([&] { return thread_count() <= threads_before_; }, 10s));
  for (const char* track : {"mixed", "others", "self"}) {
    const auto probe = probe_wav(find_track(dir_, track));
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.file_size, 44 + 2 * probe.frames) << track << ": the last header was written";
  }
  const std::weak_ptr<Recorder> weak = recorder_;
  recorder_->stop();
  recorder_.reset();
  EXPECT_TRUE(wait_until([&] { return weak.expired(); }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Servers, RecordingTest, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return std::string(name(info.param)); });

TEST(RecordingFallbackTest, WithoutAServerRecordGivesTheMissingTapErrorAndNoFiles) {
  NoServer no_server;
  const fs::path dir = fs::temp_directory_path() / ("quorvel-fallback-" + std::to_string(::getpid()));
  auto log = std::make_shared<Log>();
  auto recorder = Recorder::create();
  recorder->set_output_dir(dir.string());
  recorder->on(std::make_unique<Handler>([log](const Event& event) { log->add(describe(event)); }));
  Access::feed(*recorder, MonitorEvent{MonitorEventKind::Detected, "Zoom", 1, {}, {}});
  recorder->record();
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"MeetingDetected",
                                                    "Error:system audio tap not yet implemented on this platform"}));
  EXPECT_FALSE(Access::recording_active(*recorder));
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace quorvel::testing
