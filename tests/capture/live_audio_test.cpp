// Live audio through the C interface, against real test servers with the
// stand-in meeting app and a voice on the microphone: the chunks against the
// files, a consumer that falls behind, and free, stop, a forced unwind and
// exit while chunks flow.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_support.hpp"
#include "core_access.h"
#include "quorvel.h"
#include "test_server.hpp"
#include "threads.hpp"
#include "wav_probe.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

struct Chunk {
  quorvel_audio record;  // its pointers are not kept
  std::vector<std::int16_t> others, self;
  std::thread::id thread;
  std::string thread_name;
};

// What an audio callback saw, and what it does besides: sleep on its first
// call, or act on its n-th.
struct Consumer {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Chunk> chunks;
  std::chrono::milliseconds first_sleep{0};
  std::chrono::milliseconds each_sleep{0};
  int act_on = 0;  // the call (1, 2, ...) on which `act` runs; 0: never
  void (*act)(Consumer&) = nullptr;
  quorvel_handle* handle = nullptr;
  std::atomic<bool> handle_freed{false};
  std::atomic<int> calls_after_free{0};

  static void callback(const quorvel_audio* chunk, void* user_data) {
    auto& self = *static_cast<Consumer*>(user_data);
    if (self.handle_freed) ++self.calls_after_free;
    // Everything but the sleep and the action under the lock, so that a
    // test whose handle this callback frees knows what it did.
    std::chrono::milliseconds sleep{};
    void (*act_now)(Consumer&) = nullptr;
    {
      std::lock_guard lock(self.mutex);
      self.chunks.push_back({*chunk, {chunk->others, chunk->others + chunk->frames},
                             {chunk->self, chunk->self + chunk->frames}, std::this_thread::get_id(), this_thread_name()});
      const auto calls = static_cast<int>(self.chunks.size());
      sleep = calls == 1 ? self.first_sleep : self.each_sleep;
      if (calls == self.act_on) act_now = self.act;
      self.changed.notify_all();
    }
    std::this_thread::sleep_for(sleep);
    if (act_now != nullptr) act_now(self);
  }

  bool wait_for(std::size_t count, std::chrono::seconds timeout = 30s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return chunks.size() >= count; });
  }
  bool wait_for_last(std::chrono::seconds timeout = 40s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return !chunks.empty() && chunks.back().record.last; });
  }
  std::vector<Chunk> taken() {
    std::lock_guard lock(mutex);
    return chunks;
  }
};

struct EventTap {
  Log log;
  std::atomic<std::thread::id> thread{};  // where the recording's events come from
  std::string thread_name;                // its name: set before the log has the event
  static void callback(const quorvel_event* event, void* user_data) {
    auto& self = *static_cast<EventTap*>(user_data);
    if (event->kind == QUORVEL_RECORDING_STARTED) {
      self.thread = std::this_thread::get_id();
      self.thread_name = this_thread_name();
    }
    self.log.add(std::to_string(event->kind) + (event->message != nullptr ? std::string(":") + event->message : ""));
  }
};
const std::string kReady = std::to_string(QUORVEL_RECORDING_READY);
const std::string kError = std::to_string(QUORVEL_ERROR);

class LiveAudioTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>(GetParam());
    dir_ = fs::path(server_->directory()) / "recordings";
    handle_ = quorvel_new();
    consumer_.handle = handle_;
    quorvel_set_output_dir(handle_, dir_.c_str());
    quorvel_on(handle_, EventTap::callback, &events_);
    ASSERT_EQ(quorvel_on_audio(handle_, Consumer::callback, &consumer_), 0);
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      quorvel_stop(handle_);
      quorvel_free(handle_);
    }
    // Every thread of the recording, the delivery included, ends.
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before_; }, 60s));
  }
  // A meeting on the server's default devices: the far side a 440 Hz tone,
  // the microphone a 1 kHz one.
  void record() {
    meeting_.emplace("zoom", meeting_streams());
    voice_.emplace("notameeting", std::vector<std::string>{"--play", "voice_feed", "--tone", "1000"});
    core_feed_detected(handle_, "Zoom");
    quorvel_record(handle_);
  }
  void free_handle() {
    quorvel_free(std::exchange(handle_, nullptr));
    consumer_.handle_freed = true;
  }
  std::vector<std::int16_t> track(const char* name) {
    const auto probe = probe_wav(find_track(dir_, name));
    EXPECT_TRUE(probe.ok) << name << ": " << probe.error;
    EXPECT_EQ(probe.file_size, 44 + 2 * probe.frames) << name;
    return probe.samples;
  }

  std::size_t threads_before_ = baseline_thread_count();
  std::unique_ptr<TestServer> server_;
  std::optional<StandinApp> meeting_, voice_;
  fs::path dir_;
  quorvel_handle* handle_ = nullptr;
  EventTap events_;
  Consumer consumer_;
};

// Each chunk, at its position, holds what the files hold there.
void expect_chunks_match(const std::vector<Chunk>& chunks, const std::vector<std::int16_t>& others,
                         const std::vector<std::int16_t>& self) {
  for (const Chunk& chunk : chunks) {
    const auto at = static_cast<std::ptrdiff_t>(chunk.record.position);
    ASSERT_LE(chunk.record.position + chunk.record.frames, others.size());
    ASSERT_TRUE(std::equal(chunk.others.begin(), chunk.others.end(), others.begin() + at)) << "others at " << at;
    ASSERT_TRUE(std::equal(chunk.self.begin(), chunk.self.end(), self.begin() + at)) << "self at " << at;
  }
}

// The level of `hz` in the loudest 100 ms of `samples`, in dBFS.
double loudest(const std::vector<std::int16_t>& samples, double hz) {
  double level = -200;
  for (std::size_t at = 0; at + 1600 <= samples.size(); at += 1600) {
    const std::vector<std::int16_t> window(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                           samples.begin() + static_cast<std::ptrdiff_t>(at + 1600));
    level = std::max(level, tone_dbfs(window, 16000, hz));
  }
  return level;
}

TEST_P(LiveAudioTest, ChunksHoldTheFilesSamplesInOrderFromAThreadOfTheirOwn) {
  record();
  ASSERT_TRUE(wait_for_audio(dir_, 2.5));
  const auto names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "quorvel-writer"), names.end()) << ::testing::PrintToString(names);
  quorvel_stop(handle_);  // the rest of the recording still comes, the last chunk marked
  ASSERT_TRUE(events_.log.wait_for(kReady, 30s));
  ASSERT_TRUE(consumer_.wait_for_last());
  std::this_thread::sleep_for(300ms);
  const auto chunks = consumer_.taken();
  EXPECT_FALSE(events_.log.contains(kError)) << ::testing::PrintToString(events_.log.lines());

  std::uint64_t next = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const quorvel_audio& chunk = chunks[i].record;
    SCOPED_TRACE(i);
    EXPECT_EQ(chunk.sample_rate, 16000u);
    EXPECT_LE(chunk.frames, 3200u) << "at most 200 ms";
    EXPECT_EQ(chunk.position, next) << "no gap, no overlap";
    EXPECT_EQ(chunk.missed, 0u);
    EXPECT_EQ(chunk.last, i + 1 == chunks.size() ? 1 : 0) << "only the final chunk is marked, and nothing follows it";
    EXPECT_EQ(chunks[i].thread, chunks.front().thread) << "one recording, one delivery thread";
    next = chunk.position + chunk.frames;
  }
  EXPECT_NE(chunks.front().thread, events_.thread.load()) << "a thread of their own, not the events'";
  EXPECT_EQ(chunks.front().thread_name, "quorvel-audio");
  EXPECT_EQ(events_.thread_name, "quorvel-events");
  const auto others = track("others");
  const auto self = track("self");
  EXPECT_EQ(next, others.size()) << "the chunks cover exactly what the files hold";
  expect_chunks_match(chunks, others, self);
  // Both sides are in there, each in its own track (the voice may start
  // late on PipeWire: its loudest tenth of a second counts).
  EXPECT_GT(loudest(others, 440), -12);
  EXPECT_GT(loudest(self, 1000), -12);
  EXPECT_LT(loudest(others, 1000), -40);
  EXPECT_LT(loudest(self, 440), -40);
}

