#include "monitor/monitor.hpp"

#include "common/thread_name.hpp"
#include "monitor/detector.hpp"

#include <unistd.h>

#include <cstdio>
#include <thread>

namespace quorvel {

namespace {

// Workers of every monitor in this process that were told to stop and have
// not ended yet. A thread that loops start/stop outruns its workers' exits
// (they wait for a core while it makes new ones), so start lets a backlog of
// more than a handful drain first, for a bounded time. Never destroyed: a
// worker may end after exit() has run the static destructors.
class StoppingWorkers {
 public:
  static StoppingWorkers& instance() {
    static union Storage {
      Storage() : census() {}
      ~Storage() {}
      StoppingWorkers census;
    } storage;
    return storage.census;
  }

  void add(int count) {
    std::lock_guard lock(mutex_);
    forget_parent();
    stopping_ += count;
  }

  void ended() {
    {
      std::lock_guard lock(mutex_);
      forget_parent();
      if (stopping_ > 0) --stopping_;
    }
    drained_.notify_all();
  }

  // Waits until at most kBacklog are left, or kPatience has passed.
  void drain() {
    std::unique_lock lock(mutex_);
    forget_parent();
    drained_.wait_for(lock, kPatience, [this] { return stopping_ <= kBacklog; });
  }

 private:
  static constexpr int kBacklog = 4;
  static constexpr std::chrono::milliseconds kPatience{100};

  // A fork child has none of its parent's workers.
  void forget_parent() {
    if (pid_ != getpid()) {
      pid_ = getpid();
      stopping_ = 0;
    }
  }

