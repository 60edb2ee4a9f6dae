#include "capture/app_streams.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quorvel::capture {

using soundserver::AppPlayback;
using soundserver::Libpulse;
using soundserver::RecordTarget;

namespace {

constexpr const char* name(Side side) noexcept { return side == Side::Others ? "others" : "self"; }

// A stream that delivered this recently is waited for in a reading; one
// quiet longer (a paused playback stream) is not.
constexpr auto kActive = std::chrono::seconds(1);

}  // namespace

void AppStreams::Stream::on_read(pa_stream* s, std::size_t, void* self) noexcept {
  auto& stream = *static_cast<Stream*>(self);
  const Libpulse& pa = stream.owner->connection_.pa();
  const Timeline::Micros now = Timeline::micros(Clock::now());
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa.pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
    const std::size_t frames = bytes / sizeof(std::int16_t);
    // A hole (data lost in the server) keeps its place in time as silence.
    if (data == nullptr) {
      stream.silence.assign(frames, 0);
      stream.owner->timeline_.deliver(stream.id, now, stream.silence, stream.read);
    } else {
      stream.owner->timeline_.deliver(stream.id, now, {static_cast<const std::int16_t*>(data), frames}, stream.read);
    }
    stream.delivered = true;
    stream.came = stream.came || stream.read == Timeline::Read::AsItCame;
    pa.pa_stream_drop(s);
  }
}

void AppStreams::Stream::on_state(pa_stream*, void* self) noexcept {
  const AppStreams& owner = *static_cast<Stream*>(self)->owner;
  owner.on_change_(owner.context_);
}

AppStreams::AppStreams(const soundserver::Connection& connection, Timeline& timeline, const pa_sample_spec& spec,
                       std::chrono::milliseconds fragment, soundserver::AppIdentity owner, OnChange on_change,
                       void* context)
    : connection_(connection),
      timeline_(timeline),
      spec_(spec),
      fragment_(fragment),
      owner_(std::move(owner)),
      on_change_(on_change),
      context_(context),
      per_stream_(owner_.known()) {}

AppStreams::~AppStreams() {
  for (auto* streams : {&others_, &self_}) {
    for (Stream& stream : *streams) close(stream);
  }
}

std::optional<std::string> AppStreams::connect(Stream& stream, bool& unsupported) {
  const Libpulse& pa = connection_.pa();
  unsupported = false;
  const auto fragment_bytes = static_cast<std::uint32_t>(
      pa.pa_usec_to_bytes(std::chrono::duration_cast<std::chrono::microseconds>(fragment_).count(), &spec_));
  const auto unset = static_cast<std::uint32_t>(-1);
  const pa_buffer_attr attr{unset, unset, unset, unset, fragment_bytes};
  // ADJUST_LATENCY: the fragment is the latency asked for. DONT_MOVE: the
  // recording follows the app, not the server's idea of where a stream
  // should go when its device leaves. No timing updates: the timeline goes
  // by when audio arrives, and they would cost round trips.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  stream.handle = pa.pa_stream_new(connection_.context(), name(stream.side), &spec_, nullptr);
  if (stream.handle == nullptr) return stream_failed(stream);
  pa.pa_stream_set_state_callback(stream.handle, &Stream::on_state, &stream);
  pa.pa_stream_set_read_callback(stream.handle, &Stream::on_read, &stream);
  if (!soundserver::connect_record(connection_, stream.handle, stream.target, attr, flags, unsupported)) {
    return stream_failed(stream);
  }
  return std::nullopt;
}

// No callback of the stream runs afterwards; what it delivered stays on the timeline.
void AppStreams::close(Stream& stream) {
  if (stream.handle == nullptr) return;
  const Libpulse& pa = connection_.pa();
  pa.pa_stream_set_read_callback(stream.handle, nullptr, nullptr);
  pa.pa_stream_set_state_callback(stream.handle, nullptr, nullptr);
  pa.pa_stream_disconnect(stream.handle);
  pa.pa_stream_unref(stream.handle);
  stream.handle = nullptr;
}

// Closed, and gone from the timeline once what it delivered is read.
std::list<AppStreams::Stream>::iterator AppStreams::let_go(std::list<Stream>& streams, std::list<Stream>::iterator it) {
  close(*it);
  timeline_.remove(it->id);
  return streams.erase(it);
}

bool AppStreams::failed(const Stream& stream) const {
  return stream.handle == nullptr || !PA_STREAM_IS_GOOD(connection_.pa().pa_stream_get_state(stream.handle));
}

std::string AppStreams::connection_lost() const {
  const Libpulse& pa = connection_.pa();
  return std::string("the connection to the sound server ended: ") + pa.pa_strerror(pa.pa_context_errno(connection_.context()));
}

std::string AppStreams::stream_failed(const Stream& stream) const {
  const Libpulse& pa = connection_.pa();
  if (!connection_.good()) return connection_lost();
  return "the " + std::string(name(stream.side)) + " stream (" +
         (stream.target.source.empty() ? std::string("default device") : stream.target.source) +
         ") failed: " + pa.pa_strerror(pa.pa_context_errno(connection_.context()));
}