// The same recording in FLAC and in Ogg Opus, chosen through the C
// interface: the chunks are the PCM they always are, FLAC files hold
// exactly their samples, Opus files their length at 48 kHz with the
// recording's rate in the header and the far side's tone at its level.
TEST_P(LiveAudioTest, FlacAndOpusFilesHoldTheChunksAudio) {
  record();
  ASSERT_TRUE(consumer_.wait_for(1));
  quorvel_stop(handle_);  // the WAV recording, only to have the meeting going
  ASSERT_TRUE(consumer_.wait_for_last());
  for (const std::string format : {"flac", "opus"}) {
    SCOPED_TRACE(format);
    const fs::path dir = dir_ / format;
    quorvel_handle* handle = quorvel_new();
    EventTap events;
    Consumer consumer;
    quorvel_set_output_dir(handle, dir.c_str());
    ASSERT_EQ(quorvel_set_format(handle, format.c_str()), 0);
    quorvel_on(handle, EventTap::callback, &events);
    ASSERT_EQ(quorvel_on_audio(handle, Consumer::callback, &consumer), 0);
    core_feed_detected(handle, "Zoom");
    quorvel_record(handle);
    const bool flowed = consumer.wait_for(25);  // 2.5 s
    quorvel_stop(handle);
    const bool ready = events.log.wait_for(kReady, 30s);
    const bool last = consumer.wait_for_last();
    quorvel_free(handle);
    ASSERT_TRUE(flowed && ready && last);
    EXPECT_FALSE(events.log.contains(kError)) << ::testing::PrintToString(events.log.lines());
    const auto chunks = consumer.taken();
    for (const bool others : {true, false}) {
      std::vector<std::int16_t> live;
      for (const Chunk& chunk : chunks) {
        const auto& side = others ? chunk.others : chunk.self;
        live.insert(live.end(), side.begin(), side.end());
      }
      const auto decoded = decode_track(find_track(dir, others ? "others" : "self", format));
      ASSERT_TRUE(decoded.ok) << decoded.error;
      EXPECT_EQ(decoded.input_rate, 16000u);
      if (format == "flac") {
        EXPECT_TRUE(decoded.samples == live) << "lossless, and the chunks are the samples";
      } else if (others) {
        EXPECT_NEAR(decoded.seconds(), static_cast<double>(live.size()) / 16000, 0.001);
        EXPECT_NEAR(tone_dbfs(decoded.samples, 48000, 440), tone_dbfs(live, 16000, 440), 1.0);
      }
    }
  }
}

