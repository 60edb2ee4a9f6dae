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
    self->changed();
  });
  if (auto* failure = std::get_if<ConnectFailure>(&connected)) return std::move(failure->reason);
  watch->connection_ = std::move(std::get<std::unique_ptr<Connection>>(connected));

  const Connection& c = *watch->connection_;
  const Libpulse& pa = c.pa();
  Connection::Lock lock(c);
  pa.pa_context_set_subscribe_callback(c.context(), &StreamWatch::on_event, self);
  self->request(pa.pa_context_subscribe(
      c.context(),
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SOURCE |
                                          PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_CLIENT),
      nullptr, nullptr));
  // After subscribing, so that nothing falls between the lists and the events.
  self->request(pa.pa_context_get_client_info_list(c.context(), &StreamWatch::on_client, self));
  self->request(pa.pa_context_get_source_info_list(c.context(), &StreamWatch::on_source, self));
  self->request(pa.pa_context_get_sink_input_info_list(c.context(), &StreamWatch::on_playback, self));
  self->request(pa.pa_context_get_source_output_info_list(c.context(), &StreamWatch::on_capture, self));
  return watch;
}

bool StreamWatch::connected() const {
  if (connection_->forked()) return false;
  Connection::Lock lock(*connection_);
  return connection_->good();
}

StreamSnapshot StreamWatch::snapshot() const {
  StreamSnapshot out;
  Connection::Lock lock(*connection_);
  out.generation = generation();
  const auto with_client_app_id = [&](AppIdentity& owner) {
    if (!owner.app_id.empty()) return;
    const auto client = clients_.find(owner.client);
    if (client != clients_.end()) owner.app_id = client->second;
  };
  out.captures.reserve(captures_.size());
  for (const auto& [index, entry] : captures_) {
    CaptureStream stream = entry.stream;
    const auto source = sources_.find(entry.source_index);
    if (entry.capture_sink) {
      stream.source = SourceKind::Monitor;
    } else if (entry.source_index != PA_INVALID_INDEX && source != sources_.end()) {
      stream.source = source->second ? SourceKind::Monitor : SourceKind::Real;
    }
    with_client_app_id(stream.owner);
    out.captures.push_back(std::move(stream));
  }
  out.playbacks.reserve(playbacks_.size());
  for (const auto& [index, stream] : playbacks_) {
    out.playbacks.push_back(stream);
    with_client_app_id(out.playbacks.back().owner);
  }
  return out;
}

// An operation whose result comes through a callback: nothing waits for it.
void StreamWatch::request(pa_operation* operation) const noexcept {
  if (operation != nullptr) connection_->pa().pa_operation_unref(operation);
}

void StreamWatch::changed() noexcept {
  generation_.fetch_add(1, std::memory_order_release);
  if (on_change_) on_change_();
}

void StreamWatch::on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                           void* self_pointer) noexcept {
  auto* self = static_cast<StreamWatch*>(self_pointer);
  const Libpulse& pa = self->connection_->pa();
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  const auto forget = [&](auto& entries) {
    if (entries.erase(index) > 0) self->changed();
  };
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
      if (removed) return forget(self->captures_);
      return self->request(pa.pa_context_get_source_output_info(context, index, &StreamWatch::on_capture, self));
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      if (removed) return forget(self->playbacks_);
      return self->request(pa.pa_context_get_sink_input_info(context, index, &StreamWatch::on_playback, self));
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      if (removed) return forget(self->sources_);
      return self->request(pa.pa_context_get_source_info_by_index(context, index, &StreamWatch::on_source, self));
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      if (removed) return forget(self->clients_);
      return self->request(pa.pa_context_get_client_info(context, index, &StreamWatch::on_client, self));
    default:
      return;
  }
}

// Each callback below: the end of a list, or a stream that went meanwhile,
// comes as eol or a null info. `update` returns whether the snapshot
// changed; without memory the entry stays unseen, and the next change
// retries.
template <typename Info, typename Update>
void StreamWatch::store(const Info* info, int eol, void* self_pointer, Update update) noexcept {
  if (eol != 0 || info == nullptr) return;
  auto* self = static_cast<StreamWatch*>(self_pointer);
  try {
    if (!update(*self, self->connection_->pa())) return;
  } catch (const std::bad_alloc&) {
    return;
  }
  self->changed();
}

void StreamWatch::on_capture(pa_context*, const pa_source_output_info* info, int eol, void* self) noexcept {
  store(info, eol, self, [info](StreamWatch& watch, const Libpulse& pa) {
    Capture entry;
    entry.stream.index = info->index;
    entry.stream.has_client = info->client != PA_INVALID_INDEX;
    entry.stream.corked = info->corked != 0;
    entry.stream.owner = AppIdentity::of(pa, info->client, info->proplist);
    entry.stream.name = property(pa, info->proplist, PA_PROP_MEDIA_NAME);
    entry.source_index = info->source;
    entry.capture_sink = property(pa, info->proplist, "stream.capture.sink") == "true";
    watch.captures_[info->index] = std::move(entry);
    return true;
  });
}

void StreamWatch::on_playback(pa_context*, const pa_sink_input_info* info, int eol, void* self) noexcept {
  store(info, eol, self, [info](StreamWatch& watch, const Libpulse& pa) {
    watch.playbacks_[info->index] = {info->index, info->corked != 0, AppIdentity::of(pa, info->client, info->proplist)};
    return true;
  });
}

void StreamWatch::on_source(pa_context*, const pa_source_info* info, int eol, void* self) noexcept {
  store(info, eol, self, [info](StreamWatch& watch, const Libpulse&) {
    watch.sources_[info->index] = info->monitor_of_sink != PA_INVALID_INDEX;
    return true;
  });
}

void StreamWatch::on_client(pa_context*, const pa_client_info* info, int eol, void* self) noexcept {
  store(info, eol, self, [info](StreamWatch& watch, const Libpulse& pa) {
    auto app_id = AppIdentity::app_id_in(pa, info->proplist);
    if (app_id.empty()) return watch.clients_.erase(info->index) > 0;  // else nothing the snapshot shows changed
    watch.clients_[info->index] = std::move(app_id);
    return true;
  });
}

}  // namespace quorvel::soundserver
