#include "capture/capture.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "capture/app_streams.hpp"
#include "capture/echo_removal.hpp"
#include "capture/notice_delivery.hpp"
#include "capture/recording_files.hpp"
#include "capture/wav_file.hpp"
#include "common/boundary.hpp"
#include "common/thread_name.hpp"
#include "soundserver/app_devices.hpp"
#include "soundserver/connection.hpp"

namespace quorvel::capture {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using soundserver::Connection;
using soundserver::Libpulse;

namespace {

constexpr auto kConnectTimeout = 2000ms;
// The streams' fragment: what PipeWire delivers at once (PulseAudio sends
// whatever its source posts, often every 20-50 ms). And the writer's full
// pass, which reads the streams, follows the app and rewrites the headers:
// each one costs, and a killed process loses what is younger than about a
// pass and a fragment.
constexpr auto kFragment = 250ms;
constexpr auto kTick = 500ms;
// With a live consumer, who waits for each pass's audio: a sample reaches it
// about a fragment plus a pass after the device took it. Shorter fragments,
// and light passes in between the full ones. Each pass is two wake-ups (the
// writer's and the delivery's), which are most of what live audio costs: a
// pass every 180 ms, not every 100, took a fifth off a listener's CPU, and
// keeps a pass's chunk under the 200 ms a chunk may hold.
constexpr auto kLiveFragment = 100ms;
constexpr auto kLiveTick = 180ms;
// The app's devices are asked for again this long after the last look, with
// or without a change event: on a loaded machine PipeWire's events alone were
// seen to miss a moved microphone, which would then go unfollowed for the
// rest of the meeting.
constexpr auto kRecheck = 2s;
// How much longer than a fragment a pass waits for each side to deliver as
// it comes.
constexpr auto kFreshMargin = 100ms;
constexpr auto kOpenTimeout = 5s;  // for the server to make both streams ready
constexpr auto kFrozen = 1s;       // a tick this late means this process was stopped

constexpr std::size_t index(Side side) noexcept { return static_cast<std::size_t>(side); }

}  // namespace

// What other threads hand the writer: stop requests, the server's events,
// and a wake-up while it waits in the connection's loop. The connection's
// callbacks run on the writer's own thread (note_change() from there, or
// from connect()'s caller before the writer starts); the events'
// connection's on libpulse's thread of its own, with that loop's lock held
// (note_event(): the only lock it takes after that one is this mutex). One
// mutex, held briefly; the writer never holds it while writing, waiting or
// giving notices.
struct Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::array<bool, 2> stop_requested{};
  bool changed = false;  // a stream, a device or the connection changed state
  bool event = false;    // ... the server said so, now: the app may have opened a stream
  const Connection* connection = nullptr;   // while the writer may wait in its loop

  // No look-up waits for the server's answer from now on: a server that
  // does not answer must not hold the recording's end.
  void stop(Side side) {
    {
      std::lock_guard lock(mutex);
      stop_requested[index(side)] = true;
      if (connection != nullptr) connection->interrupt();
    }
    wake.notify_one();
  }
  void note_change() {
    std::lock_guard lock(mutex);
    changed = true;
  }
  // A new stream's first audio is only there while it plays: the writer
  // looks at once, not at its next pass.
  void note_event() {
    {
      std::lock_guard lock(mutex);
      changed = true;
      event = true;
      if (connection != nullptr) connection->wake();
    }
    wake.notify_one();
  }
  // The writer's connection, or none once it is about to go.
  void attach(const Connection* current) {
    std::lock_guard lock(mutex);
    connection = current;
    if (connection != nullptr && (stop_requested[0] || stop_requested[1])) connection->interrupt();
  }
};

void StopHandle::stop(Side side) const noexcept {
  // A mutex that cannot be locked here is beyond repair; nothing else can fail.
  shared_->stop(side);
}

namespace {

void on_server_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* shared) noexcept {
  static_cast<Shared*>(shared)->note_event();
}

std::string rate_refused(std::uint32_t rate) {
  return "sample rate " + std::to_string(rate) + " Hz is not supported: the sound server takes 1 to " +
         std::to_string(PA_RATE_MAX) + " Hz";
}

// The writer thread's whole life. Every member is its own.
class Writer {
 public:
  Writer(std::shared_ptr<Shared> shared, std::unique_ptr<Connection> connection, CaptureRequest request,
         NoticeFeed notices)
      : shared_(std::move(shared)),
        connection_(std::move(connection)),
        request_(std::move(request)),
        notices_(std::move(notices)),
        spec_{PA_SAMPLE_S16LE, request_.sample_rate, 1},
        timeline_(request_.sample_rate) {}