TEST_P(LiveAudioTest, AConsumerThatSleepsFiveSecondsCostsTheFilesNothingAndLearnsWhatItMissed) {
  consumer_.first_sleep = 5s;
  record();
  ASSERT_TRUE(wait_for_audio(dir_, 8));
  quorvel_stop(handle_);
  ASSERT_TRUE(events_.log.wait_for(kReady, 30s));
  ASSERT_TRUE(consumer_.wait_for_last(60s));
  EXPECT_FALSE(events_.log.contains(kError)) << "the writer was never held up: "
                                             << ::testing::PrintToString(events_.log.lines());

  const auto others = track("others");
  const auto self = track("self");
  ASSERT_EQ(others.size(), self.size());
  ASSERT_EQ(others.size(), track("mixed").size());
  // The far side's tone runs unbroken through the files, the five seconds
  // the consumer slept included: nothing was dropped or shifted there.
  for (std::size_t at = 2 * 16000; at + 1600 <= others.size() - 1600; at += 1600) {
    const std::vector<std::int16_t> window(others.begin() + static_cast<std::ptrdiff_t>(at),
                                           others.begin() + static_cast<std::ptrdiff_t>(at + 1600));
    ASSERT_GT(tone_dbfs(window, 16000, 440), -15) << "at " << at / 16 << " ms";
  }

  const auto chunks = consumer_.taken();
  std::uint64_t delivered = 0, missed = 0, next = 0;
  for (const Chunk& chunk : chunks) {
    EXPECT_EQ(chunk.record.position, next + chunk.record.missed) << "the missed frames are exactly the gap";
    next = chunk.record.position + chunk.record.frames;
    delivered += chunk.record.frames;
    missed += chunk.record.missed;
  }
  EXPECT_EQ(chunks.front().record.missed, 0u);
  // The queue kept the newest 2 s of the 5 s slept through.
  EXPECT_GT(missed, 2u * 16000);
  EXPECT_LT(missed, 5u * 16000);
  EXPECT_EQ(delivered + missed, others.size());
  expect_chunks_match(chunks, others, self);
}

TEST_P(LiveAudioTest, FreeWhileChunksFlowWaitsForTheRunningCallbackAndNoneStartsAfter) {
  consumer_.each_sleep = 150ms;  // a callback is most likely running when free comes
  record();
  ASSERT_TRUE(consumer_.wait_for(5));
  free_handle();
  const auto seen = consumer_.taken().size();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(consumer_.calls_after_free.load(), 0);
  EXPECT_EQ(consumer_.taken().size(), seen);
  // The recording ends with its Recorder, its files complete.
  ASSERT_TRUE(eventually([&] { return thread_count() <= threads_before_; }, 20s));
  EXPECT_GT(track("others").size(), 0u);
}

TEST_P(LiveAudioTest, FreeFromInsideAnAudioCallbackEndsTheCallbacksAtOnce) {
  consumer_.act_on = 3;
  consumer_.act = [](Consumer& self) {
    quorvel_free(self.handle);
    self.handle_freed = true;
  };
  record();
  ASSERT_TRUE(eventually([&] { return consumer_.handle_freed.load(); }, 30s));
  handle_ = nullptr;  // freed by the callback
  ASSERT_TRUE(eventually([&] { return thread_count() <= threads_before_; }, 20s));
  EXPECT_EQ(consumer_.calls_after_free.load(), 0);
  EXPECT_EQ(consumer_.taken().size(), 3u);
}

// A callback may end its thread. The delivery thread unwinds; the files are
// untouched by it, and the next recording of the same handle delivers again.
TEST_P(LiveAudioTest, ACallbackEndingItsThreadLeavesTheFilesAndTheNextRecordingIntact) {
  consumer_.act_on = 3;
  consumer_.act = [](Consumer&) { pthread_exit(nullptr); };
  record();
  ASSERT_TRUE(consumer_.wait_for(3));
  ASSERT_TRUE(wait_for_audio(dir_, 2));
  quorvel_stop(handle_);
  ASSERT_TRUE(events_.log.wait_for(kReady, 30s));
  EXPECT_EQ(consumer_.taken().size(), 3u);
  EXPECT_FALSE(events_.log.contains(kError));
  const auto first = track("others");
  EXPECT_GE(first.size(), 2u * 16000);

  fs::remove_all(dir_);
  quorvel_record(handle_);  // the meeting goes on
  ASSERT_TRUE(consumer_.wait_for(6));
  const auto second = consumer_.taken();
  EXPECT_EQ(second[3].record.position, 0u) << "a recording of its own";
}

TEST_P(LiveAudioTest, ExitWhileChunksFlowEndsTheProcessCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  consumer_.each_sleep = 50ms;
  EXPECT_EXIT(
      {
        record();
        if (!consumer_.wait_for(5)) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, LiveAudioTest, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return std::string(name(info.param)); });

}  // namespace
}  // namespace quorvel::testing