  std::mutex mutex_;  // a leaf: no other lock is taken under it
  std::condition_variable drained_;
  pid_t pid_ = 0;
  int stopping_ = 0;
};

// Set on monitor workers: a worker's sink that starts a listener does not
// wait for stopping workers, which might include itself.
thread_local bool on_worker = false;

// A stopped worker counts as stopping until its thread exits, as near the
// end as a thread can run code: thread-local destructors run after the
// thread's function has returned.
struct LeavingWorker {
  bool stopped = false;
  ~LeavingWorker() {
    if (stopped) StoppingWorkers::instance().ended();
  }
};
thread_local LeavingWorker leaving_worker;

}  // namespace

std::shared_ptr<Monitor> Monitor::create() { return std::make_shared<Monitor>(Passkey{}); }

void Monitor::subscribe(std::shared_ptr<const MonitorSink> sink) { state_.lock()->sinks.push_back(std::move(sink)); }

Status Monitor::start() {
  if (!on_worker) StoppingWorkers::instance().drain();
  std::uint64_t stops_at_start = 0;
  {
    auto state = state_.lock();
    if (state->running) return errors::AlreadyStarted{};
    state->running = true;
    stops_at_start = state->stops;
  }
  {
    std::lock_guard lock(shares_.mutex);
    if (shares_.workers++ == 0) {
      shares_.share = shared_from_this();
      shares_.pid = getpid();
    }
  }
  // Detached: nobody joins the worker and stop does not wait for it.
  try {
    std::thread(&Monitor::run_worker, this, stops_at_start).detach();
  } catch (...) {
    worker_ended();  // the caller's share keeps this monitor alive
    throw;
  }
  return {};
}

void Monitor::stop() {
  std::shared_ptr<Monitor> orphaned;  // released last; the caller holds another share
  bool forked = false;
  {
    std::lock_guard lock(shares_.mutex);
    if (shares_.workers > 0 && shares_.pid != getpid()) {
      // A fork child: the workers' share was inherited, their threads were not.
      forked = true;
      shares_.workers = 0;
      shares_.stopping = 0;
      orphaned = std::move(shares_.share);
    } else if (shares_.workers > shares_.stopping) {
      StoppingWorkers::instance().add(shares_.workers - shares_.stopping);
      shares_.stopping = shares_.workers;
    }
  }
  if (forked) {
    // The child has no worker to tell: the inherited share is all there is
    // to give back. It takes neither the monitor's lock, which the parent's
    // worker may have held at the fork and nobody will ever release here,
    // nor the condition variable, whose copy may list that phantom as a
    // waiter, so that waking or destroying it would wait forever: it is
    // left, unused, for a fresh one.
    static_cast<void>(wake_.release());
    wake_ = std::make_unique<std::condition_variable>();
    return;
  }
  auto state = state_.lock();
  state->running = false;
  ++state->stops;
  state->first_stop.reset();
  state->second_stop.reset();
  wake_->notify_all();
}

std::optional<StopReceiver> Monitor::add_stop_signal() {
  auto state = state_.lock();
  auto* slot = !state->first_stop ? &state->first_stop : !state->second_stop ? &state->second_stop : nullptr;
  if (slot == nullptr) return std::nullopt;
  auto [signal, receiver] = make_stop_channel();
  slot->emplace(std::move(signal));
  return std::move(receiver);
}

// The worker may outlive main and may destroy the monitor, its sinks and
// whatever they hold (a Recorder) on this thread: nothing here touches an
// object with static storage that exit() destroys.
//
// It waits for stop, for a change of the server's streams, or for its
// 300 ms interval; then it asks the detector for notifications and hands
// them to the sinks without holding the monitor's lock, since a sink runs
// handlers that may call stop.
//
// Handlers run here, so the thread may end by a forced unwind (a callback
// that calls pthread_exit, or an interpreter at exit ending a thread that
// waits for it): nothing on the way is noexcept, and the worker's last act
// runs from a destructor, on that way out too.
void Monitor::run_worker(std::uint64_t stops_at_start) {
  name_this_thread("quorvel-monitor");
  on_worker = true;
  struct LastAct {
    explicit LastAct(Monitor& owner) : monitor(owner) {}
    LastAct(const LastAct&) = delete;
    LastAct& operator=(const LastAct&) = delete;
    ~LastAct() { monitor.worker_ended(); }
    Monitor& monitor;
  } last_act(*this);
  try {
    // Destroyed before the worker's share goes: its connection's thread
    // calls streams_changed on this monitor until then.
    Detector detector([this] { streams_changed(); });
    std::vector<std::shared_ptr<const MonitorSink>> sinks;
    for (;;) {
      {
        auto state = state_.lock();
        const auto stopped = [&] { return state->stops != stops_at_start; };
        state.wait_until(*wake_, std::chrono::steady_clock::now() + kWakeInterval,
                         [&] { return stopped() || state->streams_changed; });
        if (stopped()) break;
        state->streams_changed = false;
      }
      auto events = detector.poll(std::chrono::steady_clock::now());
      if (events.empty()) continue;
      {
        auto state = state_.lock();
        if (state->stops != stops_at_start) break;  // no notification after stop
        sinks = state->sinks;
      }
      for (auto& event : events) {
        for (const auto& sink : sinks) (*sink)(event);
      }
      sinks.clear();  // a sink may hold the last share of what it serves: not past this round
    }
  } catch (const std::exception& e) {
    // The monitor's lock is corrupt, or memory ran out: end this thread,
    // keep the process.
    std::fprintf(stderr, "quorvel: internal error in monitor worker: %s\n", e.what());
  }
}

void Monitor::streams_changed() noexcept {
  try {
    auto state = state_.lock();
    state->streams_changed = true;
    wake_->notify_all();
  } catch (const InternalError&) {
    // A corrupt lock: the worker ends at its next check anyway.
  }
}

void Monitor::worker_ended() noexcept {
  std::shared_ptr<Monitor> last;  // released after the lock: it may be this monitor's last share
  bool was_stopping = false;
  {
    std::lock_guard lock(shares_.mutex);
    if (shares_.stopping > 0) {
      --shares_.stopping;
      was_stopping = true;
    }
    if (--shares_.workers == 0) last = std::move(shares_.share);
  }
  if (was_stopping) leaving_worker.stopped = true;
}

}  // namespace quorvel
