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

#include "capture/recording_files.hpp"
#include "capture/wav_file.hpp"
#include "common/boundary.hpp"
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
// and light passes in between the full ones.
constexpr auto kLiveFragment = 100ms;
constexpr auto kLiveTick = 100ms;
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
constexpr const char* name(Side side) noexcept { return side == Side::Others ? "others" : "self"; }

Timeline::Micros micros(Clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
}

}  // namespace

// What other threads hand the writer: stop requests, and a wake-up while it
// waits in the connection's loop. The connection's callbacks run on the
// writer's own thread (note_change() from there, or from connect()'s
// caller before the writer starts). One mutex, held briefly; the writer
// never holds it while writing, waiting or giving notices.
struct Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::array<bool, 2> stop_requested{};
  bool changed = false;                      // a stream, a device or the connection changed state
  const Connection* connection = nullptr;   // while the writer may wait in its loop

  void stop(Side side) {
    {
      std::lock_guard lock(mutex);
      stop_requested[index(side)] = true;
      if (connection != nullptr) connection->wake();
    }
    wake.notify_one();
  }
  void note_change() {
    std::lock_guard lock(mutex);
    changed = true;
  }
  // The writer's connection, or none once it is about to go.
  void attach(const Connection* current) {
    std::lock_guard lock(mutex);
    connection = current;
  }
};

void StopHandle::stop(Side side) const noexcept {
  // A mutex that cannot be locked here is beyond repair; nothing else can fail.
  shared_->stop(side);
}

namespace {

// One record stream, owned by the writer. Its callbacks run on the writer's
// thread, while it dispatches the connection's loop.
struct Stream {
  Side side;
  const Libpulse* pa = nullptr;
  Shared* shared = nullptr;
  Timeline* timeline = nullptr;
  pa_stream* handle = nullptr;
  std::string device{};
  Timeline::Read read = Timeline::Read::Backlog;  // how the writer is reading now
  bool delivered = false;  // since the writer last looked
  bool came = false;       // ... as it came
  std::vector<std::int16_t> silence{};

  static void on_read(pa_stream* s, std::size_t, void* self) noexcept {
    auto& stream = *static_cast<Stream*>(self);
    const Libpulse& pa = *stream.pa;
    const Timeline::Micros now = micros(Clock::now());
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa.pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      const std::size_t frames = bytes / sizeof(std::int16_t);
      // A hole (data lost in the server) keeps its place in time as silence.
      if (data == nullptr) {
        stream.silence.assign(frames, 0);
        stream.timeline->deliver(stream.side, now, stream.silence, stream.read);
      } else {
        stream.timeline->deliver(stream.side, now, {static_cast<const std::int16_t*>(data), frames}, stream.read);
      }
      stream.delivered = true;
      stream.came = stream.came || stream.read == Timeline::Read::AsItCame;
      pa.pa_stream_drop(s);
    }
  }

  static void on_state(pa_stream*, void* self) noexcept { static_cast<Stream*>(self)->shared->note_change(); }
};

void on_server_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* shared) noexcept {
  static_cast<Shared*>(shared)->note_change();
}

std::string rate_refused(std::uint32_t rate) {
  return "sample rate " + std::to_string(rate) + " Hz is not supported: the sound server takes 1 to " +
         std::to_string(PA_RATE_MAX) + " Hz";
}

// The writer thread's whole life. Every member is its own.
class Writer {
 public:
  Writer(std::shared_ptr<Shared> shared, std::unique_ptr<Connection> connection, CaptureRequest request,
         NoticeSink notices)
      : shared_(std::move(shared)),
        connection_(std::move(connection)),
        request_(std::move(request)),
        notices_(std::move(notices)),
        spec_{PA_SAMPLE_S16LE, request_.sample_rate, 1},
        timeline_(request_.sample_rate) {}