  // No handler runs on this thread (the notices go to a thread of their
  // own), so nothing can end it by a forced unwind.
  void run() {
    shared_->attach(connection_.get());
    try {
      record();
    } catch (const std::exception& e) {  // memory exhaustion: end the recording, not the process
      if (!failure_) failure_ = std::string("internal error: ") + e.what();
    }
    finish_recording();
    give_end_notices();
  }

 private:
  void record() {
    // A directory that no path can name ends the recording before any device is opened.
    if (auto unusable = unusable_output_dir(request_.output_dir)) {
      failure_ = std::move(unusable);
      return;
    }
    if (auto failure = open_streams()) {
      failure_ = std::move(failure);
      return;
    }
    if (stop_requested()) return;
    echo_.emplace(request_.sample_rate, request_.echo_removal);
    if (auto failure = create_files()) {
      failure_ = std::move(failure);
      return;
    }
    started_ = true;
    notify(notices::Started{});
    failure_ = write_until_stopped();
  }

  // Looks up the app's streams and devices, connects, and waits until every
  // stream is ready, a stop is asked for, or something fails.
  std::optional<std::string> open_streams() {
    const Libpulse& pa = connection_->pa();
    // libpulse lets rates 1 % past its maximum through (for resampling
    // loopbacks); a recording keeps to the nominal range it names.
    if (request_.sample_rate > PA_RATE_MAX || pa.pa_sample_spec_valid(&spec_) == 0) {
      return rate_refused(request_.sample_rate);
    }
    // Subscribed first, so that no move falls between the look-up and the
    // events. On a connection of their own, whose thread wakes the writer:
    // on the recording's, they would wait for the next pass to be seen.
    auto events = Connection::open("quorvel recording events", kConnectTimeout, {}, Connection::Loop::Thread);
    if (auto* opened = std::get_if<std::unique_ptr<Connection>>(&events)) {
      events_ = std::move(*opened);
      const Connection::Lock lock(*events_);
      soundserver::watch_devices(*events_, &on_server_event, shared_.get());
    } else {
      soundserver::watch_devices(*connection_, &on_server_event, shared_.get());
    }
    streams_.emplace(*connection_, timeline_, spec_, fragment(), request_.owner, &Writer::on_stream_change, shared_.get());
    if (auto failure = refused_rate(streams_->open())) return failure;
    const auto deadline = Clock::now() + kOpenTimeout;
    for (;;) {
      const auto readiness = streams_->readiness();
      if (readiness.failure) return refused_rate(readiness.failure);
      if (readiness.ready || stop_requested()) return std::nullopt;
      if (Clock::now() >= deadline) {
        return "the sound server did not open the recording streams within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kOpenTimeout).count()) + " s";
      }
      connection_->wait_until(deadline);  // a stop() wakes it
    }
  }

  // Before any stream is ready, one the server refuses as invalid was refused for its rate.
  std::optional<std::string> refused_rate(std::optional<std::string> failure) const {
    if (!failure || !connection_->good()) return failure;
    const int error = connection_->pa().pa_context_errno(connection_->context());
    if (error == PA_ERR_INVALID || error == PA_ERR_NOTSUPPORTED) return rate_refused(request_.sample_rate);
    return failure;
  }

  // A stream that failed (PulseAudio drops the capture of a playback stream
  // that moves) is opened again at once, not at the next pass.
  static void on_stream_change(void* shared) noexcept { static_cast<Shared*>(shared)->note_event(); }

  std::optional<std::string> create_files() {
    auto made = RecordingTracks::create(request_.output_dir, request_.app, std::chrono::system_clock::now(),
                                        request_.sample_rate, request_.format);
    if (auto* reason = std::get_if<std::string>(&made)) return std::move(*reason);
    tracks_.emplace(std::get<RecordingTracks>(std::move(made)));
    return std::nullopt;
  }

