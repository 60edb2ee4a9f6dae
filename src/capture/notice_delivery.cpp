#include "capture/notice_delivery.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/boundary.hpp"
#include "common/thread_name.hpp"

namespace quorvel::capture {

namespace {

// Past this many notices waiting (only speaker changes can pile up, behind
// a handler that stays stuck), a change replaces the newest one waiting:
// memory stays bounded, and the handler, once free, hears the current set.
constexpr std::size_t kBacklog = 256;

}  // namespace

// Shared by the writer and the delivery thread; every member but the
// delivery thread's own (the sink and `abandoned_`) is guarded by mutex_,
// which is never held while the sink runs.
class NoticeQueue {
 public:
  NoticeQueue(NoticeSink sink, std::function<void()> abandoned)
      : sink_(std::move(sink)), abandoned_(std::move(abandoned)) {}

  void give(Notice notice) {
    {
      std::lock_guard lock(mutex_);
      if (dropped_) return;
      if (queue_.size() >= kBacklog && std::holds_alternative<notices::Speakers>(notice) &&
          std::holds_alternative<notices::Speakers>(queue_.back())) {
        queue_.back() = std::move(notice);
        return;
      }
      queue_.push_back(std::move(notice));
    }
    changed_.notify_one();
  }

  void finish() noexcept {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_one();
  }

  void deliver() {
    // Runs only when a handler ends this thread: what is queued goes, and so
    // does anything the writer queues after.
    struct OnUnwind {
      NoticeQueue& queue;
      bool done = false;
      ~OnUnwind() {
        if (done) return;
        {
          std::lock_guard lock(queue.mutex_);
          queue.dropped_ = true;
          queue.queue_.clear();
        }
        queue.abandoned_();
      }
    } on_unwind{*this};
    for (;;) {
      std::optional<Notice> notice;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || finished_; });
        if (queue_.empty()) break;
        notice.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
      // The owner's function must not throw; if it does, the rest of the
      // notices still come. A forced unwind passes.
      shield([&] { sink_(std::move(*notice)); }, [] {});
    }
    on_unwind.done = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Notice> queue_;
  bool finished_ = false;  // nothing more will be queued
  bool dropped_ = false;   // the delivery thread is gone: nothing will be delivered
  NoticeSink sink_;
  std::function<void()> abandoned_;
};

NoticeFeed NoticeFeed::start(NoticeSink sink, std::function<void()> abandoned) {
  auto queue = std::make_shared<NoticeQueue>(std::move(sink), std::move(abandoned));
  std::thread([queue] {
    name_this_thread("quorvel-events");
    queue->deliver();
  }).detach();
  return NoticeFeed(std::move(queue));
}

void NoticeFeed::give(Notice notice) { queue_->give(std::move(notice)); }

void NoticeFeed::finish() noexcept {
  if (queue_) queue_->finish();
}

}  // namespace quorvel::capture
