// Recordings through the Recorder, against real test servers with stand-in
// meeting apps: the events and their order, handlers that call back in, the
// slot a finished recording leaves, and the fallback without a server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "capture_support.hpp"
#include "common/unique_fd.hpp"
#include "recorder/recorder.hpp"
#include "test_access.hpp"
#include "test_server.hpp"
#include "wav_probe.hpp"

extern char** environ;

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

TEST_P(RecordingTest, ARequestTheCaptureCannotCarryOutIsOneErrorAndNoFiles) {
  // Existing directories that are no place for a private meeting: reached
  // through a symbolic link, someone else's, writable by others, or no
  // directory at all.
  const fs::path places = fs::path(server_->directory()) / "places";
  const fs::path own = places / "own";
  fs::create_directories(own);
  fs::create_directory_symlink(own, places / "link");
  for (const auto& [name, mode] : {std::pair{"foreign", 0700}, {"group", 0770}, {"shared", 01777}}) {
    fs::create_directory(places / name);
    ASSERT_EQ(::chmod((places / name).c_str(), static_cast<mode_t>(mode)), 0);
  }
  ASSERT_EQ(::chown((places / "foreign").c_str(), 65534, 65534), 0) << "the tests run as root";
  std::ofstream(places / "file") << "x";
  auto unusable = [&](const std::string& place, const std::string& why) {
    return "recording failed: the output directory " + (places / place).string() + " cannot be used: " + why;
  };

  struct Case {
    const char* name;
    std::uint32_t rate;
    std::string output_dir;
    std::string error;
  };
  const Case cases[] = {
      {"a rate the server cannot take", 0, dir_.string(),
       "recording failed: sample rate 0 Hz is not supported: the sound server takes 1 to 384000 Hz"},
      // Stored as given; no path can hold it, so nothing is made or tried.
      {"an output directory with a NUL byte", 16000, dir_.string() + std::string("\0/x", 3),
       "recording failed: the output directory \"" + dir_.string() +
           "\\0/x\" cannot be used: it contains a NUL byte, which no path can hold"},
      {"a symbolic link to the user's own directory", 16000, (places / "link").string(),
       unusable("link", "it is a symbolic link")},
      {"the same, with a trailing slash", 16000, (places / "link").string() + "/",
       unusable("link/", "it is a symbolic link")},
      {"another user's directory", 16000, (places / "foreign").string(),
       unusable("foreign", "it belongs to another user (uid 65534)")},
      {"a directory its group may write to", 16000, (places / "group").string(),
       unusable("group", "others may write to it")},
      {"a shared directory, sticky as /tmp", 16000, (places / "shared").string(),
       unusable("shared", "others may write to it")},
      {"a file", 16000, (places / "file").string(), unusable("file", "it is not a directory")},
  };
  on();
  meeting_detected(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = log_->lines().size();
    recorder_->set_sample_rate(c.rate);
    recorder_->set_output_dir(c.output_dir);
    recorder_->record();
    // The slot empties before the end events come: wait for both.
    auto errors = [&] {
      const auto lines = log_->lines();
      return std::count_if(lines.begin() + static_cast<long>(before), lines.end(),
                           [](const std::string& line) { return line.starts_with("Error"); });
    };
    ASSERT_TRUE(wait_until([&] { return errors() > 0 && !Access::recording_active(*recorder_); }, 5s));
    const auto lines = log_->lines();
    EXPECT_EQ(recording_events({lines.begin() + static_cast<long>(before), lines.end()}),
              (std::vector<std::string>{"Error:" + c.error}));
    EXPECT_FALSE(fs::exists(dir_)) << "no directory, no files";
    std::vector<std::string> made;
    for (const auto& entry : fs::recursive_directory_iterator(places)) {
      if (entry.is_regular_file() && entry.path().filename() != "file") made.push_back(entry.path());
    }
    EXPECT_EQ(made, std::vector<std::string>{});
  }
}

