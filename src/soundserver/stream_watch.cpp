#include "soundserver/stream_watch.hpp"

#include <new>

namespace quorvel::soundserver {

namespace {

std::string property(const Libpulse& pa, const pa_proplist* properties, const char* key) {
  const char* value = properties != nullptr ? pa.pa_proplist_gets(properties, key) : nullptr;
  return value != nullptr ? value : "";
}

}  // namespace

std::variant<std::unique_ptr<StreamWatch>, std::string> StreamWatch::open(OnChange on_change,
                                                                          std::chrono::milliseconds timeout) {
  auto watch = std::make_unique<StreamWatch>(Passkey{}, std::move(on_change));
  StreamWatch* self = watch.get();
  auto connected = Connection::open("quorvel meeting detector", timeout, [self] {
    // The server went away (or the context changed state): let the owner see.
    if (self->on_change_) self->on_change_();
  });
  if (auto* failure = std::get_if<ConnectFailure>(&connected)) return std::move(failure->reason);
  watch->connection_ = std::move(std::get<std::unique_ptr<Connection>>(connected));

  const Connection& c = *watch->connection_;
  const Libpulse& pa = c.pa();
  Connection::Lock lock(c);
  pa.pa_context_set_subscribe_callback(c.context(), &StreamWatch::on_event, self);
  self->request(pa.pa_context_subscribe(
      c.context(), static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SOURCE),
      nullptr, nullptr));
  // After subscribing, so that nothing falls between the lists and the events.
  self->request(pa.pa_context_get_source_info_list(c.context(), &StreamWatch::on_source, self));
  self->request(pa.pa_context_get_source_output_info_list(c.context(), &StreamWatch::on_stream, self));
  return watch;
}

bool StreamWatch::connected() const {
  if (connection_->forked()) return false;
  Connection::Lock lock(*connection_);
  return connection_->good();
}

std::vector<CaptureStream> StreamWatch::capture_streams() const {
  std::vector<CaptureStream> out;
  Connection::Lock lock(*connection_);
  out.reserve(streams_.size());
  for (const auto& [index, entry] : streams_) {
    CaptureStream stream = entry.stream;
    const auto source = sources_.find(entry.source_index);
    if (entry.capture_sink) {
      stream.source = SourceKind::Monitor;
    } else if (entry.source_index != PA_INVALID_INDEX && source != sources_.end()) {
      stream.source = source->second ? SourceKind::Monitor : SourceKind::Real;
    }
    out.push_back(std::move(stream));
  }
  return out;
}

// An operation whose result comes through a callback: nothing waits for it.
void StreamWatch::request(pa_operation* operation) const noexcept {
  if (operation != nullptr) connection_->pa().pa_operation_unref(operation);
}

void StreamWatch::on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                           void* self_pointer) noexcept {
  auto* self = static_cast<StreamWatch*>(self_pointer);
  const Libpulse& pa = self->connection_->pa();
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
    if (removed) {
      if (self->streams_.erase(index) > 0 && self->on_change_) self->on_change_();
    } else {
      self->request(pa.pa_context_get_source_output_info(context, index, &StreamWatch::on_stream, self));
    }
  } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
    if (removed) {
      if (self->sources_.erase(index) > 0 && self->on_change_) self->on_change_();
    } else {
      self->request(pa.pa_context_get_source_info_by_index(context, index, &StreamWatch::on_source, self));
    }
  }
}

void StreamWatch::on_stream(pa_context*, const pa_source_output_info* info, int eol, void* self_pointer) noexcept {
  if (eol != 0 || info == nullptr) return;  // end of a list, or the stream went meanwhile
  auto* self = static_cast<StreamWatch*>(self_pointer);
  const Libpulse& pa = self->connection_->pa();
  try {
    Stream entry;
    entry.stream.index = info->index;
    entry.stream.has_client = info->client != PA_INVALID_INDEX;
    entry.stream.corked = info->corked != 0;
    entry.stream.owner = AppIdentity::of(pa, info->client, info->proplist);
    entry.source_index = info->source;
    entry.capture_sink = property(pa, info->proplist, "stream.capture.sink") == "true";
    self->streams_[info->index] = std::move(entry);
  } catch (const std::bad_alloc&) {
    return;  // no memory: this stream stays unseen; the next change retries
  }
  if (self->on_change_) self->on_change_();
}

void StreamWatch::on_source(pa_context*, const pa_source_info* info, int eol, void* self_pointer) noexcept {
  if (eol != 0 || info == nullptr) return;
  auto* self = static_cast<StreamWatch*>(self_pointer);
  try {
    self->sources_[info->index] = info->monitor_of_sink != PA_INVALID_INDEX;
  } catch (const std::bad_alloc&) {
    return;
  }
  if (self->on_change_) self->on_change_();
}

}  // namespace quorvel::soundserver
