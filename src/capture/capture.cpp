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
#include "common/boundary.hpp"
#include "soundserver/connection.hpp"

namespace quorvel::capture {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using soundserver::Connection;
using soundserver::Libpulse;

namespace {

constexpr auto kConnectTimeout = 2000ms;
constexpr auto kTick = 100ms;             // the writer's wake-up, and the streams' fragment
constexpr auto kHeaderInterval = 1s;      // a killed process loses at most this much
constexpr auto kOpenTimeout = 5s;         // for the server to make both streams ready
constexpr auto kFrozen = 1s;              // a tick this late means this process was stopped
// Readings of the origins wait this long after both streams deliver: the
// first audio often comes in bursts while the server settles the latency.
constexpr auto kSettle = 1s;

constexpr std::size_t index(Side side) noexcept { return static_cast<std::size_t>(side); }
constexpr const char* name(Side side) noexcept { return side == Side::Others ? "others" : "self"; }

}  // namespace

// What the mainloop thread hands the writer, and the stop requests. One
// mutex, held briefly by each; the writer never holds it while writing or
// giving notices.
struct Shared {
  struct Inbox {
    std::vector<std::int16_t> samples;
    bool delivered = false;          // any audio since the writer last looked
    std::uint64_t frames = 0;        // received in all, holes included
    OriginEstimate origin;
  };

  std::mutex mutex;
  std::condition_variable wake;
  std::array<Inbox, 2> inbox;
  std::array<bool, 2> stop_requested{};
  bool changed = false;  // a stream or the connection changed state

  void stop(Side side) {
    {
      std::lock_guard lock(mutex);
      stop_requested[index(side)] = true;
    }
    wake.notify_one();
  }
  void note_change() {
    {
      std::lock_guard lock(mutex);
      changed = true;
    }
    wake.notify_one();
  }
};

void StopHandle::stop(Side side) const noexcept {
  // A mutex that cannot be locked here is beyond repair; nothing else can fail.
  shared_->stop(side);
}

namespace {

// One record stream, owned by the writer. Its callbacks run on the mainloop
// thread and touch only `shared`.
struct Stream {
  Side side;
  std::uint32_t rate = 0;
  const Libpulse* pa = nullptr;
  Shared* shared = nullptr;
  pa_stream* handle = nullptr;
  std::string device{};

  static void on_read(pa_stream* s, std::size_t, void* self) noexcept {
    auto& stream = *static_cast<Stream*>(self);
    const Libpulse& pa = *stream.pa;
    Shared::Inbox& inbox = stream.shared->inbox[index(stream.side)];
    std::lock_guard lock(stream.shared->mutex);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa.pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      const std::size_t frames = bytes / sizeof(std::int16_t);
      // A hole (data lost in the server) keeps its place in time as silence.
      if (data == nullptr) {
        inbox.samples.resize(inbox.samples.size() + frames, 0);
      } else {
        const auto* samples = static_cast<const std::int16_t*>(data);
        inbox.samples.insert(inbox.samples.end(), samples, samples + frames);
      }
      inbox.delivered = true;
      inbox.frames += frames;
      pa.pa_stream_drop(s);
    }
    if (inbox.delivered) inbox.origin.observe(static_cast<std::int64_t>(pa.pa_rtclock_now()), inbox.frames, stream.rate);
  }

  static void on_state(pa_stream*, void* self) noexcept { static_cast<Stream*>(self)->shared->note_change(); }
};

// Waits, lock held, until `operation` has run its callbacks; false if it
// could not be started.
bool await(const Connection& connection, pa_operation* operation) {
  if (operation == nullptr) return false;
  const Libpulse& pa = connection.pa();
  while (pa.pa_operation_get_state(operation) == PA_OPERATION_RUNNING) connection.wait();
  pa.pa_operation_unref(operation);
  return true;
}

// A list or single-item query: `each` sees every item, on the mainloop thread.
template <class Info>
struct Query {
  const Connection* connection;
  std::function<void(const Info&)> each;