AppStreams::Stream& AppStreams::add(std::list<Stream>& streams, Side side, RecordTarget target, Clock::time_point now) {
  Stream& stream = streams.emplace_back();
  stream.owner = this;
  stream.side = side;
  stream.id = timeline_.add(side);
  stream.target = std::move(target);
  stream.last_audio = now;
  return stream;
}

std::optional<std::string> AppStreams::open() {
  const auto now = Clock::now();
  const auto devices = soundserver::find_app_devices(connection_, owner_, true);
  if (!connection_.good()) return connection_lost();
  if (connection_.interrupted()) return std::nullopt;  // a stop cut the look-up short
  if (devices.microphone.empty()) return std::string("the self stream has no device to record from");
  bool unsupported = false;
  if (auto failure = connect(add(self_, Side::Self, {devices.microphone}, now), unsupported)) return failure;
  // None yet is no failure: the app's playback joins when it begins.
  if (per_stream_) return follow_playbacks(devices.playbacks, now);
  if (devices.playback_monitor.empty()) return std::string("the others stream has no device to record from");
  return monitor_sink(devices.playback_monitor, now);
}

AppStreams::Readiness AppStreams::readiness() {
  if (!connection_.good()) return {false, connection_lost()};
  const Libpulse& pa = connection_.pa();
  bool ready = true;
  for (auto* streams : {&self_, &others_}) {
    for (auto it = streams->begin(); it != streams->end();) {
      if (failed(*it)) {
        // One of the app's playback streams may end meanwhile; the
        // microphone or a sink's monitor may not.
        if (it->side == Side::Self || !per_stream_) return {false, stream_failed(*it)};
        it = let_go(*streams, it);
        continue;
      }
      ready = ready && pa.pa_stream_get_state(it->handle) == PA_STREAM_READY;
      ++it;
    }
  }
  return {ready, std::nullopt};
}

std::optional<std::string> AppStreams::follow(Clock::time_point now) {
  if (!connection_.good()) return connection_lost();
  const auto devices = soundserver::find_app_devices(connection_, owner_, false);
  if (!connection_.good()) return connection_lost();
  if (connection_.interrupted()) return std::nullopt;  // a stop cut the look-up short: nothing to act on
  if (per_stream_) {
    if (auto failure = follow_playbacks(devices.playbacks, now)) return failure;
  }
  // Not an else: the server may just have shown it cannot capture one stream.
  if (!per_stream_) {
    if (auto failure = follow_sink(devices.playback_monitor, now)) return failure;
  }
  return follow_microphone(devices.microphone, now);
}

// Each of the app's playback streams captured by itself: new ones join,
// ended ones leave, and one whose capture the server dropped (PulseAudio
// does when the stream moves to another sink) is opened again on the same
// stream, as a new segment of the same timeline stream.
std::optional<std::string> AppStreams::follow_playbacks(const std::vector<AppPlayback>& playbacks, Clock::time_point now) {
  for (auto it = others_.begin(); it != others_.end();) {
    const auto playback = std::find_if(playbacks.begin(), playbacks.end(),
                                       [&](const AppPlayback& p) { return p.index == it->target.sink_input; });
    if (playback == playbacks.end()) {
      it = let_go(others_, it);
      continue;
    }
    if (failed(*it)) {
      if (auto failure = still_lost(it->failing_since, it->failure, *it, now)) return failure;
      close(*it);
      it->target.source = playback->sink_monitor;
      timeline_.restart(it->id);
      bool unsupported = false;
      (void)connect(*it, unsupported);  // a failure shows at the next look
    }
    ++it;
  }
  for (const AppPlayback& playback : playbacks) {
    const bool captured = std::any_of(others_.begin(), others_.end(),
                                      [&](const Stream& s) { return s.target.sink_input == playback.index; });
    if (captured) continue;
    Stream& stream = add(others_, Side::Others, {playback.sink_monitor, playback.index}, now);
    bool unsupported = false;
    if (!connect(stream, unsupported) || !unsupported) continue;
    // This server cannot capture a stream by itself: the monitor of the sink it plays into, as the next best.
    return monitor_sink(playback.sink_monitor, now);
  }
  return std::nullopt;
}

std::optional<std::string> AppStreams::monitor_sink(const std::string& monitor, Clock::time_point now) {
  per_stream_ = false;
  while (!others_.empty()) let_go(others_, others_.begin());
  bool unsupported = false;
  return connect(add(others_, Side::Others, {monitor}, now), unsupported);
}

// "others" as a sink's monitor: it follows the app to the sink it plays into.
std::optional<std::string> AppStreams::follow_sink(const std::string& monitor, Clock::time_point now) {
  Stream& stream = others_.front();
  const bool broken = failed(stream);
  if (monitor.empty() || (monitor == stream.target.source && !broken)) {
    return broken ? still_lost(stream.failing_since, stream.failure, stream, now) : std::nullopt;
  }
  if (broken) {
    if (auto failure = still_lost(stream.failing_since, stream.failure, stream, now)) return failure;
  }
  close(stream);
  stream.target.source = monitor;
  stream.last_audio = now;
  timeline_.restart(stream.id);
  bool unsupported = false;
  (void)connect(stream, unsupported);  // a failure shows at the next look
  return std::nullopt;
}