  // The writer's loop until a stop or a failure: a full pass every kTick;
  // with a live consumer, light ones every kLiveTick in between, which only
  // take in what piled up and pass it on.
  std::optional<std::string> write_until_stopped() {
    auto next_pass = Clock::now() + tick();
    auto next_full = Clock::now() + kTick;
    streams_->forgive_silence(Clock::now());
    for (;;) {
      const auto [stop, event] = wait_until(next_pass);
      const auto woke = Clock::now();
      if (!stop && event && woke < next_pass) {
        // Between passes: the app may have opened a stream, whose audio
        // joins from when it is captured. The passes keep their pace.
        connection_->dispatch();
        if (auto failure = follow_the_app(woke)) return failure;
        continue;
      }
      // This process was stopped (SIGSTOP, a debugger): the streams have not
      // had their chance to deliver, so give them a fresh one.
      if (woke - next_pass > kFrozen) streams_->forgive_silence(woke);
      next_pass = woke + tick();
      const bool full = stop || woke >= next_full;
      if (full) next_full = woke + kTick;
      if (!stop && full) {
        read_streams(next_pass);
      } else if (!stop) {
        connection_->dispatch();
      }
      const auto now = Clock::now();

      const auto silent = streams_->note_deliveries(now);
      if (!capturing_ && streams_->capturing()) {
        capturing_ = true;
        notify(notices::Capturing{});
      }
      if (full) {
        if (auto failure = follow_the_app(now)) return failure;
      }
      if (auto failure = write_ready(timeline_.produce(Timeline::micros(now)))) return failure;
      streams_->retire();
      if (full) {
        if (auto failure = rewrite_headers()) return failure;
      }
      if (stop) return std::nullopt;
      if (silent) return silent;
    }
  }

  // After a change on the server, and every kRecheck anyway: the streams go
  // where the app now plays and records. A side that lost its device keeps
  // being looked for on every pass until kRelinkTimeout ends the recording.
  std::optional<std::string> follow_the_app(Clock::time_point now) {
    {
      std::lock_guard lock(shared_->mutex);
      const bool changed = std::exchange(shared_->changed, false);
      if (!changed && !streams_->troubled() && now < next_look_) return std::nullopt;
    }
    next_look_ = now + kRecheck;
    return streams_->follow(now);
  }

  // Whether a stop was asked for, and whether the server told of a change;
  // waits for either until `when`.
  struct Woken {
    bool stop;
    bool event;
  };
  Woken wait_until(Clock::time_point when) {
    std::unique_lock lock(shared_->mutex);
    shared_->wake.wait_until(lock, when, [&] { return stopping(lock) || shared_->event; });
    return {stopping(lock), std::exchange(shared_->event, false)};
  }
  bool stopping(const std::unique_lock<std::mutex>&) const {
    return shared_->stop_requested[0] || shared_->stop_requested[1];
  }
  bool stop_requested() {
    std::unique_lock lock(shared_->mutex);
    return stopping(lock);
  }

  // One reading of the streams: what piled up since the last (read late, it
  // only adds samples), then, for up to a fragment and a bit, what comes as
  // it comes, until each stream that has been delivering has delivered once
  // so: those arrivals are exact, and place the streams on the timeline.
  // While a line is first fitted, everything is read as it comes, up to the
  // next tick: a line fitted to few readings would move later, and the sound
  // with it. A stream that sent nothing meanwhile is quiet: if it stalled,
  // it stalled here.
  void read_streams(Clock::time_point next_tick) {
    connection_->dispatch();
    streams_->begin_reading();
    const bool settling = timeline_.settling();
    const auto until = settling ? next_tick : std::min(next_tick, Clock::now() + fragment() + kFreshMargin);
    while ((settling || !streams_->all_came()) && Clock::now() < until && !stop_requested()) {
      connection_->wait_until(until);
    }
    streams_->end_reading();
  }

  // Aligned audio on its way to the files: the echo taken out of "self",
  // and who is speaking. The stage holds a little of it back, which must
  // still fit in the files at the end.
  std::optional<std::string> write_ready(Timeline::Frames frames) {
    if (!tracks_) return std::nullopt;
    const std::uint64_t room = tracks_->frames_left() - std::min(tracks_->frames_left(), echo_->held());
    const std::size_t count = std::min<std::uint64_t>(frames.others.size(), room);
    if (count > 0) {
      if (auto failure = write(echo_->process(frames.others.first(count), frames.self.first(count)))) return failure;
      for (const auto& change : echo_->take_changes()) {
        notify(notices::Speakers{change.speakers.others, change.speakers.self, change.since});
      }
    }
    if (count == room) return "the files reached " + std::string(tracks_->limit());
    return std::nullopt;
  }

  // The one place where audio goes to the files.
  std::optional<std::string> write(EchoRemoval::Block block) {
    if (block.others.empty()) return std::nullopt;
    mix_.resize(block.others.size());
    mix_saturating(block.others, block.self, mix_);
    const std::uint64_t position = tracks_->frames();
    if (auto failure = tracks_->append(mix_, block.others, block.self)) return failure;
    if (request_.live) request_.live->append(position, block.others, block.self);
    return std::nullopt;
  }