  static void callback(pa_context*, const Info* info, int eol, void* self) noexcept {
    auto* query = static_cast<Query*>(self);
    if (eol == 0 && info != nullptr) {
      query->each(*info);
    } else {
      query->connection->signal();
    }
  }
};

bool belongs_to(const Libpulse& pa, const soundserver::AppIdentity& owner, std::uint32_t client,
                pa_proplist* properties) {
  return owner.owns(soundserver::AppIdentity::of(pa, client, properties));
}

struct Devices {
  std::string others;  // a sink's monitor source
  std::string self;    // a source
};

// The devices of the meeting app `owner`, where it has linked streams, and
// the server's defaults where it has none. Lock held.
Devices look_up_devices(const Connection& connection, const soundserver::AppIdentity& owner) {
  const Libpulse& pa = connection.pa();
  pa_context* context = connection.context();
  std::uint32_t sink = PA_INVALID_INDEX;
  std::uint32_t source = PA_INVALID_INDEX;
  if (owner.client != soundserver::AppIdentity::kNoClient || owner.pid != 0) {
    Query<pa_sink_input_info> inputs{&connection, [&](const pa_sink_input_info& info) {
                                       if (sink == PA_INVALID_INDEX && belongs_to(pa, owner, info.client, info.proplist)) {
                                         sink = info.sink;
                                       }
                                     }};
    await(connection, pa.pa_context_get_sink_input_info_list(context, &decltype(inputs)::callback, &inputs));
    Query<pa_source_output_info> outputs{&connection, [&](const pa_source_output_info& info) {
                                           if (source == PA_INVALID_INDEX && belongs_to(pa, owner, info.client, info.proplist)) {
                                             source = info.source;
                                           }
                                         }};
    await(connection, pa.pa_context_get_source_output_info_list(context, &decltype(outputs)::callback, &outputs));
  }

  Devices devices;
  Query<pa_sink_info> sink_query{&connection, [&](const pa_sink_info& info) {
                                   if (info.monitor_source_name != nullptr) devices.others = info.monitor_source_name;
                                 }};
  Query<pa_source_info> source_query{&connection, [&](const pa_source_info& info) {
                                       if (info.name != nullptr) devices.self = info.name;
                                     }};
  if (sink != PA_INVALID_INDEX) {
    await(connection, pa.pa_context_get_sink_info_by_index(context, sink, &decltype(sink_query)::callback, &sink_query));
  }
  if (source != PA_INVALID_INDEX) {
    await(connection,
          pa.pa_context_get_source_info_by_index(context, source, &decltype(source_query)::callback, &source_query));
  }
  if (!devices.others.empty() && !devices.self.empty()) return devices;

  struct Defaults {
    const Connection* connection;
    std::string sink;
    std::string source;
    static void callback(pa_context*, const pa_server_info* info, void* self) noexcept {
      auto* defaults = static_cast<Defaults*>(self);
      if (info != nullptr) {
        if (info->default_sink_name != nullptr) defaults->sink = info->default_sink_name;
        if (info->default_source_name != nullptr) defaults->source = info->default_source_name;
      }
      defaults->connection->signal();
    }
  } defaults{&connection, {}, {}};
  await(connection, pa.pa_context_get_server_info(context, &Defaults::callback, &defaults));
  if (devices.others.empty() && !defaults.sink.empty()) {
    await(connection, pa.pa_context_get_sink_info_by_name(context, defaults.sink.c_str(),
                                                          &decltype(sink_query)::callback, &sink_query));
  }
  if (devices.self.empty()) devices.self = defaults.source;
  return devices;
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
        aligner_(request_.sample_rate) {}

  // Handlers run on this thread (through the notices), so it may end by a
  // forced unwind (a callback that calls pthread_exit, or an interpreter at
  // exit ending a thread that waits for it): not noexcept, and what was
  // recorded is closed properly on that way out too. (The unwind's handler
  // binds a null reference by design, as in shield().)
  __attribute__((no_sanitize("null"))) void run() {
    try {
      record();
    } catch (const abi::__forced_unwind&) {
      finish_recording();
      throw;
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
    Devices devices;
    {
      Connection::Lock lock(*connection_);
      devices = look_up_devices(*connection_, request_.owner);
      if (!connection_->good()) return connection_lost();
    }
    const pa_sample_spec spec{PA_SAMPLE_S16LE, request_.sample_rate, 1};
    // libpulse lets rates 1 % past its maximum through (for resampling
    // loopbacks); a recording keeps to the nominal range it names.
    if (request_.sample_rate > PA_RATE_MAX || pa.pa_sample_spec_valid(&spec) == 0) {
      return rate_refused(request_.sample_rate);
    }
    for (Side side : {Side::Others, Side::Self}) {
      if (side == Side::Self && request_.self_start_delay.count() > 0) {
        // Counted from the others stream's first audio (the mainloop
        // thread does not wake us for audio, hence the short steps).
        std::unique_lock lock(shared_->mutex);
        const auto deadline = Clock::now() + kOpenTimeout;
        while (shared_->inbox[index(Side::Others)].samples.empty() && Clock::now() < deadline) {
          if (shared_->wake.wait_for(lock, 10ms, [&] { return stopping(lock); })) return std::nullopt;
        }
        if (shared_->wake.wait_for(lock, request_.self_start_delay, [&] { return stopping(lock); })) {
          return std::nullopt;
        }
      }
      if (auto failure = connect_stream(side, side == Side::Others ? devices.others : devices.self, spec)) {
        return failure;
      }
    }
    const auto deadline = Clock::now() + kOpenTimeout;
    for (;;) {
      {
        Connection::Lock lock(*connection_);
        if (!connection_->good()) return connection_lost();
        bool ready = true;
        for (Stream& stream : streams_) {
          const pa_stream_state_t state = pa.pa_stream_get_state(stream.handle);
          if (!PA_STREAM_IS_GOOD(state)) return stream_failed(stream);
          ready = ready && state == PA_STREAM_READY;
        }
        if (ready) return std::nullopt;
      }
      std::unique_lock lock(shared_->mutex);
      if (stopping(lock)) return std::nullopt;
      if (!shared_->wake.wait_until(lock, deadline, [&] { return shared_->changed || stopping(lock); })) {
        return "the sound server did not open the recording streams within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kOpenTimeout).count()) + " s";
      }
      shared_->changed = false;
    }
  }

  std::optional<std::string> connect_stream(Side side, const std::string& device, const pa_sample_spec& spec) {
    const Libpulse& pa = connection_->pa();
    Connection::Lock lock(*connection_);
    const auto fragment = static_cast<std::uint32_t>(
        pa.pa_usec_to_bytes(std::chrono::duration_cast<std::chrono::microseconds>(kTick).count(), &spec));
    const auto unset = static_cast<std::uint32_t>(-1);
    const pa_buffer_attr attr{unset, unset, unset, unset, fragment};
    // ADJUST_LATENCY: the fragment is the latency asked for. DONT_MOVE: when
    // a device goes, the recording fails visibly instead of carrying on with
    // whatever the server moves it to. No timing updates: the alignment
    // goes by when audio arrives, and they would cost round trips.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    Stream& stream = streams_[index(side)];
    stream = Stream{side, spec.rate, &pa, shared_.get(), nullptr, device};
    stream.handle = pa.pa_stream_new(connection_->context(), name(side), &spec, nullptr);
    if (stream.handle == nullptr) return stream_failed(stream);
    pa.pa_stream_set_state_callback(stream.handle, &Stream::on_state, &stream);
    pa.pa_stream_set_read_callback(stream.handle, &Stream::on_read, &stream);
    if (pa.pa_stream_connect_record(stream.handle, device.empty() ? nullptr : device.c_str(), &attr, flags) < 0) {
      return stream_failed(stream);
    }
    return std::nullopt;
  }

  std::optional<std::string> create_files() {
    auto made = RecordingTracks::create(request_.output_dir, request_.app, std::chrono::system_clock::now(),
                                        request_.sample_rate, request_.max_data_bytes);
    if (auto* reason = std::get_if<std::string>(&made)) return std::move(*reason);
    tracks_.emplace(std::get<RecordingTracks>(std::move(made)));
    return std::nullopt;
  }

  // The writer's loop: one pass per tick until a stop or a failure.
  std::optional<std::string> write_until_stopped() {
    auto next_tick = Clock::now() + kTick;
    auto next_header = Clock::now() + kHeaderInterval;
    std::array<Clock::time_point, 2> last_audio{Clock::now(), Clock::now()};
    for (;;) {
      const bool stop = wait_until(next_tick);
      const auto now = Clock::now();
      // This process was stopped (SIGSTOP, a debugger): the streams have not
      // had their chance to deliver, so give them a fresh one.
      if (now - next_tick > kFrozen) last_audio = {now, now};
      next_tick = now + kTick;

      const auto delivered = take_inbox();
      for (std::size_t i = 0; i < 2; ++i) {
        if (delivered[i]) last_audio[i] = now;
      }
      if (auto failure = write_ready()) return failure;
      if (!capturing_ && ever_delivered_[0] && ever_delivered_[1]) {
        capturing_ = true;
        capturing_since_ = now;
        notify(notices::Capturing{});
      }
      // Every second, and at once after a burst of more than a second (the
      // first write after alignment), so a kill loses at most a second.
      if (now >= next_header || tracks_->frames() - header_frames_ > request_.sample_rate) {
        next_header = now + kHeaderInterval;
        if (auto failure = tracks_->rewrite_headers()) return failure;
        header_frames_ = tracks_->frames();
      }
      if (stop) return std::nullopt;
      if (auto failure = check_streams()) return failure;
      for (Side side : {Side::Others, Side::Self}) {
        if (now - last_audio[index(side)] > kNoDataTimeout) {
          return "no audio from the " + std::string(name(side)) + " stream (" + streams_[index(side)].device +
                 ") for " + std::to_string(kNoDataTimeout.count()) + " s";
        }
      }
    }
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

  // Moves what the mainloop thread collected into the aligner; which sides
  // delivered audio since the last look. The spare vectors go back with
  // their capacity, so steady recording allocates nothing.
  std::array<bool, 2> take_inbox() {
    std::array<bool, 2> delivered{};
    {
      std::lock_guard lock(shared_->mutex);
      for (std::size_t i = 0; i < 2; ++i) {
        Shared::Inbox& inbox = shared_->inbox[i];
        spare_[i].clear();
        inbox.samples.swap(spare_[i]);
        delivered[i] = std::exchange(inbox.delivered, false);
      }
      // Until the offset is fixed, one reading of the gap between the
      // origins per tick, once the first bursts are over.
      const OriginEstimate& others = shared_->inbox[index(Side::Others)].origin;
      const OriginEstimate& self = shared_->inbox[index(Side::Self)].origin;
      if (aligner_.wants_readings() && capturing_since_ && Clock::now() - *capturing_since_ >= kSettle &&
          others.known() && self.known()) {
        aligner_.add_reading(self.origin_us() - others.origin_us());
      }
    }
    for (Side side : {Side::Others, Side::Self}) {
      aligner_.push(side, spare_[index(side)]);
      ever_delivered_[index(side)] = ever_delivered_[index(side)] || delivered[index(side)];
    }
    return delivered;
  }

  // Writes every frame both sides hold, aligned, to the three files.
  std::optional<std::string> write_ready() {
    if (!tracks_) return std::nullopt;
    aligner_.fix_offset();
    const std::size_t frames = std::min<std::size_t>(aligner_.ready(), tracks_->frames_left());
    if (frames > 0) {
      const auto others = aligner_.front(Side::Others, frames);
      const auto self = aligner_.front(Side::Self, frames);
      mix_.resize(frames);
      mix_saturating(others, self, mix_);
      if (auto failure = tracks_->append(mix_, others, self)) return failure;
      aligner_.consume(frames);
    }
    if (tracks_->full()) return std::string("the files reached the WAV size limit of 4 GiB");
    return std::nullopt;
  }

  // After a state change (the callbacks say so): both streams still up.
  std::optional<std::string> check_streams() {
    {
      std::lock_guard lock(shared_->mutex);
      if (!std::exchange(shared_->changed, false)) return std::nullopt;
    }
    const Libpulse& pa = connection_->pa();
    Connection::Lock lock(*connection_);
    if (!connection_->good()) return connection_lost();
    for (Stream& stream : streams_) {
      if (pa.pa_stream_get_state(stream.handle) != PA_STREAM_READY) return stream_failed(stream);
    }
    return std::nullopt;
  }

  // Lock held.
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

  // Ends the streams so that no callback runs again, then takes in what they
  // delivered last. The connection goes right after.
  void close_streams() {
    if (!connection_) return;
    {
      Connection::Lock lock(*connection_);
      const Libpulse& pa = connection_->pa();
      for (Stream& stream : streams_) {
        if (stream.handle == nullptr) continue;
        pa.pa_stream_set_read_callback(stream.handle, nullptr, nullptr);
        pa.pa_stream_set_state_callback(stream.handle, nullptr, nullptr);
        pa.pa_stream_disconnect(stream.handle);
        pa.pa_stream_unref(stream.handle);
        stream.handle = nullptr;
      }
    }
    (void)take_inbox();
  }

  // What is left, padded to one length, then final headers. A failure here
  // is reported unless an earlier one was; after a failed write nothing more
  // is written.
  void finish_files() {
    if (!tracks_) return;
    try {
      aligner_.pad_to_equal();
      if (auto failure = write_ready(); failure && !failure_) failure_ = std::move(failure);
    } catch (const std::exception& e) {
      if (!failure_) failure_ = std::string("internal error: ") + e.what();
    }
    if (auto failure = tracks_->finish(); failure && !failure_) failure_ = std::move(failure);
    written_ = tracks_->frames() > 0;
  }

  void finish_recording() {
    close_streams();
    connection_.reset();
    finish_files();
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
  std::array<Stream, 2> streams_{Stream{Side::Others}, Stream{Side::Self}};
  Aligner aligner_;
  std::optional<RecordingTracks> tracks_;
  std::array<std::vector<std::int16_t>, 2> spare_;
  std::vector<std::int16_t> mix_;
  std::uint64_t header_frames_ = 0;  // what the headers said at their last rewrite
  std::array<bool, 2> ever_delivered_{};
  bool started_ = false;
  bool capturing_ = false;
  std::optional<Clock::time_point> capturing_since_;
  bool written_ = false;
  std::optional<std::string> failure_;
};

}  // namespace

Capture::Capture(std::shared_ptr<Shared> shared, std::unique_ptr<Connection> connection) noexcept
    : shared_(std::move(shared)), connection_(std::move(connection)) {}
Capture::Capture(Capture&&) noexcept = default;
Capture& Capture::operator=(Capture&&) noexcept = default;
Capture::~Capture() = default;

std::variant<Capture, soundserver::ConnectFailure> Capture::connect() {
  auto shared = std::make_shared<Shared>();
  // The connection going down wakes the writer, which then finds out why.
  auto opened = Connection::open("quorvel recording", kConnectTimeout, [raw = shared.get()] { raw->note_change(); });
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