// "self" goes where the app records from, make-before-break: the stream on
// the new device takes over on the timeline; the old one records on until
// then (retire() closes it). A switch back to the device still recording
// drops the one that was to take over.
std::optional<std::string> AppStreams::follow_microphone(const std::string& microphone, Clock::time_point now) {
  if (self_.empty()) return std::nullopt;  // a stop cut the opening short
  Stream& current = self_.front();
  Stream* incoming = self_.size() >= 2 ? &self_.back() : nullptr;
  const bool broken = failed(current);
  auto drop_incoming = [&] {
    let_go(self_, std::prev(self_.end()));
    incoming = nullptr;
  };
  auto lost = [&](const Stream& stream) { return still_lost(self_lost_since_, self_lost_reason_, stream, now); };
  if (incoming && failed(*incoming)) {
    if (auto failure = lost(*incoming)) return failure;
    drop_incoming();
  }
  if (microphone.empty() || (microphone == current.target.source && !broken)) {
    if (incoming) drop_incoming();
    return broken ? lost(current) : std::nullopt;
  }
  if (broken) {
    if (auto failure = lost(current)) return failure;
    // Its audio so far stays; the next device's follows where it begins.
    timeline_.remove(current.id);
  }
  if (incoming && incoming->target.source == microphone) return std::nullopt;
  if (incoming) drop_incoming();
  bool unsupported = false;
  (void)connect(add(self_, Side::Self, {microphone}, now), unsupported);  // a failure shows at the next look
  return std::nullopt;
}

std::optional<std::string> AppStreams::still_lost(std::optional<Clock::time_point>& since,
                                                  std::optional<std::string>& reason, const Stream& stream,
                                                  Clock::time_point now) {
  if (!since) {
    since = now;
    reason = stream_failed(stream);
  }
  if (now - *since >= kRelinkTimeout) return reason;
  return std::nullopt;
}

void AppStreams::begin_reading() {
  for (auto* streams : {&others_, &self_}) {
    for (Stream& stream : *streams) {
      stream.read = Timeline::Read::AsItCame;
      stream.came = false;
    }
  }
}

bool AppStreams::all_came() const {
  const auto now = Clock::now();
  for (const auto* streams : {&others_, &self_}) {
    for (const Stream& stream : *streams) {
      if (!stream.came && now - stream.last_audio < kActive && stream.handle != nullptr) return false;
    }
  }
  return true;
}

void AppStreams::end_reading() {
  for (auto* streams : {&others_, &self_}) {
    for (Stream& stream : *streams) {
      stream.read = Timeline::Read::Backlog;
      if (!stream.came) timeline_.quiet(stream.id);
    }
  }
}

std::optional<std::string> AppStreams::note_deliveries(Clock::time_point now) {
  for (auto* streams : {&others_, &self_}) {
    for (Stream& stream : *streams) {
      if (!std::exchange(stream.delivered, false)) continue;
      ever_delivered_[static_cast<std::size_t>(stream.side)] = true;
      stream.last_audio = now;
      // Audio: it works (again).
      stream.failing_since.reset();
      if (stream.side == Side::Self && &stream == &self_.back()) self_lost_since_.reset();
    }
  }
  // A paused playback stream sends nothing; a microphone or a sink's monitor always sends.
  if (self_.empty()) return std::nullopt;  // a stop cut the opening short
  const auto newest = std::max_element(self_.begin(), self_.end(), [](const Stream& a, const Stream& b) {
    return a.last_audio < b.last_audio;
  });
  if (now - newest->last_audio > kNoDataTimeout) {
    return "no audio from the self stream (" + newest->target.source + ") for " +
           std::to_string(kNoDataTimeout.count()) + " s";
  }
  if (!per_stream_ && now - others_.front().last_audio > kNoDataTimeout) {
    return "no audio from the others stream (" + others_.front().target.source + ") for " +
           std::to_string(kNoDataTimeout.count()) + " s";
  }
  return std::nullopt;
}

bool AppStreams::capturing() const {
  return ever_delivered_[static_cast<std::size_t>(Side::Self)] &&
         (ever_delivered_[static_cast<std::size_t>(Side::Others)] || others_.empty());
}

void AppStreams::forgive_silence(Clock::time_point now) {
  for (auto* streams : {&others_, &self_}) {
    for (Stream& stream : *streams) stream.last_audio = now;
  }
}

bool AppStreams::troubled() const {
  const auto broken = [&](const Stream& stream) { return failed(stream); };
  return std::any_of(others_.begin(), others_.end(), broken) || std::any_of(self_.begin(), self_.end(), broken);
}

void AppStreams::retire() {
  while (self_.size() >= 2 && timeline_.retired(self_.front().id)) {
    close(self_.front());
    self_.pop_front();
  }
}

}  // namespace quorvel::capture