  // Handlers run on this thread (through the notices), so it may end by a
  // forced unwind (a callback that calls pthread_exit, or an interpreter at
  // exit ending a thread that waits for it): not noexcept, and what was
  // recorded is closed properly on that way out too. The unwind is caught by
  // `...` and recognised as foreign, as in shield(): a handler naming its
  // type binds a null reference, which UBSan reports.
  void run() {
    shared_->attach(connection_.get());
    try {
      record();
    } catch (const std::exception& e) {  // memory exhaustion: end the recording, not the process
      if (!failure_) failure_ = std::string("internal error: ") + e.what();
    } catch (...) {
      if (foreign_exception_in_flight()) {
        finish_recording();
        throw;
      }
      if (!failure_) failure_ = "internal error: an unknown exception";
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
    if (auto failure = create_files()) {
      failure_ = std::move(failure);
      return;
    }
    started_ = true;
    notify(notices::Started{});
    failure_ = write_until_stopped();
  }

  // Looks up the devices, connects both streams and waits until both are
  // ready, a stop is asked for, or something fails.
  std::optional<std::string> open_streams() {
    const Libpulse& pa = connection_->pa();
    // libpulse lets rates 1 % past its maximum through (for resampling
    // loopbacks); a recording keeps to the nominal range it names.
    if (request_.sample_rate > PA_RATE_MAX || pa.pa_sample_spec_valid(&spec_) == 0) {
      return rate_refused(request_.sample_rate);
    }
    // Subscribed first, so that no move falls between the look-up and the events.
    soundserver::watch_devices(*connection_, &on_server_event, shared_.get());
    const auto devices = soundserver::find_app_devices(*connection_, request_.owner, true);
    if (!connection_->good()) return connection_lost();
    for (Side side : {Side::Others, Side::Self}) {
      const std::string& device = side == Side::Others ? devices.playback_monitor : devices.microphone;
      if (device.empty()) return "the " + std::string(name(side)) + " stream has no device to record from";
      if (auto failure = connect_stream(side, device)) return failure;
    }
    const auto deadline = Clock::now() + kOpenTimeout;
    for (;;) {
      if (!connection_->good()) return connection_lost();
      bool ready = true;
      for (Stream& stream : streams_) {
        const pa_stream_state_t state = pa.pa_stream_get_state(stream.handle);
        if (!PA_STREAM_IS_GOOD(state)) return stream_failed(stream);
        ready = ready && state == PA_STREAM_READY;
      }
      if (ready || stop_requested()) return std::nullopt;
      if (Clock::now() >= deadline) {
        return "the sound server did not open the recording streams within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kOpenTimeout).count()) + " s";
      }
      connection_->wait_until(deadline);  // a stop() wakes it
    }
  }

  std::optional<std::string> connect_stream(Side side, const std::string& device) {
    const Libpulse& pa = connection_->pa();
    const auto fragment_bytes = static_cast<std::uint32_t>(
        pa.pa_usec_to_bytes(std::chrono::duration_cast<std::chrono::microseconds>(fragment()).count(), &spec_));
    const auto unset = static_cast<std::uint32_t>(-1);
    const pa_buffer_attr attr{unset, unset, unset, unset, fragment_bytes};
    // ADJUST_LATENCY: the fragment is the latency asked for. DONT_MOVE: the
    // recording follows the app, not the server's idea of where a stream
    // should go when its device leaves. No timing updates: the timeline goes
    // by when audio arrives, and they would cost round trips.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    Stream& stream = streams_[index(side)];
    stream = Stream{side, &pa, shared_.get(), &timeline_, nullptr, device};
    stream.handle = pa.pa_stream_new(connection_->context(), name(side), &spec_, nullptr);
    if (stream.handle == nullptr) return stream_failed(stream);
    pa.pa_stream_set_state_callback(stream.handle, &Stream::on_state, &stream);
    pa.pa_stream_set_read_callback(stream.handle, &Stream::on_read, &stream);
    if (pa.pa_stream_connect_record(stream.handle, device.c_str(), &attr, flags) < 0) return stream_failed(stream);
    return std::nullopt;
  }

  // No callback of the stream runs afterwards.
  void close_stream(Stream& stream) {
    if (stream.handle == nullptr) return;
    const Libpulse& pa = connection_->pa();
    pa.pa_stream_set_read_callback(stream.handle, nullptr, nullptr);
    pa.pa_stream_set_state_callback(stream.handle, nullptr, nullptr);
    pa.pa_stream_disconnect(stream.handle);
    pa.pa_stream_unref(stream.handle);
    stream.handle = nullptr;
  }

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
    last_audio_ = {Clock::now(), Clock::now()};
    for (;;) {
      const bool stop = wait_until(next_pass);
      const auto woke = Clock::now();
      // This process was stopped (SIGSTOP, a debugger): the streams have not
      // had their chance to deliver, so give them a fresh one.
      if (woke - next_pass > kFrozen) last_audio_ = {woke, woke};
      next_pass = woke + tick();
      const bool full = stop || woke >= next_full;
      if (full) next_full = woke + kTick;
      if (!stop && full) {
        read_streams(next_pass);
      } else if (!stop) {
        connection_->dispatch();
      }
      const auto now = Clock::now();

      note_deliveries(now);
      if (!capturing_ && ever_delivered_[0] && ever_delivered_[1]) {
        capturing_ = true;
        notify(notices::Capturing{});
      }
      if (full) {
        if (auto failure = follow_the_app(now)) return failure;
      }
      if (auto failure = write_ready(timeline_.produce(micros(now)))) return failure;
      if (full) {
        if (auto failure = rewrite_headers()) return failure;
      }
      if (stop) return std::nullopt;
      for (Side side : {Side::Others, Side::Self}) {
        if (now - last_audio_[index(side)] > kNoDataTimeout) {
          return "no audio from the " + std::string(name(side)) + " stream (" + streams_[index(side)].device +
                 ") for " + std::to_string(kNoDataTimeout.count()) + " s";
        }
      }
    }
  }