// The meeting flag stays set until MeetingEnded has been delivered. In that
// window a record() from a MeetingEnded handler, or from the cancelled
// recording's RecordingEnded handler on its own thread, must not start a
// recording that would outlive the meeting. The MeetingEnded handler holds
// the window open until the other has tried.
TEST_P(RecordingTest, NoRecordingStartsForAMeetingThatIsEnding) {
  StandinApp meeting("zoom", meeting_streams());
  std::atomic<bool> tried_from_recording_end{false};
  on([&](const Event& event) {
    if (event.kind() == EventKind::RecordingEnded) {
      recorder_->record();
      tried_from_recording_end = true;
    } else if (event.kind() == EventKind::MeetingEnded) {
      recorder_->record();
      EXPECT_TRUE(wait_until([&] { return tried_from_recording_end.load(); }, 20s));
    }
  });
  meeting_detected(meeting.pid());
  recorder_->record();
  ASSERT_TRUE(wait_for_audio(dir_, 1));
  meeting_ended();
  EXPECT_FALSE(Access::recording_active(*recorder_));
  ASSERT_TRUE(log_->wait_for("RecordingReady"));
  EXPECT_EQ(recording_events(log_->lines()),
            (std::vector<std::string>{"RecordingStarted:Zoom", "CaptureStatus:1", "CaptureStatus:0",
                                      "RecordingEnded:Zoom", "RecordingReady:Zoom"}));
  EXPECT_EQ(count_files(dir_), 3u) << "one recording's files";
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
// recording's event thread that unwind passes and ends the recording: the
// process goes on, every thread of the recording ends, the files are closed
// with what was recorded, and after stop the Recorder is released.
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

// The 10 ms blocks of `samples` from 4 s on (past an idle null sink's slow
// start: up to 2 s, more on a loaded machine) to half a second before the
// end (where the side that ended first is padded to the other's length) in
// which the tone `hz` is under -30 dBFS: a continuous tone recorded whole
// has none.
std::vector<std::size_t> missing_blocks(const std::vector<std::int16_t>& samples, double hz) {
  std::vector<std::size_t> missing;
  for (std::size_t at = 4 * 16000; at + 160 + 8000 <= samples.size(); at += 160) {
    const std::vector<std::int16_t> block(samples.begin() + static_cast<long>(at),
                                          samples.begin() + static_cast<long>(at + 160));
    if (tone_dbfs(block, 16000, hz) < -30) missing.push_back(at / 16);  // in ms
  }
  return missing;
}

// A plain parecord of `device` into `path` while it lives: what the server
// itself loses on a loaded machine (a starved player) is missing there too.
class Parecord {
 public:
  Parecord(const std::string& device, const fs::path& path) {
    const std::string command = "exec parecord --device=" + device +
                                " --rate=16000 --channels=1 --format=s16le --file-format=wav '" + path.string() + "'";
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  }
  Parecord(const Parecord&) = delete;
  Parecord& operator=(const Parecord&) = delete;
  ~Parecord() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);  // it finishes the file's header
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Handlers run on the recording's event thread, never on the one that reads
// the audio: a handler that sleeps 10 s over CaptureStatus, longer than the
// server holds a stream's audio, costs neither side a 10 ms block that a
// plain parecord of the same device did not lose as well, and the events
// after it still come in order.
TEST_P(RecordingTest, AHandlerThatSleepsTenSecondsCostsTheFilesNothing) {
  StandinApp meeting("zoom", meeting_streams());
  StandinApp voice("notameeting", {"--play", "voice_feed", "--tone", "1000"});
  const fs::path plain = fs::path(server_->directory()) / "plain";
  fs::create_directories(plain);
  std::optional<Parecord> plain_others(std::in_place, "meeting_out.monitor", plain / "others.wav");
  std::optional<Parecord> plain_self(std::in_place, "microphone", plain / "self.wav");
  std::atomic<bool> slept{false};
  on([&](const Event& event) {
    if (const auto* status = std::get_if<events::CaptureStatus>(&event.payload()); status && status->capturing) {
      std::this_thread::sleep_for(10s);
      slept = true;
    }
  });
  meeting_detected(meeting.pid());
  recorder_->record();
  ASSERT_TRUE(wait_until([&] { return slept.load(); }, 30s));
  // The audio the writer took in meanwhile is on disk already (read from
  // the file's size: nothing here may load the machine while it records).
  const auto during = (fs::file_size(find_track(dir_, "others")) - 44) / 2;
  EXPECT_GT(during, 8u * 16000) << "the files grew while the handler slept";
  ASSERT_TRUE(wait_for_audio(dir_, static_cast<double>(during) / 16000 + 1));
  recorder_->stop();
  ASSERT_TRUE(log_->wait_for("RecordingReady"));
  plain_others.reset();
  plain_self.reset();
  EXPECT_EQ(recording_events(log_->lines()),
            (std::vector<std::string>{"RecordingStarted:Zoom", "CaptureStatus:1", "CaptureStatus:0",
                                      "RecordingEnded:Zoom", "RecordingReady:Zoom"}));
  const auto others = probe_wav(find_track(dir_, "others")).samples;
  const auto self = probe_wav(find_track(dir_, "self")).samples;
  ASSERT_GT(others.size(), 10u * 16000);
  // parecord ran from before the recording began to after it ended.
  const auto plain_others_missing = missing_blocks(probe_wav((plain / "others.wav").string()).samples, 440);
  const auto plain_self_missing = missing_blocks(probe_wav((plain / "self.wav").string()).samples, 1000);
  EXPECT_LE(missing_blocks(others, 440).size(), plain_others_missing.size())
      << ::testing::PrintToString(missing_blocks(others, 440)) << " ms in \"others\"";
  EXPECT_LE(missing_blocks(self, 1000).size(), plain_self_missing.size())
      << ::testing::PrintToString(missing_blocks(self, 1000)) << " ms in \"self\"";
}

INSTANTIATE_TEST_SUITE_P(Servers, RecordingTest, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return std::string(name(info.param)); });

