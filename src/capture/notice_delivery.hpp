#pragma once

// A recording's notices, handed from its writer to a thread of the
// recording's own that only delivers them, so that no handler ever runs on
// the thread that reads the audio: a handler that takes seconds costs the
// files nothing.
//
// Threads, and what each may touch:
// - The writer (NoticeFeed) queues each notice and never waits for the
//   sink. A recording has at most five notices besides its speaker changes,
//   which give way to each other when a stuck handler lets them pile up.
// - The delivery thread, one per recording, started by NoticeFeed::start and
//   detached, gives them to the sink in the order they were queued, with no
//   lock held, and ends once the feed is finished and all are delivered.
//   When a handler ends that thread instead (pthread_exit, cancellation, an
//   interpreter at exit ending a thread that waits for it), the unwind
//   passes, the notices still queued are dropped, and `abandoned` runs on
//   the way out so that the recording ends too: nobody would hear of it.
//
// The live audio of a recording has a thread of its own (live_audio.hpp):
// a slow event handler must not cost a live consumer its audio, nor a slow
// consumer hold back the end events. Nothing orders a chunk against an event.

#include <functional>
#include <memory>

#include "capture/notice.hpp"

namespace quorvel::capture {

class NoticeQueue;

class NoticeFeed {
 public:
  // Starts the delivery thread. Throws std::system_error when no thread can
  // be made.
  static NoticeFeed start(NoticeSink sink, std::function<void()> abandoned);

  NoticeFeed(NoticeFeed&&) noexcept = default;
  // None: the feed it replaced would be left unfinished.
  NoticeFeed& operator=(NoticeFeed&&) = delete;
  NoticeFeed(const NoticeFeed&) = delete;
  NoticeFeed& operator=(const NoticeFeed&) = delete;
  ~NoticeFeed() { finish(); }

  // Queues `notice` after the ones before it; never waits for the sink.
  void give(Notice notice);

  // Nothing follows: the delivery thread delivers what is queued and ends.
  void finish() noexcept;

 private:
  explicit NoticeFeed(std::shared_ptr<NoticeQueue> queue) noexcept : queue_(std::move(queue)) {}
  std::shared_ptr<NoticeQueue> queue_;
};

}  // namespace quorvel::capture
