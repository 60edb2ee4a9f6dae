#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace quorvel::testing {
namespace {

using Lines = std::vector<std::string>;
using Access = RecorderTestAccess;
using Step = std::function<void(Recorder&)>;

Step feed(MonitorEvent event) {
  return [event](Recorder& recorder) { Access::feed(recorder, event); };
}
const Step record = [](Recorder& recorder) { recorder.record(); };
const Step auto_record = [](Recorder& recorder) { recorder.auto_record(); };
const Step stop = [](Recorder& recorder) { recorder.stop(); };
const Step begin_recording = [](Recorder& recorder) { Access::place_recording(recorder, ActiveRecording({}, {})); };

MonitorEvent title(std::string app, std::optional<std::string> text) {
  return {MonitorEventKind::TitleChanged, std::move(app), 0, std::move(text), {}};
}
MonitorEvent speakers(std::string app, std::vector<std::string> names) {
  return {MonitorEventKind::Speakers, std::move(app), 0, std::nullopt, std::move(names)};
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  Lines expected;
  bool meeting_active_after;
};

TEST(MeetingTranslationTest, NotificationsBecomeEventsAndMeetingState) {
  const Case cases[] = {
      {"record without a meeting emits nothing", {record}, {}, false},
      {"detected, record, ended, record",
       {feed(detected("Zoom")), record, feed(ended("Zoom")), record},
       {"MeetingDetected:Zoom", kNoTap, "MeetingEnded"},
       false},
      {"record while a recording runs emits nothing",
       {feed(detected("Zoom")), begin_recording, record},
       {"MeetingDetected:Zoom"},
       true},
      {"stop does not end the meeting", {feed(detected("Meet")), stop, record}, {"MeetingDetected:Meet", kNoTap}, true},
      {"auto-record follows detection",
       {auto_record, feed(detected("Teams"))},
       {"MeetingDetected:Teams", kNoTap},
       true},
      {"title without text emits nothing; with text whatever the state",
       {feed(title("Zoom", std::nullopt)), feed(title("Zoom", "Standup"))},
       {"MeetingUpdated"},
       false},
      {"speakers, even none", {feed(speakers("Zoom", {})), feed(speakers("Zoom", {"Ann"}))}, {"SpeakerChanged", "SpeakerChanged"}, false},
      {"ended without a meeting", {feed(ended("Zoom"))}, {"MeetingEnded"}, false},
      {"two detections in a row",
       {feed(detected("Zoom")), feed(detected("Teams"))},
       {"MeetingDetected:Zoom", "MeetingDetected:Teams"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<EventLog>();
    auto recorder = Recorder::create();
    recorder->on(logging(log, "A"));
    for (const auto& step : c.steps) step(*recorder);
    Lines expected;
    for (const auto& line : c.expected) expected.push_back("A:" + line);
    EXPECT_EQ(log->lines(), expected);
    EXPECT_EQ(Access::meeting_active(*recorder), c.meeting_active_after);
  }
}

TEST(MeetingTranslationTest, PayloadsPassUnchanged) {
  auto recorder = Recorder::create();
  std::vector<std::string> seen;
  struct Capture : EventHandler {
    std::vector<std::string>& out;
    explicit Capture(std::vector<std::string>& o) : out(o) {}
    void operator()(const Event& event) const override {
      std::visit(
          [&](const auto& fields) {
            using T = std::decay_t<decltype(fields)>;
            if constexpr (std::is_same_v<T, events::MeetingDetected>) {
              out.push_back(fields.app + "/" + std::to_string(fields.pid));
            } else if constexpr (std::is_same_v<T, events::MeetingUpdated>) {
              out.push_back(fields.app + "/" + fields.title);
            } else if constexpr (std::is_same_v<T, events::SpeakerChanged>) {
              std::string joined = fields.app;
              for (const auto& s : fields.speakers) joined += "/" + s;
              out.push_back(joined);
            }
          },
          event.payload());
    }
  };
  recorder->on(std::make_unique<Capture>(seen));
  Access::feed(*recorder, detected("Zoom", 4294967295u));
  Access::feed(*recorder, title("Teams", "Q4 review"));
  Access::feed(*recorder, speakers("Meet", {"Bob", "Ann", "Bob"}));
  EXPECT_EQ(seen, (Lines{"Zoom/4294967295", "Teams/Q4 review", "Meet/Bob/Ann/Bob"}));
  EXPECT_EQ(Access::meeting_app(*recorder), "Zoom");
  Access::feed(*recorder, detected("Teams"));
  EXPECT_EQ(Access::meeting_app(*recorder), "Teams") << "the second detection replaces the name";
  Access::feed(*recorder, ended("Other"));
  EXPECT_EQ(Access::meeting_app(*recorder), "Teams") << "ending keeps the name";
}

// Handlers A, B, C; B calls record while handling MeetingDetected.
class NestedRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder->on(logging(log, "A"));
    recorder->on(logging(log, "B", [this](const Event& event) {
      if (event.kind() == EventKind::MeetingDetected) {
        if (during_detected) during_detected();
        recorder->record();
      }
    }));
    recorder->on(logging(log, "C"));
  }

  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<Recorder> recorder = Recorder::create();
  std::function<void()> during_detected;
  const Lines nested_error = {"A:" + kNoTap, "B:" + kNoTap, "C:" + kNoTap};
};

TEST_F(NestedRecordTest, ErrorReachesEveryHandlerBeforeTheLaterOnesSeeTheMeeting) {
  Access::feed(*recorder, detected("Zoom"));
  Lines expected = {"A:MeetingDetected:Zoom", "B:MeetingDetected:Zoom"};
  expected.insert(expected.end(), nested_error.begin(), nested_error.end());
  expected.push_back("C:MeetingDetected:Zoom");
  EXPECT_EQ(log->lines(), expected);
}

// A registration on another thread completes while the delivery is in
// progress: the nested record's event, which begins after it, reaches the
// new handler; the outer event does not.
TEST_F(NestedRecordTest, RegistrationFromAnotherThreadMeanwhileReachesOnlyTheNestedEvent) {
  Watchdog watchdog(std::chrono::seconds(60));
  during_detected = [&] { std::thread([&] { recorder->on(logging(log, "late")); }).join(); };
  Access::feed(*recorder, detected("Zoom"));
  Lines expected = {"A:MeetingDetected:Zoom", "B:MeetingDetected:Zoom"};
  expected.insert(expected.end(), nested_error.begin(), nested_error.end());
  expected.push_back("late:" + kNoTap);
  expected.push_back("C:MeetingDetected:Zoom");
  EXPECT_EQ(log->lines(), expected);
}

TEST_F(NestedRecordTest, WithAutoRecordTheHandlersSeeTwoErrors) {
  recorder->auto_record();
  Access::feed(*recorder, detected("Zoom"));
  Lines expected = {"A:MeetingDetected:Zoom", "B:MeetingDetected:Zoom"};
  expected.insert(expected.end(), nested_error.begin(), nested_error.end());
  expected.push_back("C:MeetingDetected:Zoom");
  expected.insert(expected.end(), nested_error.begin(), nested_error.end());
  EXPECT_EQ(log->lines(), expected);
}

TEST(MeetingTranslationTest, AutoRecordSwitchedOnDuringDetectionRecordsThatMeeting) {
  auto log = std::make_shared<EventLog>();
  auto recorder = Recorder::create();
  recorder->on(logging(log, "A", [&](const Event& event) {
    if (event.kind() == EventKind::MeetingDetected) recorder->auto_record();
  }));
  Access::feed(*recorder, detected("Zoom"));
  EXPECT_EQ(log->lines(), (Lines{"A:MeetingDetected:Zoom", "A:" + kNoTap}));
}

TEST(MeetingTranslationTest, EndedCancelsTheRecordingBeforeAnnouncingAndClearsAfter) {
  auto log = std::make_shared<EventLog>();
  auto recorder = Recorder::create();
  recorder->on(logging(log, "A", [&](const Event& event) {
    if (event.kind() != EventKind::MeetingEnded) return;
    log->add(std::string("recording active: ") + (Access::recording_active(*recorder) ? "yes" : "no"));
    recorder->record();  // the meeting is still active inside the MeetingEnded delivery
  }));
  Access::feed(*recorder, detected("Zoom"));
  Access::place_recording(*recorder, ActiveRecording([&] { log->add("stopped"); }, nullptr));
  Access::feed(*recorder, ended("Zoom"));
  recorder->record();
  EXPECT_EQ(log->lines(),
            (Lines{"A:MeetingDetected:Zoom", "stopped", "A:MeetingEnded", "recording active: no", "A:" + kNoTap}));
  EXPECT_FALSE(Access::meeting_active(*recorder));
}

}  // namespace
}  // namespace quorvel::testing