  // After a change on the server, while a side has lost its device, and
  // every kRecheck anyway: each side goes where the app now plays or
  // records. A side whose stream
  // failed (its device went) with nowhere to go fails the recording once
  // kRelinkTimeout has passed: the server moves the app's streams first.
  std::optional<std::string> follow_the_app(Clock::time_point now) {
    {
      std::lock_guard lock(shared_->mutex);
      const bool changed = std::exchange(shared_->changed, false);
      if (!changed && !lost_[0] && !lost_[1] && now < next_look_) return std::nullopt;
    }
    next_look_ = now + kRecheck;
    const Libpulse& pa = connection_->pa();
    if (!connection_->good()) return connection_lost();
    const auto devices = soundserver::find_app_devices(*connection_, request_.owner, false);
    if (!connection_->good()) return connection_lost();
    for (Side side : {Side::Others, Side::Self}) {
      Stream& stream = streams_[index(side)];
      const std::string& wanted = side == Side::Others ? devices.playback_monitor : devices.microphone;
      const bool failed = !PA_STREAM_IS_GOOD(pa.pa_stream_get_state(stream.handle));
      if (!wanted.empty() && (wanted != stream.device || failed)) {
        if (auto failure = switch_side(side, wanted, now)) return failure;
      } else if (failed) {
        if (!lost_[index(side)]) lost_[index(side)] = Lost{now, stream_failed(stream)};
        if (now - lost_[index(side)]->since >= kRelinkTimeout) return lost_[index(side)]->reason;
      }
    }
    return std::nullopt;
  }

  // What the old device delivered (read during the look-up) stays where it
  // was; the new one's audio starts a new segment of the side's timeline.
  std::optional<std::string> switch_side(Side side, const std::string& device, Clock::time_point now) {
    close_stream(streams_[index(side)]);
    timeline_.restart(side);
    lost_[index(side)].reset();
    last_audio_[index(side)] = now;
    return connect_stream(side, device);
  }