// Sets environment variables for its lifetime; restores them after.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.push_back({name, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A TCP port on the loopback that nothing listens on just now.
int unused_port() {
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return -1;
  }
  return ntohs(address.sin_port);
}

// A server that is there but will not serve this client, and a socket that
// takes the connection and never answers: the Error says which, where the
// missing tap's text would hide it.
TEST(RecordingRefusedTest, AServerThatRefusesOrNeverAnswersIsAnErrorThatSaysWhy) {
  TestServer server(ServerKind::PulseAudio);
  // Over TCP the server cannot see who connects, so it asks for its cookie;
  // this client's own cookie (libpulse makes one) is not it.
  const int port = unused_port();
  ASSERT_GT(port, 0);
  const std::string tcp = "tcp:127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(shell("pactl load-module module-native-protocol-tcp listen=127.0.0.1 port=" + std::to_string(port) +
                  " >/dev/null"),
            0);
  const std::string silent = server.directory() + "/silent";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(silent.size(), sizeof address.sun_path);
  silent.copy(address.sun_path, silent.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  const struct {
    std::string server;
    std::string error;
  } cases[] = {
      {tcp, "Error:recording failed: cannot connect to the sound server at " + tcp + ": Access denied"},
      {"unix:" + silent,
       "Error:recording failed: cannot connect to the sound server at unix:" + silent + ": no answer within 2000 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    ScopedEnvironment environment({{"PULSE_SERVER", c.server}, {"PULSE_COOKIE", server.directory() + "/cookie"}});
    const fs::path dir = fs::path(server.directory()) / "recordings";
    auto log = std::make_shared<Log>();
    auto recorder = Recorder::create();
    recorder->set_output_dir(dir.string());
    recorder->on(std::make_unique<Handler>([log](const Event& event) { log->add(describe(event)); }));
    Access::feed(*recorder, MonitorEvent{MonitorEventKind::Detected, "Zoom", 1, {}, {}});
    recorder->record();
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"MeetingDetected", c.error}));
    EXPECT_FALSE(Access::recording_active(*recorder));
    EXPECT_FALSE(fs::exists(dir));
  }
}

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
