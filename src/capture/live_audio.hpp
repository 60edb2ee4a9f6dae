#pragma once

// Live audio of a recording: what the writer has just put into the files,
// handed on in chunks (one per writer pass while the consumer keeps up, at
// most 200 ms) by a thread of its own, so that a consumer that falls behind
// never holds up the files.
//
// Threads, and what each may touch:
// - The writer (LiveFeed) appends aligned frames after writing them, and
//   finishes the feed after the files' last frames. Appending copies into a
//   ring under the queue's mutex and never waits for the consumer.
// - The delivery thread, one per recording, started by LiveFeed::start and
//   detached. It waits for the previous recording's delivery (of the same
//   owner) to end, so one owner's chunks never overlap, then takes chunks out
//   of the ring and gives each to the sink, with no lock held. It ends once
//   the feed is finished and everything queued is delivered, or as soon as
//   the sink reports that nobody will listen any more.
//
// The ring holds kQueueSeconds of audio. When the writer finds it full, the
// oldest frames go, and the next chunk reports how many were missed.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace quorvel::capture {

struct LiveChunk {
  std::uint32_t sample_rate;
  std::uint64_t position;  // of its first frame, in frames from the start of the files
  std::uint64_t missed;    // frames dropped, for a slow consumer, right before this chunk
  std::span<const std::int16_t> others;
  std::span<const std::int16_t> self;  // as many frames as `others`
  bool last;                           // the recording's final chunk; it may hold no frames
};

// Gives one chunk to the consumers, on the delivery thread. Returns false
// when nobody will ever listen again (the owner is gone): delivery ends.
using LiveSink = std::function<bool(const LiveChunk&)>;

inline constexpr std::uint32_t kQueueSeconds = 2;
// A chunk holds what the writer wrote at one pass, up to a fifth of a second.
inline constexpr std::uint32_t kChunksPerSecond = 5;

class LiveQueue;

// When one owner's recordings deliver: each waits for the one before.
class LiveChain {
 public:
  LiveChain() = default;
  LiveChain(const LiveChain&) = delete;
  LiveChain& operator=(const LiveChain&) = delete;

 private:
  friend class LiveFeed;
  std::mutex mutex_;
  std::weak_ptr<LiveQueue> newest_;  // the latest recording's queue
};

// The writer's end of one recording's live audio. Move-only; destroying it
// finishes the feed.
class LiveFeed {
 public:
  // Starts the delivery thread. Throws std::system_error when no thread can
  // be made.
  static LiveFeed start(std::uint32_t sample_rate, LiveSink sink, LiveChain& chain);

  LiveFeed(LiveFeed&&) noexcept = default;
  // None: the feed it replaced would be left unfinished.
  LiveFeed& operator=(LiveFeed&&) = delete;
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;
  ~LiveFeed() { finish(); }

  // Frames just written to the files, the first at `position`. Never waits
  // for the consumer; allocates nothing.
  void append(std::uint64_t position, std::span<const std::int16_t> others, std::span<const std::int16_t> self);

  // Nothing follows: the delivery thread delivers what is queued, the last
  // chunk marked, and ends. Once is enough; later calls do nothing.
  void finish() noexcept;

 private:
  explicit LiveFeed(std::shared_ptr<LiveQueue> queue) noexcept : queue_(std::move(queue)) {}
  std::shared_ptr<LiveQueue> queue_;
};

}  // namespace quorvel::capture