  std::chrono::milliseconds tick() const { return request_.live ? kLiveTick : kTick; }
  std::chrono::milliseconds fragment() const { return request_.live ? kLiveFragment : kFragment; }

  std::optional<std::string> rewrite_headers() {
    if (!tracks_ || tracks_->frames() == header_frames_) return std::nullopt;
    if (auto failure = tracks_->rewrite_headers()) return failure;
    header_frames_ = tracks_->frames();
    return std::nullopt;
  }

  // Takes in what the streams delivered last, then ends them so that no
  // callback runs again. The connection goes right after.
  void close_streams() {
    if (!connection_) return;
    connection_->dispatch();
    streams_.reset();
  }

  // What is left, padded to one length, then final headers. A failure here
  // is reported unless an earlier one was; after a failed write nothing more
  // is written.
  void finish_files() {
    if (!tracks_) return;
    try {
      if (auto failure = write_ready(timeline_.finish()); failure && !failure_) failure_ = std::move(failure);
      if (auto failure = write(echo_->finish()); failure && !failure_) failure_ = std::move(failure);
      // Nobody speaks in the recording once it has ended.
      if (echo_->speakers() != dsp::Speakers{}) notify(notices::Speakers{false, false, tracks_->frames()});
    } catch (const std::exception& e) {
      if (!failure_) failure_ = std::string("internal error: ") + e.what();
    }
    if (auto failure = tracks_->finish(); failure && !failure_) failure_ = std::move(failure);
    written_ = tracks_->frames() > 0;
  }

  void finish_recording() {
    events_.reset();
    close_streams();
    shared_->attach(nullptr);
    connection_.reset();
    finish_files();
    if (request_.live) request_.live->finish();
  }

  void give_end_notices() {
    if (failure_) notify(notices::Failed{*failure_});
    if (started_) notify(notices::Ended{capturing_});
    if (written_) notify(notices::Ready{tracks_->mixed_path(), tracks_->others_path(), tracks_->self_path()});
  }

  // Queued for the recording's event thread: never waits for a handler. Out
  // of memory, the notice is lost, not the files.
  void notify(Notice notice) {
    shield([&] { notices_.give(std::move(notice)); }, [] {});
  }

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Connection> events_;  // the server's events, where it could be opened
  CaptureRequest request_;
  NoticeFeed notices_;
  pa_sample_spec spec_;
  Timeline timeline_;
  std::optional<AppStreams> streams_;  // before the connection goes
  std::optional<RecordingTracks> tracks_;
  std::optional<EchoRemoval> echo_;  // with the files
  std::vector<std::int16_t> mix_;
  std::uint64_t header_frames_ = 0;  // what the headers said at their last rewrite
  Clock::time_point next_look_{};            // for the app's devices, event or not
  bool started_ = false;
  bool capturing_ = false;
  bool written_ = false;
  std::optional<std::string> failure_;
};

}  // namespace

Capture::Capture(std::shared_ptr<Shared> shared, std::unique_ptr<Connection> connection) noexcept
    : shared_(std::move(shared)), connection_(std::move(connection)) {}
Capture::Capture(Capture&&) noexcept = default;
Capture::~Capture() = default;

std::variant<Capture, soundserver::ConnectFailure> Capture::connect() {
  auto shared = std::make_shared<Shared>();
  // The connection going down wakes the writer, which then finds out why.
  auto opened = Connection::open("quorvel recording", kConnectTimeout, [raw = shared.get()] { raw->note_change(); },
                                 Connection::Loop::Owner);
  if (auto* failure = std::get_if<soundserver::ConnectFailure>(&opened)) return std::move(*failure);
  return Capture(std::move(shared), std::move(std::get<std::unique_ptr<Connection>>(opened)));
}

StopHandle Capture::start(CaptureRequest request, NoticeSink notices) && {
  StopHandle handle(shared_);
  // A handler that ends the event thread ends the recording: nobody would
  // hear of the rest of it.
  auto feed = NoticeFeed::start(std::move(notices), [handle] { handle.stop(Side::Others); });
  auto writer = std::make_unique<Writer>(std::move(shared_), std::move(connection_), std::move(request),
                                         std::move(feed));
  std::thread([writer = std::move(writer)] {
    name_this_thread("quorvel-writer");
    writer->run();
  }).detach();
  return handle;
}

}  // namespace quorvel::capture