  // Whether a stop was asked for; waits for it until `when`.
  bool wait_until(Clock::time_point when) {
    std::unique_lock lock(shared_->mutex);
    return shared_->wake.wait_until(lock, when, [&] { return stopping(lock); });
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
  // it comes, until each side has delivered once so: those arrivals are
  // exact, and place the sides on the timeline. While a side's line is
  // first fitted, everything is read as it comes, up to the next tick: a
  // line fitted to few readings would move later, and the sound with it. A
  // side that sent nothing meanwhile is quiet: if it stalled, it stalled
  // here.
  void read_streams(Clock::time_point next_tick) {
    connection_->dispatch();
    for (Stream& stream : streams_) {
      stream.read = Timeline::Read::AsItCame;
      stream.came = false;
    }
    const bool settling = timeline_.settling();
    const auto until = settling ? next_tick : std::min(next_tick, Clock::now() + fragment() + kFreshMargin);
    while ((settling || !(streams_[0].came && streams_[1].came)) && Clock::now() < until && !stop_requested()) {
      connection_->wait_until(until);
    }
    for (Stream& stream : streams_) {
      stream.read = Timeline::Read::Backlog;
      if (!stream.came) timeline_.quiet(stream.side);
    }
  }

  // Which sides the last reading gave audio.
  void note_deliveries(Clock::time_point now) {
    for (Stream& stream : streams_) {
      if (!std::exchange(stream.delivered, false)) continue;
      ever_delivered_[index(stream.side)] = true;
      last_audio_[index(stream.side)] = now;
    }
  }

  // The one place where aligned audio goes to the files.
  std::optional<std::string> write_ready(Timeline::Frames frames) {
    if (!tracks_) return std::nullopt;
    const std::size_t count = std::min<std::size_t>(frames.others.size(), tracks_->frames_left());
    if (count > 0) {
      const auto others = frames.others.first(count);
      const auto self = frames.self.first(count);
      mix_.resize(count);
      mix_saturating(others, self, mix_);
      const std::uint64_t position = tracks_->frames();
      if (auto failure = tracks_->append(mix_, others, self)) return failure;
      if (request_.live) request_.live->append(position, others, self);
    }
    if (tracks_->full()) return "the files reached " + std::string(tracks_->limit());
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

  std::string connection_lost() const {
    const Libpulse& pa = connection_->pa();
    return std::string("the connection to the sound server ended: ") +
           pa.pa_strerror(pa.pa_context_errno(connection_->context()));
  }
  std::string stream_failed(const Stream& stream) const {
    const Libpulse& pa = connection_->pa();
    if (!connection_->good()) return connection_lost();
    const int error = pa.pa_context_errno(connection_->context());
    // Before it is ready, a stream the server refuses as invalid was refused for its rate.
    if (!started_ && (error == PA_ERR_INVALID || error == PA_ERR_NOTSUPPORTED)) {
      return rate_refused(request_.sample_rate);
    }
    return "the " + std::string(name(stream.side)) + " stream (" +
           (stream.device.empty() ? std::string("default device") : stream.device) + ") failed: " +
           pa.pa_strerror(error);
  }

  // Takes in what the streams delivered last, then ends them so that no
  // callback runs again. The connection goes right after.
  void close_streams() {
    if (!connection_) return;
    connection_->dispatch();
    for (Stream& stream : streams_) close_stream(stream);
  }

  // What is left, padded to one length, then final headers. A failure here
  // is reported unless an earlier one was; after a failed write nothing more
  // is written.
  void finish_files() {
    if (!tracks_) return;
    try {
      if (auto failure = write_ready(timeline_.finish()); failure && !failure_) failure_ = std::move(failure);
    } catch (const std::exception& e) {
      if (!failure_) failure_ = std::string("internal error: ") + e.what();
    }
    if (auto failure = tracks_->finish(); failure && !failure_) failure_ = std::move(failure);
    written_ = tracks_->frames() > 0;
  }

  void finish_recording() {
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

  // The owner's function must not throw; if it does, the rest of its notices
  // still come. A forced unwind passes.
  void notify(Notice notice) {
    shield([&] { notices_(std::move(notice)); }, [] {});
  }

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Connection> connection_;
  CaptureRequest request_;
  NoticeSink notices_;
  pa_sample_spec spec_;
  std::array<Stream, 2> streams_{Stream{Side::Others}, Stream{Side::Self}};
  Timeline timeline_;
  std::optional<RecordingTracks> tracks_;
  std::vector<std::int16_t> mix_;
  std::uint64_t header_frames_ = 0;  // what the headers said at their last rewrite
  std::array<bool, 2> ever_delivered_{};
  std::array<Clock::time_point, 2> last_audio_{};
  struct Lost {
    Clock::time_point since;
    std::string reason;
  };
  std::array<std::optional<Lost>, 2> lost_;  // a side whose device went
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
  auto writer = std::make_unique<Writer>(std::move(shared_), std::move(connection_), std::move(request),
                                         std::move(notices));
  std::thread([writer = std::move(writer)] { writer->run(); }).detach();
  return handle;
}

}  // namespace quorvel::capture
