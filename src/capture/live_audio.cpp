#include "capture/live_audio.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "common/boundary.hpp"
#include "common/thread_name.hpp"

namespace quorvel::capture {

// One recording's queue: a ring of both sides' frames, from position read_
// up to end_, shared by the writer and the delivery thread. Every member
// but the delivery thread's own buffers is guarded by mutex_, which is
// held for copies only, never while the sink runs.
class LiveQueue {
 public:
  LiveQueue(std::uint32_t sample_rate, LiveSink sink)
      : rate_(sample_rate),
        capacity_(std::max<std::size_t>(1, std::size_t{sample_rate} * kQueueSeconds)),
        chunk_(std::max<std::size_t>(1, (sample_rate + kChunksPerSecond - 1) / kChunksPerSecond)),
        ring_{std::vector<std::int16_t>(capacity_), std::vector<std::int16_t>(capacity_)},
        out_{std::vector<std::int16_t>(chunk_), std::vector<std::int16_t>(chunk_)},
        sink_(std::move(sink)) {}

  void append(std::uint64_t position, std::span<const std::int16_t> others, std::span<const std::int16_t> self) {
    if (others.empty()) return;
    {
      std::lock_guard lock(mutex_);
      if (!begun_) read_ = end_ = position;
      begun_ = true;
      // A write longer than the whole ring keeps its newest frames.
      if (others.size() > capacity_) {
        const std::size_t skipped = others.size() - capacity_;
        others = others.last(capacity_);
        self = self.last(capacity_);
        missed_ += end_ - read_ + skipped;
        read_ = end_ = end_ + skipped;
      }
      // The oldest frames make room: the consumer is that far behind.
      const std::uint64_t queued = end_ - read_;
      if (queued + others.size() > capacity_) {
        const std::uint64_t dropped = queued + others.size() - capacity_;
        read_ += dropped;
        missed_ += dropped;
      }
      for (std::size_t side = 0; side < 2; ++side) copy_in(ring_[side], side == 0 ? others : self);
      end_ += others.size();
    }
    changed_.notify_one();
  }

  void finish() noexcept {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
    }
    changed_.notify_one();
  }

  // The delivery thread's loop, after the previous recording's has ended.
  void deliver() {
    // Set however this thread ends, a forced unwind included.
    struct MarkEnded {
      LiveQueue& queue;
      ~MarkEnded() {
        {
          std::lock_guard lock(queue.mutex_);
          queue.ended_ = true;
        }
        queue.changed_.notify_all();
      }
    } mark{*this};
    for (;;) {
      LiveChunk chunk{rate_, 0, 0, {}, {}, false};
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return end_ > read_ || finished_; });
        if (end_ == read_ && (!begun_ || last_given_)) return;  // finished: nothing (more) to say
        const auto frames = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - read_, chunk_));
        chunk.position = read_;
        chunk.missed = std::exchange(missed_, 0);
        for (std::size_t side = 0; side < 2; ++side) copy_out(ring_[side], out_[side], frames);
        chunk.others = std::span<const std::int16_t>(out_[0]).first(frames);
        chunk.self = std::span<const std::int16_t>(out_[1]).first(frames);
        read_ += frames;
        chunk.last = last_given_ = finished_ && read_ == end_;
      }
      // What the consumers do with it is theirs: whatever they throw stops
      // here. A forced unwind passes.
      const bool listening = shield([&] { return sink_(chunk); }, [] { return true; });
      if (!listening || chunk.last) return;
    }
  }

  void wait_ended() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_; });
  }

 private:
  // Lock held: `frames` into the ring from end_ on.
  void copy_in(std::vector<std::int16_t>& ring, std::span<const std::int16_t> frames) {
    const std::size_t at = end_ % capacity_;
    const std::size_t first = std::min(frames.size(), capacity_ - at);
    std::copy_n(frames.begin(), first, ring.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(frames.begin() + static_cast<std::ptrdiff_t>(first), frames.end(), ring.begin());
  }
  // Lock held: `frames` out of the ring from read_ on.
  void copy_out(const std::vector<std::int16_t>& ring, std::vector<std::int16_t>& out, std::size_t frames) const {
    const std::size_t at = read_ % capacity_;
    const std::size_t first = std::min(frames, capacity_ - at);
    const auto from = ring.begin() + static_cast<std::ptrdiff_t>(at);
    std::copy_n(from, first, out.begin());
    std::copy_n(ring.begin(), frames - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  }

  const std::uint32_t rate_;
  const std::size_t capacity_;  // frames of each side
  const std::size_t chunk_;     // frames of a chunk, at most
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<std::vector<std::int16_t>, 2> ring_;  // others, self
  std::uint64_t read_ = 0;                         // position of the next frame to deliver
  std::uint64_t end_ = 0;                          // position after the last frame appended
  std::uint64_t missed_ = 0;                       // dropped since the last chunk taken
  bool begun_ = false;                             // anything appended
  bool finished_ = false;                          // nothing more will be
  bool last_given_ = false;                        // the final chunk was taken
  bool ended_ = false;                             // the delivery thread is done
  // The delivery thread's own: the chunk being delivered, and the sink.
  std::array<std::vector<std::int16_t>, 2> out_;
  LiveSink sink_;
};

LiveFeed LiveFeed::start(std::uint32_t sample_rate, LiveSink sink, LiveChain& chain) {
  auto queue = std::make_shared<LiveQueue>(sample_rate, std::move(sink));
  // The chain moves on only once the thread runs: a later recording must
  // never wait for a delivery that never began.
  std::lock_guard lock(chain.mutex_);
  std::thread([queue, previous = chain.newest_.lock()]() mutable {
    name_this_thread("quorvel-audio");
    if (previous) {
      previous->wait_ended();
      previous.reset();
    }
    queue->deliver();
  }).detach();
  chain.newest_ = queue;
  return LiveFeed(std::move(queue));
}

void LiveFeed::append(std::uint64_t position, std::span<const std::int16_t> others,
                      std::span<const std::int16_t> self) {
  queue_->append(position, others, self);
}

void LiveFeed::finish() noexcept {
  if (queue_) queue_->finish();
}

}  // namespace quorvel::capture
